#pragma once

#include "capture/IScreenCaptureBackend.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace kivanto {

// Drives one capture backend on a capture thread of its own: captures as soon as the backend reports that the
// picture may have changed, at most at the frame rate, and not again while it stays the same (a backend that
// cannot tell is captured at the frame rate). Hands each frame to the frame processor, carries out monitor
// switches and key-frame requests, and re-initialises a lost backend with back-off.
//
// Owns the capture thread. start, stop, switchMonitor, requestKeyFrame, requestFrame, setFrameProcessor and the
// getters belong to the thread that made the manager; the capture loop, every backend call while running, the
// frame processor and the frameCaptured and monitorSwitched signals run on the capture thread. Once stop() has
// returned no processor call is in progress or follows. Nobody else may call the backend while it runs, except
// for the manager's own interruptWait().
class ScreenCaptureManager : public QObject {
    Q_OBJECT

public:
    // Called on the capture thread once per captured frame, under the manager's processor mutex: it must not
    // call setFrameProcessor.
    using FrameProcessor = std::function<void(std::shared_ptr<CapturedFrame>)>;

    explicit ScreenCaptureManager(std::unique_ptr<IScreenCaptureBackend> backend, QObject* parent = nullptr);
    ~ScreenCaptureManager() override;
    ScreenCaptureManager(const ScreenCaptureManager&) = delete;
    ScreenCaptureManager& operator=(const ScreenCaptureManager&) = delete;

    // Starts the capture thread on an initialised backend at `fps`, clamped to 1..120.
    void start(int fps);
    // Stops and joins the capture thread; a thread that is still busy after 5 s is terminated.
    void stop();
    // Queues a switch to another monitor; only the last index queued before the capture thread looks counts.
    void switchMonitor(int monitorIndex);
    // Marks the next captured frame as a key frame, captured even if the picture has not changed; several
    // requests before it mark that one frame.
    void requestKeyFrame();
    // Captures the next frame even if the picture has not changed (a new encode size, say).
    void requestFrame();
    // Replaces the processor, waiting for a call in progress; the old one is destroyed before this returns.
    void setFrameProcessor(FrameProcessor processor);

    // Frames per second over the last whole second of capture; 0 before the first and after stop.
    double actualFps() const;
    bool isRunning() const;
    // Owned by the manager.
    IScreenCaptureBackend* backend() const;

    // A new, uninitialised backend for this desktop session; never null.
    static std::unique_ptr<IScreenCaptureBackend> createBackend();
    // The monitors a backend from createBackend() lists, without initialising it.
    static QList<QtMonitorInfo> enumerateMonitors();

signals:
    void frameCaptured(std::shared_ptr<kivanto::CapturedFrame> frame);
    // From start() on its caller's thread, else from the capture thread.
    void captureError(const QString& message);
    void monitorSwitched(kivanto::MonitorInfo monitor);

private:
    void captureLoop();
    // Sleeps `duration` in slices of at most 100 ms while running; false when the running flag was cleared.
    bool sleepWhileRunning(std::chrono::milliseconds duration) const;

    // Declared in the reverse of the order in which the destructor lets them go: processor, thread, backend.
    std::unique_ptr<IScreenCaptureBackend> captureBackend;
    std::unique_ptr<QThread> thread;
    std::atomic<bool> running{false};
    std::atomic<bool> keyFrameRequested{false};
    std::atomic<bool> frameRequested{false};
    std::atomic<int> targetFps{10};
    std::atomic<double> measuredFps{0.0};
    std::atomic<int> pendingMonitor{-1}; // -1: no switch queued
    std::mutex processorMutex;
    FrameProcessor processor;
};

} // namespace kivanto
