/*
 * Runs the Target's capture loop. start() opens the service's shared segment and a capture
 * backend, builds the capture manager, encoder and converter, and installs a processor that
 * carries the settings copied at that start. Each captured frame goes through processFrame on the
 * capture thread: it applies any new bitrate limit, skips the frame when the budget has no room
 * and asks for a later capture, scales and converts to NV12, rebuilds the encoder on a size
 * change, chooses whether to force a key frame, encodes, charges the budget and writes the packet.
 * The owner thread reaches the capture thread only through atomics and queued calls. Teardown
 * always stops the capture manager before it frees what the processor borrows.
 */
#include "ipc/client/AgentCapturePipeline.h"

#include "capture/ScreenCaptureManager.h"
#include "codec/AV1Encoder.h"
#include "codec/EncodedPacket.h"
#include "codec/EncoderConfig.h"
#include "codec/FrameConverter.h"
#include "core/StageClock.h"
#include "shm/SharedCaptureBuffer.h"

#include <QTimer>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kivanto {

namespace {

// Fall-backs start() uses for a non-positive fps, crf or bitrate and for an empty preset.
constexpr int DefaultFps = 10;
constexpr int DefaultCrf = 32;
constexpr int DefaultBitrateKbps = 4000;
constexpr const char* DefaultPreset = "6";
constexpr int KeyFrameInterval = 60;
// Bounds for clampEncodeSide; both are even, so a clamped side stays even.
constexpr int MinEncodeSide = 16;
constexpr int MaxEncodeSide = 7680;

// The scaled picture of the capture thread that runs the processor; each capture thread has its own.
thread_local std::vector<std::uint8_t> s_scaledBgra;
// The size s_scaledBgra was last zero-filled for; a change of target size reallocates it.
thread_local int s_scaledW = 0;
thread_local int s_scaledH = 0;
// The NV12 picture handed to the encoder, kept from frame to frame: the converter writes every byte of it.
thread_local std::vector<std::uint8_t> s_nv12;

// 0 or less stays 0, meaning native size; otherwise clamp and round down to even, e.g. 10 -> 16,
// 8000 -> 7680, 1281 -> 1280.
int clampEncodeSide(int value)
{
    if (value <= 0) {
        return 0;
    }
    if (value < MinEncodeSide) {
        return MinEncodeSide;
    }
    if (value > MaxEncodeSide) {
        return MaxEncodeSide;
    }
    return value & ~1;
}

} // namespace

AgentCapturePipeline::AgentCapturePipeline(QObject* parent)
    : AgentCapturePipeline(Options{}, parent)
{
}

AgentCapturePipeline::AgentCapturePipeline(Options options, QObject* parent)
    : QObject(parent)
    , options(std::move(options))
{
}

AgentCapturePipeline::~AgentCapturePipeline()
{
    // stop() does nothing unless running; the resets then release in the same order resetPipeline
    // uses, capture manager first.
    stop();
    captureManager.reset();
    encoder.reset();
    converter.reset();
    captureBuffer.reset();
}

std::unique_ptr<IScreenCaptureBackend> AgentCapturePipeline::defaultBackend()
{
    return ScreenCaptureManager::createBackend();
}

