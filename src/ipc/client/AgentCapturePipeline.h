#pragma once

#include "capture/IScreenCaptureBackend.h"
#include "ipc/client/EncodeBudget.h"

#include <QObject>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivanto {

class AV1Encoder;
class FrameConverter;
class ScreenCaptureManager;
class SharedCaptureBuffer;

// The Target side's video source: captures the local screen, scales it to the encode size the Master asked
// for, converts it to NV12, encodes it to AV1 and writes each packet into the capture segment the service
// created and reads.
//
// start, stop and the other operations belong to the thread that made the pipeline; the frame processor runs
// on the capture manager's thread. The two share only the atomics below; the encoder, converter and capture
// buffer are torn down only after the capture thread has ended, so they outlive every processor call.
class AgentCapturePipeline : public QObject {
    Q_OBJECT

public:
    using BackendMaker = std::function<std::unique_ptr<IScreenCaptureBackend>()>;

    // Values that tests inject; the defaults are production's.
    struct Options {
        BackendMaker makeBackend = [] { return defaultBackend(); };
        std::string segmentName = "/kivanto_capture";
        std::optional<uid_t> segmentOwner = 0; // the service runs as root
    };

    explicit AgentCapturePipeline(QObject* parent = nullptr);
    explicit AgentCapturePipeline(Options options, QObject* parent = nullptr);
    ~AgentCapturePipeline() override;
    AgentCapturePipeline(const AgentCapturePipeline&) = delete;
    AgentCapturePipeline& operator=(const AgentCapturePipeline&) = delete;

    // (Re)starts the capture of a monitor; non-positive numbers and an empty preset take the fall-backs. False
    // after a failure, with everything released.
    bool start(int monitorIndex, int fps, int crf, int bitrateKbps, const std::string& preset, int encodeWidth,
               int encodeHeight);
    // When running: stops the capture and releases everything; no processor call runs once it returns.
    void stop();
    // The next two encoded frames (the captured one the manager marks, then the pipeline's own) are key frames.
    void requestKeyFrame();
    // Hands the switch to the running capture manager; nothing without one.
    void switchMonitor(int monitorIndex);
    // 0 or less means native; other values are clamped to 16..7680 and rounded down to even. Takes effect with
    // the next picture, which is captured even if the screen has not changed.
    void setEncodeResolution(int width, int height);
    // The most the video may use while the link is slower than the start bitrate asks, kbit/s; 0 lifts it. The
    // encoder aims at it, and frames the limit has no room for are not encoded: the next picture is captured
    // once there is room, so the last change of the screen still goes out.
    void limitBitrate(int kbps);

    bool isRunning() const { return running.load(); }

signals:
    // The captured monitor's native size and the number of monitors the backend lists.
    void captureInitialized(int width, int height, int monitorCount);

private:
    static std::unique_ptr<IScreenCaptureBackend> defaultBackend();
    void resetPipeline();
    // From the capture thread: capture again once `pause` has passed.
    void captureAgainAfter(std::chrono::milliseconds pause);
    // On the capture thread, once per captured frame.
    void processFrame(const std::shared_ptr<CapturedFrame>& frame, AV1Encoder* frameEncoder,
                      const FrameConverter* frameConverter, SharedCaptureBuffer* buffer, int frameFps, int frameCrf,
                      const std::string& framePreset, int frameBitrateKbps);

    const Options options;

    std::unique_ptr<ScreenCaptureManager> captureManager;
    std::unique_ptr<AV1Encoder> encoder;
    std::unique_ptr<FrameConverter> converter;
    std::unique_ptr<SharedCaptureBuffer> captureBuffer;
    std::atomic<bool> running{false};
    std::atomic<bool> keyFrameRequested{false};
    std::atomic<std::int32_t> encodeWidth{0};
    std::atomic<std::int32_t> encodeHeight{0};
    std::atomic<std::int32_t> bitrateLimit{0};
    std::atomic<bool> retryScheduled{false};
    // Capture thread only; set anew at each start.
    EncodeBudget budget;
    std::int32_t appliedLimit = 0;
    std::int32_t fps = 0;
    std::int32_t crf = 0;
    std::int32_t bitrateKbps = 0;
    std::string preset;
};

} // namespace kivanto
