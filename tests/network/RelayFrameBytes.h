#pragma once

#include <QByteArray>
#include <QRandomGenerator>

#include <cstdint>
#include <vector>

namespace kivanto::test {

// Relay frames written out by hand, independently of RelayTransport::buildFrame, so tests pin both sides of
// the format.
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

// Payload bytes that are the same on every run for the same seed.
inline QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::vector<quint32> words(std::size_t(size / 4 + 1));
    QRandomGenerator(seed).fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

} // namespace kivanto::test