bool AgentCapturePipeline::start(int monitorIndex, int fps, int crf, int bitrateKbps, const std::string& preset,
                                 int encodeWidth, int encodeHeight)
{
    if (running.load()) {
        spdlog::info("AgentCapturePipeline::start: restarting (already running)");
        stop();
    }
    // Kept in members only to be copied into the processor below and logged.
    this->fps = fps > 0 ? fps : DefaultFps;
    this->crf = crf > 0 ? crf : DefaultCrf;
    this->bitrateKbps = bitrateKbps > 0 ? bitrateKbps : DefaultBitrateKbps;
    this->preset = preset.empty() ? std::string(DefaultPreset) : preset;
    setEncodeResolution(encodeWidth, encodeHeight);
    // The first encoded frame after a start is a key frame, any old limit is dropped, and a retry
    // flag left from the last run is cleared so retries can be scheduled again.
    keyFrameRequested.store(true);
    bitrateLimit.store(0);
    retryScheduled.store(false);
    appliedLimit = 0;
    budget.setLimit(0, EncodeBudget::Clock::now());

    captureBuffer = std::make_unique<SharedCaptureBuffer>();
    // The service creates the segment; the pipeline only ever opens it. Written through the descriptor, never
    // mapped: any member of the service's group may resize the object, and a mapping would then fault here.
    if (!captureBuffer->open(options.segmentName, options.segmentOwner, SegmentAccess::WritableDescriptor)) {
        spdlog::error("AgentCapturePipeline: failed to open shm '{}' — is the service running?", options.segmentName);
        // Releases the buffer just created; nothing else exists yet.
        resetPipeline();
        return false;
    }

    std::unique_ptr<IScreenCaptureBackend> backend = options.makeBackend();
    if (!backend || !backend->initialize(monitorIndex)) {
        spdlog::error("AgentCapturePipeline: failed to initialize capture backend (monitor {})", monitorIndex);
        resetPipeline();
        // The backend was never handed to the manager, so it is released here.
        backend.reset();
        return false;
    }
    spdlog::info("AgentCapturePipeline: capture backend initialized (monitor {})", monitorIndex);
    // Read before the backend is moved into the manager.
    const MonitorInfo monitor = backend->currentMonitor();
    const int monitorCount = static_cast<int>(backend->enumerateMonitors().size());

    captureManager = std::make_unique<ScreenCaptureManager>(std::move(backend));
    encoder = std::make_unique<AV1Encoder>();
    converter = std::make_unique<FrameConverter>();

    // Settings are copied now, so the capture thread never reads the members the owner thread
    // rewrites on a restart.
    captureManager->setFrameProcessor([this, frameEncoder = encoder.get(), frameConverter = converter.get(),
                                       buffer = captureBuffer.get(), frameFps = this->fps, frameCrf = this->crf,
                                       framePreset = this->preset,
                                       frameBitrate = this->bitrateKbps](std::shared_ptr<CapturedFrame> frame) {
        processFrame(frame, frameEncoder, frameConverter, buffer, frameFps, frameCrf, framePreset, frameBitrate);
    });
    // Set before the manager starts, or the first frames would fail the running check in
    // processFrame.
    running.store(true);
    captureManager->start(this->fps);
    spdlog::info("AgentCapturePipeline: capture started (fps={}, crf={}, preset={}, bitrate={}kbps, encodeWxH={}x{})",
                 this->fps, this->crf, this->preset, this->bitrateKbps, encodeWidth, encodeHeight);
    emit captureInitialized(monitor.width, monitor.height, monitorCount);
    return true;
}

