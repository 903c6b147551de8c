#include "capture/XTestInputBackend.h"

#include "InputEvents.h"
#include "ScopedEnvironment.h"
#include "support/LogCapture.h"
#include "support/X11Pointer.h"
#include "support/XvfbServer.h"

// Before Xlib, whose macros (None, Bool) would rewrite GoogleTest's names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

// X.h names its event types KeyPress and KeyRelease as macros, which would rewrite InputEvent's enumerators.
#undef KeyPress
#undef KeyRelease

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::key;
using test::LogCapture;
using test::mouse;
using test::ScopedEnvironment;
using test::XvfbServer;

constexpr int ScreenWidth = 1280;
constexpr int ScreenHeight = 720;
constexpr auto XWait = 5s; // for the server to show what the backend sent

// The test's own client of the server: a window over the whole screen that reports button presses and
// releases, and the pointer and keyboard state as the server sees them.
class Observer {
public:
    Observer()
        : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr) {
            throw std::runtime_error("cannot open the test display");
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
        window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, ScreenWidth, ScreenHeight, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
    }
    ~Observer() { XCloseDisplay(display); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    std::pair<int, int> pointer() const { return test::pointerPosition(display); }

    // Another client's requests may still be queued behind ours: asks again until the answer comes or time is up.
    bool pointerReaches(std::pair<int, int> expected) const
    {
        const auto deadline = std::chrono::steady_clock::now() + XWait;
        while (pointer() != expected) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            waitForServer(5ms);
        }
        return true;
    }

    bool keyDown(KeyCode code) const
    {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    }

    bool keyReaches(KeyCode code, bool down) const
    {
        const auto deadline = std::chrono::steady_clock::now() + XWait;
        while (keyDown(code) != down) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            waitForServer(5ms);
        }
        return true;
    }

    KeyCode keyCode(KeySym keysym) const { return XKeysymToKeycode(display, keysym); }

    // The next button event on the window, as (ButtonPress or ButtonRelease, button); none within the wait.
    std::optional<std::pair<int, unsigned int>> nextButtonEvent() const
    {
        const auto deadline = std::chrono::steady_clock::now() + XWait;
        while (true) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ButtonPress || event.type == ButtonRelease) {
                    return std::pair(event.type, event.xbutton.button);
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            waitForServer(left);
        }
    }

private:
    void waitForServer(std::chrono::milliseconds timeout) const
    {
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    }

    Display* display;
    Window window = 0;
};

class XTestInputBackendTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(backend.initialize());
        EXPECT_TRUE(log.contains(spdlog::level::info, "XTestInputBackend initialized: 1280x720, XTest 2.2"));
        log.clear();
    }

    XvfbServer server{XvfbServer::Options{ScreenWidth, ScreenHeight, 24, {}, {}}};
    Observer observer;
    LogCapture log;
    XTestInputBackend backend;
};

