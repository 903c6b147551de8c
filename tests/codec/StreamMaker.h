#pragma once

#include <cstdint>
#include <vector>

namespace kivanto::test {

// Encodes flat pictures straight through libaom in layouts our own encoder never produces, so the decoder's
// refusal of them can be shown. Each packet is one frame.
struct StreamFormat {
    int bitDepth;   // 8 or 10
    bool chroma444; // 4:4:4 instead of 4:2:0
};

std::vector<std::vector<std::uint8_t>> encodeFlatStream(StreamFormat format, int width, int height, int frames);

} // namespace kivanto::test