void AgentCapturePipeline::processFrame(const std::shared_ptr<CapturedFrame>& frame, AV1Encoder* frameEncoder,
                                        const FrameConverter* frameConverter, SharedCaptureBuffer* buffer, int frameFps,
                                        int frameCrf, const std::string& framePreset, int frameBitrateKbps)
{
    // Frames still arriving after stop() cleared running are dropped.
    if (!frame || frameEncoder == nullptr || frameConverter == nullptr || buffer == nullptr || !running.load()) {
        return;
    }
    // The capture thread is the only one that touches the encoder: a new limit is applied here.
    const EncodeBudget::Clock::time_point now = EncodeBudget::Clock::now();
    const int limit = bitrateLimit.load();
    // The encoder aims at the lower of limit and start bitrate: limit 1500 with 4000 gives 1500,
    // limit 6000 gives 4000, no limit gives 4000.
    const int aimKbps = limit > 0 ? std::min(limit, frameBitrateKbps) : frameBitrateKbps;
    // appliedLimit is read and written only here, so each change of bitrateLimit is applied once.
    if (limit != appliedLimit) {
        const bool limitedBefore = appliedLimit > 0;
        appliedLimit = limit;
        budget.setLimit(limit, now);
        if (frameEncoder->isInitialized()) {
            frameEncoder->updateBitrate(aimKbps);
            // Toggled only when crossing between limited and unlimited; 1500 -> 1000 keeps the
            // mode.
            if ((limit > 0) != limitedBefore) {
                frameEncoder->setKeyFramesOnlyWhenAsked(limit > 0);
            }
        }
    }
    if (const std::chrono::milliseconds pause = budget.wait(now); pause.count() > 0) {
        // Not encoded: the next picture that is carries this one's change, and the key frame it was marked as.
        if (frame->keyFrame) {
            keyFrameRequested.store(true);
        }
        // At most one retry is pending; see captureAgainAfter.
        captureAgainAfter(pause);
        return;
    }
    const std::uint8_t* pixels = frame->data.data();
    int width = frame->width;
    int height = frame->height;
    int stride = frame->stride;

    const int targetWidth = encodeWidth.load();
    const int targetHeight = encodeHeight.load();
    // Scaled only when both target sides are set and the captured size differs.
    if (targetWidth > 0 && targetHeight > 0 && (targetWidth != width || targetHeight != height)) {
        const std::size_t scaledBytes = std::size_t(targetWidth) * std::size_t(targetHeight) * 4;
        if (s_scaledW != targetWidth || s_scaledH != targetHeight || s_scaledBgra.size() < scaledBytes) {
            s_scaledBgra.assign(scaledBytes, 0);
            s_scaledW = targetWidth;
            s_scaledH = targetHeight;
        }
        FrameConverter::scaleBgra(pixels, width, height, stride, s_scaledBgra.data(), targetWidth, targetHeight,
                                  targetWidth * 4);
        pixels = s_scaledBgra.data();
        width = targetWidth;
        height = targetHeight;
        stride = targetWidth * 4;
    }

    // Grows only, never shrinks.
    const std::size_t nv12Bytes = FrameConverter::nv12BufferSize(width, height);
    if (s_nv12.size() < nv12Bytes) {
        s_nv12.resize(nv12Bytes);
    }
    std::uint8_t* const nv12 = s_nv12.data();
    frameConverter->convert(pixels, width, height, stride, nv12, 0);
    spdlog::debug("Stage converted {} us", stageClockUs());
    // The encoder and the packet header use even sizes, e.g. 1281x721 becomes 1280x720.
    const int evenWidth = width & ~1;
    const int evenHeight = height & ~1;

    if (frameEncoder->isInitialized()) {
        const auto [oldWidth, oldHeight] = frameEncoder->dimensions();
        if (oldWidth != evenWidth || oldHeight != evenHeight) {
            spdlog::info("Encode resolution changed ({}x{} -> {}x{}), reinitializing encoder", oldWidth, oldHeight,
                         evenWidth, evenHeight);
            // Shut down so the block below rebuilds it at the new size.
            frameEncoder->shutdown();
        }
    }
    if (!frameEncoder->isInitialized()) {
        EncoderConfig config;
        config.width = evenWidth;
        config.height = evenHeight;
        config.fps = frameFps;
        config.bitrateKbps = aimKbps;
        config.crf = frameCrf;
        config.preset = framePreset;
        config.keyFrameInterval = KeyFrameInterval;
        if (!frameEncoder->initialize(config)) {
            spdlog::error("AgentCapturePipeline: encoder init failed ({}x{})", evenWidth, evenHeight);
            // The encoder stays uninitialized, so the next frame tries again; no key-frame request
            // is consumed.
            return;
        }
        spdlog::info("AgentCapturePipeline: AV1 encoder initialized ({}x{}, crf={}, preset={}, bitrate={}kbps, fps={})",
                     evenWidth, evenHeight, frameCrf, framePreset, frameBitrateKbps, frameFps);
        // The limit branch above only configures an encoder that already existed, so a fresh one
        // gets the mode here.
        if (limit > 0) {
            frameEncoder->setKeyFramesOnlyWhenAsked(true);
        }
    }

    // The manager's mark is taken first; the pipeline's own request waits for a frame without one. On a link that
    // limits the video, one key frame serves both: each costs it seconds.
    bool forceKey = frame->keyFrame;
    if (!forceKey) {
        // Clears the pending request only when it is used for this frame.
        forceKey = keyFrameRequested.exchange(false);
    } else if (limit > 0) {
        // Without a limit a pending request survives, so the next frame is a key frame as well.
        keyFrameRequested.store(false);
    }
    const std::unique_ptr<EncodedPacket> packet =
        frameEncoder->encode(nv12, evenWidth, evenHeight, frame->timestampMs, forceKey);
    // An empty result is neither charged to the budget nor written.
    if (!packet || packet->data.empty()) {
        return;
    }
    spdlog::debug("Stage encoded {} us ({} bytes)", stageClockUs(), packet->data.size());
    // Charged after encoding, with the packet's real size.
    budget.spent(packet->data.size(), EncodeBudget::Clock::now());
    // A packet the segment cannot hold, or whose write fails, is dropped by the buffer with its own warning.
    buffer->writePacket(packet->data.data(), packet->data.size(), forceKey, static_cast<std::uint32_t>(evenWidth),
                        static_cast<std::uint32_t>(evenHeight), frame->timestampMs);
}

