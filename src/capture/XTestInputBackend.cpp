/*
 * Turns the remote side's input events into fake X input through XTEST on one X11 connection.
 * initialize opens the connection, checks for the extension and reads the default screen's size
 * once. injectEvent returns false before initialize or after shutdown. Mouse positions arrive as
 * fractions and are scaled by that size, buttons and wheel steps map to fixed X button numbers,
 * and keys go through the server's keymap or the scan code. Every event that reaches the end is
 * flushed before true is returned, including types the switch does not handle.
 */
#include "capture/XTestInputBackend.h"

#include "capture/KeyScanCode.h"
#include "capture/VirtualKeyKeysyms.h"
#include "capture/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <spdlog/spdlog.h>

// X.h names its event types KeyPress and KeyRelease as macros, which would rewrite InputEvent's enumerators.
#undef KeyPress
#undef KeyRelease

#include <array>
#include <utility>

namespace kivanto {

namespace {

constexpr int CurrentScreen = -1; // XTestFakeMotionEvent's "the screen the pointer is on"
// XTest reads this argument as a delay in milliseconds; CurrentTime is 0, so each event happens at
// once.
constexpr unsigned long NoDelay = CurrentTime;

// The remote side's mouse_button to the X button: 2 right, 3 middle, 4 back, 5 forward; left for the rest.
unsigned int xButton(std::uint8_t button)
{
    // X reserves buttons 4 and 5 for the wheel, so back and forward go to 8 and 9 instead of
    // passing through.
    switch (button) {
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
        return 8;
    case 5:
        return 9;
    default:
        return 1;
    }
}

// X reports each wheel step as a press of button 4 (up) or 5 (down), so a step is faked as a click
// of one of them.
constexpr unsigned int WheelUpButton = 4;
constexpr unsigned int WheelDownButton = 5;

} // namespace

XTestInputBackend::XTestInputBackend() = default;

XTestInputBackend::~XTestInputBackend()
{
    // Closes the connection even when the owner never called shutdown.
    shutdown();
}

bool XTestInputBackend::initialize()
{
    // Assigning replaces any earlier connection, so a second initialize closes the first.
    connection = X11Connection::open();
    if (!connection) {
        spdlog::error("XTestInputBackend: XOpenDisplay failed");
        return false;
    }
    Display* display = connection->display();
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        spdlog::error("XTestInputBackend: XTest extension not available");
        // Dropping the connection makes injectEvent refuse events instead of calling XTest on a
        // server without it.
        connection.reset();
        return false;
    }
    // The size is read only here, so a later resolution change is not seen and positions keep
    // scaling to the old size.
    const int screen = DefaultScreen(display);
    screenWidth = DisplayWidth(display, screen);
    screenHeight = DisplayHeight(display, screen);
    spdlog::info("XTestInputBackend initialized: {}x{}, XTest {}.{}", screenWidth, screenHeight, major, minor);
    return true;
}

void XTestInputBackend::shutdown()
{
    connection.reset();
}

bool XTestInputBackend::injectEvent(const InputEvent& event)
{
    if (!connection) {
        return false;
    }
    Display* display = connection->display();
    switch (event.type) {
    case InputEvent::MouseMove:
        // Written so that NaN fails too.
        if (!(event.mouse_x >= 0.0 && event.mouse_x <= 1.0 && event.mouse_y >= 0.0 && event.mouse_y <= 1.0)) {
            return false;
        }
        // Truncated, not rounded: on a 1920×1080 screen x 0.5 gives 960 and x 0.9999 gives 1919.
        XTestFakeMotionEvent(display, CurrentScreen, static_cast<int>(screenWidth * event.mouse_x),
                             static_cast<int>(screenHeight * event.mouse_y), NoDelay);
        break;
    case InputEvent::MousePress:
    case InputEvent::MouseRelease:
        XTestFakeButtonEvent(display, xButton(event.mouse_button), event.type == InputEvent::MousePress, NoDelay);
        break;
    case InputEvent::MouseWheel: {
        // One click per event, however large the delta.
        const unsigned int button = event.wheel_delta > 0 ? WheelUpButton : WheelDownButton;
        // Press then release makes one click; a delta of 0 counts as down.
        XTestFakeButtonEvent(display, button, True, NoDelay);
        XTestFakeButtonEvent(display, button, False, NoDelay);
        break;
    }
    case InputEvent::KeyPress:
    case InputEvent::KeyRelease: {
        unsigned int keyCode = 0;
        if (event.vk_code != 0) {
            // A virtual-key code takes precedence: if the keymap has no key for its keysym, the
            // event is refused without trying the scan code.
            keyCode = vkToKeyCode(event.vk_code);
        } else if (const std::uint32_t evdev = evdevKeyCodeOfScanCode(event.scan_code)) {
            keyCode = evdev + EvdevKeyCodeOffset; // a key without a virtual-key code goes by its scan code
        }
        if (keyCode == 0) {
            spdlog::debug("XTestInputBackend: unmapped VK {}", event.vk_code);
            return false;
        }
        XTestFakeKeyEvent(display, keyCode, event.type == InputEvent::KeyPress, NoDelay);
        break;
    }
    default:
        break;
    }
    // Xlib buffers XTest requests; without the flush the event could wait for a later request.
    XFlush(display);
    return true;
}

std::uint8_t XTestInputBackend::vkToKeyCode(std::uint32_t vk) const
{
    const KeySym keysym = keysymOfVirtualKey(vk);
    // Returns 0 both when the keysym table has no entry and when the connection is closed.
    if (keysym == 0 || !connection) {
        return 0;
    }
    return XKeysymToKeycode(connection->display(), keysym);
}

} // namespace kivanto
