#include "core/LogText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace kivanto {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0: no overlong forms, no surrogates,
// nothing above U+10FFFF (the table of well-formed byte sequences in the Unicode standard, chapter 3).
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string escapeForLog(std::string_view text, std::size_t maxCharacters)
{
    const std::size_t fullBytes = text.size();
    std::string escaped;
    escaped.reserve(std::min(text.size(), maxCharacters));
    for (std::size_t characters = 0; !text.empty(); ++characters) {
        if (characters == maxCharacters) {
            escaped += fmt::format(" ... ({} bytes in all)", fullBytes);
            break;
        }
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = sequenceLength(text);
        if (lead == '\\') {
            escaped += "\\\\";
        } else if (lead == '\n') {
            escaped += "\\n";
        } else if (lead == '\r') {
            escaped += "\\r";
        } else if (lead == '\t') {
            escaped += "\\t";
        } else if (length <= 1 && (length == 0 || lead < 0x20 || lead == 0x7F)) {
            escaped += fmt::format("\\x{:02x}", lead);
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            // U+0080..U+009F: encoded as C2 80..C2 9F, so the second byte is the code point.
            escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[1]));
        } else {
            escaped.append(text.substr(0, length));
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return escaped;
}

} // namespace kivanto
