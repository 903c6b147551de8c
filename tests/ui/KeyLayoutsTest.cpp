// Keys of other layouts than US, from the Master's key event to the character on the Target: what the remote view
// sends for a key, and, with the same layout on two Xvfbs, the text that the real XTest backend types into a window on
// the Target's screen for real key presses on the Master's.

#include "XKeyboard.h"
#include "XTypingWindow.h"

#include "capture/XTestInputBackend.h"
#include "ui/RemoteDesktopWidget.h"
#include "ui/VirtualKeys.h"

#include "support/WaitFor.h"
#include "support/XvfbServer.h"

#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

// ---- Key event to the key fields of the wire event, as a pure function

struct CodesCase {
    const char* name;
    int qtKey;
    Qt::KeyboardModifiers modifiers;
    std::uint32_t unshiftedKeysym;
    std::uint32_t nativeScanCode;
    std::optional<KeyCodes> sent;
};

// clang-format off
const CodesCase CodesCases[] = {
    {"letter",                 Qt::Key_A,          Qt::NoModifier,     XK_a,          38,  KeyCodes{0x41, 38, false}},
    {"AltGr is right Alt",     Qt::Key_AltGr,      Qt::NoModifier,     XK_ISO_Level3_Shift, 108, KeyCodes{0xA5, 108, true}},
    {"AltGr without X",        Qt::Key_AltGr,      Qt::NoModifier,     0,             0,   KeyCodes{0xA5, 0, true}},
    {"AltGr+q goes as q",      Qt::Key_At,         Qt::GroupSwitchModifier, XK_q,     24,  KeyCodes{0x51, 24, false}},
    {"German a umlaut",        Qt::Key_Adiaeresis, Qt::NoModifier,     XK_adiaeresis, 48,  KeyCodes{0, 48, false}},
    {"German sharp s",         Qt::Key_ssharp,     Qt::NoModifier,     XK_ssharp,     20,  KeyCodes{0, 20, false}},
    {"German plus",            Qt::Key_Plus,       Qt::NoModifier,     XK_plus,       35,  KeyCodes{0, 35, false}},
    {"Czech e caron",          0x11A,              Qt::NoModifier,     XK_ecaron,     11,  KeyCodes{0, 11, false}},
    {"Czech shifted digit",    Qt::Key_2,          Qt::ShiftModifier,  XK_ecaron,     11,  KeyCodes{0x32, 11, false}},
    {"keypad star",            Qt::Key_Asterisk,   Qt::KeypadModifier, XK_KP_Multiply, 63, KeyCodes{0, 63, false}},
    {"extended scan code",     Qt::Key_Home,       Qt::NoModifier,     0,             0xE047, KeyCodes{0x24, 0xE047, true}},
    {"no code, no scan code",  Qt::Key_F13,        Qt::NoModifier,     0,             0,   std::nullopt},
    {"unknown key, no scan",   Qt::Key_Launch0,    Qt::NoModifier,     0,             0,   std::nullopt},
};
// clang-format on

TEST(KeyCodesTest, KeyEventToTheWireFields)
{
    for (const CodesCase& row : CodesCases) {
        EXPECT_EQ(keyCodes(row.qtKey, row.modifiers, row.unshiftedKeysym, row.nativeScanCode), row.sent) << row.name;
    }
}

// ---- Two desktops with the same layout

constexpr unsigned XOffset = 8; // X key codes are evdev's + 8

struct TypedCase {
    std::vector<unsigned> keys; // evdev codes: the key at that place of the keyboard, pressed in order
    std::uint32_t lastVk;       // the virtual-key code sent for the last key; 0: it travels by its scan code
    const char* typed;          // in the Target's window
};

struct LayoutCase {
    const char* layout;
    std::vector<TypedCase> keys;
};

