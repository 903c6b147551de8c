/*
 * Grabs the pixels of one monitor's rectangle from the X root window and hands them out as packed
 * frames of 4 bytes per pixel. initialize() opens the connection, picks the rectangle from the
 * RandR CRTCs or the whole root, sets up a MIT-SHM image when it can, and subscribes to DAMAGE and
 * root configure events. captureFrame() then resets the damage, reads the rectangle through the
 * shared image or a plain XGetImage, and converts the rows with copyImageRows. waitForChange() and
 * takeEvents() share changePending with captureFrame(), so a caller can skip ticks with no drawing
 * in the rectangle. X errors are collected through the connection's sync() and takeError() instead
 * of ending the process.
 */
#include "capture/X11CaptureBackend.h"

#include "capture/X11Connection.h"
#include "capture/X11Monitors.h"
#include "capture/X11RowCopy.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kivanto {

// Holds the id, address and read-only flag that both XShmAttach and XShmDetach need, so it must
// live as long as shmImage stays attached.
struct X11CaptureBackend::ShmSegment {
    XShmSegmentInfo info{};
};

namespace {

using ScreenResourcesPtr = CHandle<XRRScreenResources, XRRFreeScreenResources>;
using CrtcInfoPtr = CHandle<XRRCrtcInfo, XRRFreeCrtcInfo>;

// A fresh private segment that only the owning user can read and write.
constexpr int ShmCreateOwnerReadWrite = IPC_CREAT | 0600; // 01600
// poll() takes an int of milliseconds, so longer waits are split into several polls, and each pass
// rechecks the events and the deadline.
constexpr int LongestPollMs = 60'000;

// Reads every CRTC into a record at its resource index and lets activeCrtcs keep the lit ones, so
// names such as CRTC-2 follow the server's numbering even when earlier CRTCs are off. It returns
// empty without RandR or resources, which makes initialize fall back to the root window.
std::vector<CrtcInfo> queryCrtcs(Display* display)
{
    // Asked through the core protocol: without RandR on the server, libXrandr's own query keeps a record per
    // display that it never frees, and asking it for resources prints Xlib's "extension missing" line.
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    if (!XQueryExtension(display, RANDR_NAME, &opcode, &eventBase, &errorBase)) {
        return {};
    }
    const Window root = DefaultRootWindow(display);
    const ScreenResourcesPtr resources(XRRGetScreenResourcesCurrent(display, root));
    if (!resources) {
        return {};
    }
    const RROutput primary = XRRGetOutputPrimary(display, root);
    // ncrtc is clamped at 0 so that a negative count gives an empty vector rather than a huge
    // size_t.
    std::vector<CrtcRecord> records(static_cast<std::size_t>(std::max(resources->ncrtc, 0)));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CrtcInfoPtr crtc(XRRGetCrtcInfo(display, resources.get(), resources->crtcs[i]));
        if (!crtc) {
            continue; // gone since the resources were read: stays inactive, keeps its place in the numbering
        }
        CrtcRecord& record = records[i];
        record.x = crtc->x;
        record.y = crtc->y;
        record.width = crtc->width;
        record.height = crtc->height;
        record.hasMode = crtc->mode != None;
        record.outputs.assign(crtc->outputs, crtc->outputs + std::max(crtc->noutput, 0));
    }
    return activeCrtcs(records, primary);
}

// Wall-clock milliseconds for frame timestamps; unlike the steady clock used for waiting, this can
// jump when the system time is changed.
std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// The counter starts at 0 and is non-blocking, so the drain in waitForChange and the write in
// interruptWait never stall.
X11CaptureBackend::X11CaptureBackend()
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

X11CaptureBackend::~X11CaptureBackend()
{
    shutdown();
}

void X11CaptureBackend::destroyImage(XImage* image)
{
    XDestroyImage(image);
}