TEST_F(XTestInputBackendTest, MovesToTheScaledPositionOnTheWholeScreen)
{
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double Infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        double y;
        bool accepted;
        std::pair<int, int> position; // where the pointer is afterwards
    };
    // clang-format off
    const Case cases[] = {
        {0.5,   0.5,  true,  {640, 360}},
        {0.0,   0.0,  true,  {0, 0}},
        {0.999, 0.25, true,  {1278, 180}},  // truncated, not rounded
        {1.0,   1.0,  true,  {1279, 719}},  // 1280 x 720 asked for; the server keeps the pointer on screen
        {0.5,   0.5,  true,  {640, 360}},
        // refused: the pointer stays where it was
        {-0.01, 0.5,  false, {640, 360}},
        {1.01,  0.5,  false, {640, 360}},
        {0.5,   -0.0001, false, {640, 360}},
        {0.5,   NaN,  false, {640, 360}},
        {NaN,   0.5,  false, {640, 360}},
        {Infinity, 0.5, false, {640, 360}},
        {0.5,   -Infinity, false, {640, 360}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        EXPECT_EQ(backend.injectEvent(mouse(InputEvent::MouseMove, c.x, c.y)), c.accepted);
        EXPECT_TRUE(observer.pointerReaches(c.position));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInputBackendTest, ButtonsAndWheelReachTheWindowAsXButtons)
{
    ASSERT_TRUE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    ASSERT_TRUE(observer.pointerReaches({640, 360}));

    struct Case {
        std::uint8_t button;
        unsigned int xButton;
    };
    const Case buttons[] = {{1, 1}, {2, 3}, {3, 2}, {4, 8}, {5, 9}, {7, 1}, {0, 1}};
    for (const Case& c : buttons) {
        SCOPED_TRACE(int(c.button));
        InputEvent press = mouse(InputEvent::MousePress);
        press.mouse_button = c.button;
        InputEvent release = press;
        release.type = InputEvent::MouseRelease;
        EXPECT_TRUE(backend.injectEvent(press));
        EXPECT_EQ(observer.nextButtonEvent(), std::pair(ButtonPress, c.xButton));
        EXPECT_TRUE(backend.injectEvent(release));
        EXPECT_EQ(observer.nextButtonEvent(), std::pair(ButtonRelease, c.xButton));
    }

    struct Wheel {
        std::int16_t delta;
        unsigned int xButton; // one click: pressed and released
    };
    const Wheel wheels[] = {{120, 4}, {1, 4}, {-120, 5}, {0, 5}, {32767, 4}};
    for (const Wheel& w : wheels) {
        SCOPED_TRACE(w.delta);
        InputEvent wheel = mouse(InputEvent::MouseWheel);
        wheel.wheel_delta = w.delta;
        EXPECT_TRUE(backend.injectEvent(wheel));
        EXPECT_EQ(observer.nextButtonEvent(), std::pair(ButtonPress, w.xButton));
        EXPECT_EQ(observer.nextButtonEvent(), std::pair(ButtonRelease, w.xButton));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInputBackendTest, KeysGoDownAndUpByTheirKeysym)
{
    struct Case {
        std::uint32_t vk;
        KeySym keysym;
    };
    // clang-format off
    const Case cases[] = {
        {0x41, XK_a}, {0x5A, XK_z}, {0x30, XK_0}, {0x39, XK_9},
        {0x0D, XK_Return}, {0x70, XK_F1}, {0x7B, XK_F12},
        {0x11, XK_Control_L}, {0x2E, XK_Delete}, {0xBA, XK_semicolon}, {0xDE, XK_apostrophe},
        {0x5B, XK_Super_L}, {0xA5, XK_ISO_Level3_Shift}, // right Alt: the Master's AltGr
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vk);
        const KeyCode code = observer.keyCode(c.keysym);
        ASSERT_NE(code, 0) << "the server's keymap lacks the keysym";
        EXPECT_TRUE(backend.injectEvent(key(InputEvent::KeyPress, c.vk)));
        EXPECT_TRUE(observer.keyReaches(code, true));
        EXPECT_TRUE(backend.injectEvent(key(InputEvent::KeyRelease, c.vk)));
        EXPECT_TRUE(observer.keyReaches(code, false));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInputBackendTest, KeysWithoutAVirtualKeyCodeGoByTheirScanCode)
{
    struct Case {
        std::uint32_t vk;
        std::uint32_t scanCode; // the Master's XKB key code, evdev's + 8
        KeyCode down;           // the key the server sees go down
    };
    // clang-format off
    const Case cases[] = {
        {0, 48, 48},   // US apostrophe, German a umlaut
        {0, 11, 11},   // US 2, Czech e caron
        {0, 94, 94},   // the key beside left Shift on ISO keyboards
        {0, 9, 9},     // evdev 1, Escape: the lowest
        {0, 255, 255}, // the highest X key code
        {0x41, 48, 0}, // a virtual-key code wins over the scan code: the server's "a" goes down
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanCode);
        const KeyCode code = c.down != 0 ? c.down : observer.keyCode(XK_a);
        InputEvent event = key(InputEvent::KeyPress, c.vk);
        event.scan_code = c.scanCode;
        EXPECT_TRUE(backend.injectEvent(event));
        EXPECT_TRUE(observer.keyReaches(code, true));
        if (c.down == 0) {
            EXPECT_FALSE(observer.keyDown(static_cast<KeyCode>(c.scanCode)));
        }
        event.type = InputEvent::KeyRelease;
        EXPECT_TRUE(backend.injectEvent(event));
        EXPECT_TRUE(observer.keyReaches(code, false));
    }
    EXPECT_TRUE(log.lines().empty());

    // Scan codes that name no key: evdev's reserved 0 (8), and beyond what X can name.
    for (const std::uint32_t scanCode : {0U, 8U, 256U, 0xE038U}) {
        SCOPED_TRACE(scanCode);
        log.clear();
        InputEvent event = key(InputEvent::KeyPress, 0);
        event.scan_code = scanCode;
        EXPECT_FALSE(backend.injectEvent(event));
        EXPECT_TRUE(log.contains(spdlog::level::debug, "XTestInputBackend: unmapped VK 0"));
    }
}

TEST_F(XTestInputBackendTest, UnmappedKeysAreRefusedWithADebugLine)
{
    // 0x61 is a keypad code, 0x5D the menu key, 0x7C F13, 0x07 and 0xDF just outside the table's range.
    const std::uint32_t unmapped[] = {0x61, 0x5D, 0x7C, 0x07, 0xDF, 0x100, 0};
    for (const std::uint32_t vk : unmapped) {
        SCOPED_TRACE(vk);
        log.clear();
        EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyPress, vk)));
        EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyRelease, vk)));
        const std::string line = "XTestInputBackend: unmapped VK " + std::to_string(vk);
        EXPECT_EQ(log.lines().size(), 2U);
        EXPECT_TRUE(log.contains(spdlog::level::debug, line));
    }
}

