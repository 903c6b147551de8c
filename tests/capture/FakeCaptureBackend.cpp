/*
 * Implements the scripted capture backend. Each captureFrame takes the next Step from a queue (or
 * the options' afterScript), each frame takes the next Picture, each initialize takes the next
 * scripted result, and every call is logged under one mutex shared with the test thread. Two
 * condition variables let the capture thread block at a Hold step until release(), and in
 * waitForChange until change() or interruptWait(). makerFor hands out thin wrappers that forward
 * to one shared fake.
 */
#include "FakeCaptureBackend.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kivanto::test {

namespace {

constexpr std::chrono::seconds HoldLimit{10}; // a test that forgets release() fails instead of hanging

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ForwardingBackend : public IScreenCaptureBackend {
public:
    explicit ForwardingBackend(std::shared_ptr<FakeCaptureBackend> fake)
        : fake(std::move(fake))
    {
    }
    bool initialize(int monitorIndex) override { return fake->initialize(monitorIndex); }
    void shutdown() override { fake->shutdown(); }
    std::unique_ptr<CapturedFrame> captureFrame() override { return fake->captureFrame(); }
    std::vector<MonitorInfo> enumerateMonitors() const override { return fake->enumerateMonitors(); }
    MonitorInfo currentMonitor() const override { return fake->currentMonitor(); }
    bool isInitialized() const override { return fake->isInitialized(); }
    bool waitForChange(std::chrono::steady_clock::time_point deadline) override
    {
        return fake->waitForChange(deadline);
    }
    void interruptWait() override { fake->interruptWait(); }

private:
    std::shared_ptr<FakeCaptureBackend> fake;
};

} // namespace

std::function<std::unique_ptr<IScreenCaptureBackend>()>
FakeCaptureBackend::makerFor(std::shared_ptr<FakeCaptureBackend> fake)
{
    // Each call builds a new wrapper holding its own copy of the shared_ptr, so the fake lives as
    // long as the test or any wrapper does.
    return [fake] { return std::make_unique<ForwardingBackend>(fake); };
}

FakeCaptureBackend::FakeCaptureBackend()
    : FakeCaptureBackend(Options{})
{
}

FakeCaptureBackend::FakeCaptureBackend(Options options)
    : options(std::move(options))
{
}

void FakeCaptureBackend::script(const std::vector<Step>& more)
{
    const std::lock_guard lock(mutex);
    steps.insert(steps.end(), more.begin(), more.end());
}

void FakeCaptureBackend::scriptPictures(const std::vector<Picture>& more)
{
    const std::lock_guard lock(mutex);
    pictures.insert(pictures.end(), more.begin(), more.end());
}

void FakeCaptureBackend::scriptInitialize(const std::vector<bool>& results)
{
    const std::lock_guard lock(mutex);
    initializeResults.insert(initializeResults.end(), results.begin(), results.end());
}

void FakeCaptureBackend::release()
{
    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    releasedChanged.notify_all();
}

bool FakeCaptureBackend::holding() const
{
    const std::lock_guard lock(mutex);
    return isHolding;
}

void FakeCaptureBackend::change()
{
    {
        const std::lock_guard lock(mutex);
        changed = true;
    }
    changedOrInterrupted.notify_all();
}

std::vector<FakeCaptureBackend::WaitEnd> FakeCaptureBackend::waits() const
{
    const std::lock_guard lock(mutex);
    return waitEnds;
}

bool FakeCaptureBackend::waiting() const
{
    const std::lock_guard lock(mutex);
    return isWaiting;
}

bool FakeCaptureBackend::waitForChange(std::chrono::steady_clock::time_point deadline)
{
    if (!options.reportsChanges) {
        return true;
    }
    std::unique_lock lock(mutex);
    // Before initialize, and after shutdown or a Lost step, it also returns true at once; neither
    // early return records a WaitEnd.
    if (!initialized) {
        return true;
    }
    isWaiting = true;
    // wait_until releases the mutex while blocked, so change(), interruptWait() and waiting() can
    // run from the test thread; if both flags are set, the end is recorded as Changed.
    changedOrInterrupted.wait_until(lock, deadline, [this] { return changed || interrupted; });
    isWaiting = false;
    waitEnds.push_back(changed ? WaitEnd::Changed : interrupted ? WaitEnd::Interrupted : WaitEnd::Deadline);
    // Only the interruption is consumed here. changed stays set until a captureFrame takes it, so
    // two waits with no capture between them both return true.
    interrupted = false;
    return changed;
}

void FakeCaptureBackend::interruptWait()
{
    {
        const std::lock_guard lock(mutex);
        interrupted = true;
    }
    changedOrInterrupted.notify_all();
}

std::vector<FakeCaptureBackend::Call> FakeCaptureBackend::calls() const
{
    const std::lock_guard lock(mutex);
    return recorded;
}

int FakeCaptureBackend::count(CallKind kind) const
{
    const std::lock_guard lock(mutex);
    return static_cast<int>(
        std::count_if(recorded.begin(), recorded.end(), [kind](const Call& call) { return call.kind == kind; }));
}

