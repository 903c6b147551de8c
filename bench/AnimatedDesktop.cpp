/*
 * Draws a moving desktop into an X display on a thread of its own, at a fixed frame rate, so that
 * capture benchmarks have changing pixels to measure. The constructor's thread first opens and
 * closes the display to prove it can be reached and reports the outcome through a promise; then
 * run opens its own connection and draws until the jthread's stop token is set. Each frame paints
 * wallpaper, a scrolling terminal, a bouncing window, the frame number as a row of black or white
 * blocks and optionally a frame strip into a pixmap, then copies the pixmap to a window. Each
 * frame's draw time goes into a ring that drawnAtUs reads, and stampOfBgra and stampOfLuma read
 * the frame number back from captured pixels.
 */
#include "AnimatedDesktop.h"
#include "FrameStrip.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <future>
#include <stdexcept>
#include <string>

namespace kivanto::bench {

namespace {

constexpr int TerminalLines = 48;
constexpr int LineHeight = 16; // pixels
constexpr int MovingWidth = 640;
constexpr int MovingHeight = 420;
constexpr int MovingStep = 6;  // pixels per frame
constexpr int StripMargin = 8; // pixels from the left and bottom edges

// X colours have 16-bit channels, so each 8-bit value is multiplied by 257 to spread it over the
// full range: 255 becomes 65535. The pixel returned is the one XAllocColor fills in.
unsigned long colour(Display* display, int screen, unsigned red, unsigned green, unsigned blue)
{
    XColor wanted{};
    wanted.red = static_cast<unsigned short>(red * 257);
    wanted.green = static_cast<unsigned short>(green * 257);
    wanted.blue = static_cast<unsigned short>(blue * 257);
    wanted.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, screen), &wanted);
    return wanted.pixel;
}

// Nine words chosen by the line number; since 5 and 12 share no factor, the nine words in one line
// all differ. Number 0 gives "0: kivanto decode remote frame cursor session capture desktop packet
// ".
std::string lineOfText(int number)
{
    static const char* const words[] = {"kivanto", "session", "relay",  "frame",  "packet", "decode",
                                        "capture", "window",  "cursor", "buffer", "remote", "desktop"};
    std::string line = std::to_string(number) + ": ";
    for (int i = 0; i < 9; ++i) {
        line += words[(number * 7 + i * 5) % 12];
        line += ' ';
    }
    return line;
}

// Same clock as std::chrono::steady_clock, in microseconds, so draw times can be set against times
// taken by readers in this process.
std::int64_t steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The frame number as a strip of cells sized to the screen: 24 pixels at 1080 lines, 16 at 720.
void drawFrameStrip(Display* display, Drawable canvas, GC gc, int height, int frame, unsigned long white,
                    unsigned long black)
{
    const int cell = height / 45;
    const int left = StripMargin;
    // The strip sits StripMargin pixels above the bottom edge; a black block of the whole strip
    // comes first, then a white cell for each set bit, inset by BorderCells, in two rows.
    const int top = height - StripMargin - FrameStrip::HeightCells * cell;
    XSetForeground(display, gc, black);
    XFillRectangle(display, canvas, gc, left, top, unsigned(FrameStrip::WidthCells * cell),
                   unsigned(FrameStrip::HeightCells * cell));
    XSetForeground(display, gc, white);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < FrameStrip::Cells; ++column) {
            if (FrameStrip::cellIsWhite(std::uint32_t(frame), column, row)) {
                XFillRectangle(display, canvas, gc, left + (FrameStrip::BorderCells + column) * cell,
                               top + (FrameStrip::BorderCells + row) * cell, unsigned(cell), unsigned(cell));
            }
        }
    }
}

} // namespace

AnimatedDesktop::AnimatedDesktop(const std::string& display, int width, int height)
    : AnimatedDesktop(display, width, height, Options())
{
}

AnimatedDesktop::AnimatedDesktop(const std::string& display, int width, int height, const Options& options)
    : options(options)
{
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    // The lambda holds started by reference; this is sound only because ready.get() below blocks
    // the constructor until the promise is set. If the display cannot be opened, ready.get()
    // rethrows the runtime_error, so the constructor throws.
    thread = std::jthread([this, display, width, height, &started](std::stop_token stop) {
        Display* connection = XOpenDisplay(display.c_str());
        if (connection == nullptr) {
            started.set_exception(std::make_exception_ptr(std::runtime_error("cannot open display " + display)));
            return;
        }
        XCloseDisplay(connection);
        started.set_value();
        run(stop, display, width, height);
    });
    ready.get();
}

// Destroying the jthread member requests a stop and joins, so run leaves its loop and frees its X
// resources before the object is gone.
AnimatedDesktop::~AnimatedDesktop() = default;

