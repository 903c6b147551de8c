#pragma once

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivanto {

// One decoded picture in packed NV12. Never modified after the decoder made it, so it is shared by pointer
// between the decoder's thread, the IPC server and the remote view.
struct DecodedFrame {
    std::vector<std::uint8_t> yPlane;  // height rows of yStride bytes
    std::vector<std::uint8_t> uvPlane; // height / 2 rows of uvStride bytes, U and V alternating, U first
    int width = 0;
    int height = 0;
    int yStride = 0;
    int uvStride = 0;
    std::int64_t timestampMs = 0; // the time stamp the caller passed to decode
};

} // namespace kivanto

Q_DECLARE_METATYPE(std::shared_ptr<kivanto::DecodedFrame>)
