/*
 * Wraps an X11CaptureBackend that it owns and passes every call through unchanged. captureFrame
 * also reads the steady clock just before and just after the real grab. When the grab gives a
 * frame, it hands both times and the frame to `onGrab` before returning the frame.
 */
#pragma once

#include "capture/X11CaptureBackend.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The X11 backend, telling of each grab that gave a picture when it began and ended. `onGrab` runs on the capture
// thread.
class TimedX11Backend final : public kivanto::IScreenCaptureBackend {
public:
    using Clock = std::chrono::steady_clock;
    using OnGrab = std::function<void(Clock::time_point begin, Clock::time_point end, const kivanto::CapturedFrame&)>;

    explicit TimedX11Backend(OnGrab onGrab)
        : onGrab(std::move(onGrab))
    {
    }
    bool initialize(int monitorIndex) override { return real.initialize(monitorIndex); }
    void shutdown() override { real.shutdown(); }
    std::unique_ptr<kivanto::CapturedFrame> captureFrame() override
    {
        // The start time is read before the call, so any waiting inside the real grab counts
        // toward the grab.
        const Clock::time_point begin = Clock::now();
        std::unique_ptr<kivanto::CapturedFrame> frame = real.captureFrame();
        if (frame) {
            // The callback runs synchronously, so its own time delays the caller of captureFrame.
            onGrab(begin, Clock::now(), *frame);
        }
        return frame;
    }
    std::vector<kivanto::MonitorInfo> enumerateMonitors() const override { return real.enumerateMonitors(); }
    kivanto::MonitorInfo currentMonitor() const override { return real.currentMonitor(); }
    bool isInitialized() const override { return real.isInitialized(); }
    bool waitForChange(Clock::time_point deadline) override { return real.waitForChange(deadline); }
    void interruptWait() override { real.interruptWait(); }

private:
    kivanto::X11CaptureBackend real;
    OnGrab onGrab;
};
