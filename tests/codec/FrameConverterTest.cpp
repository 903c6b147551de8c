/*
 * Checks FrameConverter's BGRA-to-NV12 conversion and its BGRA scaler against hand-worked values
 * and reference arithmetic. The converter writes full-range luma for every pixel, then an
 * interleaved U,V plane with one pair per 2 x 2 block, and odd sizes are cut to the even size
 * below. Refused input must log one error line and leave the target as it was filled with
 * Sentinel, which untouched() tests. The scaler tests predict its rounding with twoPasses and
 * check exact copies, corners, value bounds and target padding.
 */
#include "codec/FrameConverter.h"

#include "Pictures.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kivanto {
namespace {

using test::BgraPicture;
using test::LogCapture;

// Fill value for target buffers; untouched() compares against it, so it only proves nothing was
// written for calls expected to write nothing.
constexpr std::uint8_t Sentinel = 0xAB;

bool untouched(const std::vector<std::uint8_t>& buffer)
{
    return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t value) { return value == Sentinel; });
}

// ---- NV12 values of uniform 2 x 2 blocks.

struct ColourCase {
    // Source colour in the byte order of a BGRA pixel, then the expected Y of each of the four
    // pixels and the block's single U,V pair.
    const char* name;
    std::uint8_t blue, green, red;
    std::uint8_t y, u, v;
};

// Worked with the integer rules below: red gives Y = (9798 * 255 + 16384) >> 15 = 76, U = 128 +
// ((-5538 * 255 + 16384) >> 15) = 128 - 43 = 85, and V = 128 + 128 = 256, clamped to 255; blue
// clamps U the same way and gives V = 128 - 21 = 107.
TEST(FrameConverterTest, ConvertsPrimaryColoursToFullRangeValues)
{
    // clang-format off
    const ColourCase cases[] = {
        {"white", 255, 255, 255, 255, 128, 128},
        {"black", 0, 0, 0, 0, 128, 128},
        {"red", 0, 0, 255, 76, 85, 255},
        {"blue (U reaches 256, stored as 255)", 255, 0, 0, 29, 255, 107},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BgraPicture picture = test::solidPicture(2, 2, c.blue, c.green, c.red);
        // Six bytes hold exactly one 2 x 2 block: four luma bytes and one U,V pair.
        std::vector<std::uint8_t> nv12(6, Sentinel);
        FrameConverter().convert(picture.pixels.data(), 2, 2, picture.stride, nv12.data(), nv12.size());
        EXPECT_EQ(nv12, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}));
    }
}

// ---- Buffer sizes.