bool X11CaptureBackend::initialize(int requestedMonitor)
{
    // Re-initialising first drops the old damage object, shared image and connection, so each
    // initialize starts on a fresh connection.
    if (initialized) {
        shutdown();
    }
    connection = X11Connection::open();
    if (!connection) {
        spdlog::error("X11CaptureBackend: XOpenDisplay failed (DISPLAY not set?)");
        return false;
    }
    Display* display = connection->display();
    screen = DefaultScreen(display);
    const std::vector<CrtcInfo> crtcs = queryCrtcs(display);

    int rootWidth = 0;
    int rootHeight = 0;
    // Without RandR CRTCs the root window's size becomes the capture area; if that query fails
    // too, the size stays 0x0.
    if (crtcs.empty()) {
        XWindowAttributes root{};
        if (XGetWindowAttributes(display, RootWindow(display, screen), &root)) {
            rootWidth = root.width;
            rootHeight = root.height;
        }
    }
    monitor = chooseMonitor(crtcs, requestedMonitor, rootWidth, rootHeight);
    monitorIndex = monitor.index;
    captureWidth = monitor.width;
    captureHeight = monitor.height;
    captureX = monitor.x;
    captureY = monitor.y;
    unsupportedFormatReported = false;

    useXShm = XShmQueryExtension(display);
    // A shared image that cannot be set up leaves every frame to XGetImage.
    if (useXShm && !allocShmImage(captureWidth, captureHeight)) {
        useXShm = false;
    }
    watchDamage();

    initialized = true;
    spdlog::info("X11CaptureBackend initialized: monitor {} {}x{} (XShm={})", monitorIndex, captureWidth, captureHeight,
                 useXShm);
    return true;
}

// Creates the XImage first, because its bytes_per_line and height give the segment size: 7680
// bytes per line by 1080 rows needs 8,294,400 bytes. The segment is then attached here and on the
// server. Any failure undoes what was made, and shmImage and shmSegment are set only after the
// attach succeeded.
bool X11CaptureBackend::allocShmImage(int width, int height)
{
    Display* display = connection->display();
    auto segment = std::make_unique<ShmSegment>();
    // The image starts without data and is pointed at the segment once it is attached here.
    CHandle<XImage, destroyImage> image(
        XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                        ZPixmap, nullptr, &segment->info, static_cast<unsigned>(width), static_cast<unsigned>(height)));
    if (!image) {
        return false;
    }
    const std::size_t size = std::size_t(std::max(image->bytes_per_line, 0)) * std::size_t(std::max(image->height, 0));
    segment->info.shmid = shmget(IPC_PRIVATE, size, ShmCreateOwnerReadWrite);
    if (segment->info.shmid < 0) {
        return false;
    }
    void* address = shmat(segment->info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(segment->info.shmid, IPC_RMID, nullptr);
        return false;
    }
    segment->info.shmaddr = static_cast<char*>(address);
    segment->info.readOnly = False;
    image->data = segment->info.shmaddr;

    // The server reports a refused attach (another IPC namespace, no access) only as an error event, which
    // the sync brings in.
    connection->takeError();
    // A nonzero XShmAttach only means the request was queued, so the error that the sync brings in
    // decides; clearing old errors just before keeps a stale error from counting against the
    // attach.
    const bool attached = XShmAttach(display, &segment->info) != 0 && !connection->sync();
    if (!attached) {
        // Cleared so that destroying the image does not free the segment's memory.
        image->data = nullptr;
        shmdt(address);
        shmctl(segment->info.shmid, IPC_RMID, nullptr);
        return false;
    }
    // Both sides are attached now: marked for removal, the segment goes away once both have detached, even
    // if this process dies.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    shmImage = std::move(image);
    shmSegment = std::move(segment);
    return true;
}

// Detaches on the server, then clears the data pointer before the image is destroyed, then
// detaches locally. With only one of the two held, it just drops them.
void X11CaptureBackend::releaseShmImage()
{
    if (!shmImage || !shmSegment) {
        shmImage.reset();
        shmSegment.reset();
        return;
    }
    XShmDetach(connection->display(), &shmSegment->info);
    shmImage->data = nullptr; // the segment's memory, not the image's to free
    shmImage.reset();
    shmdt(shmSegment->info.shmaddr);
    shmSegment.reset();
}

