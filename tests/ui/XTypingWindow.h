#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kivanto::test {

// A window on an X display of its own choosing that holds the keyboard focus and collects the characters its key
// presses give, as a plain X client sees them (XLookupString's keysym under the event's modifiers and group, as
// UTF-8). Xlib stays in the .cpp: its macros clash with GoogleTest.
class XTypingWindow {
public:
    explicit XTypingWindow(const std::string& displayName);
    ~XTypingWindow();
    XTypingWindow(const XTypingWindow&) = delete;
    XTypingWindow& operator=(const XTypingWindow&) = delete;

    // Reads key presses until the text typed since the last call has `bytes` bytes or `timeout` has passed, and
    // returns that text.
    std::string take(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace kivanto::test
