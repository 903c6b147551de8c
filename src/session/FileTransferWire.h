#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto {

// The integers and strings of file-transfer messages, written and read here and nowhere else. Integers are
// little-endian and unaligned; a string is a 32-bit byte length followed by that many bytes, no terminator.
// Pure: no state, no allocation beyond the result.

void writeLE(std::vector<std::uint8_t>& out, std::uint32_t value);
void writeLE(std::vector<std::uint8_t>& out, std::uint64_t value);

// The low 32 bits of the text's length, then the text.
void writeString(std::vector<std::uint8_t>& out, std::string_view text);

// The string that starts at `offset`, which then points past it. Fewer than 4 bytes left: an empty string and
// the offset unchanged. A length beyond the bytes after the length field: an empty string and the offset
// moved past the length field only. Nothing is read outside [data, data + length), and an offset beyond the
// end counts as no bytes left.
std::string readString(const std::uint8_t* data, std::size_t length, std::size_t& offset);

// The integer at `at`; the caller has checked that its bytes are there.
std::uint32_t readLE32(const std::uint8_t* at);
std::uint64_t readLE64(const std::uint8_t* at);

} // namespace kivanto