void AnimatedDesktop::run(std::stop_token stop, const std::string& displayName, int width, int height)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        // The constructor has already returned by this point, so a failed second open can only be
        // reported through failed.
        failed.store(true);
        return;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    // With override_redirect the window manager neither moves nor decorates the window, so it
    // covers the screen from 0,0.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    // Everything is drawn off screen and copied in one XCopyArea, so the window only ever shows
    // whole frames.
    const Pixmap canvas =
        XCreatePixmap(display, window, unsigned(width), unsigned(height), unsigned(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, canvas, 0, nullptr);
    const unsigned long wallpaper = colour(display, screen, 46, 84, 128);
    const unsigned long terminal = colour(display, screen, 24, 24, 28);
    const unsigned long terminalText = colour(display, screen, 190, 230, 190);
    const unsigned long windowBody = colour(display, screen, 236, 236, 232);
    const unsigned long titleBar = colour(display, screen, 70, 110, 180);
    const unsigned long ink = colour(display, screen, 30, 30, 30);
    const unsigned long white = WhitePixel(display, screen);
    const unsigned long black = BlackPixel(display, screen);

    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; !stop.stop_requested(); ++frame) {
        XSetForeground(display, gc, wallpaper);
        XFillRectangle(display, canvas, gc, 0, 0, unsigned(width), unsigned(height));

        // A terminal whose text scrolls by one line a frame.
        const int termLeft = 60;
        const int termTop = 120;
        XSetForeground(display, gc, terminal);
        XFillRectangle(display, canvas, gc, termLeft, termTop, 760, unsigned(TerminalLines * LineHeight + 16));
        XSetForeground(display, gc, terminalText);
        for (int line = 0; line < TerminalLines; ++line) {
            const std::string text = lineOfText(frame + line);
            XDrawString(display, canvas, gc, termLeft + 10, termTop + 20 + line * LineHeight, text.c_str(),
                        int(text.size()));
        }

        // A window dragged across the screen.
        const int span = width - MovingWidth;
        // The window goes right, then back left. With width 1920, span is 1280 and travel cycles
        // through 0 to 2559; at frame 300, travel is 1800, past span, so left is 2560 - 1800 =
        // 760. Its top creeps down over 120 frames, then jumps back.
        const int travel = (frame * MovingStep) % (2 * span);
        const int left = travel < span ? travel : 2 * span - travel;
        const int top = 200 + (frame % 120);
        XSetForeground(display, gc, windowBody);
        XFillRectangle(display, canvas, gc, left, top, MovingWidth, MovingHeight);
        XSetForeground(display, gc, titleBar);
        XFillRectangle(display, canvas, gc, left, top, MovingWidth, 28);
        XSetForeground(display, gc, ink);
        for (int line = 0; line < 20; ++line) {
            const std::string text = lineOfText(line * 3);
            XDrawString(display, canvas, gc, left + 12, top + 52 + line * 18, text.c_str(), int(text.size()));
        }

        // The frame number, most significant bit first.
        for (int bit = 0; bit < StampBits; ++bit) {
            // Only the low StampBits bits of the frame number are drawn, so the stamp wraps around
            // once the frame count outgrows them.
            const bool set = (frame >> (StampBits - 1 - bit)) & 1;
            XSetForeground(display, gc, set ? white : black);
            XFillRectangle(display, canvas, gc, bit * StampBlock, StampTop, StampBlock, StampBlock);
        }

        if (options.frameStrip) {
            drawFrameStrip(display, canvas, gc, height, frame, white, black);
        }

        XCopyArea(display, canvas, window, gc, 0, 0, unsigned(width), unsigned(height), 0, 0);
        // XSync waits until the server has carried out the drawing, so the time stored below is
        // taken after the frame is on the screen.
        XSync(display, False);
        DrawTime& slot = drawTimes[std::size_t(frame % DrawTimesKept)];
        // The slot's frame is set to -1 while its time changes and set back afterwards, so a
        // reader in drawnAtUs that overlaps the write sees a mismatch and gets -1 instead of a
        // torn value.
        slot.frame.store(-1);
        slot.us.store(steadyUs());
        slot.frame.store(frame);
        drawn.store(frame + 1);
        // The deadline moves by a fixed step rather than from the current time, so the pace does
        // not drift; after a late frame, sleep_until returns at once and the next frames catch up.
        next += std::chrono::microseconds(1'000'000 / Rate);
        std::this_thread::sleep_until(next);
    }
    XFreeGC(display, gc);
    XFreePixmap(display, canvas);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

// Returns -1 for a negative frame, for one whose slot has since been reused, DrawTimesKept frames
// later, or for one being written at the moment; the second check on the frame catches a write
// that happened between the two loads.
std::int64_t AnimatedDesktop::drawnAtUs(int frame) const
{
    if (frame < 0) {
        return -1;
    }
    const DrawTime& slot = drawTimes[std::size_t(frame % DrawTimesKept)];
    if (slot.frame.load() != frame) {
        return -1;
    }
    const std::int64_t us = slot.us.load();
    return slot.frame.load() == frame ? us : -1;
}

// Reads the middle pixel of each block on the blocks' middle row, 4 bytes per pixel with stride in
// bytes, and takes a bit as set when the mean of the first three bytes is above 128. Returns -1
// when the image is too small to hold the stamp.
int AnimatedDesktop::stampOfBgra(const std::uint8_t* pixels, int width, int height, int stride)
{
    if (pixels == nullptr || width < StampBits * StampBlock || height < StampTop + StampBlock) {
        return -1;
    }
    int number = 0;
    const int y = StampTop + StampBlock / 2;
    for (int bit = 0; bit < StampBits; ++bit) {
        const std::uint8_t* pixel =
            pixels + std::size_t(y) * std::size_t(stride) + std::size_t(bit * StampBlock + StampBlock / 2) * 4;
        const int brightness = (pixel[0] + pixel[1] + pixel[2]) / 3;
        number = number << 1 | (brightness > 128 ? 1 : 0);
    }
    return number;
}

// The same read as stampOfBgra on a plane of one byte per pixel, with the luma value itself
// compared with 128.
int AnimatedDesktop::stampOfLuma(const std::uint8_t* luma, int width, int height, int stride)
{
    if (luma == nullptr || width < StampBits * StampBlock || height < StampTop + StampBlock) {
        return -1;
    }
    int number = 0;
    const int y = StampTop + StampBlock / 2;
    for (int bit = 0; bit < StampBits; ++bit) {
        number =
            number << 1
            | (luma[std::size_t(y) * std::size_t(stride) + std::size_t(bit * StampBlock + StampBlock / 2)] > 128 ? 1
                                                                                                                 : 0);
    }
    return number;
}

} // namespace kivanto::bench
