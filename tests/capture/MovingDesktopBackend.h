#pragma once

#include "capture/IScreenCaptureBackend.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kivanto::test {

// A capture source that shows a busy desktop without an X server: a wallpaper, a terminal whose text scrolls by
// a line every frame and a photo-like window that moves across the screen, as real screens make the encoder
// work. Every capture is the next frame of the scene; the picture changes 30 times a second. Deterministic.
class MovingDesktopBackend : public IScreenCaptureBackend {
public:
    static constexpr int Rate = 30; // frames per second the scene moves at

    MovingDesktopBackend(int width, int height);

    bool initialize(int monitorIndex) override;
    void shutdown() override;
    std::unique_ptr<CapturedFrame> captureFrame() override;
    std::vector<MonitorInfo> enumerateMonitors() const override;
    MonitorInfo currentMonitor() const override;
    bool isInitialized() const override;

    int framesCaptured() const { return frame.load(); }

private:
    const int width;
    const int height;
    std::vector<std::uint8_t> wallpaper;
    std::vector<std::vector<std::uint8_t>> textLines; // one 16-pixel band of the terminal each
    std::vector<std::uint8_t> photo;                  // the moving window's picture
    std::atomic<bool> initialized{false};
    std::atomic<int> frame{0};
};

} // namespace kivanto::test