TEST(FrameConverterTest, BufferSizeUsesEvenDimensions)
{
    // The size is width * height * 3 / 2 on the even-rounded dimensions: 1921 x 1081 counts as
    // 1920 x 1080 = 3,110,400 and 3 x 3 as 2 x 2 = 6, while a 1 in either dimension rounds to 0,
    // as do zero and negative sizes.
    struct Case {
        int width, height;
        std::size_t bytes;
    };
    // clang-format off
    const Case cases[] = {
        {1920, 1080, 3'110'400}, {1921, 1081, 3'110'400}, {1280, 720, 1'382'400}, {2, 2, 6},
        {3, 3, 6},               {1, 1, 0},               {1, 1080, 0},           {1920, 1, 0},
        {0, 0, 0},               {-4, 4, 0},              {4, -4, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(FrameConverter::nv12BufferSize(c.width, c.height), c.bytes);
        const auto buffer = FrameConverter::allocateNv12Buffer(c.width, c.height);
        EXPECT_EQ(buffer.size(), c.bytes);
        // allocateNv12Buffer returns exactly that many zero bytes, which is an empty buffer for
        // sizes that round to nothing.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t value) { return value == 0; }));
    }
}

// ---- Refused input: one error line, nothing written.

TEST(FrameConverterTest, RefusesBadInputWithoutWriting)
{
    const BgraPicture picture = test::randomPicture(16, 8, 64, 1);
    // 16 x 8 needs 16 * 8 * 3 / 2 = 192 bytes, so declaring required - 1 produces the "191 < 192"
    // line.
    const std::size_t required = FrameConverter::nv12BufferSize(16, 8);
    struct Case {
        const char* name;
        bool nullSource, nullTarget;
        int width, height;
        std::size_t declaredSize;
        std::string line;
    };
    // clang-format off
    const Case cases[] = {
        {"null source", true, false, 16, 8, required, "FrameConverter: null pointer passed to convert()"},
        {"null target", false, true, 16, 8, required, "FrameConverter: null pointer passed to convert()"},
        {"zero width", false, false, 0, 8, required, "FrameConverter: invalid dimensions 0x8"},
        {"negative height", false, false, 16, -2, required, "FrameConverter: invalid dimensions 16x-2"},
        {"buffer one byte short", false, false, 16, 8, required - 1,
         "FrameConverter: output buffer too small (191 < 192 required)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The real buffer always holds required bytes and only the declared size varies, so the
        // short case is refused by the size check alone.
        std::vector<std::uint8_t> nv12(required, Sentinel);
        FrameConverter().convert(c.nullSource ? nullptr : picture.pixels.data(), c.width, c.height, picture.stride,
                                 c.nullTarget ? nullptr : nv12.data(), c.declaredSize);
        EXPECT_TRUE(log.contains(spdlog::level::err, c.line));
        EXPECT_TRUE(untouched(nv12));
    }
}

TEST(FrameConverterTest, SizeZeroSkipsTheBufferCheck)
{
    const BgraPicture picture = test::solidPicture(4, 2, 0, 0, 255);
    std::vector<std::uint8_t> nv12(FrameConverter::nv12BufferSize(4, 2), Sentinel);
    LogCapture log;
    // A declared size of 0 skips the check rather than failing it: the red 4 x 2 picture becomes
    // two blocks, Y 76 everywhere and U,V pairs of 85 and 255, with nothing logged.
    FrameConverter().convert(picture.pixels.data(), 4, 2, picture.stride, nv12.data(), 0);
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{76, 76, 76, 76, 76, 76, 76, 76, 85, 255, 85, 255}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(FrameConverterTest, OnePixelWidePictureWritesNothing)
{
    const BgraPicture picture = test::randomPicture(1, 5, 4, 2);
    std::vector<std::uint8_t> nv12(16, Sentinel);
    LogCapture log;
    // Width 1 rounds down to 0, so nothing is written, and unlike width 0 this is not reported as
    // invalid dimensions.
    FrameConverter().convert(picture.pixels.data(), 1, 5, picture.stride, nv12.data(), nv12.size());
    EXPECT_TRUE(untouched(nv12));
    EXPECT_FALSE(log.mentions("invalid dimensions"));
}

TEST(FrameConverterTest, OddSizeIgnoresTheLastColumnAndRow)
{
    // Stride 1921 * 4 leaves no padding; the even copy keeps the random pixels while the odd one
    // gets a white last column and row.
    BgraPicture odd = test::randomPicture(1921, 1081, 1921 * 4, 3);
    BgraPicture even = odd;
    // Paint the extra column and row white: they must not reach the output.
    for (int y = 0; y < 1081; ++y)
        std::fill_n(odd.at(1920, y), 4, 255);
    std::fill_n(odd.at(0, 1080), 1921 * 4, 255);

    std::vector<std::uint8_t> fromOdd(3'110'400, Sentinel);
    std::vector<std::uint8_t> fromEven(3'110'400, 0);
    LogCapture log;
    FrameConverter().convert(odd.pixels.data(), 1921, 1081, odd.stride, fromOdd.data(), fromOdd.size());
    // The size is cut with a debug line, not refused.
    EXPECT_TRUE(log.contains(spdlog::level::debug, "FrameConverter: dimensions 1921x1081 not even, using 1920x1080"));
    FrameConverter().convert(even.pixels.data(), 1920, 1080, even.stride, fromEven.data(), fromEven.size());
    // Equal outputs prove that the extra column and row reach neither plane.
    EXPECT_EQ(fromOdd, fromEven);
}

// ---- A random picture against the exact integer rules and against floating-point BT.601.

int exactLuma(const std::uint8_t* p)
{
    // Luma in 15-bit fixed point on a BGRA pixel (p[2] red, p[0] blue): the weights are 0.299,
    // 0.587 and 0.114 times 32768 and add up to exactly 32768, so white gives (32768 * 255 +
    // 16384) >> 15 = 255, and the 16384 rounds to nearest.
    return (9798 * p[2] + 19235 * p[1] + 3735 * p[0] + 16384) >> 15;
}

TEST(FrameConverterTest, RandomPictureMatchesReferenceWithinOne)
{
    constexpr int Width = 258; // not a multiple of any vector width
    constexpr int Height = 34;
    constexpr int Stride = Width * 4 + 12; // padding between rows
    const BgraPicture picture = test::randomPicture(Width, Height, Stride, 4);
    std::vector<std::uint8_t> nv12(FrameConverter::nv12BufferSize(Width, Height), Sentinel);
    FrameConverter().convert(picture.pixels.data(), Width, Height, Stride, nv12.data(), nv12.size());

    // The chroma plane starts right after Width * Height luma bytes; each of its rows is Width
    // bytes long and holds Width / 2 U,V pairs.
    const std::uint8_t* uvPlane = nv12.data() + Width * Height;
    int exactMismatches = 0;
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            const std::uint8_t* p = picture.at(x, y);
            // Floating-point BT.601 luma: the converter may differ from it by at most one, but it
            // must match exactLuma exactly.
            const double luma = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
            const int got = nv12[static_cast<std::size_t>(y) * Width + x];
            ASSERT_LE(std::abs(got - static_cast<int>(std::lround(luma))), 1) << "Y at " << x << "," << y;
            exactMismatches += got != exactLuma(p);
        }
    }
    // x and y step by two, so (x, y) is the top-left pixel of each 2 x 2 block.
    for (int y = 0; y < Height; y += 2) {
        for (int x = 0; x < Width; x += 2) {
            double mean[3] = {};
            int sum[3] = {};
            const std::uint8_t* block[] = {picture.at(x, y), picture.at(x + 1, y), picture.at(x, y + 1),
                                           picture.at(x + 1, y + 1)};
            for (const auto* p : block) {
                for (int c = 0; c < 3; ++c) {
                    mean[c] += p[c] / 4.0;
                    sum[c] += p[c];
                }
            }
            // Reference chroma from the block's mean colour, offset by 128 and clamped to the
            // 8-bit range.
            const double u = std::clamp(-0.168736 * mean[2] - 0.331264 * mean[1] + 0.5 * mean[0] + 128, 0.0, 255.0);
            const double v = std::clamp(0.5 * mean[2] - 0.418688 * mean[1] - 0.081312 * mean[0] + 128, 0.0, 255.0);
            // The pair for block column x / 2 sits at byte x of its chroma row: U at x, V at x +
            // 1.
            const int gotU = uvPlane[(y / 2) * Width + x];
            const int gotV = uvPlane[(y / 2) * Width + x + 1];
            ASSERT_LE(std::abs(gotU - static_cast<int>(std::lround(u))), 1) << "U at " << x << "," << y;
            ASSERT_LE(std::abs(gotV - static_cast<int>(std::lround(v))), 1) << "V at " << x << "," << y;

            // The exact rule averages first, rounding the sum of four to nearest with + 2 >> 2,
            // then applies 15-bit coefficients. The U and V weights each sum to zero, so a grey
            // block gives exactly 128. Only the top needs clamping, since the lowest reachable
            // value is above 0.
            const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, r = (sum[2] + 2) >> 2;
            const int exactU = std::min(255, ((16384 * b - 10846 * g - 5538 * r + 16384) >> 15) + 128);
            const int exactV = std::min(255, ((16384 * r - 13730 * g - 2654 * b + 16384) >> 15) + 128);
            exactMismatches += (gotU != exactU) + (gotV != exactV);
        }
    }
    // Every luma and chroma byte must equal the integer rules; the tolerance of one above only
    // bounds them against floating point.
    EXPECT_EQ(exactMismatches, 0);
}

// ---- Scaling.

std::uint8_t twoPasses(std::uint8_t value)
{
    // Expected value of one byte after the scaler: two rounds of multiplying by 255 and dividing
    // by 256 with rounding. 255 becomes 254 and then 253, 129 becomes 128 and stays there, and any
    // value up to 128 is unchanged.
    const int once = (255 * value + 128) >> 8;
    return static_cast<std::uint8_t>((255 * once + 128) >> 8);
}

TEST(FrameConverterTest, ScaleWithEqualGeometryCopiesExactly)
{
    const BgraPicture src = test::randomPicture(33, 17, 33 * 4 + 8, 5);
    std::vector<std::uint8_t> dst(src.pixels.size(), Sentinel);
    // Same size and same stride: the scaler must return a byte-for-byte copy, random padding
    // included, not the twoPasses values.
    FrameConverter::scaleBgra(src.pixels.data(), 33, 17, src.stride, dst.data(), 33, 17, src.stride);
    EXPECT_EQ(dst, src.pixels);
}

TEST(FrameConverterTest, ScaleWithOtherStrideStillInterpolates)
{
    const BgraPicture src = test::randomPicture(31, 9, 31 * 4, 6);
    const int dstStride = 31 * 4 + 16;
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(dstStride) * 9, Sentinel);
    // Only the target stride differs, and that is enough for each byte to come out as twoPasses of
    // its source rather than copied.
    FrameConverter::scaleBgra(src.pixels.data(), 31, 9, src.stride, dst.data(), 31, 9, dstStride);
    for (int y = 0; y < 9; ++y) {
        for (int i = 0; i < 31 * 4; ++i) {
            const int before = src.pixels[static_cast<std::size_t>(y) * src.stride + i];
            const int after = dst[static_cast<std::size_t>(y) * dstStride + i];
            ASSERT_EQ(after, twoPasses(static_cast<std::uint8_t>(before))) << "byte " << i << " of row " << y;
            // Per twoPasses, values up to 128 survive unchanged and higher ones lose exactly 1 or
            // 2.
            if (before <= 128) {
                ASSERT_EQ(after, before);
            } else {
                ASSERT_TRUE(before - after == 1 || before - after == 2) << before << " -> " << after;
            }
        }
        // Padding of the target rows stays the caller's.
        for (int i = 31 * 4; i < dstStride; ++i)
            ASSERT_EQ(dst[static_cast<std::size_t>(y) * dstStride + i], Sentinel);
    }
}

