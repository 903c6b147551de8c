#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivanto {

// One chat message, the payload of control message type 6 after its type byte: the send time (u64,
// milliseconds since the Unix epoch by the sender's clock), the text length in bytes (u16) and the UTF-8 text,
// integers little-endian. Pure: written and read here, sent and shown elsewhere.
struct ChatMessage {
    static constexpr std::size_t HeaderSize = 10;     // bytes: send time + length
    static constexpr std::size_t MaxTextSize = 65535; // bytes: what the length field holds

    enum class Parse {
        Complete,
        TooShort,  // fewer than HeaderSize bytes; nothing read
        Truncated, // fewer text bytes than announced; sentAtMs and textLength read
    };

    std::uint64_t sentAtMs = 0;
    std::uint16_t textLength = 0;
    QByteArray text; // the announced bytes only; what follows them is not part of the message

    // Bytes after the announced text are ignored.
    static Parse parse(const std::uint8_t* data, std::size_t size, ChatMessage& out);
    // `text` holds at most MaxTextSize bytes (the caller cuts longer ones).
    static std::vector<std::uint8_t> write(std::uint64_t sentAtMs, const QByteArray& text);
};

} // namespace kivanto
