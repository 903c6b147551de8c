/*
 * Drives one X server from the test through a single Xlib connection kept behind the Connection
 * pointer, so that Xlib never reaches the header. The constructor installs an error handler that
 * drops every X error, then opens the display. Every other method uses that display without
 * checking it, so isOpen must be true before any of them is called. Window lookups walk the root's
 * direct children for a viewable window with the exact title and then act on it with plain
 * requests. Clicks and keys go through XTest, and each input call ends in XSync, mostly followed
 * by a short pause, so that one step is handled before the next.
 */
#include "XScreen.h"

#include "support/X11Pointer.h"

#include <QThread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kivanto::test {

struct XScreen::Connection {
    Display* display = nullptr;
};

namespace {

// Searches only the direct children of parent, not their descendants, and stops at the first
// viewable child whose name equals title byte for byte; unmapped or unnamed children are passed
// over.
std::optional<Window> findTitled(Display* display, Window parent, const QByteArray& title)
{
    Window root = 0;
    Window ignored = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &ignored, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
            && XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                found = children[i];
            }
        }
        // The name is freed on every path that fetched one, whether or not it matched; when an
        // earlier check fails, name stays null and nothing is freed.
        if (name != nullptr) {
            XFree(name);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Windows of the programs come and go while the test looks at them: a request on one that just went is no fault.
int ignoreXErrors(Display*, XErrorEvent*)
{
    // Returning 0 lets Xlib carry on. The handler is process-wide, so it silences errors on every
    // Xlib connection the test holds.
    return 0;
}

// With Shift held when the key gives the symbol only on its second level (capitals, for example).
void pressKeySym(Display* display, KeySym symbol)
{
    const KeyCode code = XKeysymToKeycode(display, symbol);
    // Level 0 of group 0 is the key's unshifted symbol. For XK_A the key found gives XK_a at level
    // 0, which differs from XK_A, so Shift is held around the press.
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) {
        XTestFakeKeyEvent(display, shift, True, CurrentTime);
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) {
        XTestFakeKeyEvent(display, shift, False, CurrentTime);
    }
    // XSync sends the fake events and waits until the server has processed them; the 20 ms pause
    // gives the receiving program time to read the key before the next one.
    XSync(display, False);
    QThread::msleep(20);
}

} // namespace

XScreen::XScreen(const std::string& displayName)
    : connection(std::make_unique<Connection>())
{
    XSetErrorHandler(ignoreXErrors);
    connection->display = XOpenDisplay(displayName.c_str());
}

void XScreen::keyboardFollowsPointer() const
{
    XSetInputFocus(connection->display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(connection->display, False);
}

XScreen::~XScreen()
{
    if (connection->display != nullptr) {
        XCloseDisplay(connection->display);
    }
}

bool XScreen::isOpen() const
{
    return connection->display != nullptr;
}

QImage XScreen::grab() const
{
    Display* display = connection->display;
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    XImage* image = XGetImage(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Each pixel value is taken as 0xRRGGBB: the low 24 bits become the colour and alpha
            // is forced opaque, so a root pixel of 0x3050E0 comes back as 0xFF3050E0.
            line[x] = 0xFF000000U | static_cast<QRgb>(XGetPixel(image, x, y) & 0xFFFFFFU);
        }
    }
    XDestroyImage(image);
    return picture;
}

std::optional<QRect> XScreen::findWindow(const QString& title) const
{
    Display* display = connection->display;
    const Window root = DefaultRootWindow(display);
    const std::optional<Window> window = findTitled(display, root, title.toUtf8());
    if (!window) {
        return std::nullopt;
    }
    XWindowAttributes attributes;
    Window child = 0;
    int x = 0;
    int y = 0;
    // The position is the window's origin translated into root coordinates; the size is its inner
    // width and height, without the border.
    if (XGetWindowAttributes(display, *window, &attributes) == 0
        || XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child) == 0) {
        return std::nullopt;
    }
    return QRect(x, y, attributes.width, attributes.height);
}

QPoint XScreen::pointer() const
{
    const auto [x, y] = pointerPosition(connection->display);
    return {x, y};
}

void XScreen::click(QPoint at) const
{
    Display* display = connection->display;
    // The pointer moves first and rests 100 ms, so the window under it gets its Enter event (the
    // typing desktop takes the keyboard then) before button 1 goes down and, 50 ms later, up.
    XTestFakeMotionEvent(display, DefaultScreen(display), at.x(), at.y(), CurrentTime);
    XSync(display, False);
    QThread::msleep(100);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    QThread::msleep(50);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

bool XScreen::typeInto(const QString& title, const QString& text) const
{
    // If no window has the title, nothing is typed and no Return is sent.
    if (!focus(title)) {
        return false;
    }
    type(text);
    pressKey("Return");
    return true;
}

bool XScreen::focus(const QString& title) const
{
    Display* display = connection->display;
    const std::optional<Window> window = findTitled(display, DefaultRootWindow(display), title.toUtf8());
    if (!window) {
        return false;
    }
    XSetInputFocus(display, *window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    QThread::msleep(200);
    return true;
}

void XScreen::type(const QString& text) const
{
    for (const QChar c : text) {
        // Latin-1 keysyms have the character's own code, so 'a' (0x61) is XK_a; for a character
        // outside Latin-1, toLatin1 gives 0.
        pressKeySym(connection->display, c == QLatin1Char(' ') ? XK_space : static_cast<KeySym>(c.toLatin1()));
    }
}

void XScreen::pressKey(const char* keyName) const
{
    pressKeySym(connection->display, XStringToKeysym(keyName));
}

bool XScreen::coverScreen(const QString& title) const
{
    Display* display = connection->display;
    const std::optional<Window> window = findTitled(display, DefaultRootWindow(display), title.toUtf8());
    if (!window) {
        return false;
    }
    const int screen = DefaultScreen(display);
    // Places the window at the origin with the display's full size, then raises it above its
    // siblings.
    XMoveResizeWindow(display, *window, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen)));
    XRaiseWindow(display, *window);
    XSync(display, False);
    return true;
}

bool XScreen::moveWindow(const QString& title, QPoint to) const
{
    Display* display = connection->display;
    const std::optional<Window> window = findTitled(display, DefaultRootWindow(display), title.toUtf8());
    if (!window) {
        return false;
    }
    XMoveWindow(display, *window, to.x(), to.y());
    XSync(display, False);
    return true;
}

void XScreen::pressKeys(const std::vector<unsigned>& keyCodes) const
{
    Display* display = connection->display;
    for (const unsigned code : keyCodes) {
        // Syncing after each event keeps them in the given order: for {37, 50} the server sees
        // press 37, press 50, release 50, release 37.
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XSync(display, False);
    }
    for (auto code = keyCodes.rbegin(); code != keyCodes.rend(); ++code) {
        XTestFakeKeyEvent(display, *code, False, CurrentTime);
        XSync(display, False);
    }
}

} // namespace kivanto::test
