#include "codec/FrameConverter.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace kivanto {

namespace {

// Full-range BT.601 weights scaled by 2^15.
constexpr int YFromRed = 9798;
constexpr int YFromGreen = 19235;
constexpr int YFromBlue = 3735;
constexpr int UFromBlue = 16384;
constexpr int UFromGreen = -10846;
constexpr int UFromRed = -5538;
constexpr int VFromRed = 16384;
constexpr int VFromGreen = -13730;
constexpr int VFromBlue = -2654;
constexpr int Half = 16384; // 0.5 in the same scale, for rounding
constexpr int ChromaZero = 128;

constexpr int FixedOne = 65536; // 1.0 in 16.16 fixed point

inline std::uint8_t lumaOf(const std::uint8_t* bgra)
{
    return static_cast<std::uint8_t>(
        (YFromRed * bgra[2] + YFromGreen * bgra[1] + YFromBlue * bgra[0] + Half) >> 15);
}

// U and V are at most 256 (pure blue or red); the byte keeps 255.
inline std::uint8_t chromaByte(int value)
{
    return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

// Source index, neighbour index and the neighbour's weight (0..255) for one output position in 16.16.
struct Tap {
    int first;
    int second;
    int weight;
};

inline Tap tapAt(std::int64_t position, int sourceSize)
{
    const auto index = static_cast<int>(position >> 16);
    if (index < sourceSize - 1) {
        if ((position & 0xFFFF) != 0)
            return {index, index + 1, static_cast<int>((position >> 8) & 0xFF)};
        return {index, index, 0};
    }
    return {sourceSize - 1, sourceSize - 1, 0};
}

inline int blend(int first, int second, int weight)
{
    return (weight * second + (255 - weight) * first + 128) >> 8;
}

std::int64_t stepFor(int sourceSize, int targetSize)
{
    if (sourceSize == 1)
        return 0;
    const int divisor = targetSize - 1 < 1 ? 1 : targetSize - 1;
    return (static_cast<std::int64_t>(sourceSize - 1) * FixedOne) / divisor;
}

} // namespace

std::size_t FrameConverter::nv12BufferSize(int width, int height)
{
    if (width < 2 || height < 2)
        return 0;
    const auto w = static_cast<std::size_t>(width & ~1);
    const auto h = static_cast<std::size_t>(height & ~1);
    return w * (h + h / 2);
}

std::vector<std::uint8_t> FrameConverter::allocateNv12Buffer(int width, int height)
{
    return std::vector<std::uint8_t>(nv12BufferSize(width, height), 0);
}

void FrameConverter::convert(const std::uint8_t* bgra, int width, int height, int stride, std::uint8_t* nv12,
                             std::size_t nv12Size) const
{
    if (bgra == nullptr || nv12 == nullptr) {
        spdlog::error("FrameConverter: null pointer passed to convert()");
        return;
    }
    if (width < 1 || height < 1) {
        spdlog::error("FrameConverter: invalid dimensions {}x{}", width, height);
        return;
    }
    const std::size_t required = nv12BufferSize(width, height);
    if (nv12Size != 0 && nv12Size < required) {
        spdlog::error("FrameConverter: output buffer too small ({} < {} required)", nv12Size, required);
        return;
    }
    const int w = width & ~1;
    const int h = height & ~1;
    if (w != width || h != height)
        spdlog::debug("FrameConverter: dimensions {}x{} not even, using {}x{}", width, height, w, h);
    if (w == 0 || h == 0)
        return;

    const auto rowBytes = static_cast<std::size_t>(w);
    std::uint8_t* const uvPlane = nv12 + rowBytes * static_cast<std::size_t>(h);
    for (int y = 0; y < h; y += 2) {
        const std::uint8_t* src0 = bgra + static_cast<std::ptrdiff_t>(y) * stride;
        const std::uint8_t* src1 = src0 + stride;
        std::uint8_t* y0 = nv12 + static_cast<std::size_t>(y) * rowBytes;
        std::uint8_t* y1 = y0 + rowBytes;
        std::uint8_t* uv = uvPlane + static_cast<std::size_t>(y / 2) * rowBytes;
        for (int x = 0; x < w; x += 2)
            convertBlock2x2(src0 + 4 * x, src1 + 4 * x, y0 + x, y1 + x, uv + x);
    }
}

void FrameConverter::convertBlock2x2(const std::uint8_t* srcRow0, const std::uint8_t* srcRow1, std::uint8_t* yRow0,
                                     std::uint8_t* yRow1, std::uint8_t* uv)
{
    yRow0[0] = lumaOf(srcRow0);
    yRow0[1] = lumaOf(srcRow0 + 4);
    yRow1[0] = lumaOf(srcRow1);
    yRow1[1] = lumaOf(srcRow1 + 4);

    const int blue = (srcRow0[0] + srcRow0[4] + srcRow1[0] + srcRow1[4] + 2) >> 2;
    const int green = (srcRow0[1] + srcRow0[5] + srcRow1[1] + srcRow1[5] + 2) >> 2;
    const int red = (srcRow0[2] + srcRow0[6] + srcRow1[2] + srcRow1[6] + 2) >> 2;

    // Arithmetic shifts of signed sums: negative sums round toward minus infinity.
    const int u = ((UFromBlue * blue + UFromGreen * green + UFromRed * red + Half) >> 15) + ChromaZero;
    const int v = ((VFromRed * red + VFromGreen * green + VFromBlue * blue + Half) >> 15) + ChromaZero;
    uv[0] = chromaByte(u);
    uv[1] = chromaByte(v);
}

void FrameConverter::scaleBgra(const std::uint8_t* src, int srcWidth, int srcHeight, int srcStride, std::uint8_t* dst,
                               int dstWidth, int dstHeight, int dstStride)
{
    if (src == nullptr || dst == nullptr || srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1)
        return;
    if (srcWidth == dstWidth && srcHeight == dstHeight && srcStride == dstStride) {
        std::memcpy(dst, src, static_cast<std::size_t>(srcStride) * static_cast<std::size_t>(srcHeight));
        return;
    }

    const std::int64_t rowStep = stepFor(srcHeight, dstHeight);
    const std::int64_t columnStep = stepFor(srcWidth, dstWidth);
    std::int64_t v = 0;
    for (int i = 0; i < dstHeight; ++i, v += rowStep) {
        const Tap row = tapAt(v, srcHeight);
        const std::uint8_t* upper = src + static_cast<std::ptrdiff_t>(row.first) * srcStride;
        const std::uint8_t* lower = src + static_cast<std::ptrdiff_t>(row.second) * srcStride;
        std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(i) * dstStride;
        std::int64_t u = 0;
        for (int j = 0; j < dstWidth; ++j, u += columnStep) {
            const Tap column = tapAt(u, srcWidth);
            const std::uint8_t* upperLeft = upper + 4 * column.first;
            const std::uint8_t* upperRight = upper + 4 * column.second;
            const std::uint8_t* lowerLeft = lower + 4 * column.first;
            const std::uint8_t* lowerRight = lower + 4 * column.second;
            for (int c = 0; c < 4; ++c) {
                const int top = blend(upperLeft[c], upperRight[c], column.weight);
                const int bottom = blend(lowerLeft[c], lowerRight[c], column.weight);
                out[4 * j + c] = static_cast<std::uint8_t>(blend(top, bottom, row.weight));
            }
        }
    }
}

} // namespace kivanto
