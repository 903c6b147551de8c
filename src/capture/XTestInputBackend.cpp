#include "capture/XTestInputBackend.h"

#include "capture/KeyScanCode.h"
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
constexpr unsigned long NoDelay = CurrentTime;

// Windows virtual-key codes that are neither digits, letters nor F1-F12, with their X keysyms. The generic
// modifier codes stand for the left-hand keys; right Alt is the Master's AltGr.
constexpr std::array<std::pair<std::uint32_t, KeySym>, 34> VkKeysyms{{
    {0x08, 0xFF08}, // Backspace
    {0x09, 0xFF09}, // Tab
    {0x0D, 0xFF0D}, // Enter: Return
    {0x10, 0xFFE1}, // Shift: Shift_L
    {0x11, 0xFFE3}, // Control: Control_L
    {0x12, 0xFFE9}, // Alt: Alt_L
    {0x13, 0xFF13}, // Pause
    {0x14, 0xFFE5}, // Caps Lock
    {0x1B, 0xFF1B}, // Escape
    {0x20, 0x0020}, // space
    {0x21, 0xFF55}, // Page Up: Prior
    {0x22, 0xFF56}, // Page Down: Next
    {0x23, 0xFF57}, // End
    {0x24, 0xFF50}, // Home
    {0x25, 0xFF51}, // Left
    {0x26, 0xFF52}, // Up
    {0x27, 0xFF53}, // Right
    {0x28, 0xFF54}, // Down
    {0x2D, 0xFF63}, // Insert
    {0x2E, 0xFFFF}, // Delete
    {0x5B, 0xFFEB}, // left Windows key: Super_L
    {0x5C, 0xFFEC}, // right Windows key: Super_R
    {0xA5, 0xFE03}, // right Alt: ISO_Level3_Shift
    {0xBA, 0x003B}, // semicolon
    {0xBB, 0x003D}, // equal
    {0xBC, 0x002C}, // comma
    {0xBD, 0x002D}, // minus
    {0xBE, 0x002E}, // period
    {0xBF, 0x002F}, // slash
    {0xC0, 0x0060}, // grave
    {0xDB, 0x005B}, // bracketleft
    {0xDC, 0x005C}, // backslash
    {0xDD, 0x005D}, // bracketright
    {0xDE, 0x0027}, // apostrophe
}};

// 0 when the code has no keysym.
KeySym vkToKeysym(std::uint32_t vk)
{
    if (vk >= 0x30 && vk <= 0x39) {
        return vk; // the digit keysyms
    }
    if (vk >= 0x41 && vk <= 0x5A) {
        return vk + 0x20; // the lower-case letter keysyms
    }
    if (vk >= 0x70 && vk <= 0x7B) {
        return vk + 0xFF4E; // F1 0xFFBE .. F12 0xFFC9
    }
    if (vk < 0x08 || vk > 0xDE) {
        return 0;
    }
    for (const auto& [code, keysym] : VkKeysyms) {
        if (code == vk) {
            return keysym;
        }
    }
    return 0;
}

// The remote side's mouse_button to the X button: 2 right, 3 middle, 4 back, 5 forward; left for the rest.
unsigned int xButton(std::uint8_t button)
{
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

constexpr unsigned int WheelUpButton = 4;
constexpr unsigned int WheelDownButton = 5;

} // namespace

XTestInputBackend::XTestInputBackend() = default;

XTestInputBackend::~XTestInputBackend()
{
    shutdown();
}

bool XTestInputBackend::initialize()
{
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
        connection.reset();
        return false;
    }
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
        XTestFakeButtonEvent(display, button, True, NoDelay);
        XTestFakeButtonEvent(display, button, False, NoDelay);
        break;
    }
    case InputEvent::KeyPress:
    case InputEvent::KeyRelease: {
        unsigned int keyCode = 0;
        if (event.vk_code != 0) {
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
    XFlush(display);
    return true;
}

std::uint8_t XTestInputBackend::vkToKeyCode(std::uint32_t vk) const
{
    const KeySym keysym = vkToKeysym(vk);
    if (keysym == 0 || !connection) {
        return 0;
    }
    return XKeysymToKeycode(connection->display(), keysym);
}

} // namespace kivanto
