#pragma once

#include <cstdint>
#include <vector>

namespace kivanto {

// One encoded frame as the encoder produced it; owned by the caller.
struct EncodedPacket {
    std::vector<std::uint8_t> data;
    std::int64_t timestampMs = 0; // the time stamp the caller passed to encode
    bool keyFrame = false;
    std::int64_t pts = 0; // the encoder's frame number, 0 for the first frame after initialize
    std::int64_t dts = 0; // equal to pts: there is no frame reordering
};

} // namespace kivanto
