#include "core/LogText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kivanto::test {
namespace {

using namespace std::string_view_literals;

struct EscapeCase {
    std::string_view text;
    std::string_view logged;
};

TEST(LogTextTest, ControlCharactersBackslashAndBrokenUtf8AreEscapedEverythingElseKept)
{
    // clang-format off
    const EscapeCase cases[] = {
        // Kept as they are.
        {""sv, ""sv},
        {"control"sv, "control"sv},
        {"a b ~ \" ' {} /"sv, "a b ~ \" ' {} /"sv},
        {"Gr\xc3\xbc\xc3\x9f" "e"sv, "Gr\xc3\xbc\xc3\x9f" "e"sv},
        {"\xe6\x97\xa5 \xf0\x9f\x98\x80"sv, "\xe6\x97\xa5 \xf0\x9f\x98\x80"sv},
        {"\xc2\xa0\xc2\xbf"sv, "\xc2\xa0\xc2\xbf"sv},                         // just above the C1 range
        {"\xed\x9f\xbf\xf4\x8f\xbf\xbf"sv, "\xed\x9f\xbf\xf4\x8f\xbf\xbf"sv}, // U+D7FF, U+10FFFF
        // The backslash: a typed "\n" must not read as an escaped newline.
        {"a\\nb"sv, "a\\\\nb"sv},
        {"C:\\dir\\"sv, "C:\\\\dir\\\\"sv},
        {"\\\n"sv, "\\\\\\n"sv},
        // Line breaks and the other C0 characters, DEL.
        {"a\nb"sv, "a\\nb"sv},
        {"a\r\nb"sv, "a\\r\\nb"sv},
        {"\t"sv, "\\t"sv},
        {"\x1b[31mred\x1b[0m"sv, "\\x1b[31mred\\x1b[0m"sv},
        {"a\0b"sv, "a\\x00b"sv},
        {"\x01\x1f\x7f"sv, "\\x01\\x1f\\x7f"sv},
        {"label\n[error] forged line"sv, "label\\n[error] forged line"sv},
        // C1 characters (U+0080..U+009F).
        {"\xc2\x80"sv, "\\u0080"sv},
        {"\xc2\x85"sv, "\\u0085"sv},
        {"\xc2\x9b" "2J"sv, "\\u009b2J"sv},
        {"\xc2\x9f"sv, "\\u009f"sv},
        // Not well-formed UTF-8: each byte on its own.
        {"\x80"sv, "\\x80"sv},
        {"\x9b" "2J"sv, "\\x9b2J"sv},
        {"\xff\xfe"sv, "\\xff\\xfe"sv},
        {"\xe6\x97"sv, "\\xe6\\x97"sv},                            // cut short at the end
        {"\xe6\x97" "a"sv, "\\xe6\\x97a"sv},                      // cut short before ASCII
        {"\xc2\n"sv, "\\xc2\\n"sv},                                // a newline is never taken into a sequence
        {"\xc0\xaf\xe0\x80\xaf"sv, "\\xc0\\xaf\\xe0\\x80\\xaf"sv}, // overlong
        {"\xed\xa0\x80"sv, "\\xed\\xa0\\x80"sv},                   // surrogate
        {"\xf4\x90\x80\x80"sv, "\\xf4\\x90\\x80\\x80"sv},          // above U+10FFFF
    };
    // clang-format on
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(escapeForLog(c.text), c.logged);
    }
}

struct CutCase {
    std::string text;
    std::size_t maxCharacters;
    std::string logged;
};

TEST(LogTextTest, LongTextsAreCutAtCharactersWithTheFullLengthNamed)
{
    const std::string megabyte(1'048'576, 'x');
    const std::string twoHundred(LogTextMaxCharacters, 'y');
    const CutCase cases[] = {
        {twoHundred, LogTextMaxCharacters, twoHundred},
        {twoHundred + "z", LogTextMaxCharacters, twoHundred + " ... (201 bytes in all)"},
        {megabyte, LogTextMaxCharacters, std::string(200, 'x') + " ... (1048576 bytes in all)"},
        // A character is whole or not there: multi-byte sequences, escapes and broken bytes count as one.
        {"\xc3\xbc\xc3\xbc\xc3\xbc", 2, "\xc3\xbc\xc3\xbc ... (6 bytes in all)"},
        {"\n\n\n", 2, "\\n\\n ... (3 bytes in all)"},
        {"\xff\xfe\xfd", 1, "\\xff ... (3 bytes in all)"},
        // The cut leaves no room for a forged line either.
        {std::string(300, 'a') + "\n[error] forged", LogTextMaxCharacters,
         std::string(200, 'a') + " ... (315 bytes in all)"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 20)));
        EXPECT_EQ(escapeForLog(c.text, c.maxCharacters), c.logged);
    }
}

// Whatever the peer sends, no control character reaches the log.
TEST(LogTextTest, NoTextOfUpToTwoBytesLeavesAControlCharacter)
{
    const auto hasControlCharacter = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            if (byte < 0x20 || byte == 0x7F || c1) {
                return true;
            }
        }
        return false;
    };
    for (int first = 0; first < 256; ++first) {
        for (int second = -1; second < 256; ++second) {
            std::string text(1, char(first));
            if (second >= 0) {
                text += char(second);
            }
            const std::string logged = escapeForLog(text);
            ASSERT_FALSE(hasControlCharacter(logged)) << testing::PrintToString(text) << " -> " << logged;
        }
    }
}

} // namespace
} // namespace kivanto::test
