#pragma once

#include "codec/IVideoEncoder.h"

#include "core/CHandle.h"

#include <memory>
#include <string>

struct aom_codec_ctx;
struct aom_codec_enc_cfg;
struct aom_image;

namespace kivanto {

// Real-time constant-quality AV1 encoding with libaom. Every frame comes out of the call that took it (no
// lag). libaom's row-based threads and tiles run inside encode(); the object itself belongs to one thread.
class AV1Encoder : public IVideoEncoder {
public:
    AV1Encoder();
    // Lets benchmarks pin libaom's thread count; production uses defaultThreadCount().
    explicit AV1Encoder(int threadCount);
    ~AV1Encoder() override;
    AV1Encoder(const AV1Encoder&) = delete;
    AV1Encoder& operator=(const AV1Encoder&) = delete;

    bool initialize(const EncoderConfig& config) override;
    void shutdown() override;
    std::unique_ptr<EncodedPacket> encode(const std::uint8_t* nv12, int width, int height, std::int64_t pts,
                                          bool forceKeyFrame) override;
    bool isInitialized() const override;
    void updateBitrate(int kbps) override;
    std::pair<int, int> dimensions() const override;
    // While a slow link limits the video, a key frame costs it seconds: the encoder then places none of its own,
    // and keeps each one asked for as small as the bitrate makes it (three frames' share).
    void setKeyFramesOnlyWhenAsked(bool onlyWhenAsked);

    // The online processors, at most 8: libaom reads 0 threads as one, which would leave rows and tiles idle.
    static int defaultThreadCount();

private:
    // libaom's speed ("cpu-used", 0..10) for a preset number or name; never throws.
    static int cpuUsedForPreset(const std::string& preset);
    // Sets the real-time coding tools on the new codec context.
    void applyRealTimeControls();

    // aom_codec_destroy, then the context itself. Defined where libaom's headers are included.
    static void destroyCodec(aom_codec_ctx* context);
    // Deletes the image description (libaom allocated nothing for it).
    static void deleteImage(aom_image* picture);

    // Set by a successful initialize and cleared by shutdown.
    CHandle<aom_codec_ctx, destroyCodec> codec;
    // Describes the caller's NV12 frame to libaom for the one encode call; it owns no pixels. libaom copies the
    // frame into its own buffers inside that call.
    CHandle<aom_image, deleteImage> image;
    std::unique_ptr<aom_codec_enc_cfg> codecConfig; // as last applied, for updateBitrate
    EncoderConfig config;
    std::int64_t frameCounter = 0;
    int threadCount;
};

} // namespace kivanto
