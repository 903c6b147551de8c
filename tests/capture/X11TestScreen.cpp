#include "X11TestScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

namespace kivanto::test {

namespace {

constexpr int Columns = 4;
constexpr int Rows = 3;

// clang-format off
constexpr std::array<Rgb, Columns * Rows> Colours{{
    {0x10, 0x20, 0x30}, {0xF0, 0x80, 0x08}, {0x00, 0xFF, 0x7F}, {0xC3, 0x3C, 0x5A},
    {0xFF, 0xFF, 0xFF}, {0x01, 0x02, 0x03}, {0x80, 0x00, 0xFF}, {0x5A, 0xA5, 0x0F},
    {0x22, 0xEE, 0x44}, {0x99, 0x33, 0xCC}, {0x0F, 0xF0, 0x3C}, {0xAB, 0xCD, 0xEF},
}};
// clang-format on

// The first pixel of cell `cell` of `cells` along a side of `size` pixels.
int cellStart(int cell, int cells, int size)
{
    return (cell * size + cells - 1) / cells;
}

unsigned long pixelOf(Display* display, Rgb colour)
{
    XColor allocated{};
    allocated.red = static_cast<unsigned short>(colour.r * 257);
    allocated.green = static_cast<unsigned short>(colour.g * 257);
    allocated.blue = static_cast<unsigned short>(colour.b * 257);
    allocated.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &allocated);
    return allocated.pixel;
}

RROutput firstOutput(Display* display, XRRScreenResources* resources, RRCrtc crtc)
{
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
    RROutput output = None;
    if (info != nullptr && info->noutput > 0) {
        output = info->outputs[0];
    } else if (resources->noutput > 0) {
        output = resources->outputs[0];
    }
    XRRFreeCrtcInfo(info);
    return output;
}

} // namespace

Rgb patternColour(int x, int y, int width, int height)
{
    const int column = x * Columns / width;
    const int row = y * Rows / height;
    return Colours[static_cast<std::size_t>(row * Columns + column)];
}

X11TestScreen::X11TestScreen()
    : display(XOpenDisplay(nullptr))
{
    if (display == nullptr) {
        throw std::runtime_error("X11TestScreen: cannot open DISPLAY");
    }
}

X11TestScreen::~X11TestScreen()
{
    if (window != 0) {
        XDestroyWindow(display, window);
    }
    XCloseDisplay(display);
}

int X11TestScreen::width() const
{
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    return root.width;
}

int X11TestScreen::height() const
{
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    return root.height;
}

