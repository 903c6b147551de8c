#pragma once

#include <cstdint>

namespace kivanto {

// Copies the pixels of an X image in Z-pixmap format (`height` rows `bytesPerLine` bytes apart) into `out` as
// BGRA rows of exactly 4 × width bytes.
//  - 32 bits per pixel: the rows as they are; the fourth byte of each pixel keeps what the server stored.
//  - 24 bits per pixel: each 3-byte pixel becomes its three bytes in their order, then 255.
// Any other pixel size, a size that is not positive, or rows too short for `width` pixels: false, and
// nothing is read or written. Never reads outside the first bytesPerLine × height bytes of `image`.
bool copyImageRows(const std::uint8_t* image, int bitsPerPixel, int bytesPerLine, int width, int height,
                   std::uint8_t* out);

} // namespace kivanto
