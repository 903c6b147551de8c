#pragma once

#include "codec/EncodedPacket.h"

#include <cstdint>
#include <vector>

namespace kivanto::test {

struct BgraPicture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t* at(int x, int y) { return pixels.data() + static_cast<std::size_t>(y) * stride + 4 * x; }
    const std::uint8_t* at(int x, int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride + 4 * x; }
};

// Every byte drawn from a seeded generator; padding bytes between rows too.
BgraPicture randomPicture(int width, int height, int stride, unsigned seed);

// One colour everywhere (alpha 255).
BgraPicture solidPicture(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red);

// A desktop-like scene: coloured windows whose U and V differ strongly, title bars and lines of dark glyphs
// on light backgrounds.
BgraPicture desktopPicture(int width, int height);

// The picture in the frame converter's NV12 layout, as the encoder takes it.
std::vector<std::uint8_t> nv12Of(const BgraPicture& picture);

// Our encoder's packets of a desktop whose window moves every frame, so a frame decoded against the wrong
// reference shows; `forced` are the frames it is told to make key frames. A frame the encoder gave no packet
// for is left out.
std::vector<EncodedPacket> encodeMovingDesktop(int width, int height, int frames, const std::vector<int>& forced = {});

// Peak signal-to-noise ratio of two equally long 8-bit planes, in dB; 99 when they are identical.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

// The U (offset 0) or V (offset 1) samples of a packed UV plane.
std::vector<std::uint8_t> chromaSamples(const std::uint8_t* uvPlane, std::size_t uvBytes, int offset);

} // namespace kivanto::test
