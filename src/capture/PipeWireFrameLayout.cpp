/*
 * Checks a producer's chunk against a picture of the negotiated size and returns where the BGRA
 * rows lie, or nothing when they do not fit.
 */
#include "capture/PipeWireFrameLayout.h"

#include <limits>

namespace kivanto {

std::optional<PipeWireFrameLayout> pipeWireFrameLayout(const PipeWireChunk& chunk, int width, int height)
{
    if (width <= 0 || height <= 0 || chunk.corrupted) {
        return std::nullopt;
    }
    // In 64 bits: nothing below can overflow for 32-bit inputs.
    const std::uint64_t rowBytes = 4 * std::uint64_t(width);
    const std::uint64_t stride =
        chunk.stride > 0 && std::uint64_t(chunk.stride) >= rowBytes ? std::uint64_t(chunk.stride) : rowBytes;
    if (stride > std::uint64_t(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    // The last row needs only rowBytes, not a full stride. At 1920x1080 with stride 8192, this is
    // 8192 x 1079 + 7680 = 8,846,848 bytes.
    const std::uint64_t needed = stride * std::uint64_t(height - 1) + rowBytes;
    if (std::uint64_t(chunk.offset) + chunk.size > chunk.maxSize || chunk.size < needed) {
        return std::nullopt;
    }
    return PipeWireFrameLayout{chunk.offset, chunk.size, static_cast<int>(stride)};
}

} // namespace kivanto
