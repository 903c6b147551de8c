#pragma once

#include "codec/EncodedPacket.h"
#include "codec/EncoderConfig.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace kivanto {

// Encodes NV12 pictures (the frame converter's layout). Used by one thread only; it has no lock.
class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;

    virtual bool initialize(const EncoderConfig& config) = 0;
    virtual void shutdown() = 0;
    // One frame of the configured size in; a packet out, or null when none came out or on failure.
    virtual std::unique_ptr<EncodedPacket> encode(const std::uint8_t* nv12, int width, int height, std::int64_t pts,
                                                  bool forceKeyFrame) = 0;
    virtual bool isInitialized() const = 0;
    virtual void updateBitrate(int kbps) = 0;
    // The configured size after rounding down to even.
    virtual std::pair<int, int> dimensions() const = 0;
};

} // namespace kivanto
