#pragma once

#include <cstdint>
#include <vector>

namespace kivanto::bench {

// A sequence of desktop-like BGRA frames: a wallpaper, windows with title bars and lines of small dark text,
// one window dragged across the screen and a text line growing as if typed. Deterministic for a given size.
std::vector<std::vector<std::uint8_t>> desktopSequence(int width, int height, int frames);

} // namespace kivanto::bench
