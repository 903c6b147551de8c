#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {

// Real key presses on the test's display through XTest: they reach Qt with their native scan code (the X key code)
// and key symbol, which QTest's synthetic events lack. Xlib stays in the .cpp: its macros clash with GoogleTest.
class XKeyboard {
public:
    XKeyboard();
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    // The X key code of a keysym name ("a", "Shift_L", "F11"), 0 when the keymap has none.
    unsigned keyCode(const std::string& keysymName) const;
    void press(const std::string& keysymName) const;
    void release(const std::string& keysymName) const;
    // Presses the keys in order, then releases them in reverse order.
    void chord(const std::vector<std::string>& keysymNames) const;
    // The same by X key code: the key at that place whatever the layout gives it.
    void chord(const std::vector<unsigned>& keyCodes) const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace kivanto::test
