/*
 * Reads a frame number back from a BGRA picture of the strip the header describes. find scans
 * every second row for runs that match the clock row, takes the clock row's vertical middle from
 * how far white reaches above and below the first clock cell, and keeps the first placement that
 * read accepts. read samples the middle of each clock and data cell, rejects any break in the
 * clock's white-black alternation, gathers the 24 number bits, then checks the last 8 data cells
 * against the CRC bits from cellIsWhite.
 */
#include "FrameStrip.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kivanto::bench {

namespace {

constexpr int CheckBits = FrameStrip::Cells - FrameStrip::NumberBits;
// A pixel, or a sampled square's mean, at or above this counts as white.
constexpr int Threshold = 128; // luma, 0..255
// read and clockInRow reject any cell size below this.
constexpr int MinCellPixels = 4;

// CRC-8 with polynomial 0x07 and initial value 0 over the number's three low bytes, most
// significant first; bits above the 24th do not enter.
std::uint8_t crc8(std::uint32_t number)
{
    std::uint8_t crc = 0;
    for (int byte = 2; byte >= 0; --byte) {
        crc ^= std::uint8_t(number >> (8 * byte));
        for (int bit = 0; bit < 8; ++bit) {
            crc = std::uint8_t((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

// B, G and R weights of 29, 150 and 77 sum to 256, so the shift keeps the result in 0..255; the
// stride is in bytes.
int luma(const std::uint8_t* bgra, int stride, int x, int y)
{
    const std::uint8_t* pixel = bgra + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
    return (pixel[0] * 29 + pixel[1] * 150 + pixel[2] * 77) >> 8;
}

// The mean luma of a small square around (x, y), well inside one cell; -1 when it leaves the picture.
int sample(const std::uint8_t* bgra, int width, int height, int stride, double x, double y, double cell)
{
    // A cell of 12 pixels gives radius 2, a 5x5 square; cells under 6 pixels sample a single
    // pixel.
    const int radius = int(cell / 6);
    const int cx = int(std::lround(x));
    const int cy = int(std::lround(y));
    if (cx - radius < 0 || cy - radius < 0 || cx + radius >= width || cy + radius >= height) {
        return -1;
    }
    int sum = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            sum += luma(bgra, stride, cx + dx, cy + dy);
        }
    }
    return sum / ((2 * radius + 1) * (2 * radius + 1));
}

// A stretch of one row on one side of the threshold; find builds each row as runs of alternating
// colour.
struct Run {
    int start = 0;
    int length = 0;
    bool white = false;
};

// Along one row: a dark run, then the 31 runs of clock cells 0 to 30 of nearly equal length, then a dark run at
// least as long as most of a cell (cell 31 and the border). The left edge and the cell size, or nothing.
std::optional<std::pair<double, double>> clockInRow(const std::vector<Run>& runs)
{
    constexpr int ClockRuns = FrameStrip::Cells - 1;
    // Starting at 1 leaves a dark run before the clock, and i + 31 < size leaves the dark run
    // after it.
    for (std::size_t i = 1; i + ClockRuns < runs.size(); ++i) {
        if (!runs[i].white) {
            continue;
        }
        const Run& last = runs[i + ClockRuns - 1];
        // Example: a first run starting at 100 and a 31st ending at 410 give a cell of 310 / 31 =
        // 10 pixels.
        const double cell = double(last.start + last.length - runs[i].start) / ClockRuns;
        if (cell < MinCellPixels || runs[i - 1].length < cell * 0.5 || runs[i + ClockRuns].length < cell * 0.7) {
            continue;
        }
        bool even = true;
        for (std::size_t k = i; k < i + ClockRuns && even; ++k) {
            even = runs[k].length >= cell * 0.5 && runs[k].length <= cell * 1.5;
        }
        if (even) {
            return std::pair{double(runs[i].start), cell};
        }
    }
    return std::nullopt;
}

} // namespace

// Row 0 is the clock, white at even columns; any other row is the data row, columns 0 to 23 the
// number's bits and 24 to 31 the CRC's, each most significant first.
bool FrameStrip::cellIsWhite(std::uint32_t number, int column, int row)
{
    if (row == 0) {
        return column % 2 == 0;
    }
    if (column < NumberBits) {
        return ((number >> (NumberBits - 1 - column)) & 1U) != 0;
    }
    return ((crc8(number) >> (CheckBits - 1 - (column - NumberBits))) & 1U) != 0;
}

std::optional<FrameStrip::Placement> FrameStrip::find(const std::uint8_t* bgra, int width, int height, int stride)
{
    if (bgra == nullptr || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    std::vector<Run> runs;
    for (int y = 0; y < height; y += 2) {
        runs.clear();
        for (int x = 0; x < width; ++x) {
            const bool white = luma(bgra, stride, x, y) >= Threshold;
            if (runs.empty() || runs.back().white != white) {
                runs.push_back({x, 1, white});
            } else {
                ++runs.back().length;
            }
        }
        const auto clock = clockInRow(runs);
        if (!clock) {
            continue;
        }
        const auto [left, cell] = *clock;
        // The middle of the first clock cell, from its top and bottom edges.
        const int x = int(left + cell / 2);
        // The walk starts on the scanned row and goes up and down while this column stays white;
        // halfway between its ends is the clock row.
        int top = y;
        int bottom = y;
        while (top > 0 && luma(bgra, stride, x, top - 1) >= Threshold) {
            --top;
        }
        while (bottom + 1 < height && luma(bgra, stride, x, bottom + 1) >= Threshold) {
            ++bottom;
        }
        const Placement placement{left, (top + bottom) / 2.0, cell};
        // A placement that does not read is dropped and the scan goes on two rows lower.
        if (read(bgra, width, height, stride, placement)) {
            return placement;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> FrameStrip::read(const std::uint8_t* bgra, int width, int height, int stride,
                                              const Placement& placement)
{
    if (bgra == nullptr || placement.cell < MinCellPixels) {
        return std::nullopt;
    }
    std::uint32_t bits = 0;
    for (int column = 0; column < Cells; ++column) {
        const double x = placement.left + (column + 0.5) * placement.cell;
        const int clock = sample(bgra, width, height, stride, x, placement.clockRow, placement.cell);
        const int data = sample(bgra, width, height, stride, x, placement.clockRow + placement.cell, placement.cell);
        // Both samples must lie inside the picture and each clock cell must be white at even
        // columns, dark at odd ones.
        if (clock < 0 || data < 0 || (clock >= Threshold) != (column % 2 == 0)) {
            return std::nullopt;
        }
        bits = column < NumberBits ? (bits << 1 | (data >= Threshold ? 1U : 0U)) : bits;
        // From column 24 on, bits holds all 24 number bits, so cellIsWhite gives this column's
        // expected check bit.
        if (column >= NumberBits && (data >= Threshold) != cellIsWhite(bits, column, 1)) {
            return std::nullopt;
        }
    }
    return bits;
}

} // namespace kivanto::bench
