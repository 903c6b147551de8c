#include "capture/X11RowCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivanto {
namespace {

constexpr std::uint8_t Padding = 0xEE;
constexpr std::uint8_t Untouched = 0x11;

// An image of `height` rows `bytesPerLine` apart whose pixel (x, y) has the bytes x, y, x + y (and 0x40 + x
// as the fourth byte at 32 bits per pixel); the padding at the end of each row holds Padding.
std::vector<std::uint8_t> makeImage(int bytesPerPixel, int bytesPerLine, int width, int height)
{
    std::vector<std::uint8_t> image(std::size_t(bytesPerLine) * std::size_t(height), Padding);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel =
                image.data() + std::size_t(y) * std::size_t(bytesPerLine) + std::size_t(x * bytesPerPixel);
            pixel[0] = std::uint8_t(x);
            pixel[1] = std::uint8_t(y);
            pixel[2] = std::uint8_t(x + y);
            if (bytesPerPixel == 4) {
                pixel[3] = std::uint8_t(0x40 + x);
            }
        }
    }
    return image;
}

// The image in a buffer of exactly its size, so that AddressSanitizer sees any read past it.
std::unique_ptr<std::uint8_t[]> exactCopy(const std::vector<std::uint8_t>& image)
{
    auto copy = std::make_unique<std::uint8_t[]>(image.size());
    std::copy(image.begin(), image.end(), copy.get());
    return copy;
}

struct Layout {
    const char* name;
    int bitsPerPixel;
    int bytesPerLine;
    int width;
    int height;
};

class X11RowCopyTest : public testing::TestWithParam<Layout> {};

TEST_P(X11RowCopyTest, RowsBecomeTightBgraRows)
{
    const Layout layout = GetParam();
    const int bytesPerPixel = layout.bitsPerPixel / 8;
    const auto image = exactCopy(makeImage(bytesPerPixel, layout.bytesPerLine, layout.width, layout.height));
    std::vector<std::uint8_t> out(std::size_t(layout.width) * 4 * std::size_t(layout.height) + 4, Untouched);

    ASSERT_TRUE(
        copyImageRows(image.get(), layout.bitsPerPixel, layout.bytesPerLine, layout.width, layout.height, out.data()));

    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const std::uint8_t* pixel = out.data() + (std::size_t(y) * std::size_t(layout.width) + std::size_t(x)) * 4;
            EXPECT_EQ(pixel[0], std::uint8_t(x));
            EXPECT_EQ(pixel[1], std::uint8_t(y));
            EXPECT_EQ(pixel[2], std::uint8_t(x + y));
            // 32 bits: the server's fourth byte stays; 24 bits: opaque.
            EXPECT_EQ(pixel[3], layout.bitsPerPixel == 32 ? std::uint8_t(0x40 + x) : 255);
        }
    }
    EXPECT_EQ(out[out.size() - 4], Untouched); // nothing written past width × height pixels
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, X11RowCopyTest, testing::Values(
    // 32 bits per pixel
    Layout{"Bpp32Contiguous",       32, 7 * 4,      7, 5},
    Layout{"Bpp32PaddedRows",       32, 7 * 4 + 12, 7, 5},
    Layout{"Bpp32OneRow",           32, 3 * 4,      3, 1},
    // 24 bits per pixel: rows are bytes-per-line apart, not 3 × width
    Layout{"Bpp24Contiguous",       24, 6 * 3,      6, 4},
    Layout{"Bpp24PaddedToFour",     24, 20,         6, 4},  // 18 bytes of pixels, 2 of padding
    Layout{"Bpp24WidePadding",      24, 64,         5, 3},
    Layout{"Bpp24OddWidth",         24, 3 * 3 + 3,  3, 2}
), [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });
// clang-format on

TEST(X11RowCopyRefusalTest, OtherLayoutsAreRefusedWithoutTouchingAnything)
{
    const std::vector<std::uint8_t> image(4096, Padding);
    struct Case {
        const char* name;
        int bitsPerPixel;
        int bytesPerLine;
        int width;
        int height;
    };
    // clang-format off
    const Case cases[] = {
        {"16 bits per pixel",           16, 64,  8, 4},
        {"8 bits per pixel",             8, 64,  8, 4},
        {"1 bit per pixel",              1, 64,  8, 4},
        {"0 bits per pixel",             0, 64,  8, 4},
        {"rows shorter than 32-bit width", 32, 28, 8, 4},
        {"rows shorter than 24-bit width", 24, 23, 8, 4},
        {"no width",                    32, 64,  0, 4},
        {"no height",                   32, 64,  8, 0},
        {"negative bytes per line",     32, -64, 8, 4},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(256, Untouched);
        EXPECT_FALSE(copyImageRows(image.data(), c.bitsPerPixel, c.bytesPerLine, c.width, c.height, out.data()));
        EXPECT_EQ(std::count(out.begin(), out.end(), Untouched), 256);
    }
    std::vector<std::uint8_t> out(256, Untouched);
    EXPECT_FALSE(copyImageRows(nullptr, 32, 32, 8, 1, out.data()));
    EXPECT_FALSE(copyImageRows(image.data(), 32, 32, 8, 1, nullptr));
}

} // namespace
} // namespace kivanto
