/*
 * Asks the X server where the pointer is on the default screen's root window, returning root
 * coordinates and, when asked, the button and modifier mask.
 */
#include "support/X11Pointer.h"

#include <X11/Xlib.h>

namespace kivanto::test {

std::pair<int, int> pointerPosition(Display* display, unsigned int* buttons)
{
    Window root = 0;
    Window child = 0;
    int rootX = -1;
    int rootY = -1;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    if (buttons != nullptr) {
        *buttons = mask;
    }
    return {rootX, rootY};
}

} // namespace kivanto::test