TEST_F(XTestInputBackendTest, OtherEventTypesDoNothingAndSucceed)
{
    ASSERT_TRUE(backend.injectEvent(mouse(InputEvent::MouseMove, 0.25, 0.25)));
    ASSERT_TRUE(observer.pointerReaches({320, 180}));
    for (const std::uint8_t type : {0, 7, 255}) {
        SCOPED_TRACE(int(type));
        EXPECT_TRUE(backend.injectEvent(mouse(type, 0.75, 0.75)));
    }
    EXPECT_EQ(observer.pointer(), std::pair(320, 180));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInputBackendTest, ShutdownRefusesEveryEventSilently)
{
    backend.shutdown();
    backend.shutdown();
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    EXPECT_FALSE(backend.injectEvent(mouse(0)));
    EXPECT_TRUE(log.lines().empty());
}

TEST(XTestInputBackendStartTest, WithoutADisplayNothingIsInjected)
{
    const ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    LogCapture log;
    XTestInputBackend backend;
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(backend.initialize());
    EXPECT_TRUE(log.contains(spdlog::level::err, "XTestInputBackend: XOpenDisplay failed"));
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_FALSE(backend.injectEvent(key(InputEvent::KeyPress, 0x41)));
    EXPECT_EQ(log.lines().size(), 1U);
}

TEST(XTestInputBackendStartTest, ServerWithoutXTest)
{
    XvfbServer server(XvfbServer::Options{640, 480, 24, {"-extension", "XTEST"}, {}});
    LogCapture log;
    XTestInputBackend backend;
    EXPECT_FALSE(backend.initialize());
    EXPECT_TRUE(log.contains(spdlog::level::err, "XTestInputBackend: XTest extension not available"));
    EXPECT_FALSE(backend.injectEvent(mouse(InputEvent::MouseMove)));
    EXPECT_EQ(log.lines().size(), 1U);
}

} // namespace
} // namespace kivanto
