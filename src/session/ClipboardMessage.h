#pragma once

#include <QByteArray>

#include <cstdint>

namespace kivanto {

// One clipboard message, the whole plaintext of control message type 4: the tag 4, the text length in bytes
// (u32, little-endian) and the UTF-8 text. Pure: written and checked here, applied elsewhere.
struct ClipboardMessage {
    static constexpr std::uint8_t Tag = 4;
    static constexpr std::int32_t MinSize = 5;              // bytes: tag + length
    static constexpr std::int32_t MaxTextSize = 10'485'760; // bytes (10 MiB)

    // The checks in the order they run; the first that fails is the answer.
    enum class Check {
        Text,      // text holds the announced bytes
        TooSmall,  // fewer than MinSize bytes
        WrongTag,  // tag read
        TooLarge,  // length read; above MaxTextSize
        Truncated, // length read; fewer bytes than MinSize + length
        Empty,     // length 0
    };

    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    QByteArray text; // the announced bytes only; what follows them is not part of the message

    static Check check(const QByteArray& data, ClipboardMessage& out);
    // `text` holds at most MaxTextSize bytes (the caller skips longer ones).
    static QByteArray write(const QByteArray& text);
};

} // namespace kivanto
