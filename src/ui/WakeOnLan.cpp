/*
 * Builds a Wake-on-LAN magic packet from a MAC address given as text and broadcasts it over UDP.
 * wakeOnLanPacket only builds the bytes and sendWakeOnLanPacket only sends them, so a caller
 * builds the packet first and passes the result on.
 */
#include "ui/WakeOnLan.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace kivanto {

namespace {

constexpr int MacTextLength = 12; // hexadecimal digits
// The packet is 6 bytes of 0xFF followed by the 6-byte address repeated this many times, 102 bytes
// in all.
constexpr int MacRepeats = 16;
constexpr quint16 DiscardPort = 9;

int hexValue(QChar digit)
{
    const char16_t code = digit.unicode();
    if (code >= u'0' && code <= u'9') {
        return code - u'0';
    }
    if (code >= u'a' && code <= u'f') {
        return code - u'a' + 10;
    }
    if (code >= u'A' && code <= u'F') {
        return code - u'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<QByteArray> wakeOnLanPacket(const QString& macText)
{
    QString digits = macText;
    // Colons, dashes and spaces are dropped wherever they appear, so "AA:BB-CC DDEEFF" and
    // "AABBCCDDEEFF" both give 12 digits. Any other length is refused.
    digits.remove(QLatin1Char(':')).remove(QLatin1Char('-')).remove(QLatin1Char(' '));
    if (digits.size() != MacTextLength) {
        return std::nullopt;
    }
    QByteArray mac;
    for (int i = 0; i < MacTextLength; i += 2) {
        const int high = hexValue(digits.at(i));
        const int low = hexValue(digits.at(i + 1));
        mac.append(high < 0 || low < 0 ? '\0' : static_cast<char>(high * 16 + low));
    }
    QByteArray packet(6, '\xff');
    for (int i = 0; i < MacRepeats; ++i) {
        packet.append(mac);
    }
    return packet;
}

void sendWakeOnLanPacket(const QByteArray& packet)
{
    // Qt sets SO_BROADCAST on its UDP sockets, so the limited broadcast address is accepted.
    QUdpSocket socket;
    // Sent once with the result unchecked; the socket closes when the function returns.
    socket.writeDatagram(packet, QHostAddress(QHostAddress::Broadcast), DiscardPort);
}

} // namespace kivanto
