#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivanto::test {

// Encodes flat pictures straight through libaom in layouts our own encoder never produces, so the decoder's
// refusal of them can be shown. Each packet is one frame.
struct StreamFormat {
    int bitDepth;   // 8 or 10
    bool chroma444; // 4:4:4 instead of 4:2:0
};

std::vector<std::vector<std::uint8_t>> encodeFlatStream(StreamFormat format, int width, int height, int frames);

// A stream kept in a file: each packet behind its length as 16-bit little-endian, the framing of the decoder
// fuzzer's seeds. Reading gives nothing for a missing or truncated file.
std::vector<std::vector<std::uint8_t>> readPacketFile(const std::string& path);
bool writePacketFile(const std::string& path, const std::vector<std::vector<std::uint8_t>>& packets);

} // namespace kivanto::test
