#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kivanto {

// The Wake-on-LAN magic packet for a MAC address typed as text: ":", "-" and blanks are dropped, and exactly twelve
// characters must remain (nothing otherwise). They are read as six hexadecimal pairs; a pair that is not one gives
// 0x00. The packet is six 0xFF bytes and the six MAC bytes sixteen times: 102 bytes.
std::optional<QByteArray> wakeOnLanPacket(const QString& macText);

// One UDP datagram to 255.255.255.255, port 9, from an unbound socket; the outcome is not reported.
void sendWakeOnLanPacket(const QByteArray& packet);

} // namespace kivanto
