// What the Target's screen shows in the end-to-end run: the root window painted in four known colours (one a
// quadrant) and a small window that shows what is typed into it. It takes the keyboard when the pointer enters it
// (there is no window manager to do that) and prints the text typed so far as "text:..." (UTF-8) on stdout, one line a
// key, so the test reads back what the Master typed. "ready" once its window is mapped. Ends on SIGTERM.
//
//   kivanto_e2e_desktop X Y   (the typing window's top left corner)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned long Quadrants[4] = {0xE03030, 0x30C040, 0x3050E0, 0xE0C020}; // TL, TR, BL, BR
constexpr int TypingWidth = 360;
constexpr int TypingHeight = 80;

void paintRoot(Display* display, int screen)
{
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
        XSetForeground(display, gc, Quadrants[i]);
        XFillRectangle(display, pixmap, gc, (i % 2) * (width / 2), (i / 2) * (height / 2),
                       static_cast<unsigned>(width - width / 2), static_cast<unsigned>(height - height / 2));
    }
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
}

void paintText(Display* display, Window window, GC gc, XFontStruct* font, const std::string& text)
{
    XClearWindow(display, window);
    const std::string shown = "typed: " + text;
    XDrawString(display, window, gc, 12, 20 + (font != nullptr ? font->ascent : 12), shown.data(),
                static_cast<int>(shown.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kivanto_e2e_desktop X Y\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "kivanto_e2e_desktop: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    paintRoot(display, screen);

    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display, screen);
    attributes.override_redirect = False;
    attributes.event_mask = ExposureMask | KeyPressMask | EnterWindowMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), std::atoi(argv[1]), std::atoi(argv[2]),
                                        TypingWidth, TypingHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, "Typing");
    XFontStruct* font = XLoadQueryFont(display, "-misc-fixed-bold-r-normal--18-*-*-*-*-*-iso8859-1");
    if (font == nullptr) {
        font = XLoadQueryFont(display, "fixed");
    }
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    if (font != nullptr) {
        XSetFont(display, gc, font->fid);
    }
    XMapWindow(display, window);

    std::string text;  // UTF-8
    std::string shown; // what the Latin-1 font can draw of it
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            std::printf("ready\n");
            std::fflush(stdout);
            break;
        case Expose:
            paintText(display, window, gc, font, shown);
            break;
        case EnterNotify:
            XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
            break;
        case KeyPress: {
            // The character of the key's symbol under the event's modifiers and group, as the layout gives it.
            char latin1[8];
            KeySym symbol = NoSymbol;
            XLookupString(&event.xkey, latin1, sizeof latin1, &symbol, nullptr);
            const std::uint32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(symbol));
            if (character >= 0x20 && character != 0x7F) {
                char utf8[8] = {};
                xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(symbol), utf8, sizeof utf8);
                text += utf8;
                shown += character <= 0xFF ? static_cast<char>(character) : '?';
                std::printf("text:%s\n", text.c_str());
                std::fflush(stdout);
                paintText(display, window, gc, font, shown);
            }
            break;
        }
        default:
            break;
        }
    }
}
