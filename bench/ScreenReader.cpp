/*
 * Implements the ScreenReader's watching thread and its X11 shared-memory capture. The constructor
 * opens a dedicated X connection, checks for MIT-SHM, records the screen size and only then starts
 * run(). run() switches between searching the whole screen with SearchPause between tries and
 * polling just the strip rectangle every interval. Under the mutex it records the earliest
 * steady-clock time each frame number reads and the latest placement, which sightings() and
 * placement() copy out. ShmImage wraps one XImage whose pixels live in a System V segment that
 * XShmGetImage fills in place.
 */
#include "ScreenReader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <stdexcept>

namespace kivanto::bench {

namespace {

constexpr auto SearchPause = std::chrono::milliseconds(20); // between whole-screen looks while nothing is found
// A successful read resets the count; reaching it drops the strip so the next pass searches the
// whole screen.
constexpr int MissesBeforeSearch = 200;                     // strip grabs that read nothing

std::int64_t steadyUs()
{
    // Microseconds on the steady clock, so values compare only with other steady-clock readings on
    // this machine.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A ZPixmap image in a System V segment the server writes into.
struct ShmImage {
    Display* display = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo info{};

    ShmImage(Display* x, int width, int height)
        : display(x)
    {
        const int screen = DefaultScreen(display);
        image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                ZPixmap, nullptr, &info, unsigned(width), unsigned(height));
        if (image == nullptr || image->bits_per_pixel != 32) {
            throw std::runtime_error("no 32-bit shared-memory image");
        }
        // One row of bytes_per_line per image row; a 1920x1080 image without row padding needs
        // 1920*4*1080 = 8294400 bytes.
        info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height), IPC_CREAT | 0600);
        info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        image->data = info.shmaddr;
        info.readOnly = False;
        XShmAttach(display, &info);
        // Waits until the server has processed the attach, so it is attached before the segment is
        // marked for removal.
        XSync(display, False);
        shmctl(info.shmid, IPC_RMID, nullptr); // gone once both sides detach
    }
    ~ShmImage()
    {
        XShmDetach(display, &info);
        // Waits until the server has detached before this process detaches, the last step that
        // frees the segment.
        XSync(display, False);
        image->data = nullptr; // the segment's memory, not the image's to free
        XDestroyImage(image);
        shmdt(info.shmaddr);
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // The caller keeps the rectangle inside the screen; run() clamps the strip to the screen size.
    bool grab(int x, int y) { return XShmGetImage(display, DefaultRootWindow(display), image, x, y, AllPlanes) != 0; }
    const std::uint8_t* pixels() const { return reinterpret_cast<const std::uint8_t*>(image->data); }
    int width() const { return image->width; }
    int height() const { return image->height; }
    int stride() const { return image->bytes_per_line; }
};

} // namespace

struct ScreenReader::Screen {
    Display* display = nullptr;
    int width = 0;
    int height = 0;
};

ScreenReader::ScreenReader(const std::string& displayName, std::chrono::microseconds pollInterval)
    : screen(std::make_unique<Screen>())
    , interval(pollInterval)
{
    screen->display = XOpenDisplay(displayName.c_str());
    if (screen->display == nullptr) {
        throw std::runtime_error("cannot open display " + displayName);
    }
    if (XShmQueryExtension(screen->display) == 0) {
        XCloseDisplay(screen->display);
        throw std::runtime_error("display " + displayName + " has no MIT-SHM");
    }
    screen->width = DisplayWidth(screen->display, DefaultScreen(screen->display));
    screen->height = DisplayHeight(screen->display, DefaultScreen(screen->display));
    // Started last, because run() reads the display and screen size set above.
    thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

ScreenReader::~ScreenReader()
{
    // run() uses the display through its ShmImages, so the thread must end before the connection
    // closes.
    thread.request_stop();
    thread.join();
    XCloseDisplay(screen->display);
}

std::map<std::uint32_t, std::int64_t> ScreenReader::sightings() const
{
    const std::lock_guard lock(mutex);
    return firstSeen;
}

std::optional<FrameStrip::Placement> ScreenReader::placement() const
{
    const std::lock_guard lock(mutex);
    return found;
}

void ScreenReader::run(std::stop_token stop)
{
    Display* display = screen->display;
    // Allocated once for the whole loop, while the strip image is rebuilt on each new find.
    ShmImage whole(display, screen->width, screen->height);
    std::unique_ptr<ShmImage> strip;
    int stripX = 0;
    int stripY = 0;
    FrameStrip::Placement inStrip;
    int misses = 0;

    while (!stop.stop_requested()) {
        if (!strip) {
            if (!whole.grab(0, 0)) {
                std::this_thread::sleep_for(SearchPause);
                continue;
            }
            ++grabCount;
            const std::optional<FrameStrip::Placement> place =
                FrameStrip::find(whole.pixels(), whole.width(), whole.height(), whole.stride());
            if (!place) {
                std::this_thread::sleep_for(SearchPause);
                continue;
            }
            // The two rows of cells and half a cell around them.
            const double cell = place->cell;
            // With left 100, clockRow 50 and cell 8: stripX is 96, stripY is 42, bottom is 66, so
            // the strip is 24 pixels tall; the right edge adds Cells+0.5 cells, clamped to the
            // screen.
            stripX = std::max(0, int(std::floor(place->left - cell / 2)));
            stripY = std::max(0, int(std::floor(place->clockRow - cell)));
            const int right = std::min(screen->width, int(std::ceil(place->left + (FrameStrip::Cells + 0.5) * cell)));
            const int bottom = std::min(screen->height, int(std::ceil(place->clockRow + 2 * cell)));
            strip = std::make_unique<ShmImage>(display, right - stripX, bottom - stripY);
            // Placement moved into strip coordinates; in the example above left becomes 4 and
            // clockRow 8.
            inStrip = {place->left - stripX, place->clockRow - stripY, cell};
            misses = 0;
            const std::lock_guard lock(mutex);
            found = place;
        }

        const bool grabbed = strip->grab(stripX, stripY);
        // Taken after the grab returns, so each sighting includes the grab's own time.
        const std::int64_t at = steadyUs();
        const std::optional<std::uint32_t> number =
            grabbed ? FrameStrip::read(strip->pixels(), strip->width(), strip->height(), strip->stride(), inStrip)
                    : std::nullopt;
        grabCount += grabbed ? 1 : 0;
        if (number) {
            misses = 0;
            const std::lock_guard lock(mutex);
            // try_emplace keeps the first time a number was seen; later reads of it change
            // nothing.
            firstSeen.try_emplace(*number, at);
        } else if (++misses >= MissesBeforeSearch) {
            strip.reset();
        }
        // The poll pause applies after every strip pass, whether or not it read a number.
        std::this_thread::sleep_for(interval);
    }
}

} // namespace kivanto::bench
