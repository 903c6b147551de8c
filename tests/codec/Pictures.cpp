/*
 * Builds the pictures and derived data shared by the codec tests: random, solid and synthetic
 * desktop BGRA pictures, their NV12 form through FrameConverter, a short AV1 packet sequence of a
 * box moving over the desktop, and PSNR and chroma-sampling helpers for comparing decoded output.
 * All randomness comes from std::mt19937 with fixed seeds, so each picture and packet sequence is
 * the same on every run. Pictures are stored top-down with a stride in bytes and four bytes per
 * pixel in B, G, R, A order; at() gives the address of one pixel.
 */
#include "Pictures.h"

#include "codec/AV1Encoder.h"
#include "codec/EncoderConfig.h"
#include "codec/FrameConverter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace kivanto::test {

BgraPicture randomPicture(int width, int height, int stride, unsigned seed)
{
    // Every byte of the stride * height buffer is random, alpha and any padding past width * 4
    // included, so padding carries data that converters must ignore.
    BgraPicture picture{width, height, stride, std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * height)};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& value : picture.pixels)
        value = static_cast<std::uint8_t>(byte(random));
    return picture;
}

BgraPicture solidPicture(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
{
    // No padding: stride is width * 4, and alpha is always 255.
    BgraPicture picture{width, height, width * 4,
                        std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
        picture.pixels[i] = blue;
        picture.pixels[i + 1] = green;
        picture.pixels[i + 2] = red;
        picture.pixels[i + 3] = 255;
    }
    return picture;
}

namespace {

struct Colour {
    std::uint8_t blue, green, red;
};

void fillRect(BgraPicture& picture, int left, int top, int width, int height, Colour colour)
{
    // The rectangle is clipped on all four sides, so strokes and windows that run past an edge are
    // cut there, and a negative left or top starts at 0.
    const int right = std::min(picture.width, left + width);
    const int bottom = std::min(picture.height, top + height);
    for (int y = std::max(0, top); y < bottom; ++y) {
        for (int x = std::max(0, left); x < right; ++x) {
            std::uint8_t* pixel = picture.at(x, y);
            pixel[0] = colour.blue;
            pixel[1] = colour.green;
            pixel[2] = colour.red;
            pixel[3] = 255;
        }
    }
}

// Lines of 7 x 11 glyph cells, each glyph a few 1- or 2-pixel strokes drawn from a seeded generator.
void drawText(BgraPicture& picture, int left, int top, int width, int height, Colour ink, std::mt19937& random)
{
    // Lines start 16 rows apart with 11-row cells, leaving a 5-row gap, and a line is drawn only
    // if a whole cell fits above the bottom of the area.
    constexpr int CellWidth = 7;
    constexpr int CellHeight = 11;
    constexpr int LineHeight = 16;
    std::uniform_int_distribution<int> coin(0, 3);
    std::uniform_int_distribution<int> wordLength(2, 9);
    for (int line = top; line + CellHeight <= top + height; line += LineHeight) {
        int x = left;
        while (x + CellWidth <= left + width) {
            // Words have 2 to 9 glyphs, a word is cut short at the right edge, and one empty cell
            // follows each word.
            const int letters = wordLength(random);
            for (int i = 0; i < letters && x + CellWidth <= left + width; ++i, x += CellWidth) {
                // coin runs 0..3, so stems and bars appear with probability 3/4 and bowls and feet
                // with 1/4; every draw comes from the shared generator, so the order of these
                // calls fixes the picture.
                if (coin(random) != 0)
                    fillRect(picture, x + 1, line + 1, 1, CellHeight - 2, ink); // stem
                if (coin(random) != 0)
                    fillRect(picture, x + 1, line + 5, CellWidth - 3, 1, ink); // bar
                if (coin(random) == 0)
                    fillRect(picture, x + CellWidth - 3, line + 3, 2, CellHeight - 4, ink); // bowl
                if (coin(random) == 0)
                    fillRect(picture, x + 1, line + CellHeight - 2, CellWidth - 3, 1, ink); // foot
            }
            x += CellWidth; // space between words
        }
    }
}

} // namespace

BgraPicture desktopPicture(int width, int height)
{
    BgraPicture picture = solidPicture(width, height, 140, 90, 40); // dark teal-blue desktop
    // One generator is seeded once for all four windows, so the text of each window depends on the
    // windows drawn before it.
    std::mt19937 random(20240611);

    struct Window {
        double left, top, width, height;
        Colour body;
        Colour title;
        Colour ink;
    };
    // Bodies chosen so that U and V differ by a wide margin: reds (V high, U low), blues (U high, V low),
    // greens (both low), yellows (U low, V mid).
    // clang-format off
    const Window windows[] = {
        {0.02, 0.04, 0.46, 0.44, {230, 240, 250}, {40, 40, 200}, {20, 20, 20}},   // light page, red title
        {0.52, 0.04, 0.45, 0.44, {40, 40, 220}, {200, 60, 20}, {250, 250, 250}}, // red body, blue title
        {0.02, 0.52, 0.46, 0.44, {220, 80, 30}, {30, 180, 60}, {255, 255, 255}}, // blue body, green title
        {0.52, 0.52, 0.45, 0.44, {30, 200, 230}, {120, 20, 120}, {60, 0, 40}},   // yellow body, purple title
    };
    // clang-format on
    for (const Window& window : windows) {
        // Positions and sizes are fractions of the picture truncated to whole pixels: for 96 x 64
        // the first window starts at (1, 2) and is 44 x 28, its title bar is max(4, 28 / 14) = 4
        // rows, and its text area of 28 x 12 holds one line.
        const int left = static_cast<int>(window.left * width);
        const int top = static_cast<int>(window.top * height);
        const int w = static_cast<int>(window.width * width);
        const int h = static_cast<int>(window.height * height);
        const int titleHeight = std::max(4, h / 14);
        fillRect(picture, left, top, w, h, window.body);
        fillRect(picture, left, top, w, titleHeight, window.title);
        drawText(picture, left + 8, top + titleHeight + 6, w - 16, h - titleHeight - 12, window.ink, random);
    }
    return picture;
}

std::vector<std::uint8_t> nv12Of(const BgraPicture& picture)
{
    // The buffer is sized for the even-rounded picture and convert is given that exact size, so an
    // odd picture is converted at its even size.
    auto nv12 = FrameConverter::allocateNv12Buffer(picture.width, picture.height);
    FrameConverter().convert(picture.pixels.data(), picture.width, picture.height, picture.stride, nv12.data(),
                             nv12.size());
    return nv12;
}

std::vector<EncodedPacket> encodeMovingDesktop(int width, int height, int frames, const std::vector<int>& forced)
{
    AV1Encoder encoder;
    // Only width, height and preset are set, the other fields keep their defaults, and preset "13"
    // selects the fastest speed.
    const EncoderConfig config{.width = width, .height = height, .preset = "13"};
    std::vector<EncodedPacket> packets;
    // A failed initialize yields an empty result, which callers see as a packet count of zero.
    if (!encoder.initialize(config)) {
        return packets;
    }
    const BgraPicture background = desktopPicture(width, height);
    // The box is a third of the width; x advances 7 pixels per frame and wraps within width - box
    // - 5, so the box keeps a 5-pixel left margin and stays inside the picture. For width 96 the
    // box is 32 wide and x runs 5, 12, 19 and so on, modulo 59, never ending past pixel 95.
    const int box = width / 3;
    for (int i = 0; i < frames; ++i) {
        BgraPicture picture = background;
        const int x = 5 + (7 * i) % (width - box - 5);
        // Box rows height / 5 up to 3 * height / 5 are copied from a quarter of the height further
        // down the background, so the box shows content unlike what it covers, and the lowest
        // source row stays inside the picture.
        for (int y = height / 5; y < height * 3 / 5; ++y) {
            std::copy_n(background.at(0, y + height / 4), box * 4, picture.at(x, y));
        }
        const std::vector<std::uint8_t> nv12 = nv12Of(picture);
        // Frame i is forced to a key frame only if i is listed in forced; the frame index doubles
        // as the timestamp.
        const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
        // A null packet is dropped, so the result can hold fewer than frames packets.
        if (std::unique_ptr<EncodedPacket> packet = encoder.encode(nv12.data(), width, height, i, force)) {
            packets.push_back(std::move(*packet));
        }
    }
    return packets;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t size)
{
    double squared = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const double difference = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squared += difference * difference;
    }
    // Identical buffers, and an empty range, give 99 dB instead of a division by zero.
    if (squared == 0)
        return 99.0;
    // This is 10 log10 of 255 squared over the mean squared error: a mean squared error of 1 gives
    // about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(size) / squared);
}

std::vector<std::uint8_t> chromaSamples(const std::uint8_t* uvPlane, std::size_t uvBytes, int offset)
{
    std::vector<std::uint8_t> samples;
    samples.reserve(uvBytes / 2);
    // Offset 0 collects every U sample of an interleaved NV12 chroma plane and offset 1 every V
    // sample, in the U-then-V order the converter tests check.
    for (std::size_t i = static_cast<std::size_t>(offset); i < uvBytes; i += 2)
        samples.push_back(uvPlane[i]);
    return samples;
}

} // namespace kivanto::test
