#include "capture/ScreenCaptureManager.h"

#include "capture/PipeWireCaptureBackend.h"
#include "capture/X11CaptureBackend.h"
#include "core/StageClock.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QtGlobal>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

namespace kivanto {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MinFps = 1;
constexpr int MaxFps = 120;
constexpr std::chrono::milliseconds InitialBackoff{100};
constexpr std::chrono::milliseconds MaxBackoff{5000};
// The longest a back-off sleeps without looking at the running flag, so stop() is honoured this soon.
constexpr std::chrono::milliseconds SleepSlice{100};
constexpr int StopWaitMs = 5000;
// A rate window closes once more than this has passed.
constexpr std::chrono::nanoseconds RateWindow{999'999'999};
// The longest the loop waits for a change before it closes the rate window, so a still screen reads 0 fps.
constexpr std::chrono::milliseconds IdleWake{1000};
// A capture that starts no later than this (and a quarter of the frame interval) after it was allowed to keeps
// to the grid of frame intervals, so the next one may come that much sooner than a whole interval after it.
constexpr std::chrono::nanoseconds MaxCatchUp{8'000'000};

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void registerMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<std::shared_ptr<CapturedFrame>>();
        qRegisterMetaType<MonitorInfo>();
    });
}

} // namespace

ScreenCaptureManager::ScreenCaptureManager(std::unique_ptr<IScreenCaptureBackend> backend, QObject* parent)
    : QObject(parent)
    , captureBackend(std::move(backend))
    , thread(std::make_unique<QThread>())
{
    registerMetaTypes();
}

ScreenCaptureManager::~ScreenCaptureManager()
{
    stop();
}

