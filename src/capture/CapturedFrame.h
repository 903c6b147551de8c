#pragma once

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivanto {

// One captured picture. A backend makes it and hands it on by shared pointer, so the capture thread and the
// frame processor can hold it at once; nobody changes the pixels after the backend filled them.
struct CapturedFrame {
    std::vector<std::uint8_t> data; // BGRA, 4 bytes per pixel, rows `stride` bytes apart
    int width = 0;
    int height = 0;
    int stride = 0;               // bytes per row
    std::int64_t timestampMs = 0; // capture time, system clock, milliseconds since the Unix epoch
    bool keyFrame = false;        // only the capture manager sets it: the encoder must make a key frame
};

} // namespace kivanto

Q_DECLARE_METATYPE(std::shared_ptr<kivanto::CapturedFrame>)