// Creates one damage object on the whole root window and selects StructureNotify there. damage
// stays 0 unless the sync after both requests brings no error, and 0 is what waitForChange and
// captureFrame test.
void X11CaptureBackend::watchDamage()
{
    Display* display = connection->display();
    damage = 0;
    changePending = true; // the first grab is always taken
    // Asked through the core protocol first: libXdamage keeps a record per display it never frees when the
    // server lacks the extension.
    int opcode = 0;
    int errorBase = 0;
    int major = 1;
    int minor = 1;
    if (!XQueryExtension(display, DAMAGE_NAME, &opcode, &damageEventBase, &errorBase)
        || !XDamageQueryExtension(display, &damageEventBase, &errorBase)
        || !XDamageQueryVersion(display, &major, &minor)) {
        spdlog::info("X11CaptureBackend: no DAMAGE extension; every tick is captured");
        return;
    }
    const Window root = RootWindow(display, screen);
    connection->takeError();
    // Bounding-box reports carry a rectangle that takeEvents can test against the capture area.
    const Damage created = XDamageCreate(display, root, XDamageReportBoundingBox);
    // A resolution change may take the capture rectangle off the screen without drawing in it.
    XSelectInput(display, root, StructureNotifyMask);
    // A refusal leaves damage at 0, so every wait returns at once.
    if (connection->sync()) {
        spdlog::warn("X11CaptureBackend: DAMAGE refused; every tick is captured");
        return;
    }
    damage = created;
}

void X11CaptureBackend::takeEvents()
{
    Display* display = connection->display();
    // QueuedAfterFlush flushes pending requests and reads what the server has already sent, so
    // this loop never blocks.
    while (XEventsQueued(display, QueuedAfterFlush) > 0) {
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type == damageEventBase + XDamageNotify) {
            const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            const XRectangle& area = notify->area; // the bounding box of the damage, in root coordinates
            // Two rectangles overlap when each starts before the other ends. With the capture at x
            // 1920 and width 1920, damage at x 1800 and width 100 ends at 1900 and is ignored;
            // width 200 ends at 2000 and counts.
            const bool touches = area.x < captureX + captureWidth && area.x + area.width > captureX
                                 && area.y < captureY + captureHeight && area.y + area.height > captureY;
            // Only this backend's damage object, drawing reported after the last reset and an area
            // touching the rectangle set the flag. Once set, it stays set until the next grab
            // clears it.
            changePending =
                changePending || (notify->damage == damage && notify->serial >= damageResetSerial && touches);
        } else if (event.type == ConfigureNotify) {
            // Any root reconfiguration counts, so the next grab can find out whether the rectangle
            // has left the screen.
            changePending = true;
        }
    }
}

// Reads the events, returns true once a change is pending and false once the deadline has passed;
// otherwise it polls the X connection and the wake eventfd for the remaining time. Without a
// connection, a damage object or a wake fd, it returns true at once, so every tick is captured.
bool X11CaptureBackend::waitForChange(std::chrono::steady_clock::time_point deadline)
{
    if (!connection || damage == 0 || !wakeFd) {
        return true;
    }
    for (;;) {
        takeEvents();
        if (changePending) {
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        // Rounded up so that 0.4 ms left polls for 1 ms rather than 0, which would spin.
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd watched[2] = {{ConnectionNumber(connection->display()), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(std::min<std::int64_t>(leftMs, LongestPollMs)));
        // An interrupted poll just goes round the loop again.
        if (ready < 0 && errno != EINTR) {
            return true; // no way to wait: capture as if without DAMAGE
        }
        // A wake drains the counter so that the next wait is not woken by it, then reports any
        // drawing that arrived meanwhile instead of waiting on.
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            const ssize_t drained = ::read(wakeFd.get(), &count, sizeof count);
            static_cast<void>(drained);
            takeEvents();
            return changePending;
        }
        if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return true; // the grab finds out what happened to the connection
        }
    }
}

// Touches only the eventfd, never the display, which is why any thread may call it.
void X11CaptureBackend::interruptWait()
{
    if (wakeFd) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(wakeFd.get(), &one, sizeof one);
        static_cast<void>(written); // a full counter wakes the waiter all the same
    }
}

// The damage object and the shared image are released while the connection is still open, because
// both need the display. A second call finds no connection and only clears the flag.
void X11CaptureBackend::shutdown()
{
    if (connection) {
        if (damage != 0) {
            XDamageDestroy(connection->display(), damage);
            damage = 0;
        }
        releaseShmImage();
    }
    connection.reset();
    initialized = false;
}

