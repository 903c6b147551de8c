/*
 * Builds NV12 DecodedFrame objects for the UI tests: a Y plane of height rows of yStride bytes
 * each, and a UV plane of height/2 rows holding interleaved U,V pairs. solidFrame fills both
 * planes with one colour, splitFrame rewrites the lower half of a solid frame's Y plane, and
 * desktopFrame cuts the converter's contiguous NV12 buffer into the two planes.
 */
#include "Nv12Frames.h"

#include "../codec/Pictures.h"

#include <cstring>

namespace kivanto::test {

std::shared_ptr<DecodedFrame> solidFrame(Nv12Layout layout, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                                         std::uint8_t padding)
{
    auto frame = std::make_shared<DecodedFrame>();
    frame->width = layout.width;
    frame->height = layout.height;
    frame->yStride = layout.yStride != 0 ? layout.yStride : layout.width;
    // Each chroma pair covers two columns, so an odd width drops its last column: width 33 gives
    // 16 pairs, 32 bytes.
    frame->uvStride = layout.uvStride != 0 ? layout.uvStride : 2 * (layout.width / 2);
    const int uvRows = layout.height / 2;
    // Both planes start as all padding, and the loops below write only the first width bytes of
    // each row, so the stride tail keeps the padding value.
    frame->yPlane.assign(static_cast<std::size_t>(frame->yStride) * layout.height, padding);
    frame->uvPlane.assign(static_cast<std::size_t>(frame->uvStride) * uvRows, padding);
    for (int row = 0; row < layout.height; ++row) {
        std::memset(frame->yPlane.data() + static_cast<std::size_t>(row) * frame->yStride, y, layout.width);
    }
    for (int row = 0; row < uvRows; ++row) {
        std::uint8_t* line = frame->uvPlane.data() + static_cast<std::size_t>(row) * frame->uvStride;
        for (int column = 0; column < layout.width / 2; ++column) {
            line[2 * column] = u;
            line[2 * column + 1] = v;
        }
    }
    return frame;
}

std::shared_ptr<DecodedFrame> splitFrame(int width, int height, std::uint8_t top, std::uint8_t bottom)
{
    // Relies on the default strides equalling the width, so the lower rows form one contiguous
    // block: for height 180 the memset starts at row 90 and covers 90 rows, and for an odd height
    // of 5 rows 2 to 4 get the bottom value.
    auto frame = solidFrame({width, height}, top, 128, 128);
    std::memset(frame->yPlane.data() + static_cast<std::size_t>(width) * (height / 2), bottom,
                static_cast<std::size_t>(width) * (height - height / 2));
    return frame;
}

std::shared_ptr<DecodedFrame> desktopFrame(int width, int height)
{
    const std::vector<std::uint8_t> nv12 = nv12Of(desktopPicture(width, height));
    auto frame = std::make_shared<DecodedFrame>();
    // The sizes are rounded down to even, so 33 becomes 32. The Y plane is the first yStride ×
    // height bytes of the buffer, and the rest becomes the UV plane.
    frame->width = width & ~1;
    frame->height = height & ~1;
    frame->yStride = frame->width;
    frame->uvStride = frame->width;
    const std::size_t yBytes = static_cast<std::size_t>(frame->yStride) * frame->height;
    frame->yPlane.assign(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(yBytes));
    frame->uvPlane.assign(nv12.begin() + static_cast<std::ptrdiff_t>(yBytes), nv12.end());
    return frame;
}

} // namespace kivanto::test