void X11TestScreen::showPattern()
{
    const int screenWidth = width();
    const int screenHeight = height();
    const int screen = DefaultScreen(display);
    if (window != 0) {
        XDestroyWindow(display, window);
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(screenWidth),
                           static_cast<unsigned>(screenHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);

    GC gc = XCreateGC(display, window, 0, nullptr);
    for (int row = 0; row < Rows; ++row) {
        for (int column = 0; column < Columns; ++column) {
            XSetForeground(display, gc, pixelOf(display, Colours[static_cast<std::size_t>(row * Columns + column)]));
            const int x = cellStart(column, Columns, screenWidth);
            const int y = cellStart(row, Rows, screenHeight);
            XFillRectangle(display, window, gc, x, y,
                           static_cast<unsigned>(cellStart(column + 1, Columns, screenWidth) - x),
                           static_cast<unsigned>(cellStart(row + 1, Rows, screenHeight) - y));
        }
    }
    XFreeGC(display, gc);
    XSync(display, False);
}

void X11TestScreen::fill(int x, int y, int width, int height, Rgb colour)
{
    const Window target = window != 0 ? window : DefaultRootWindow(display);
    GC gc = XCreateGC(display, target, 0, nullptr);
    XSetForeground(display, gc, pixelOf(display, colour));
    XFillRectangle(display, target, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XSync(display, False);
}

void X11TestScreen::resizeScreen(int newWidth, int newHeight)
{
    configureFirstCrtc(newWidth, newHeight, true);
}

void X11TestScreen::setFirstCrtcSize(int width, int height)
{
    configureFirstCrtc(width, height, false);
}

void X11TestScreen::configureFirstCrtc(int newWidth, int newHeight, bool resize)
{
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (resources == nullptr || resources->ncrtc < 1) {
        XRRFreeScreenResources(resources);
        throw std::runtime_error("X11TestScreen: no RandR CRTC to resize");
    }
    const RRCrtc crtc = resources->crtcs[0];
    RROutput output = firstOutput(display, resources, crtc);

    if (XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0)
        != RRSetConfigSuccess) {
        XRRFreeScreenResources(resources);
        throw std::runtime_error("X11TestScreen: cannot switch CRTC 0 off");
    }
    if (resize) {
        // Millimetres at 96 dots per inch.
        XRRSetScreenSize(display, root, newWidth, newHeight, newWidth * 254 / 960, newHeight * 254 / 960);
    }

    std::string name = std::to_string(newWidth) + "x" + std::to_string(newHeight);
    XRRModeInfo mode{};
    mode.width = static_cast<unsigned>(newWidth);
    mode.height = static_cast<unsigned>(newHeight);
    mode.hTotal = mode.width;
    mode.vTotal = mode.height;
    mode.dotClock = static_cast<unsigned long>(newWidth) * static_cast<unsigned long>(newHeight) * 60;
    mode.name = name.data();
    mode.nameLength = static_cast<unsigned>(name.size());
    const RRMode created = XRRCreateMode(display, root, &mode);
    XRRAddOutputMode(display, output, created);
    const Status status =
        XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, created, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(resources);
    XSync(display, False);
    if (status != RRSetConfigSuccess) {
        throw std::runtime_error("X11TestScreen: cannot switch CRTC 0 on at " + name);
    }
}

void X11TestScreen::makeFirstOutputPrimary()
{
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (resources == nullptr || resources->ncrtc < 1) {
        XRRFreeScreenResources(resources);
        throw std::runtime_error("X11TestScreen: no RandR CRTC");
    }
    XRRSetOutputPrimary(display, root, firstOutput(display, resources, resources->crtcs[0]));
    XRRFreeScreenResources(resources);
    XSync(display, False);
}

ScreenAnimation::ScreenAnimation(int x, int y, int size, Rgb first, Rgb second, std::chrono::milliseconds period)
    : colours{first, second}
{
    std::promise<void> shown;
    std::future<void> ready = shown.get_future();
    thread = std::jthread([this, x, y, size, period, &shown](std::stop_token stop) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            shown.set_exception(std::make_exception_ptr(std::runtime_error("ScreenAnimation: cannot open DISPLAY")));
            return;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
        const Window square = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(size),
                                            static_cast<unsigned>(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                                            CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, square);
        GC gc = XCreateGC(display, square, 0, nullptr);
        const unsigned long pixels[2] = {pixelOf(display, colours[0]), pixelOf(display, colours[1])};
        XSync(display, False);
        shown.set_value();
        for (int change = 0; !stop.stop_requested();) {
            if (halted.load()) {
                haltSeen.store(true); // the square stays as it is until the connection closes
            } else {
                XRaiseWindow(display, square); // over windows mapped after it
                XSetForeground(display, gc, pixels[change % 2]);
                XFillRectangle(display, square, gc, 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size));
                XSync(display, False);
                drawn.store(++change);
            }
            std::this_thread::sleep_for(period);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display); // the square goes with the connection
    });
    ready.get();
}

ScreenAnimation::~ScreenAnimation() = default;

Rgb ScreenAnimation::stop()
{
    halted.store(true);
    while (!haltSeen.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int count = drawn.load();
    return count == 0 ? Rgb{} : colours[(count - 1) % 2]; // none drawn: the window's black background
}

} // namespace kivanto::test
