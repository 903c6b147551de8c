#pragma once

#include "capture/IScreenCaptureBackend.h"

#include "core/CHandle.h"
#include "platform/PortalSession.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_stream_events;
struct spa_hook;
struct spa_pod;

namespace kivanto {

// Captures a screen-cast stream of the desktop portal (Wayland sessions): each initialize() runs a portal
// session of its own (the chooser dialog, or the stored restore token), connects to the portal's PipeWire
// remote and receives the stream on a PipeWire thread loop.
//
// Threads: initialize(), shutdown() and enumerateMonitors() run on their caller's thread, which must run a Qt
// event dispatcher (the portal's answers arrive in a nested event loop there); captureFrame() runs on the
// capture thread; the stream callbacks run on the thread loop's thread and hand the newest frame over through
// one locked slot. Only one thread calls the backend at a time.
class PipeWireCaptureBackend : public IScreenCaptureBackend {
public:
    struct Options {
        platform::PortalSession::Options portal;
    };

    PipeWireCaptureBackend();
    explicit PipeWireCaptureBackend(const Options& options);
    ~PipeWireCaptureBackend() override;
    PipeWireCaptureBackend(const PipeWireCaptureBackend&) = delete;
    PipeWireCaptureBackend& operator=(const PipeWireCaptureBackend&) = delete;

    bool initialize(int monitorIndex) override;
    void shutdown() override;
    // The newest frame since the last one taken, waiting up to 50 ms for one.
    std::unique_ptr<CapturedFrame> captureFrame() override;
    // Runs a portal session of its own: the chooser dialog shows unless the restore token lets it be skipped.
    std::vector<MonitorInfo> enumerateMonitors() const override;
    MonitorInfo currentMonitor() const override;
    bool isInitialized() const override;
    // Returns once the stream has delivered a frame not taken yet: the compositor paces the capture.
    bool waitForChange(std::chrono::steady_clock::time_point deadline) override;
    void interruptWait() override;

    static bool isPortalAvailable();

private:
    // The stream's two callbacks, both with the backend as user data.
    static const pw_stream_events kStreamEvents;

    static void destroyThreadLoop(pw_thread_loop* loop);
    static void destroyContext(pw_context* context);
    static void disconnectCore(pw_core* core);
    static void destroyStream(pw_stream* stream);
    static void onParamChangedTrampoline(void* self, std::uint32_t id, const spa_pod* param);
    static void onProcessTrampoline(void* self);

    void onProcessFrame();

    const Options options;
    bool initialized = false;
    MonitorInfo monitor;
    std::unique_ptr<platform::PortalSession> portal;

    // Released by shutdown() in the reverse of this order.
    CHandle<pw_thread_loop, destroyThreadLoop> threadLoop;
    CHandle<pw_context, destroyContext> context;
    CHandle<pw_core, disconnectCore> core;
    std::unique_ptr<spa_hook> streamListener;
    CHandle<pw_stream, destroyStream> stream;

    std::mutex slotMutex;
    std::condition_variable frameArrived;       // a frame went into the slot, or interruptWait() was called
    std::unique_ptr<CapturedFrame> latestFrame; // guarded by slotMutex
    // Raised under slotMutex.
    std::atomic<std::uint64_t> frameSequence{0};
    std::uint64_t lastTakenSequence = 0;
    bool waitInterrupted = false; // guarded by slotMutex

    // Written by initialize() before the thread loop starts, then only on the thread loop's thread.
    int frameWidth = 0;
    int frameHeight = 0;
};

} // namespace kivanto
