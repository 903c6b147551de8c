#pragma once

#include "codec/DecodedFrame.h"
#include "shm/SegmentSlot.h"

#include <cstdint>
#include <memory>

namespace kivanto {

// The desktop client's read-out of the frame segment: the reading rule (SegmentSlot.h), its one copy made
// straight into the picture's planes. Pure: no log lines, no segment of its own.

enum class FrameReadResult {
    NothingNew,     // no picture, the one taken last, a mapping smaller than the header, or an object that ends early
    Invalid,        // the header's length points past the mapping (the limit), or a size does not fit an int
    Overtaken,      // a write replaced the picture during the copy; dropped
    PlanesTooLarge, // yStride × height + uvStride × (height / 2) exceeds the header's data size
    Taken,
};

struct FrameRead {
    FrameReadResult result = FrameReadResult::NothingNew;
    // The picture's frame ID, to be recorded as taken whatever came of it (Invalid, PlanesTooLarge, Taken).
    std::uint64_t frameId = 0;
    std::uint64_t dataSize = 0;          // PlanesTooLarge: the header's data size
    std::uint64_t needed = 0;            // PlanesTooLarge: the planes' bytes, saturated at 2^64 - 1
    std::shared_ptr<DecodedFrame> frame; // Taken only
};

// `mapping` is the start of the segment's mapping of `mappedSize` bytes (null: nothing mapped); `lastFrameId`
// the ID taken last (0 at first). Never reads outside the mapping.
FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId);
// The same, with `spent`, the picture this reader handed out last: when nobody else holds it any more, the new
// picture is written into its storage and, once Taken, `spent` is emptied; a read that takes nothing leaves it.
FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId,
                               std::shared_ptr<DecodedFrame>& spent);
// The same through the segment's descriptor (negative: nothing open), the planes read straight into the
// picture: an object that ends before the picture does (someone shrank it) is nothing new, and the data size is
// bounded by the message limit instead of a mapping.
FrameRead readFrameFromDescriptor(int descriptor, std::uint64_t lastFrameId, std::shared_ptr<DecodedFrame>& spent);

} // namespace kivanto
