#include "codec/FrameConverter.h"

#include <spdlog/spdlog.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KIVANTO_HAVE_AVX2_PATH 1
#endif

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
    return static_cast<std::uint8_t>((YFromRed * bgra[2] + YFromGreen * bgra[1] + YFromBlue * bgra[0] + Half) >> 15);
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

#ifdef KIVANTO_HAVE_AVX2_PATH

#define KIVANTO_AVX2 __attribute__((target("avx2")))

// Two 16-bit weights per 32-bit element, the first for the low half.
KIVANTO_AVX2 inline __m256i weightPair(int low, int high)
{
    const auto pattern = std::uint32_t(std::uint16_t(low)) | std::uint32_t(std::uint16_t(high)) << 16;
    return _mm256_set1_epi32(static_cast<int>(pattern));
}

// Luma of eight pixels in column order as 32-bit values, from their blue/red and green/alpha halves.
KIVANTO_AVX2 inline __m256i luma8(__m256i blueRed, __m256i greenAlpha)
{
    const __m256i sums = _mm256_add_epi32(_mm256_madd_epi16(blueRed, weightPair(YFromBlue, YFromRed)),
                                          _mm256_madd_epi16(greenAlpha, weightPair(YFromGreen, 0)));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(Half)), 15);
}

// Four 16-bit values per 64-bit element, the first for the lowest bits.
KIVANTO_AVX2 inline __m256i fourWords(int w0, int w1, int w2, int w3)
{
    const auto pattern = std::uint64_t(std::uint16_t(w0)) | std::uint64_t(std::uint16_t(w1)) << 16
                         | std::uint64_t(std::uint16_t(w2)) << 32 | std::uint64_t(std::uint16_t(w3)) << 48;
    return _mm256_set1_epi64x(static_cast<long long>(pattern));
}

// U, V, U, V, ... of the four 2 x 2 blocks of eight columns, as 32-bit values in column order, from the
// eight pixels of each row.
KIVANTO_AVX2 inline __m256i chroma4(__m256i row0, __m256i row1)
{
    // Per block: bytes B B G G R R A A of its two columns, summed in pairs to 16-bit B, G, R, A, then over
    // both rows (at most 1020). Alpha is weighted 0.
    const __m256i byChannel = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                                               3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i colourOnly = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0,
                                                1, 1, 1, 1, 1, 1, 0, 0);
    const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(row0, byChannel), colourOnly),
                                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(row1, byChannel), colourOnly));
    // Rounded means B, G, R and, in place of alpha, the constant 257: (1026 + 2) >> 2.
    constexpr int Constant = 257;
    const __m256i means = _mm256_srli_epi16(_mm256_add_epi16(sums, fourWords(2, 2, 2, 4 * Constant + 2)), 2);
    // One multiply gives U's blue and green terms and V's red term, the other, on the halves swapped, U's red
    // and V's blue and green terms. 257 x 16384 is Half + (128 << 15): rounding and the 128 offset, which
    // also keeps every sum positive, so the logical shift equals the arithmetic one of the plain formula.
    static_assert(Constant * 16384 == Half + (ChromaZero << 15));
    const __m256i sumsUbgVr = _mm256_madd_epi16(means, fourWords(UFromBlue, UFromGreen, VFromRed, 16384));
    const __m256i sumsUrVbg = _mm256_madd_epi16(_mm256_shuffle_epi32(means, _MM_SHUFFLE(2, 3, 0, 1)),
                                                fourWords(UFromRed, 16384, VFromBlue, VFromGreen));
    return _mm256_srli_epi32(_mm256_add_epi32(sumsUbgVr, sumsUrVbg), 15);
}

// 16 columns of one row pair, bit-exact with convertBlock2x2: 32 luma bytes and 8 U/V pairs. Products are
// 32-bit (pmaddwd), so the 15-bit weights are used unchanged. For luma each pixel is split into its blue/red
// and green/alpha bytes widened to 16 bits, which keeps every 32-bit element on one pixel.
KIVANTO_AVX2 inline void convertColumns16(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                                          std::uint8_t* y1, std::uint8_t* uv)
{
    const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
    // Columns 0-7 ("a") and 8-15 ("b") of both rows.
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0 + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1 + 32));
    const __m256i a0br = _mm256_and_si256(a0, lowBytes), a0ga = _mm256_srli_epi16(a0, 8);
    const __m256i b0br = _mm256_and_si256(b0, lowBytes), b0ga = _mm256_srli_epi16(b0, 8);
    const __m256i a1br = _mm256_and_si256(a1, lowBytes), a1ga = _mm256_srli_epi16(a1, 8);
    const __m256i b1br = _mm256_and_si256(b1, lowBytes), b1ga = _mm256_srli_epi16(b1, 8);

    // Packing works per 128-bit half: 32-bit elements of the bytes are then row 0 columns 0-3, 8-11,
    // row 1 columns 0-3, 8-11, row 0 columns 4-7, 12-15, row 1 columns 4-7, 12-15.
    const __m256i luma0 = _mm256_packus_epi32(luma8(a0br, a0ga), luma8(b0br, b0ga));
    const __m256i luma1 = _mm256_packus_epi32(luma8(a1br, a1ga), luma8(b1br, b1ga));
    const __m256i lumaRows =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma0, luma1), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), _mm256_castsi256_si128(lumaRows));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), _mm256_extracti128_si256(lumaRows, 1));

    // Values are 1..256; the unsigned byte pack stores 256 as 255. After packing, the 32-bit elements hold the
    // U/V pairs of blocks 0-1, 4-5, (copy), 2-3, 6-7, (copy).
    const __m256i chromaWords = _mm256_packs_epi32(chroma4(a0, a1), chroma4(b0, b1));
    const __m256i chromaBytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(chromaWords, chromaWords),
                                                            _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm256_castsi256_si128(chromaBytes));
}

// The columns of one row pair in steps of 16, as far as they go; returns the number of columns done. One call
// per row pair keeps the weights in registers across the row.
KIVANTO_AVX2 int convertRowPairAvx2(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                                    std::uint8_t* y1, std::uint8_t* uv, int width)
{
    int x = 0;
    for (; x + 16 <= width; x += 16)
        convertColumns16(src0 + 4 * x, src1 + 4 * x, y0 + x, y1 + x, uv + x);
    return x;
}

bool haveAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

#endif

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

#ifdef KIVANTO_HAVE_AVX2_PATH
    const bool avx2 = haveAvx2();
#endif
    const auto rowBytes = static_cast<std::size_t>(w);
    std::uint8_t* const uvPlane = nv12 + rowBytes * static_cast<std::size_t>(h);
    for (int y = 0; y < h; y += 2) {
        const std::uint8_t* src0 = bgra + static_cast<std::ptrdiff_t>(y) * stride;
        const std::uint8_t* src1 = src0 + stride;
        std::uint8_t* y0 = nv12 + static_cast<std::size_t>(y) * rowBytes;
        std::uint8_t* y1 = y0 + rowBytes;
        std::uint8_t* uv = uvPlane + static_cast<std::size_t>(y / 2) * rowBytes;
        int x = 0;
#ifdef KIVANTO_HAVE_AVX2_PATH
        if (avx2)
            x = convertRowPairAvx2(src0, src1, y0, y1, uv, w);
#endif
        for (; x < w; x += 2)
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
