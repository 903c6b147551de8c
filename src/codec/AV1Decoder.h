#pragma once

#include "codec/IVideoDecoder.h"
#include "core/Limits.h"

#include "core/CHandle.h"

#include <vector>

struct Dav1dContext;
struct Dav1dPicture;

namespace kivanto {

// AV1 decoding with dav1d, 8-bit 4:2:0 streams only, tuned for latency: a packet's picture leaves the call
// that fed it, unless an earlier packet held more than one frame (pictures then leave one call later). dav1d's
// worker threads run only inside these calls. The packets come from the remote peer, so picture sizes are
// bounded before anything is allocated for them.
class AV1Decoder : public IVideoDecoder {
public:
    // The largest NV12 picture the frame segment can carry behind its 32-byte header, in bytes.
    static constexpr std::size_t MaxNv12Bytes = MaxMessageBytes - SegmentHeaderBytes;
    // The largest picture the decoder accepts, in pixels: the most whose NV12 form (1.5 bytes a pixel) fits
    // MaxNv12Bytes. dav1d gets it as its frame-size limit, so it refuses a larger frame at its header, before
    // decoding it or keeping it as a reference.
    static constexpr unsigned MaxFramePixels = MaxNv12Bytes * 2 / 3;
    static_assert(std::size_t(MaxFramePixels) * 3 / 2 <= MaxNv12Bytes);

    AV1Decoder() = default;
    ~AV1Decoder() override;
    AV1Decoder(const AV1Decoder&) = delete;
    AV1Decoder& operator=(const AV1Decoder&) = delete;

    bool initialize(int width, int height) override;
    void shutdown() override;
    std::unique_ptr<DecodedFrame> decode(const std::uint8_t* data, std::size_t size, std::int64_t timestampMs) override;
    bool isInitialized() const override;
    void recycle(std::shared_ptr<DecodedFrame>& spent) override;

private:
    // Every byte of both planes is written, so storage handed back by recycle needs no clearing.
    std::unique_ptr<DecodedFrame> pictureToNv12(const Dav1dPicture& picture, std::int64_t timestampMs);
    // dav1d_close, defined where dav1d's header is included.
    static void closeContext(Dav1dContext* context);

    CHandle<Dav1dContext, closeContext> context; // open between initialize and shutdown
    // Planes of a recycled picture, taken by the next one; kept across a reopen.
    std::vector<std::uint8_t> spareY;
    std::vector<std::uint8_t> spareUv;
};

} // namespace kivanto
