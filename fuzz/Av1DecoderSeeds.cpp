// Writes the seed inputs of av1_decoder_fuzzer: short AV1 streams from our own encoder, each packet framed
// as the fuzzer reads it (16-bit little-endian length, then the packet).
// Usage: av1_decoder_seeds <directory>
#include "codec/AV1Encoder.h"
#include "codec/FrameConverter.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A window edge, a title bar and a few strokes of "text", shifted by `offset` pixels.
std::vector<std::uint8_t> scene(int width, int height, int offset)
{
    // Size is computed in size_t so width * height * 4 cannot overflow int; pixels are BGRA, so
    // p[0] is blue.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            const int wx = x - offset;
            const bool title = y < height / 6;
            // Strokes are every seventh column plus a short bar on every ninth row, with every
            // third 7x9 cell left blank. For x < offset, wx is negative and % gives a negative
            // remainder, so only the bars can appear there.
            const bool stroke = !title && (wx % 7 == 1 || (y % 9 == 4 && wx % 7 < 5)) && (wx / 7 + y / 9) % 3 != 0;
            p[0] = title ? 200 : stroke ? 30 : 240;
            p[1] = title ? 60 : stroke ? 30 : 240;
            p[2] = title ? 20 : stroke ? 30 : 250;
            p[3] = 255;
        }
    }
    return bgra;
}

// Encodes `frames` pictures, each scene shifted 3 more pixels than the last. Only the picture at
// index forcedKeyFrame is forced to a key frame; -1 forces none.
bool writeSeed(const std::string& path, int width, int height, int frames, int forcedKeyFrame)
{
    kivanto::AV1Encoder encoder(1);
    kivanto::EncoderConfig config;
    config.width = width;
    config.height = height;
    config.preset = "13";
    if (!encoder.initialize(config))
        return false;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
        const auto bgra = scene(width, height, i * 3);
        auto nv12 = kivanto::FrameConverter::allocateNv12Buffer(width, height);
        kivanto::FrameConverter().convert(bgra.data(), width, height, width * 4, nv12.data(), nv12.size());
        const auto packet = encoder.encode(nv12.data(), width, height, i, i == forcedKeyFrame);
        // A packet too long for the 16-bit prefix fails the whole seed rather than being cut.
        if (!packet || packet->data.size() > 0xFFFF)
            return false;
        const auto length = static_cast<std::uint16_t>(packet->data.size());
        // Little-endian prefix: a 300-byte packet gives 0x2C, 0x01.
        const char prefix[2] = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
        out.write(prefix, 2);
        out.write(reinterpret_cast<const char*>(packet->data.data()), static_cast<std::streamsize>(length));
    }
    // The stream's state covers a failed open as well as any failed write.
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    const std::string dir = argv[1];
    // && stops at the first failure, so later seeds are then not written.
    const bool ok = writeSeed(dir + "/key-64x48", 64, 48, 1, -1) && writeSeed(dir + "/key-delta-64x48", 64, 48, 3, -1)
                    && writeSeed(dir + "/forced-key-32x32", 32, 32, 3, 2)
                    && writeSeed(dir + "/key-delta-130x66", 130, 66, 2, -1);
    // Exits 1 when any seed failed and 2 on wrong usage.
    return ok ? 0 : 1;
}
