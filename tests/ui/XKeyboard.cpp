/*
 * Holds an X connection opened at construction, throwing when none can be opened, and injects key
 * events through XTest. Each event is flushed with XSync so the server sees presses and releases
 * in call order. Chords press keys in order and release them in reverse, by keysym name or by raw
 * key code.
 */
#include "XKeyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace kivanto::test {

struct XKeyboard::Connection {
    Display* display = nullptr;
};

XKeyboard::XKeyboard()
    : connection(std::make_unique<Connection>())
{
    connection->display = XOpenDisplay(nullptr);
    if (connection->display == nullptr) {
        throw std::runtime_error("cannot open the test's display");
    }
}

XKeyboard::~XKeyboard()
{
    XCloseDisplay(connection->display);
}

unsigned XKeyboard::keyCode(const std::string& keysymName) const
{
    const KeySym keysym = XStringToKeysym(keysymName.c_str());
    // Unknown names and keysyms missing from the keymap both give 0.
    return keysym == NoSymbol ? 0 : XKeysymToKeycode(connection->display, keysym);
}

void XKeyboard::press(const std::string& keysymName) const
{
    XTestFakeKeyEvent(connection->display, keyCode(keysymName), True, CurrentTime);
    XSync(connection->display, False);
}

void XKeyboard::release(const std::string& keysymName) const
{
    XTestFakeKeyEvent(connection->display, keyCode(keysymName), False, CurrentTime);
    XSync(connection->display, False);
}

void XKeyboard::chord(const std::vector<std::string>& keysymNames) const
{
    for (const std::string& name : keysymNames) {
        press(name);
    }
    for (auto name = keysymNames.rbegin(); name != keysymNames.rend(); ++name) {
        release(*name);
    }
}

// No name lookup here: each code goes straight to XTest.
void XKeyboard::chord(const std::vector<unsigned>& keyCodes) const
{
    for (const unsigned code : keyCodes) {
        XTestFakeKeyEvent(connection->display, code, True, CurrentTime);
        XSync(connection->display, False);
    }
    for (auto code = keyCodes.rbegin(); code != keyCodes.rend(); ++code) {
        XTestFakeKeyEvent(connection->display, *code, False, CurrentTime);
        XSync(connection->display, False);
    }
}

} // namespace kivanto::test
