#pragma once

#include "capture/IScreenCaptureBackend.h"

#include "core/CHandle.h"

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

private:
    struct ShmSegment; // the XShm segment record, defined where the MIT-SHM header is included

    static void destroyImage(XImage* image);

    bool allocShmImage(int width, int height);
    void releaseShmImage();
    bool captureAreaOnScreen() const;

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
};

} // namespace kivanto
