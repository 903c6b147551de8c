/*
 * Opens an X connection, maps an override-redirect window, waits until it is mapped and then gives
 * it the input focus. take drains queued events, keeps only key presses, turns each keysym into
 * UTF-8 and appends it to text in Connection, which persists between calls. Between drains it
 * polls the connection's socket until the deadline.
 */
#include "XTypingWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <stdexcept>
#include <utility>

namespace kivanto::test {

struct XTypingWindow::Connection {
    Display* display = nullptr;
    Window window = 0;
    std::string text;
};

XTypingWindow::XTypingWindow(const std::string& displayName)
    : connection(std::make_unique<Connection>())
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        throw std::runtime_error("cannot open the display " + displayName);
    }
    connection->display = display;
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from intercepting the map. StructureNotifyMask is
    // what delivers the MapNotify awaited below.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    connection->window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, connection->window);
    XEvent event;
    do {
        XNextEvent(display, &event); // the focus can go to a viewable window only
    } while (event.type != MapNotify);
    XSetInputFocus(display, connection->window, RevertToParent, CurrentTime);
    XSync(display, False);
}

XTypingWindow::~XTypingWindow()
{
    XCloseDisplay(connection->display);
}

std::string XTypingWindow::take(std::size_t bytes, std::chrono::milliseconds timeout)
{
    Display* display = connection->display;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (connection->text.size() < bytes) {
        // Draining stops as soon as enough bytes are held, so later key presses stay queued for
        // the next call.
        while (XPending(display) > 0 && connection->text.size() < bytes) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != KeyPress) {
                continue;
            }
            char latin1[16];
            KeySym keysym = NoSymbol;
            XLookupString(&event.xkey, latin1, sizeof latin1, &keysym, nullptr);
            char utf8[8] = {};
            // The result counts the terminating NUL, so only keysyms that yield a character, such
            // as not Shift or NoSymbol, are kept.
            if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) > 1) {
                connection->text += utf8;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This check must come before poll, because a negative timeout would make poll wait
        // without limit.
        if (connection->text.size() >= bytes || left <= std::chrono::milliseconds::zero()) {
            break;
        }
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(left.count()));
    }
    // The whole buffer is returned and cleared, and it can overshoot. For example, with bytes 3
    // and two 2-byte characters typed, 4 bytes come back.
    return std::exchange(connection->text, {});
}

} // namespace kivanto::test