TEST(FrameConverterTest, ScaleKeepsCornersAndBlendsBetween)
{
    struct Case {
        const char* name;
        int srcWidth, srcHeight, dstWidth, dstHeight;
    };
    // clang-format off
    const Case cases[] = {
        {"up 2x1 to 3x1", 2, 1, 3, 1},
        {"up 4x3 to 9x7", 4, 3, 9, 7},
        {"down 64x48 to 16x12", 64, 48, 16, 12},
        {"one row to many", 5, 1, 5, 4},
        {"one column to many", 1, 3, 6, 3},
        {"down to one pixel", 8, 8, 1, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BgraPicture src = test::randomPicture(c.srcWidth, c.srcHeight, c.srcWidth * 4, 7);
        BgraPicture dst{c.dstWidth, c.dstHeight, c.dstWidth * 4,
                        std::vector<std::uint8_t>(static_cast<std::size_t>(c.dstWidth) * c.dstHeight * 4, Sentinel)};
        FrameConverter::scaleBgra(src.pixels.data(), c.srcWidth, c.srcHeight, src.stride, dst.pixels.data(), c.dstWidth,
                                  c.dstHeight, dst.stride);
        struct Corner {
            int dstX, dstY, srcX, srcY;
        };
        const int lastSrcX = c.srcWidth - 1, lastSrcY = c.srcHeight - 1;
        const int lastX = c.dstWidth - 1, lastY = c.dstHeight - 1;
        // Target corners map to source corners; on an axis where the target is one pixel wide or
        // tall, the corner maps to source index 0, as in the 8 x 8 to 1 x 1 case.
        const Corner corners[] = {{0, 0, 0, 0},
                                  {lastX, 0, c.dstWidth > 1 ? lastSrcX : 0, 0},
                                  {0, lastY, 0, c.dstHeight > 1 ? lastSrcY : 0},
                                  {lastX, lastY, c.dstWidth > 1 ? lastSrcX : 0, c.dstHeight > 1 ? lastSrcY : 0}};
        for (const auto& corner : corners) {
            for (int channel = 0; channel < 4; ++channel)
                EXPECT_EQ(dst.at(corner.dstX, corner.dstY)[channel],
                          twoPasses(src.at(corner.srcX, corner.srcY)[channel]))
                    << "corner " << corner.dstX << "," << corner.dstY << " channel " << channel;
        }
        // Every output value lies within the range of the source values of its channel.
        for (int channel = 0; channel < 4; ++channel) {
            // Per channel, no output may exceed the source maximum or fall below twoPasses of the
            // minimum, since the rounding can lower a value by up to two.
            int low = 255, high = 0;
            for (int y = 0; y < c.srcHeight; ++y)
                for (int x = 0; x < c.srcWidth; ++x) {
                    low = std::min<int>(low, src.at(x, y)[channel]);
                    high = std::max<int>(high, src.at(x, y)[channel]);
                }
            for (int y = 0; y < c.dstHeight; ++y)
                for (int x = 0; x < c.dstWidth; ++x) {
                    ASSERT_GE(dst.at(x, y)[channel], twoPasses(static_cast<std::uint8_t>(low)));
                    ASSERT_LE(dst.at(x, y)[channel], high);
                }
        }
    }
}

TEST(FrameConverterTest, ScaleTwoPixelsToThreeBlendsTheMiddle)
{
    const std::vector<std::uint8_t> src{10, 100, 200, 255, 50, 0, 255, 128};
    std::vector<std::uint8_t> dst(12, Sentinel);
    // Two BGRA pixels scaled to three: the ends are twoPasses of their sources (200 to 198, 255 to
    // 253), and the middle lies near the mean of the two, e.g. blue (10 + 50) / 2 = 30 and alpha
    // (255 + 128) / 2 = 191.5, which comes out as 190.
    FrameConverter::scaleBgra(src.data(), 2, 1, 8, dst.data(), 3, 1, 12);
    EXPECT_EQ(dst, (std::vector<std::uint8_t>{10, 100, 198, 253, 30, 50, 226, 190, 50, 0, 253, 128}));
}

TEST(FrameConverterTest, ScaleLowersOnlyBrightUniformValues)
{
    struct Case {
        std::uint8_t in, out;
    };
    // A uniform picture scaled up stays uniform but passes through twoPasses: 255 drops to 253,
    // 129 to 128, and 128 and 0 stay.
    const Case cases[] = {{255, 253}, {129, 128}, {128, 128}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.in));
        const BgraPicture src = test::solidPicture(5, 4, c.in, c.in, c.in);
        std::vector<std::uint8_t> dst(11 * 9 * 4, Sentinel);
        FrameConverter::scaleBgra(src.pixels.data(), 5, 4, src.stride, dst.data(), 11, 9, 11 * 4);
        for (std::size_t i = 0; i < dst.size(); ++i) {
            if (i % 4 != 3) { // alpha of a solid picture is 255
                ASSERT_EQ(dst[i], c.out) << "byte " << i;
            }
        }
    }
}

TEST(FrameConverterTest, ScaleRefusesNullAndEmptyWithoutWriting)
{
    const BgraPicture src = test::randomPicture(4, 4, 16, 8);
    struct Case {
        const char* name;
        bool nullSource, nullTarget;
        int srcWidth, srcHeight, dstWidth, dstHeight;
    };
    // clang-format off
    const Case cases[] = {
        {"null source", true, false, 4, 4, 2, 2},   {"null target", false, true, 4, 4, 2, 2},
        {"zero source width", false, false, 0, 4, 2, 2}, {"negative source height", false, false, 4, -1, 2, 2},
        {"zero target width", false, false, 4, 4, 0, 2}, {"zero target height", false, false, 4, 4, 2, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> dst(64, Sentinel);
        // Each bad argument must stop the call before any write; unlike convert, no log line is
        // checked here.
        FrameConverter::scaleBgra(c.nullSource ? nullptr : src.pixels.data(), c.srcWidth, c.srcHeight, 16,
                                  c.nullTarget ? nullptr : dst.data(), c.dstWidth, c.dstHeight, 8);
        EXPECT_TRUE(untouched(dst));
    }
}

} // namespace
} // namespace kivanto
