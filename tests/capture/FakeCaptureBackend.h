#pragma once

#include "capture/IScreenCaptureBackend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivanto::test {

// A capture backend that plays a script, for tests of the code that drives a backend. It records every call
// with its time, and may be called on one thread (the capture thread) while the test reads it on another.
//
// Like a real backend it captures nothing while not initialised: captureFrame then returns null and leaves
// the script alone.
class FakeCaptureBackend : public IScreenCaptureBackend {
public:
    // What one captureFrame call does while the backend is initialised.
    enum class Step {
        Frame, // a frame of the configured size
        Null,  // nothing this time, still initialised
        Lost,  // nothing, and the backend is no longer initialised
        Throw, // std::runtime_error with Options::errorText
        Hold,  // waits for release() (at most 10 s), then a frame
    };

    enum class CallKind { Initialize, Shutdown, CaptureFrame };
    // How a waitForChange of a backend that reports changes ended.
    enum class WaitEnd { Changed, Interrupted, Deadline };
    struct Call {
        CallKind kind;
        int monitorIndex; // the index asked for by initialize, else -1
        std::chrono::steady_clock::time_point at;
    };

    // One picture of a scripted size, filled with one BGRA colour (0xAARRGGBB).
    struct Picture {
        int width = 64;
        int height = 36;
        std::uint32_t colour = 0x80808080;
        bool noise = false; // pseudo-random bytes instead of the colour, which no encoder squeezes small
    };
    struct Options {
        int width = 64;
        int height = 36;
        std::uint32_t colour = 0x80808080;
        int monitorCount = 2;
        // initialize runs the calling thread's event loop this long before answering, as a portal dialog does.
        std::chrono::milliseconds initializeEventLoop{0};
        Step afterScript = Step::Frame; // once the script has been played
        std::string errorText = "fake capture failure";
        // waitForChange waits for change() (the picture is new after initialize, each capture takes it);
        // otherwise it says changed at once, as a source that cannot tell does.
        bool reportsChanges = false;
    };

    FakeCaptureBackend();
    explicit FakeCaptureBackend(Options options);

    // A maker of backends that pass every call to `fake`, which the test keeps: code that owns and destroys its
    // backends leaves the script and the call log readable.
    static std::function<std::unique_ptr<IScreenCaptureBackend>()> makerFor(std::shared_ptr<FakeCaptureBackend> fake);

    // Appends steps for the next captureFrame calls made while initialised.
    void script(const std::vector<Step>& more);
    // The pictures of the next frames made (Frame and Hold steps), in order; once they are used up, frames of
    // the options' size and colour.
    void scriptPictures(const std::vector<Picture>& more);
    // Results of the next initialize calls, in order; once they are used up initialize succeeds.
    void scriptInitialize(const std::vector<bool>& results);
    // Lets a captureFrame waiting at a Hold step go on.
    void release();
    // True while a captureFrame call waits at a Hold step.
    bool holding() const;
    // The picture changes: a waitForChange returns true.
    void change();
    // How each waitForChange ended, in order (only with Options::reportsChanges).
    std::vector<WaitEnd> waits() const;
    // True while a waitForChange call waits.
    bool waiting() const;

    std::vector<Call> calls() const;
    int count(CallKind kind) const;

    bool initialize(int monitorIndex) override;
    void shutdown() override;
    std::unique_ptr<CapturedFrame> captureFrame() override;
    std::vector<MonitorInfo> enumerateMonitors() const override;
    MonitorInfo currentMonitor() const override;
    bool isInitialized() const override;
    bool waitForChange(std::chrono::steady_clock::time_point deadline) override;
    void interruptWait() override;

private:
    MonitorInfo monitorAt(int index) const;
    std::unique_ptr<CapturedFrame> makeFrame(); // with the mutex held

    const Options options;
    mutable std::mutex mutex;
    std::condition_variable releasedChanged;
    std::condition_variable changedOrInterrupted;
    std::deque<Step> steps;
    std::deque<bool> initializeResults;
    std::deque<Picture> pictures;
    std::vector<Call> recorded;
    bool initialized = false;
    bool isHolding = false;
    bool released = false;
    bool changed = true;
    bool interrupted = false;
    bool isWaiting = false;
    std::vector<WaitEnd> waitEnds;
    MonitorInfo current;
};

} // namespace kivanto::test
