#include "core/ClientId.h"

#include <gtest/gtest.h>

namespace kivanto {
namespace {

TEST(FormatClientId, GroupsNineCharactersAndLeavesEverythingElseAlone)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"123456789", "123 456 789"},
        {"123 456 789", "123 456 789"},
        {" 12 3456 78 9 ", "123 456 789"},
        // Nine characters of any kind: digits are not checked.
        {"abcdefghi", "abc def ghi"},
        // Other lengths come back as given, blanks included.
        {"12345678", "12345678"},
        {"1234567890", "1234567890"},
        {" 1234 5678 ", " 1234 5678 "},
        {"", ""},
        {"Connecting...", "Connecting..."},
        // Only blanks are removed; a tab stays and counts.
        {"123\t456789", "123\t456789"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(formatClientId(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected));
    }
}

} // namespace
} // namespace kivanto
