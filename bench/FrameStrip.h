#pragma once

#include <cstdint>
#include <optional>

namespace kivanto::bench {

// A frame number drawn as a strip of black and white cells that a reader finds at any scale and position:
// two rows of `Cells` square cells inside a black border one cell wide. The top row is the clock (white,
// black, white, ...), which gives the cell size and where the strip starts; the bottom row holds the number
// (`NumberBits`, most significant first) and a CRC-8 of it, so a torn or smeared picture reads as nothing rather
// than as a wrong number.
class FrameStrip {
public:
    static constexpr int Cells = 32;      // per row
    static constexpr int NumberBits = 24; // then 8 check bits
    static constexpr int BorderCells = 1;
    static constexpr int WidthCells = Cells + 2 * BorderCells;
    static constexpr int HeightCells = 2 + 2 * BorderCells;

    // Whether the cell at (column, row), both counted inside the border, is white for `number`.
    static bool cellIsWhite(std::uint32_t number, int column, int row);

    // Where a strip lies in a picture: the left edge of its first clock cell, the middle row of the clock cells,
    // and the cell size, all in the picture's pixels.
    struct Placement {
        double left = 0;
        double clockRow = 0;
        double cell = 0;
    };

    // Looks for a strip anywhere in a 4-byte BGRA picture (every second row is tried). Nothing when none is found.
    static std::optional<Placement> find(const std::uint8_t* bgra, int width, int height, int stride);

    // The number at a known placement; nothing when the clock cells are not where the placement says or the check
    // bits do not match.
    static std::optional<std::uint32_t> read(const std::uint8_t* bgra, int width, int height, int stride,
                                             const Placement& placement);
};

} // namespace kivanto::bench