void ScreenCaptureManager::start(int fps)
{
    if (running.load()) {
        spdlog::warn("ScreenCaptureManager: already running");
        return;
    }
    if (!captureBackend) {
        spdlog::error("ScreenCaptureManager: no backend set");
        emit captureError(QStringLiteral("No capture backend available"));
        return;
    }
    if (!captureBackend->isInitialized()) {
        spdlog::error("ScreenCaptureManager: backend not initialized");
        emit captureError(QStringLiteral("Capture backend is not initialized"));
        return;
    }
    const int clamped = std::clamp(fps, MinFps, MaxFps);
    targetFps.store(clamped);
    running.store(true);
    measuredFps.store(0.0);

    // Direct: the loop runs on the capture thread itself, inside the thread's start.
    connect(thread.get(), &QThread::started, this, &ScreenCaptureManager::captureLoop, Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
    spdlog::info("ScreenCaptureManager: started (target {} FPS)", clamped);
}

void ScreenCaptureManager::stop()
{
    if (!running.load()) {
        return;
    }
    Q_ASSERT_X(QThread::currentThread() != thread.get(), "ScreenCaptureManager::stop",
               "the capture thread cannot join itself");
    running.store(false);
    captureBackend->interruptWait();
    if (thread->isRunning() && !thread->wait(QDeadlineTimer(StopWaitMs))) {
        spdlog::warn("ScreenCaptureManager: worker thread did not finish within 5 s -- terminating");
        thread->terminate();
        thread->wait();
    }
    disconnect(thread.get(), &QThread::started, this, &ScreenCaptureManager::captureLoop);
    measuredFps.store(0.0);
    spdlog::info("ScreenCaptureManager: stopped");
}

void ScreenCaptureManager::switchMonitor(int monitorIndex)
{
    pendingMonitor.store(monitorIndex);
    spdlog::info("ScreenCaptureManager: monitor switch to {} queued", monitorIndex);
    if (captureBackend) {
        captureBackend->interruptWait();
    }
}

void ScreenCaptureManager::requestKeyFrame()
{
    keyFrameRequested.store(true);
    if (captureBackend) {
        captureBackend->interruptWait();
    }
}

void ScreenCaptureManager::requestFrame()
{
    frameRequested.store(true);
    if (captureBackend) {
        captureBackend->interruptWait();
    }
}

void ScreenCaptureManager::setFrameProcessor(FrameProcessor newProcessor)
{
    const std::lock_guard lock(processorMutex);
    processor = std::move(newProcessor); // the old one dies here, under the lock
}

double ScreenCaptureManager::actualFps() const
{
    return measuredFps.load();
}

bool ScreenCaptureManager::isRunning() const
{
    return running.load();
}

IScreenCaptureBackend* ScreenCaptureManager::backend() const
{
    return captureBackend.get();
}

bool ScreenCaptureManager::sleepWhileRunning(std::chrono::milliseconds duration) const
{
    auto left = duration;
    while (left.count() > 0) {
        if (!running.load()) {
            return false;
        }
        const auto slice = std::min(left, SleepSlice);
        std::this_thread::sleep_for(slice);
        left -= slice;
    }
    return running.load();
}

// Runs on the capture thread until stop() clears the running flag.
void ScreenCaptureManager::captureLoop()
{
    spdlog::info("ScreenCaptureManager: capture loop entered");
    spdlog::default_logger()->flush();
    auto windowStart = Clock::now();
    int windowFrames = 0;
    auto backoff = InitialBackoff;
    Clock::time_point nextPass; // the earliest start of the next capture
    // Given again, as a new frame, when one is asked for and the backend has nothing new: a screen cast
    // sends nothing while its picture stays the same.
    std::shared_ptr<const CapturedFrame> lastFrame;

    const auto closeRateWindow = [&] {
        const auto now = Clock::now();
        if (now - windowStart > RateWindow) {
            const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count();
            measuredFps.store(windowFrames * 1000.0 / static_cast<double>(elapsedMs));
            windowStart = now;
            windowFrames = 0;
        }
    };

    while (running.load()) {
        const int monitorIndex = pendingMonitor.exchange(-1);
        if (monitorIndex >= 0) {
            spdlog::info("ScreenCaptureManager: switching to monitor {} (in capture thread)", monitorIndex);
            lastFrame.reset();
            captureBackend->shutdown();
            if (captureBackend->initialize(monitorIndex)) {
                spdlog::info("ScreenCaptureManager: switched to monitor {}", monitorIndex);
                emit monitorSwitched(captureBackend->currentMonitor());
            } else {
                // The next capture finds the backend uninitialised and takes the lost-backend path.
                spdlog::error("ScreenCaptureManager: failed to switch to monitor {}", monitorIndex);
            }
        }

        const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1.0 / targetFps.load() * 1e9));
        // The pacing after the last capture has already held the rate; a change is taken the moment it comes.
        // An interrupted wait goes round again, for a switch, a request or the end.
        const bool asked = keyFrameRequested.load() || frameRequested.load();
        if (!asked && !captureBackend->waitForChange(Clock::now() + IdleWake)) {
            closeRateWindow();
            continue;
        }
        const auto passStart = Clock::now();
        const bool frameAsked = frameRequested.exchange(false);

        std::unique_ptr<CapturedFrame> captured;
        try {
            captured = captureBackend->captureFrame();
        } catch (const std::exception& error) {
            spdlog::error("ScreenCaptureManager: exception during capture: {}", error.what());
            emit captureError(QString::fromUtf8(error.what()));
        } catch (...) {
            // Nothing may leave the loop: it runs inside the thread's started signal.
            spdlog::error("ScreenCaptureManager: exception during capture: {}", "unknown exception");
            emit captureError(QStringLiteral("unknown exception"));
        }
        if (!captured && lastFrame && (frameAsked || keyFrameRequested.load()) && captureBackend->isInitialized()) {
            captured = std::make_unique<CapturedFrame>(*lastFrame);
            captured->timestampMs = nowMs();
            captured->keyFrame = false;
        }

        if (captured) {
            spdlog::debug("Stage grab {} {} us", stageClockUs(passStart), stageClockUs());
            if (keyFrameRequested.exchange(false)) {
                captured->keyFrame = true;
            }
            ++windowFrames;
            backoff = InitialBackoff;
            const std::shared_ptr<CapturedFrame> frame(std::move(captured));
            {
                const std::lock_guard lock(processorMutex);
                if (processor) {
                    processor(frame);
                }
            }
            lastFrame = frame;
            emit frameCaptured(frame);
        } else if (!captureBackend->isInitialized()) {
            lastFrame.reset();
            spdlog::warn("ScreenCaptureManager: backend lost, reinitializing in {} ms", backoff.count());
            if (!sleepWhileRunning(backoff)) {
                break;
            }
            backoff = std::min(backoff * 2, MaxBackoff);
            const int index = captureBackend->currentMonitor().index;
            if (!captureBackend->initialize(index)) {
                spdlog::error("ScreenCaptureManager: reinit failed for monitor {}", index);
                emit captureError(QStringLiteral("Failed to reinitialize capture backend"));
            }
            continue;
        }

        closeRateWindow();

        // A capture that started when it was allowed to keeps to the grid of frame intervals: a screen that
        // changes at the frame rate is then taken as each change comes, instead of falling behind by every late
        // wake-up until each change waits a whole interval. One that waited for a change starts a new grid.
        const auto lateness = passStart - nextPass;
        nextPass = (lateness <= std::min(MaxCatchUp, interval / 4) ? nextPass : passStart) + interval;
        std::this_thread::sleep_until(nextPass); // resumes after a signal interrupts it
    }

    spdlog::debug("ScreenCaptureManager: capture loop exiting");
    // The loop ran inside the started signal, before the thread's event loop: quitting now makes that event
    // loop return at once, so the thread finishes as soon as the loop does.
    thread->quit();
}

std::unique_ptr<IScreenCaptureBackend> ScreenCaptureManager::createBackend()
{
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")) {
        spdlog::info("ScreenCaptureManager: Wayland session detected, using PipeWireCaptureBackend");
        return std::make_unique<PipeWireCaptureBackend>();
    }
    spdlog::info("ScreenCaptureManager: X11 session — using X11CaptureBackend (XShm)");
    return std::make_unique<X11CaptureBackend>();
}

QList<QtMonitorInfo> ScreenCaptureManager::enumerateMonitors()
{
    QList<QtMonitorInfo> monitors;
    {
        const auto backend = createBackend();
        for (const MonitorInfo& monitor : backend->enumerateMonitors()) {
            monitors.append(
                {monitor.index, QString::fromStdString(monitor.name), monitor.width, monitor.height, monitor.primary});
        }
    }
    return monitors;
}

} // namespace kivanto
