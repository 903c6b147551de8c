#pragma once

#include "codec/DecodedFrame.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivanto {

// Decodes one compressed packet at a time into NV12 pictures. All calls come from one thread.
class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;

    // (Re)opens the decoder; the size is what the caller expects, the stream decides the real one.
    virtual bool initialize(int width, int height) = 0;
    virtual void shutdown() = 0;
    // At most one picture per call; null when none is ready yet and on any failure alike.
    virtual std::unique_ptr<DecodedFrame> decode(const std::uint8_t* data, std::size_t size,
                                                 std::int64_t timestampMs) = 0;
    virtual bool isInitialized() const = 0;
    // Hands back a picture this decoder made. Once nothing else holds it, its planes' storage serves a later
    // picture, so that a steady stream allocates and clears no picture memory; a picture still held elsewhere
    // is left to its holders. `spent` is empty afterwards either way.
    virtual void recycle(std::shared_ptr<DecodedFrame>& spent) { spent.reset(); }
};

} // namespace kivanto