bool FakeCaptureBackend::initialize(int monitorIndex)
{
    {
        const std::lock_guard lock(mutex);
        // Logged before the event loop runs, so a test can see the call while initialize is still
        // waiting.
        recorded.push_back({CallKind::Initialize, monitorIndex, std::chrono::steady_clock::now()});
    }
    if (options.initializeEventLoop.count() > 0) {
        // The nested loop runs without the mutex held, so the test can read the log or add to the
        // script while it spins.
        QEventLoop loop;
        QTimer::singleShot(options.initializeEventLoop, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const std::lock_guard lock(mutex);
    bool result = true;
    if (!initializeResults.empty()) {
        result = initializeResults.front();
        initializeResults.pop_front();
    }
    initialized = result;
    // A new initialization counts as a new picture, so the next waitForChange returns at once.
    changed = true;
    if (result) {
        // An index outside 0..monitorCount-1 falls back to monitor 0: with two monitors,
        // initialize(5) selects FAKE-0. A failed initialize keeps the previous monitor.
        current = monitorAt(monitorIndex >= 0 && monitorIndex < options.monitorCount ? monitorIndex : 0);
    }
    return result;
}

void FakeCaptureBackend::shutdown()
{
    const std::lock_guard lock(mutex);
    recorded.push_back({CallKind::Shutdown, -1, std::chrono::steady_clock::now()});
    initialized = false;
}

std::unique_ptr<CapturedFrame> FakeCaptureBackend::captureFrame()
{
    std::unique_lock lock(mutex);
    recorded.push_back({CallKind::CaptureFrame, -1, std::chrono::steady_clock::now()});
    if (!initialized) {
        return nullptr;
    }
    changed = false; // taken, whatever this step gives
    Step step = options.afterScript;
    if (!steps.empty()) {
        step = steps.front();
        steps.pop_front();
    }
    switch (step) {
    case Step::Frame:
        return makeFrame();
    case Step::Null:
        return nullptr;
    case Step::Lost:
        initialized = false;
        return nullptr;
    case Step::Throw:
        // The unique_lock unlocks during unwinding, so a throwing step leaves the fake usable.
        throw std::runtime_error(options.errorText);
    case Step::Hold:
        isHolding = true;
        // The wait drops the mutex so release() and holding() can run. After HoldLimit the
        // predicate's result is ignored and a frame is made anyway, and released is reset so each
        // Hold needs its own release.
        releasedChanged.wait_for(lock, HoldLimit, [this] { return released; });
        isHolding = false;
        released = false;
        return makeFrame();
    }
    return nullptr;
}

std::vector<MonitorInfo> FakeCaptureBackend::enumerateMonitors() const
{
    std::vector<MonitorInfo> monitors;
    for (int i = 0; i < options.monitorCount; ++i) {
        monitors.push_back(monitorAt(i));
    }
    return monitors;
}

MonitorInfo FakeCaptureBackend::currentMonitor() const
{
    const std::lock_guard lock(mutex);
    return current;
}

bool FakeCaptureBackend::isInitialized() const
{
    const std::lock_guard lock(mutex);
    return initialized;
}

MonitorInfo FakeCaptureBackend::monitorAt(int index) const
{
    // Monitors sit side by side in one row, so with width 64, monitor 1 starts at x = 64; only
    // monitor 0 is primary.
    return {index,     "FAKE-" + std::to_string(index), index * options.width, 0, options.width, options.height,
            index == 0};
}

std::unique_ptr<CapturedFrame> FakeCaptureBackend::makeFrame()
{
    Picture picture{options.width, options.height, options.colour};
    if (!pictures.empty()) {
        picture = pictures.front();
        pictures.pop_front();
    }
    auto frame = std::make_unique<CapturedFrame>();
    frame->width = picture.width;
    frame->height = picture.height;
    frame->stride = 4 * picture.width;
    // Pixels are packed tightly at 4 bytes each: a 64x36 picture has stride 256 and 256 * 36 =
    // 9216 bytes.
    frame->data.resize(std::size_t(frame->stride) * std::size_t(picture.height));
    if (picture.noise) {
        // A xorshift generator restarts from the same seed for each frame, so noise frames of one
        // size have identical bytes.
        std::uint32_t state = 2463534242u;
        for (std::uint8_t& byte : frame->data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = std::uint8_t(state);
        }
        frame->timestampMs = nowMs();
        return frame;
    }
    // Lowest byte first, so 0xAARRGGBB is laid out as B, G, R, A; for example, 0xFF102030 gives
    // 0x30, 0x20, 0x10, 0xFF.
    const std::uint8_t pixel[4] = {std::uint8_t(picture.colour), std::uint8_t(picture.colour >> 8),
                                   std::uint8_t(picture.colour >> 16), std::uint8_t(picture.colour >> 24)};
    for (std::size_t at = 0; at + 4 <= frame->data.size(); at += 4) {
        std::memcpy(frame->data.data() + at, pixel, 4);
    }
    frame->timestampMs = nowMs();
    return frame;
}

} // namespace kivanto::test