void AgentCapturePipeline::setEncodeResolution(int width, int height)
{
    const int clampedWidth = clampEncodeSide(width);
    const int clampedHeight = clampEncodeSide(height);
    // Warns only on a change: 0 stays 0 silently, while -5 becomes 0 with a warning.
    if (clampedWidth != width || clampedHeight != height) {
        spdlog::warn("AgentCapturePipeline: clamped encode resolution {}x{} -> {}x{}", width, height, clampedWidth,
                     clampedHeight);
    }
    encodeWidth.store(clampedWidth);
    encodeHeight.store(clampedHeight);
    if (captureManager) {
        captureManager->requestFrame(); // a still screen would not show the new size until it changed
    }
}

void AgentCapturePipeline::limitBitrate(int kbps)
{
    // Negative values lift the limit like 0.
    const int limit = std::max(kbps, 0);
    // Repeating the current limit neither logs nor signals the capture thread.
    if (bitrateLimit.exchange(limit) == limit) {
        return;
    }
    if (limit > 0) {
        spdlog::info("AgentCapturePipeline: video limited to {} kbit/s", limit);
    } else {
        spdlog::info("AgentCapturePipeline: video no longer limited");
    }
}

void AgentCapturePipeline::captureAgainAfter(std::chrono::milliseconds pause)
{
    // Skipped frames while a retry is pending schedule nothing more.
    if (retryScheduled.exchange(true)) {
        return;
    }
    // Capture thread -> this object's thread, where the capture manager is driven.
    QMetaObject::invokeMethod(
        this,
        [this, pause] {
            // The timer lives on this object's thread; the flag is cleared before the request so a
            // frame skipped by that capture can schedule the next retry.
            QTimer::singleShot(pause, this, [this] {
                retryScheduled.store(false);
                if (captureManager) {
                    captureManager->requestFrame();
                }
            });
        },
        Qt::QueuedConnection);
}

void AgentCapturePipeline::requestKeyFrame()
{
    // The flag makes the pipeline's own key frame; the manager marks a captured frame too.
    keyFrameRequested.store(true);
    if (captureManager) {
        captureManager->requestKeyFrame();
    }
}

void AgentCapturePipeline::switchMonitor(int monitorIndex)
{
    if (captureManager) {
        captureManager->switchMonitor(monitorIndex);
    }
}

void AgentCapturePipeline::stop()
{
    // exchange makes a second stop() a no-op and stops the processor from encoding further frames.
    if (!running.exchange(false)) {
        return;
    }
    spdlog::info("AgentCapturePipeline: stopping");
    resetPipeline();
}

// Also the clean-up of a failed start(), where running was never set.
void AgentCapturePipeline::resetPipeline()
{
    // The processor uses the encoder, converter and buffer without owning them: the capture thread ends first.
    if (captureManager) {
        captureManager->stop();
        captureManager.reset();
    }
    if (encoder) {
        // Shut down before it is freed.
        encoder->shutdown();
        encoder.reset();
    }
    converter.reset();
    if (captureBuffer) {
        // Closed before its object is released.
        captureBuffer->close();
        captureBuffer.reset();
    }
}

} // namespace kivanto
