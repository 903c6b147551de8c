/*
 * Opens a second X connection to the test display and works on another process's top-level windows
 * through it. A window is located by title, then focused and sent a faked Return through XTest,
 * inspected for focus and size, or asked to close with WM_DELETE_WINDOW. Connection opens the
 * display when it is built and closes it when destroyed, holding null when the display cannot be
 * opened.
 */
#include "XDesktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>

namespace kivanto::test {

struct XDesktop::Connection {
    // Null when no display can be opened; findWindow and inputFocus then report nothing.
    Display* display = XOpenDisplay(nullptr);
    ~Connection()
    {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};

XDesktop::XDesktop()
    : connection(std::make_unique<Connection>())
{
}

XDesktop::~XDesktop() = default;

std::optional<unsigned long> XDesktop::findWindow(const char* title) const
{
    Display* display = connection->display;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are searched, so windows nested inside others are not
    // found.
    if (display == nullptr || !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<unsigned long> found;
    // The search stops at the first viewable child with the exact title. XFetchName can succeed
    // yet give no name, hence the null check.
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
            && XFetchName(display, children[i], &name) && name != nullptr) {
            if (std::strcmp(name, title) == 0) {
                found = children[i];
            }
            XFree(name);
        }
    }
    XFree(children);
    return found;
}

void XDesktop::pressReturn(unsigned long window) const
{
    Display* display = connection->display;
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // Flushed before the key events so the focus change reaches the server first.
    XSync(display, False);
    const KeyCode code = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

unsigned long XDesktop::inputFocus() const
{
    Window focus = None;
    int revertTo = 0;
    if (connection->display == nullptr || !XGetInputFocus(connection->display, &focus, &revertTo)) {
        return 0;
    }
    // PointerRoot and None are not windows.
    return focus == PointerRoot ? 0 : focus;
}

std::pair<int, int> XDesktop::windowSize(unsigned long window) const
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(connection->display, window, &attributes)) {
        return {0, 0};
    }
    return {attributes.width, attributes.height};
}

void XDesktop::closeWindow(unsigned long window) const
{
    Display* display = connection->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes data.l carry the atom and the timestamp as longs. The empty event mask
    // delivers the event to the client that created the window.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

} // namespace kivanto::test
