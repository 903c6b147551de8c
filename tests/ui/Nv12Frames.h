#pragma once

#include "codec/DecodedFrame.h"

#include <cstdint>
#include <memory>

namespace kivanto::test {

struct Nv12Layout {
    int width = 0;
    int height = 0;
    int yStride = 0;  // 0: the width
    int uvStride = 0; // 0: 2 × (width / 2)
};

// One colour over the whole picture; the bytes beyond each row (stride padding) hold `padding`.
std::shared_ptr<DecodedFrame> solidFrame(Nv12Layout layout, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                                         std::uint8_t padding = 0xEE);

// Y `top` over the upper half and `bottom` over the lower, neutral chroma.
std::shared_ptr<DecodedFrame> splitFrame(int width, int height, std::uint8_t top, std::uint8_t bottom);

// The codec tests' desktop-like scene in the converter's NV12 layout.
std::shared_ptr<DecodedFrame> desktopFrame(int width, int height);

} // namespace kivanto::test
