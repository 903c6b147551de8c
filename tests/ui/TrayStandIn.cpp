/*
 * Opens its own X connection and creates a 1×1 window that takes the _NET_SYSTEM_TRAY_S0
 * selection; the destructor destroys the window and closes the connection. Without a display,
 * isValid stays false.
 */
#include "TrayStandIn.h"

#include <X11/Xlib.h>

namespace kivanto::test {

TrayStandIn::TrayStandIn()
{
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        return;
    }
    display = x;
    window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False), window, CurrentTime);
    XSync(x, False);
}

TrayStandIn::~TrayStandIn()
{
    auto* x = static_cast<Display*>(display);
    if (x == nullptr) {
        return;
    }
    if (window != 0) {
        XDestroyWindow(x, window);
    }
    XSync(x, False);
    XCloseDisplay(x);
}

} // namespace kivanto::test
