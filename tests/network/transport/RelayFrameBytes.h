#pragma once

#include "support/RandomBytes.h"

#include <QByteArray>

#include <cstdint>

namespace kivanto::test {

// Relay frames written out by hand, independently of writeRelayFrame, so tests pin both sides of the format.
inline QByteArray relayHeader(std::uint8_t channel, std::uint32_t length)
{
    QByteArray bytes;
    bytes.append(char(channel));
    bytes.append(char(length >> 24));
    bytes.append(char(length >> 16));
    bytes.append(char(length >> 8));
    bytes.append(char(length));
    return bytes;
}

inline QByteArray relayFrame(std::uint8_t channel, const QByteArray& payload)
{
    return relayHeader(channel, std::uint32_t(payload.size())) + payload;
}

} // namespace kivanto::test
