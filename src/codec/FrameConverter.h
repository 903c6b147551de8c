#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivanto {

// Turns BGRA pictures into the packed NV12 layout the encoder takes (full-range BT.601, integer arithmetic)
// and scales BGRA pictures. Pure computation on caller-owned buffers: no state, no locking, no allocation
// except in allocateNv12Buffer, so any thread may call it.
//
// NV12 of a W x H picture, W and H being the input size rounded down to even: W x H luma bytes, then H / 2
// rows of W bytes with U and V alternating (U first); both strides are W, W x H x 3 / 2 bytes in all.
class FrameConverter {
public:
    // Converts the whole picture. nv12Size 0 means the caller vouches for nv12BufferSize(width, height)
    // bytes; any other value is checked. On refusal nothing is written and one line is logged.
    void convert(const std::uint8_t* bgra, int width, int height, int stride, std::uint8_t* nv12,
                 std::size_t nv12Size) const;

    static std::size_t nv12BufferSize(int width, int height);
    static std::vector<std::uint8_t> allocateNv12Buffer(int width, int height);

    // Bilinear scaling with corners aligned, 16.16 fixed-point positions; alpha is scaled like the colours.
    // Strides in bytes. Nothing is written when a pointer is null or a size is below 1.
    static void scaleBgra(const std::uint8_t* src, int srcWidth, int srcHeight, int srcStride, std::uint8_t* dst,
                          int dstWidth, int dstHeight, int dstStride);

private:
    static void convertBlock2x2(const std::uint8_t* srcRow0, const std::uint8_t* srcRow1, std::uint8_t* yRow0,
                                std::uint8_t* yRow1, std::uint8_t* uv);
};

} // namespace kivanto
