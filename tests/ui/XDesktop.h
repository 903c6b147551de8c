#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace kivanto::test {

// The test's own X connection to the display the program under test uses, for the windows of another process.
// Xlib stays in the .cpp: its macros clash with GoogleTest.
class XDesktop {
public:
    XDesktop();
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // The viewable top-level window titled `title`, if there is one.
    std::optional<unsigned long> findWindow(const char* title) const;
    // Gives the window the keyboard (there is no window manager to do it) and presses Return through XTest.
    void pressReturn(unsigned long window) const;
    // The window's width and height, {0, 0} when it cannot be read.
    std::pair<int, int> windowSize(unsigned long window) const;
    // The window the X server sends key events to (0 when there is none).
    unsigned long inputFocus() const;
    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void closeWindow(unsigned long window) const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace kivanto::test
