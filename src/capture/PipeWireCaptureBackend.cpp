/*
 * Captures a desktop portal screen cast over PipeWire. initialize() runs a portal session, picks
 * one of its streams, connects a new PipeWire context to the portal's remote descriptor and starts
 * an input stream that offers only BGRA video. On the thread loop's thread, param_changed records
 * the negotiated size, and process copies the newest buffer into one slot guarded by slotMutex
 * once pipeWireFrameLayout has accepted it. captureFrame and waitForChange run on the capture
 * thread: they wait on frameArrived and compare frameSequence with lastTakenSequence to tell a new
 * frame from one already taken. shutdown tears all of it down and empties the slot.
 */
#include "capture/PipeWireCaptureBackend.h"

#include "capture/PipeWireFrameLayout.h"

#include "core/QtFormat.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivanto {

namespace {

// How long captureFrame waits for a frame not yet taken before it returns null.
constexpr std::chrono::milliseconds FrameWaitLimit{50};
// Stack space for the one EnumFormat pod that buildFormat writes.
constexpr std::uint32_t FormatBufferBytes = 1024;
// Upper end of the size range offered to the producer.
constexpr std::uint32_t MaxWidth = 7680;
constexpr std::uint32_t MaxHeight = 4320;
// Default and upper end of the frame-rate range; the lower end is 0/1.
constexpr std::uint32_t DefaultFps = 30;
constexpr std::uint32_t MaxFps = 120;

// The PipeWire client library is set up once per process, before main, and torn down after it.
struct PipeWireInitOnce {
    PipeWireInitOnce() { pw_init(nullptr, nullptr); }
    ~PipeWireInitOnce() { pw_deinit(); }
    PipeWireInitOnce(const PipeWireInitOnce&) = delete;
    PipeWireInitOnce& operator=(const PipeWireInitOnce&) = delete;
};

// A namespace-scope object, so its constructor runs during static initialization and its
// destructor runs after main returns.
const PipeWireInitOnce g_pwInit;

std::int64_t nowMs()
{
    using namespace std::chrono;
    // Wall-clock milliseconds since the epoch, not the steady clock, so frame timestamps can be
    // compared with other wall-clock times.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// EnumFormat: BGRA only, any size up to 8K around the portal's, any rate up to 120.
const spa_pod* buildFormat(spa_pod_builder* builder, int width, int height)
{
    spa_pod_frame object{};
    spa_pod_frame choice{};
    // Each spa_pod_builder_prop call is followed by the value of that key: media type, subtype,
    // then the single pixel format.
    spa_pod_builder_push_object(builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(builder, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(builder, SPA_VIDEO_FORMAT_BGRA);

    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_size, 0);
    // A Range choice lists the default, the minimum and the maximum, in that order. A 2560x1440
    // portal stream offers 2560x1440 as the default, within 1x1 to MaxWidth x MaxHeight.
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(builder, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    spa_pod_builder_rectangle(builder, 1, 1);
    spa_pod_builder_rectangle(builder, MaxWidth, MaxHeight);
    spa_pod_builder_pop(builder, &choice);

    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(builder, DefaultFps, 1);
    spa_pod_builder_fraction(builder, 0, 1);
    spa_pod_builder_fraction(builder, MaxFps, 1);
    spa_pod_builder_pop(builder, &choice);
    // Popping the outer frame returns the finished object. It points into the builder's buffer, so
    // it is only valid while initialize's formatBuffer lives.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

} // namespace

// Built once by an immediately invoked lambda. Only param_changed and process are set; every other
// callback stays null.
const pw_stream_events PipeWireCaptureBackend::kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.param_changed = &PipeWireCaptureBackend::onParamChangedTrampoline;
    events.process = &PipeWireCaptureBackend::onProcessTrampoline;
    return events;
}();

PipeWireCaptureBackend::PipeWireCaptureBackend()
    : PipeWireCaptureBackend(Options{})
{
}

PipeWireCaptureBackend::PipeWireCaptureBackend(const Options& options)
    : options(options)
{
}

PipeWireCaptureBackend::~PipeWireCaptureBackend()
{
    // shutdown copes with handles that are already empty, so destroying a backend that was never
    // initialised only clears empty members.
    shutdown();
}

void PipeWireCaptureBackend::destroyThreadLoop(pw_thread_loop* loop)
{
    pw_thread_loop_destroy(loop);
}

void PipeWireCaptureBackend::destroyContext(pw_context* context)
{
    pw_context_destroy(context);
}

void PipeWireCaptureBackend::disconnectCore(pw_core* core)
{
    pw_core_disconnect(core);
}

void PipeWireCaptureBackend::destroyStream(pw_stream* stream)
{
    pw_stream_destroy(stream);
}

bool PipeWireCaptureBackend::initialize(int monitorIndex)
{
    // A second initialize, such as a monitor switch, tears the old session down first and then
    // runs a new portal session.
    if (initialized) {
        shutdown();
    }
    portal = std::make_unique<platform::PortalSession>(options.portal);
    if (!portal->createSession()) {
        spdlog::error("PipeWireCaptureBackend: portal createSession failed");
        return false;
    }
    if (!portal->start()) {
        spdlog::error("PipeWireCaptureBackend: portal start failed (user may have cancelled the chooser dialog)");
        return false;
    }
    const std::vector<platform::PortalMonitor> monitors = portal->monitors();
    if (monitors.empty()) {
        spdlog::error("PipeWireCaptureBackend: portal returned no streams");
        return false;
    }
    // An out-of-range index falls back to 0. Asking for 3 when the portal returned two streams
    // captures stream 0, and monitor.index records 0, not 3.
    const int index = monitorIndex < 0 || monitorIndex >= static_cast<int>(monitors.size()) ? 0 : monitorIndex;
    const platform::PortalMonitor& chosen = monitors[static_cast<std::size_t>(index)];
    monitor =
        MonitorInfo{index, chosen.name.toStdString(), chosen.x, chosen.y, chosen.width, chosen.height, index == 0};
    // The portal's size is only the starting value. onParamChangedTrampoline overwrites it with
    // the size that PipeWire negotiates.
    frameWidth = chosen.width;
    frameHeight = chosen.height;

    if (portal->pipewireFd() < 0) {
        spdlog::error("PipeWireCaptureBackend: portal did not return a PipeWire fd");
        return false;
    }
    threadLoop.reset(pw_thread_loop_new("kivanto-pw", nullptr));
    if (!threadLoop) {
        spdlog::error("PipeWireCaptureBackend: pw_thread_loop_new failed");
        return false;
    }

    // The loop is created but not started, and these objects are built under its lock. Each
    // failure path below unlocks first, because shutdown() takes the same lock.
    pw_thread_loop_lock(threadLoop.get());
    context.reset(pw_context_new(pw_thread_loop_get_loop(threadLoop.get()), nullptr, 0));
    if (!context) {
        pw_thread_loop_unlock(threadLoop.get());
        spdlog::error("PipeWireCaptureBackend: pw_context_new failed");
        shutdown();
        return false;
    }
    // The core owns and closes what it is given; the portal session keeps its own descriptor.
    const int remoteFd = ::fcntl(portal->pipewireFd(), F_DUPFD_CLOEXEC, 0);
    if (remoteFd >= 0) {
        core.reset(pw_context_connect_fd(context.get(), remoteFd, nullptr, 0));
    }
    if (!core) {
        pw_thread_loop_unlock(threadLoop.get());
        spdlog::error("PipeWireCaptureBackend: pw_context_connect_fd failed");
        shutdown();
        return false;
    }

    // The hook is held on the heap and is released in shutdown only after the stream it is
    // registered on.
    streamListener = std::make_unique<spa_hook>();
    stream.reset(pw_stream_new(core.get(), "kivanto-screencast", nullptr));
    if (!stream) {
        pw_thread_loop_unlock(threadLoop.get());
        spdlog::error("PipeWireCaptureBackend: pw_stream_new failed");
        shutdown();
        return false;
    }
    // The backend itself is the user data. The trampolines cast it back, so the backend must
    // outlive the stream, which shutdown ensures.
    pw_stream_add_listener(stream.get(), streamListener.get(), &kStreamEvents, this);

    std::uint8_t formatBuffer[FormatBufferBytes];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, formatBuffer, sizeof formatBuffer);
    const spa_pod* params[] = {buildFormat(&builder, frameWidth, frameHeight)};
    // INPUT consumes frames. With PW_ID_ANY and AUTOCONNECT, the stream is linked without naming a
    // target. MAP_BUFFERS makes datas[0].data a readable pointer in onProcessFrame.
    const int connected = pw_stream_connect(
        stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(threadLoop.get());
    if (connected < 0) {
        // pw_stream_connect reports failure as a negative errno, which is negated for strerror.
        spdlog::error("PipeWireCaptureBackend: pw_stream_connect failed: {}", std::strerror(-connected));
        shutdown();
        return false;
    }
    // The loop starts only after connect and unlock; no callback runs before this point.
    if (pw_thread_loop_start(threadLoop.get()) < 0) {
        spdlog::error("PipeWireCaptureBackend: pw_thread_loop_start failed");
        shutdown();
        return false;
    }
    // Set last, so that every failure above leaves the backend uninitialised.
    initialized = true;
    spdlog::info("PipeWireCaptureBackend initialized: monitor {} {}x{}", index, frameWidth, frameHeight);
    return true;
}

void PipeWireCaptureBackend::shutdown()
{
    // With no thread loop, no PipeWire object was created, and only the resets below are needed.
    if (threadLoop) {
        // Out of the graph first, with the loop still running: once the thread loop has stopped, PipeWire's data
        // thread runs a queued process callback itself, in its own thread, while the stream goes.
        if (stream) {
            pw_thread_loop_lock(threadLoop.get());
            pw_stream_disconnect(stream.get());
            pw_thread_loop_unlock(threadLoop.get());
        }
        // Then stopped: no callback runs while the stream and the core go.
        pw_thread_loop_stop(threadLoop.get());
    }
    // The stream goes before its listener hook, then the core, the context and the loop: the
    // reverse of creation.
    stream.reset();
    streamListener.reset();
    core.reset();
    context.reset();
    threadLoop.reset();
    portal.reset();
    {
        const std::lock_guard lock(slotMutex);
        latestFrame.reset();
    }
    initialized = false;
}

// On the thread loop's thread.
void PipeWireCaptureBackend::onParamChangedTrampoline(void* self, std::uint32_t id, const spa_pod* param)
{
    auto* backend = static_cast<PipeWireCaptureBackend*>(self);
    // Only a Format param matters here. A null param, which clears the format, is ignored and the
    // previous size is kept.
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
        || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
    }
    // If the portal reported 1920x1080 but 1280x720 is negotiated, later chunks are checked and
    // copied as 1280x720 frames.
    backend->frameWidth = static_cast<int>(info.size.width);
    backend->frameHeight = static_cast<int>(info.size.height);
    spdlog::info("PipeWireCaptureBackend: format negotiated {}x{}", backend->frameWidth, backend->frameHeight);
}

void PipeWireCaptureBackend::onProcessTrampoline(void* self)
{
    static_cast<PipeWireCaptureBackend*>(self)->onProcessFrame();
}

// On the thread loop's thread: one copy out of the mapped buffer, then the buffer goes straight back.
void PipeWireCaptureBackend::onProcessFrame()
{
    // Only the newest of the buffers waiting is a picture worth copying: the older ones go straight back. Taking
    // one a call would leave the newest waiting until the producer sends again, a frame behind the screen.
    pw_buffer* buffer = nullptr;
    // Each newly dequeued buffer sends the previous one back. With buffers A, B and C waiting, A
    // is requeued when B arrives, B when C arrives, and only C is copied.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream.get())) {
        if (buffer != nullptr) {
            pw_stream_queue_buffer(stream.get(), buffer);
        }
        buffer = next;
    }
    if (buffer == nullptr) {
        return;
    }
    const spa_buffer* block = buffer->buffer;
    // A buffer with no mapped memory or no chunk is given back without being read.
    if (block == nullptr || block->n_datas < 1 || block->datas[0].data == nullptr || block->datas[0].chunk == nullptr) {
        pw_stream_queue_buffer(stream.get(), buffer);
        return;
    }
    const spa_data& data = block->datas[0];
    const spa_chunk& chunk = *data.chunk;
    // The producer fills the chunk: its offset, size and stride are checked against the block first.
    const auto layout = pipeWireFrameLayout(
        {chunk.offset, chunk.size, chunk.stride, (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED) != 0, data.maxsize},
        frameWidth, frameHeight);
    // A chunk that fails the layout check is logged at debug level, returned and produces no
    // frame.
    if (!layout) {
        spdlog::debug("PipeWireCaptureBackend: skipped a chunk (offset {}, size {}, stride {}, flags {}, block {} "
                      "bytes) that holds no {}x{} frame",
                      chunk.offset, chunk.size, chunk.stride, chunk.flags, data.maxsize, frameWidth, frameHeight);
        pw_stream_queue_buffer(stream.get(), buffer);
        return;
    }
    auto frame = std::make_unique<CapturedFrame>();
    frame->width = frameWidth;
    frame->height = frameHeight;
    // The stride comes from the layout and may be wider than 4 x width, so rows in data can carry
    // padding.
    frame->stride = layout->stride;
    // The time of the copy, not a timestamp from the producer.
    frame->timestampMs = nowMs();
    const auto* start = static_cast<const std::uint8_t*>(data.data) + layout->offset;
    // Copies exactly layout->size bytes. The layout check guarantees that this stays inside the
    // mapped block.
    frame->data.assign(start, start + layout->size);
    {
        const std::lock_guard lock(slotMutex);
        latestFrame = std::move(frame); // an untaken older frame is dropped
        // Raised under the lock, so a waiter's predicate always sees the slot and the counter
        // change together.
        frameSequence.fetch_add(1);
    }
    frameArrived.notify_all();
    // The buffer goes back only after the copy; the mapped data is not touched after this.
    pw_stream_queue_buffer(stream.get(), buffer);
}

// On the capture thread.
std::unique_ptr<CapturedFrame> PipeWireCaptureBackend::captureFrame()
{
    std::unique_lock lock(slotMutex);
    // Waits for a sequence not yet taken. After 50 ms with none, it returns null.
    if (!frameArrived.wait_for(lock, FrameWaitLimit, [this] { return frameSequence.load() != lastTakenSequence; })) {
        return nullptr;
    }
    // A raised sequence with an empty slot, as after shutdown, returns null and leaves
    // lastTakenSequence unchanged.
    if (!latestFrame) {
        return nullptr;
    }
    // Frames that replaced one another in the slot before this take count as one. The next wait
    // needs a newer one.
    lastTakenSequence = frameSequence.load();
    return std::move(latestFrame);
}

// On the capture thread.
bool PipeWireCaptureBackend::waitForChange(std::chrono::steady_clock::time_point deadline)
{
    // Without a stream there is nothing to wait for, so the caller is let through at once to
    // capture.
    if (!initialized) {
        return true;
    }
    std::unique_lock lock(slotMutex);
    // Wakes for a new frame, an interruptWait() or the deadline, whichever comes first.
    frameArrived.wait_until(lock, deadline,
                            [this] { return frameSequence.load() != lastTakenSequence || waitInterrupted; });
    // One interrupt ends one wait. An interruptWait() made while nobody waits ends the next wait
    // at once.
    waitInterrupted = false;
    // True only for a frame not yet taken; false after an interruption or a timeout.
    return frameSequence.load() != lastTakenSequence;
}

void PipeWireCaptureBackend::interruptWait()
{
    {
        const std::lock_guard lock(slotMutex);
        // Set under the lock, so a waiter cannot miss it between checking the predicate and
        // sleeping.
        waitInterrupted = true;
    }
    frameArrived.notify_all();
}

std::vector<MonitorInfo> PipeWireCaptureBackend::enumerateMonitors() const
{
    std::vector<MonitorInfo> monitors;
    int index = 0;
    // Indices follow the portal's order, and the first entry is marked primary, the same way
    // initialize fills monitor.
    for (const platform::PortalMonitor& entry : platform::PortalSession::queryMonitors(options.portal)) {
        monitors.push_back({index, entry.name.toStdString(), entry.x, entry.y, entry.width, entry.height, index == 0});
        ++index;
    }
    return monitors;
}

MonitorInfo PipeWireCaptureBackend::currentMonitor() const
{
    return monitor;
}

bool PipeWireCaptureBackend::isInitialized() const
{
    return initialized;
}

bool PipeWireCaptureBackend::isPortalAvailable()
{
    return platform::PortalSession::isAvailable();
}

} // namespace kivanto
