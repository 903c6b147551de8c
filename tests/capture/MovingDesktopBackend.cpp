/*
 * Builds a synthetic desktop once in the constructor and assembles each captured frame from it.
 * The constructor fills a gradient wallpaper, 97 text bands and a grainy photo, all as 4-byte BGRA
 * pixels. captureFrame copies the wallpaper into a new frame, overdraws the left half with bands
 * chosen by the frame counter, then pastes the photo at a position that the same counter moves.
 * initialize and shutdown only switch a flag that captureFrame checks. A single fixed-seed
 * generator draws the glyphs and then the grain, so every instance produces the same pictures.
 */
#include "MovingDesktopBackend.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace kivanto::test {

namespace {

// Height of one text band. The left half is tiled with whole bands only, so rows below the last
// full band keep the wallpaper.
constexpr int LineHeight = 16;
// Band k at row y is band (y / 16 + k) % 97, so the terminal's content repeats every 97 frames.
constexpr int DistinctLines = 97;
constexpr int PhotoWidth = 480;
constexpr int PhotoHeight = 320;
// The horizontal step per frame; the vertical motion uses half of it.
constexpr int PhotoStep = 8; // pixels a frame

// Writes one pixel in blue, green, red order and sets alpha fully opaque.
void putPixel(std::uint8_t* at, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
{
    at[0] = blue;
    at[1] = green;
    at[2] = red;
    at[3] = 255;
}

} // namespace

MovingDesktopBackend::MovingDesktopBackend(int width, int height)
    : width(width)
    , height(height)
    , wallpaper(std::size_t(width) * std::size_t(height) * 4)
    , photo(std::size_t(PhotoWidth) * PhotoHeight * 4)
{
    // Blue rises with y from 90 toward 150 and green rises with x from 60 toward 100; red stays
    // 40. For example, y = height / 2 gives blue 120.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            putPixel(&wallpaper[(std::size_t(y) * width + x) * 4], std::uint8_t(90 + 60 * y / height),
                     std::uint8_t(60 + 40 * x / width), 40);
        }
    }
    // Lines of small dark glyphs on white, as a terminal or a document shows them.
    const int terminalWidth = width / 2;
    // The fixed seed keeps the scene identical between runs. Glyphs and grain share this
    // generator, so changing the order of draws here changes the photo as well.
    std::mt19937 random(7);
    // coin yields 0 to 3, so coin(random) == 0 happens one time in four.
    std::uniform_int_distribution<int> coin(0, 3);
    for (int line = 0; line < DistinctLines; ++line) {
        std::vector<std::uint8_t> band(std::size_t(terminalWidth) * LineHeight * 4);
        for (std::size_t i = 0; i < band.size(); i += 4) {
            putPixel(&band[i], 250, 250, 250);
        }
        // Fills a dark rectangle, clipped to the band's height and width.
        const auto ink = [&](int x, int y, int w, int h) {
            for (int row = y; row < y + h && row < LineHeight; ++row) {
                for (int column = x; column < x + w && column < terminalWidth; ++column) {
                    putPixel(&band[(std::size_t(row) * terminalWidth + column) * 4], 30, 30, 30);
                }
            }
        };
        // Glyph cells are 7 pixels wide, begin 4 pixels in and end at least 4 pixels before the
        // right edge. A width of 960 gives cells at x = 4, 11, …, 949, which is 136 cells.
        for (int x = 4; x + 7 <= terminalWidth - 4; x += 7) {
            // A quarter of the cells stay blank. Otherwise a vertical stroke and a crossbar each
            // appear three times in four, and a right-hand stroke appears once in four.
            if (coin(random) == 0) {
                continue; // a space
            }
            if (coin(random) != 0) {
                ink(x + 1, 3, 1, 9);
            }
            if (coin(random) != 0) {
                ink(x + 1, 7, 4, 1);
            }
            if (coin(random) == 0) {
                ink(x + 4, 5, 2, 7);
            }
        }
        textLines.push_back(std::move(band));
    }
    // Smooth shapes with grain, which no encoder squeezes to nothing.
    for (int y = 0; y < PhotoHeight; ++y) {
        for (int x = 0; x < PhotoWidth; ++x) {
            const double wave = std::sin(x * 0.031) * std::cos(y * 0.047);
            // Grain of 0 to 23 is added to all three channels. The sums stay inside 0..255: blue
            // 40..203, green 60..203, red 90..213.
            const int grain = int(random() % 24);
            putPixel(&photo[(std::size_t(y) * PhotoWidth + x) * 4], std::uint8_t(110 + 70 * wave + grain),
                     std::uint8_t(120 + 60 * std::sin((x + y) * 0.02) + grain), std::uint8_t(140 - 50 * wave + grain));
        }
    }
}