// 64-bit sums keep x + width from overflowing. A 1920-wide area at x 1920 on a root that is now
// 1920 wide ends at 3840 > 1920, so it is off the screen.
bool X11CaptureBackend::captureAreaOnScreen() const
{
    XWindowAttributes root{};
    if (!XGetWindowAttributes(connection->display(), RootWindow(connection->display(), screen), &root)) {
        return true; // nothing known to the contrary
    }
    return captureX >= 0 && captureY >= 0 && std::int64_t(captureX) + captureWidth <= root.width
           && std::int64_t(captureY) + captureHeight <= root.height;
}

// Returns null for a failed grab or an unsupported pixel format. A failed grab whose rectangle is
// off the screen also shuts the backend down, so isInitialized() turns false.
std::unique_ptr<CapturedFrame> X11CaptureBackend::captureFrame()
{
    if (!connection) {
        return nullptr;
    }
    Display* display = connection->display();
    const Window root = RootWindow(display, screen);
    if (damage != 0) {
        // Emptied before the picture is read: whatever is drawn from here on is reported again.
        takeEvents();
        // The serial of the subtract request: takeEvents accepts only damage events whose serial
        // is at least this.
        damageResetSerial = NextRequest(display);
        XDamageSubtract(display, damage, None, None);
        changePending = false;
    }
    connection->takeError(); // an error of an earlier request is no verdict on this one

    const XImage* image = nullptr;
    if (useXShm && shmImage) {
        // The sync waits until the server has written the segment and brings in any error, so the
        // data is complete before it is copied.
        if (XShmGetImage(display, root, shmImage.get(), captureX, captureY, AllPlanes) && !connection->sync()) {
            image = shmImage.get();
        } else {
            spdlog::warn("X11CaptureBackend: XShmGetImage failed; falling back to XGetImage for this frame");
        }
    }
    CHandle<XImage, destroyImage> plainImage;
    if (image == nullptr) {
        plainImage.reset(XGetImage(display, root, captureX, captureY, static_cast<unsigned>(captureWidth),
                                   static_cast<unsigned>(captureHeight), AllPlanes, ZPixmap));
        // sync() runs before the null test, so the error slot is emptied whether or not the image
        // came back.
        const bool failed = connection->sync().has_value() || !plainImage;
        if (failed) {
            if (!captureAreaOnScreen()) {
                spdlog::warn("X11CaptureBackend: capture area {}x{}+{}+{} is no longer on the screen; shutting down",
                             captureWidth, captureHeight, captureX, captureY);
                shutdown();
            }
            return nullptr;
        }
        image = plainImage.get();
    }

    auto frame = std::make_unique<CapturedFrame>();
    frame->width = captureWidth;
    frame->height = captureHeight;
    // Frame rows are packed at 4 bytes per pixel, whatever bytes_per_line the image had.
    frame->stride = 4 * captureWidth;
    frame->timestampMs = nowMs();
    frame->data.resize(std::size_t(frame->stride) * std::size_t(captureHeight));
    if (!copyImageRows(reinterpret_cast<const std::uint8_t*>(image->data), image->bits_per_pixel, image->bytes_per_line,
                       captureWidth, captureHeight, frame->data.data())) {
        if (!unsupportedFormatReported) {
            spdlog::warn("X11CaptureBackend: images of {} bits per pixel are not supported; no frames",
                         image->bits_per_pixel);
            unsupportedFormatReported = true;
        }
        return nullptr;
    }
    return frame;
}

// Uses the backend's own connection when it is open; otherwise it opens one that closes on return,
// and with no display the list is empty.
std::vector<MonitorInfo> X11CaptureBackend::enumerateMonitors() const
{
    if (connection) {
        return monitorsFromCrtcs(queryCrtcs(connection->display()));
    }
    const auto own = X11Connection::open();
    if (!own) {
        return {};
    }
    return monitorsFromCrtcs(queryCrtcs(own->display()));
}

MonitorInfo X11CaptureBackend::currentMonitor() const
{
    return monitor;
}

bool X11CaptureBackend::isInitialized() const
{
    return initialized;
}

} // namespace kivanto
