#pragma once

#include "capture/IScreenCaptureBackend.h"

#include "core/CHandle.h"
#include "core/UniqueFd.h"

#include <chrono>
#include <memory>
#include <vector>

typedef struct _XImage XImage;

namespace kivanto {

class X11Connection;

// Captures one monitor (the area of one RandR CRTC) of the X root window: through a shared-memory image
// when the server offers MIT-SHM, else with one image request per frame. The mouse cursor is not in the
// pictures.
//
// One thread at a time uses a backend and its display connection: the capture manager's capture thread
// once the backend is handed over. enumerateMonitors() on a backend that is not initialised opens and
// closes a connection of its own.
//
// When the capture rectangle has left the screen (a smaller resolution, a monitor unplugged), the backend
// shuts itself down and reports itself not initialised, so its owner initialises it again on the new
// geometry.
//
// With the server's DAMAGE extension it learns of every drawing on the screen: waitForChange() returns once
// something was drawn that touches the capture rectangle since the last grab began. Without the extension
// every wait says changed.
class X11CaptureBackend : public IScreenCaptureBackend {
public:
    X11CaptureBackend();
    ~X11CaptureBackend() override;
    X11CaptureBackend(const X11CaptureBackend&) = delete;
    X11CaptureBackend& operator=(const X11CaptureBackend&) = delete;

    bool initialize(int monitorIndex) override;
    void shutdown() override;
    std::unique_ptr<CapturedFrame> captureFrame() override;
    std::vector<MonitorInfo> enumerateMonitors() const override;
    MonitorInfo currentMonitor() const override;
    bool isInitialized() const override;
    bool waitForChange(std::chrono::steady_clock::time_point deadline) override;
    void interruptWait() override;

private:
    struct ShmSegment; // the XShm segment record, defined where the MIT-SHM header is included

    static void destroyImage(XImage* image);

    bool allocShmImage(int width, int height);
    void releaseShmImage();
    bool captureAreaOnScreen() const;
    void watchDamage();
    // Reads the events that have arrived, without waiting, and notes those that may change the picture.
    void takeEvents();

    std::unique_ptr<X11Connection> connection; // null while closed
    CHandle<XImage, destroyImage> shmImage;
    std::unique_ptr<ShmSegment> shmSegment;
    bool useXShm = false;
    int screen = 0;
    bool initialized = false;
    int monitorIndex = 0;
    MonitorInfo monitor;
    int captureWidth = 0;
    int captureHeight = 0;
    int captureX = 0;
    int captureY = 0;
    // An image format without a conversion is reported once per initialize, not once per frame.
    bool unsupportedFormatReported = false;

    unsigned long damage = 0; // on the root window; 0 when the server has no DAMAGE
    int damageEventBase = 0;
    // Something that may touch the capture rectangle was drawn since the last grab began.
    bool changePending = true;
    // Each grab starts by emptying the damage; events the server sent before it carry a lower serial.
    unsigned long damageResetSerial = 0;
    UniqueFd wakeFd; // raised by interruptWait() from any thread
};

} // namespace kivanto
