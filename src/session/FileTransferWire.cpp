/*
 * Writes and reads the little-endian integers and length-prefixed strings of file-transfer
 * messages. Two templates move a value one byte at a time, lowest byte first, and the public
 * functions wrap them for 32- and 64-bit widths. readString checks how many bytes are left before
 * reading and moves the caller's offset. The integer readers check nothing.
 */
#include "session/FileTransferWire.h"

namespace kivanto {

namespace {

template <typename T>
void appendLittleEndian(std::vector<std::uint8_t>& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Byte i is the value shifted right by 8·i, so 0x01020304 as 32 bits appends 04 03 02 01.
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

template <typename T>
T fromLittleEndian(const std::uint8_t* at)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Each byte is widened to T before the shift, so the 64-bit reader's shifts up to 56 stay
        // within T's width.
        value |= static_cast<T>(at[i]) << (8 * i);
    }
    return value;
}

} // namespace

void writeLE(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    appendLittleEndian(out, value);
}

void writeLE(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    appendLittleEndian(out, value);
}

void writeString(std::vector<std::uint8_t>& out, std::string_view text)
{
    writeLE(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::string readString(const std::uint8_t* data, std::size_t length, std::size_t& offset)
{
    if (offset > length || length - offset < 4) {
        return {};
    }
    const std::uint32_t size = readLE32(data + offset);
    const std::size_t available = length - offset - 4;
    if (size > available) {
        offset += 4;
        return {};
    }
    std::string text(reinterpret_cast<const char*>(data + offset + 4), size);
    offset += 4 + std::size_t(size);
    return text;
}

std::uint32_t readLE32(const std::uint8_t* at)
{
    return fromLittleEndian<std::uint32_t>(at);
}

std::uint64_t readLE64(const std::uint8_t* at)
{
    return fromLittleEndian<std::uint64_t>(at);
}

} // namespace kivanto
