/*
 * Copies X image rows of 24 or 32 bits per pixel into a packed buffer of 4 bytes per pixel,
 * dropping any row padding beyond width.
 */
#include "capture/X11RowCopy.h"

#include <cstddef>
#include <cstring>

namespace kivanto {

// out must hold width * 4 * height bytes. Null pointers, non-positive sizes and other depths
// return false without writing anything.
bool copyImageRows(const std::uint8_t* image, int bitsPerPixel, int bytesPerLine, int width, int height,
                   std::uint8_t* out)
{
    if (image == nullptr || out == nullptr || width <= 0 || height <= 0 || bytesPerLine <= 0) {
        return false;
    }
    if (bitsPerPixel != 32 && bitsPerPixel != 24) {
        return false;
    }
    const std::uint64_t sourceRow = std::uint64_t(width) * std::uint64_t(bitsPerPixel / 8);
    // Each source row must fit in one line: 1920 pixels at 24 bits need 5760 bytes, so a
    // bytesPerLine of at least 5760 passes.
    if (sourceRow > std::uint64_t(bytesPerLine)) {
        return false;
    }
    const auto rows = static_cast<std::size_t>(height);
    const auto stride = static_cast<std::size_t>(bytesPerLine);
    const std::size_t outRow = std::size_t(width) * 4;

    if (bitsPerPixel == 32) {
        // Without padding the whole image is a single copy.
        if (stride == outRow) {
            std::memcpy(out, image, outRow * rows);
            return true;
        }
        for (std::size_t y = 0; y < rows; ++y) {
            std::memcpy(out + y * outRow, image + y * stride, outRow);
        }
        return true;
    }

    // 24-bit pixels are widened by copying three bytes as they lie and filling the fourth.
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* source = image + y * stride;
        std::uint8_t* target = out + y * outRow;
        for (std::size_t x = 0; x < std::size_t(width); ++x) {
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
            target[3] = 255;
            source += 3;
            target += 4;
        }
    }
    return true;
}

} // namespace kivanto
