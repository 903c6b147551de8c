// Keys of other layouts than US through the real programs: the same layout on both desktops, real key presses on the
// Master's X server (they reach its remote view with their scan codes, which QTest's keys lack), and the characters
// that land in the typing window on the Target's screen.

#include "RemoteSessionFixture.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <string>
#include <vector>

namespace kivanto::test {
namespace {

constexpr unsigned XOffset = 8; // X key codes are evdev's + 8

struct TypedCase {
    std::vector<unsigned> keys; // evdev codes: the key at that place of the keyboard, held down in order
    const char* typed;          // in the Target's window
};

struct LayoutCase {
    const char* layout;
    std::vector<TypedCase> keys;
};

// The layout changes while the session runs: the first German keys have virtual-key codes, which the Target turns into
// key codes through its keymap of the moment.
// clang-format off
const LayoutCase Layouts[] = {
    {"de", {
        {{KEY_Y}, "z"}, {{KEY_Z}, "y"}, {{KEY_LEFTSHIFT, KEY_Y}, "Z"},
        {{KEY_RIGHTALT, KEY_Q}, "@"}, {{KEY_RIGHTALT, KEY_E}, "€"}, {{KEY_RIGHTALT, KEY_7}, "{"},
        {{KEY_RIGHTALT, KEY_MINUS}, "\\"},
        {{KEY_APOSTROPHE}, "ä"}, {{KEY_SEMICOLON}, "ö"}, {{KEY_LEFTBRACE}, "ü"}, {{KEY_MINUS}, "ß"},
        {{KEY_LEFTSHIFT, KEY_APOSTROPHE}, "Ä"},
        {{KEY_SLASH}, "-"}, {{KEY_COMMA}, ","}, {{KEY_LEFTSHIFT, KEY_DOT}, ":"}, {{KEY_LEFTSHIFT, KEY_7}, "/"},
        {{KEY_RIGHTBRACE}, "+"}, {{KEY_BACKSLASH}, "#"}, {{KEY_102ND}, "<"}, {{KEY_1}, "1"},
    }},
    {"cz", {
        {{KEY_2}, "ě"}, {{KEY_3}, "š"}, {{KEY_4}, "č"}, {{KEY_5}, "ř"}, {{KEY_6}, "ž"}, {{KEY_0}, "é"},
        {{KEY_LEFTSHIFT, KEY_2}, "2"}, {{KEY_SEMICOLON}, "ů"}, {{KEY_LEFTBRACE}, "ú"},
        {{KEY_Y}, "z"}, {{KEY_COMMA}, ","}, {{KEY_SLASH}, "-"}, {{KEY_RIGHTALT, KEY_Q}, "\\"},
    }},
};
// clang-format on

bool setLayout(TwoSideHarness::Side& side, const char* layout)
{
    const auto program = side.startOnDisplay(QStringLiteral("setxkbmap"), {QString::fromLatin1(layout)});
    return program->waitForFinished(10000) && program->exitStatus() == QProcess::NormalExit && program->exitCode() == 0;
}

TEST_F(RemoteSessionTest, KeysOfGermanAndCzechLayoutsLandInTheTargetsWindowAsTyped)
{
    Driver driver(startDriver(TargetPassword,
                              {QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("picture"));
    ASSERT_EQ(driver.run(QStringLiteral("move ") + TypingPoint), QStringLiteral("ok"));
    ASSERT_TRUE(waitFor([&] { return QRect(TypingX, TypingY, 360, 80).contains(targetScreen->pointer()); }, 10s));
    ASSERT_EQ(driver.run(QStringLiteral("focus-view")), QStringLiteral("ok"));

    // Both Xvfbs end with the test, so the layouts are not set back.
    std::string typed; // what the window shows: the text of every layout's keys
    for (const LayoutCase& layout : Layouts) {
        SCOPED_TRACE(layout.layout);
        ASSERT_TRUE(setLayout(master(), layout.layout));
        ASSERT_TRUE(setLayout(target(), layout.layout));
        for (const TypedCase& row : layout.keys) {
            SCOPED_TRACE(row.typed);
            std::vector<unsigned> keyCodes;
            for (const unsigned key : row.keys) {
                keyCodes.push_back(key + XOffset);
            }
            const std::size_t before = typed.size();
            const std::string expected = row.typed;
            masterScreen->pressKeys(keyCodes);
            while (typed.size() < before + expected.size()) {
                const std::optional<QByteArray> line = readLine(*desktop, 10s);
                if (!line) {
                    break;
                }
                if (line->startsWith("text:")) {
                    typed = line->mid(5).toStdString();
                }
            }
            EXPECT_EQ(typed.substr(before), expected);
        }
    }
}

} // namespace
} // namespace kivanto::test