// clang-format off
const LayoutCase Layouts[] = {
    {"de", {
        {{KEY_RIGHTALT, KEY_Q}, 0x51, "@"}, {{KEY_RIGHTALT, KEY_E}, 0x45, "€"},
        {{KEY_RIGHTALT, KEY_7}, 0x37, "{"}, {{KEY_RIGHTALT, KEY_MINUS}, 0, "\\"},
        {{KEY_APOSTROPHE}, 0, "ä"}, {{KEY_SEMICOLON}, 0, "ö"}, {{KEY_LEFTBRACE}, 0, "ü"}, {{KEY_MINUS}, 0, "ß"},
        {{KEY_LEFTSHIFT, KEY_APOSTROPHE}, 0, "Ä"},
        {{KEY_Y}, 0x5A, "z"}, {{KEY_Z}, 0x59, "y"}, {{KEY_LEFTSHIFT, KEY_Y}, 0x5A, "Z"},
        {{KEY_SLASH}, 0xBD, "-"}, {{KEY_COMMA}, 0xBC, ","}, {{KEY_LEFTSHIFT, KEY_DOT}, 0xBE, ":"},
        {{KEY_LEFTSHIFT, KEY_7}, 0x37, "/"}, {{KEY_RIGHTBRACE}, 0, "+"}, {{KEY_BACKSLASH}, 0, "#"},
        {{KEY_102ND}, 0, "<"}, {{KEY_1}, 0x31, "1"},
    }},
    {"cz", {
        {{KEY_2}, 0, "ě"}, {{KEY_3}, 0, "š"}, {{KEY_4}, 0, "č"}, {{KEY_5}, 0, "ř"},
        {{KEY_LEFTSHIFT, KEY_2}, 0x32, "2"}, {{KEY_SEMICOLON}, 0, "ů"}, {{KEY_LEFTBRACE}, 0, "ú"},
        {{KEY_Y}, 0x5A, "z"}, {{KEY_COMMA}, 0xBC, ","}, {{KEY_SLASH}, 0xBD, "-"},
        {{KEY_RIGHTALT, KEY_Q}, 0x51, "\\"},
    }},
};
// clang-format on

bool setLayout(const std::string& display, const QString& layout)
{
    return QProcess::execute(QStringLiteral("setxkbmap"),
                             {QStringLiteral("-display"), QString::fromStdString(display), layout})
           == 0;
}

class KeyLayoutsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view = std::make_unique<RemoteDesktopWidget>();
        QObject::connect(view.get(), &RemoteDesktopWidget::inputEvent,
                         [this](const InputEvent& event) { events.push_back(event); });
        view->resize(400, 300);
        view->show();
        view->activateWindow();
        view->setViewingMode(true);
        view->setFocus();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }

    void TearDown() override
    {
        // The other tests of this program type on a US keyboard.
        EXPECT_TRUE(setLayout(masterDisplay, QStringLiteral("us")));
    }

    const std::string masterDisplay = qEnvironmentVariable("DISPLAY").toStdString();
    XKeyboard masterKeys; // on the Master's display: opened before the Target's server takes DISPLAY
    std::unique_ptr<RemoteDesktopWidget> view;
    std::vector<InputEvent> events;
};

TEST_F(KeyLayoutsTest, WhatIsTypedOnTheMasterLandsOnTheTarget)
{
    XvfbServer target(XvfbServer::Options{640, 480, 24, {}, {}});
    for (const LayoutCase& layout : Layouts) {
        SCOPED_TRACE(layout.layout);
        ASSERT_TRUE(setLayout(masterDisplay, QString::fromLatin1(layout.layout)));
        ASSERT_TRUE(setLayout(target.display(), QString::fromLatin1(layout.layout)));
        XTestInputBackend backend; // on the Target's display, which DISPLAY names now
        ASSERT_TRUE(backend.initialize());
        XTypingWindow window(target.display());

        for (const TypedCase& row : layout.keys) {
            SCOPED_TRACE(row.typed);
            std::vector<unsigned> keyCodes;
            for (const unsigned key : row.keys) {
                keyCodes.push_back(key + XOffset);
            }
            events.clear();
            masterKeys.chord(keyCodes);
            const std::size_t expected = 2 * keyCodes.size();
            ASSERT_TRUE(waitFor([&] { return events.size() >= expected; })) << events.size();
            waitFor([] { return false; }, std::chrono::milliseconds(20)); // nothing more arrives
            ASSERT_EQ(events.size(), expected);

            // Each key pressed and released with its place's scan code; AltGr as right Alt.
            for (std::size_t i = 0; i < keyCodes.size(); ++i) {
                const InputEvent& press = events[i];
                const InputEvent& release = events[expected - 1 - i];
                EXPECT_EQ(press.type, InputEvent::KeyPress);
                EXPECT_EQ(release.type, InputEvent::KeyRelease);
                EXPECT_EQ(press.scan_code, keyCodes[i]);
                EXPECT_EQ(release.scan_code, keyCodes[i]);
                if (row.keys[i] == KEY_RIGHTALT) {
                    EXPECT_EQ(press.vk_code, RightAltVirtualKey);
                    EXPECT_TRUE(press.extended);
                }
            }
            EXPECT_EQ(events[keyCodes.size() - 1].vk_code, row.lastVk);

            // Through the wire form to the Target's injector.
            for (const InputEvent& event : events) {
                const std::vector<std::uint8_t> bytes = event.serialize();
                EXPECT_TRUE(backend.injectEvent(InputEvent::deserialize(bytes.data(), bytes.size())));
            }
            EXPECT_EQ(window.take(std::strlen(row.typed)), row.typed);
        }
    }
}

} // namespace
} // namespace kivanto::test