// The monitor index is ignored, and this always succeeds.
bool MovingDesktopBackend::initialize(int)
{
    initialized = true;
    return true;
}

void MovingDesktopBackend::shutdown()
{
    initialized = false;
}

bool MovingDesktopBackend::isInitialized() const
{
    return initialized;
}

std::vector<MonitorInfo> MovingDesktopBackend::enumerateMonitors() const
{
    return {currentMonitor()};
}

// The single primary monitor has the constructed size; its position is left at MonitorInfo's
// defaults.
MonitorInfo MovingDesktopBackend::currentMonitor() const
{
    MonitorInfo monitor;
    monitor.index = 0;
    monitor.name = "moving";
    monitor.width = width;
    monitor.height = height;
    monitor.primary = true;
    return monitor;
}

std::unique_ptr<CapturedFrame> MovingDesktopBackend::captureFrame()
{
    // While uninitialized, the frame counter does not advance.
    if (!initialized) {
        return nullptr;
    }
    // Post-increment, so the first capture draws scene 0. The counter is atomic, so framesCaptured
    // can read it from another thread.
    const int n = frame++;
    auto picture = std::make_unique<CapturedFrame>();
    picture->width = width;
    picture->height = height;
    picture->stride = width * 4;
    picture->timestampMs = QDateTime::currentMSecsSinceEpoch();
    // The wallpaper copy is the base; the terminal and the photo are drawn over it.
    picture->data = wallpaper;
    const std::size_t stride = std::size_t(picture->stride);
    // The terminal on the left half scrolls by one line each frame.
    const int terminalWidth = width / 2;
    // The band drawn at row y in frame k is the one drawn at row y + 16 in frame k - 1, so the
    // text moves up one line per capture.
    for (int y = 0; y + LineHeight <= height; y += LineHeight) {
        const auto& band = textLines[std::size_t((y / LineHeight + n) % DistinctLines)];
        for (int row = 0; row < LineHeight; ++row) {
            // Only terminalWidth * 4 bytes of each row are copied, which leaves the right half as
            // wallpaper. The frame's row stride is width * 4, while a band's row stride is
            // terminalWidth * 4.
            std::memcpy(&picture->data[std::size_t(y + row) * stride],
                        &band[std::size_t(row) * std::size_t(terminalWidth) * 4], std::size_t(terminalWidth) * 4);
        }
    }
    // The window glides along a diagonal and back.
    const int spanX = std::max(1, width - PhotoWidth);
    const int spanY = std::max(1, height - PhotoHeight);
    const int travel = n * PhotoStep;
    // A triangle wave: even passes move right and odd passes move back. With width 1920, spanX is
    // 1440; frame 200 gives travel 1600, which is odd pass 1, so left = 1440 - 160 = 1280.
    const int left = (travel / spanX) % 2 == 0 ? travel % spanX : spanX - travel % spanX;
    // The same bounce vertically, at half the horizontal speed.
    const int top = (travel / 2 / spanY) % 2 == 0 ? travel / 2 % spanY : spanY - travel / 2 % spanY;
    // Clipping only matters when the screen is smaller than the photo; otherwise left <= spanX
    // keeps the whole photo on screen.
    const int rows = std::min(PhotoHeight, height - top);
    const int columns = std::min(PhotoWidth, width - left);
    for (int row = 0; row < rows; ++row) {
        std::memcpy(&picture->data[std::size_t(top + row) * stride + std::size_t(left) * 4],
                    &photo[std::size_t(row) * PhotoWidth * 4], std::size_t(columns) * 4);
    }
    return picture;
}

} // namespace kivanto::test
