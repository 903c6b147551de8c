/*
 * Encodes and decodes the chat wire format: a fixed 10-byte header of two little-endian integers,
 * then the text bytes. parse clears its output, then checks the header and the announced length in
 * turn and copies only the announced text. write lays out the same header and text in one vector.
 */
#include "session/ChatMessage.h"

#include <QtGlobal>

#include <cstring>

namespace kivanto {

namespace {

// Builds the value from the last byte back to the first: bytes {0x34, 0x12} with bytes = 2 give
// 0x1234.
std::uint64_t readLittleEndian(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        value = value << 8 | data[i];
    }
    return value;
}

// Stores the low byte first: 0x1234 with bytes = 2 gives {0x34, 0x12}; bits above the count are
// dropped.
void writeLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

ChatMessage::Parse ChatMessage::parse(const std::uint8_t* data, std::size_t size, ChatMessage& out)
{
    out = ChatMessage{};
    if (data == nullptr || size < HeaderSize) {
        return Parse::TooShort;
    }
    out.sentAtMs = readLittleEndian(data, 8);
    out.textLength = static_cast<std::uint16_t>(readLittleEndian(data + 8, 2));
    // Cannot underflow, because size is at least HeaderSize here. Example: size 12 with textLength
    // 5 leaves 2 bytes, so the result is Truncated.
    if (size - HeaderSize < out.textLength) {
        return Parse::Truncated;
    }
    out.text = QByteArray(reinterpret_cast<const char*>(data + HeaderSize), out.textLength);
    return Parse::Complete;
}

std::vector<std::uint8_t> ChatMessage::write(std::uint64_t sentAtMs, const QByteArray& text)
{
    Q_ASSERT(std::size_t(text.size()) <= MaxTextSize);
    const auto length = static_cast<std::size_t>(text.size());
    std::vector<std::uint8_t> message(HeaderSize + length);
    writeLittleEndian(message.data(), sentAtMs, 8);
    writeLittleEndian(message.data() + 8, length, 2);
    if (length > 0) {
        std::memcpy(message.data() + HeaderSize, text.constData(), length);
    }
    return message;
}

} // namespace kivanto
