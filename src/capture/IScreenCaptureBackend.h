#pragma once

#include "capture/CapturedFrame.h"
#include "capture/MonitorInfo.h"

#include <chrono>
#include <memory>
#include <vector>

namespace kivanto {

// A source of screen pictures (X11 or PipeWire). The capture manager drives it from its capture thread;
// the agent pipeline may initialise it and read its monitors before handing it over. After handing it over,
// only the capture thread calls it, except for interruptWait().
class IScreenCaptureBackend {
public:
    virtual ~IScreenCaptureBackend();

    // Opens the source on the monitor with this index in `enumerateMonitors()`; true when frames can be captured.
    virtual bool initialize(int monitorIndex) = 0;
    // Releases everything `initialize` set up; the backend can be initialised again afterwards.
    virtual void shutdown() = 0;
    // The next picture, or null when none is available now. Never blocks for long.
    virtual std::unique_ptr<CapturedFrame> captureFrame() = 0;
    // The monitors this kind of source can capture; also valid before `initialize`.
    virtual std::vector<MonitorInfo> enumerateMonitors() const = 0;
    // The monitor chosen by the last successful `initialize`.
    virtual MonitorInfo currentMonitor() const = 0;
    virtual bool isInitialized() const = 0;

    // Waits until the picture may differ from the one captureFrame() last returned, until `deadline` at the
    // latest, or until interruptWait(); true when it may differ. A source that cannot tell says true at once,
    // so that its driver captures on its own schedule; so does one that is not initialised.
    virtual bool waitForChange(std::chrono::steady_clock::time_point deadline);
    // Makes the waitForChange() in progress, or else the next one, return at once. Any thread may call it.
    virtual void interruptWait();
};

} // namespace kivanto
