#pragma once

#include <string>

namespace kivanto {

// Settings of the video encoder; a new record holds the defaults the session uses unless told otherwise.
struct EncoderConfig {
    int width = 1920;  // rounded down to even by the encoder
    int height = 1080; // likewise
    int fps = 10;      // the time base is 1 / fps
    int bitrateKbps = 500;
    int keyFrameInterval = 60; // frames
    int crf = 45;              // constant-quality level, clamped to 0..63
    std::string preset = "8";  // a number or a preset name such as "fast"
};

} // namespace kivanto
