#include "ipc/client/FrameReadout.h"

#include "shm/SlotAtomics.h"

#include <atomic>
#include <limits>

namespace kivanto {

FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId)
{
    std::shared_ptr<DecodedFrame> none;
    return readFrameFromMapping(mapping, mappedSize, lastFrameId, none);
}

FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId,
                               std::shared_ptr<DecodedFrame>& spent)
{
    FrameRead read;
    // The picture handed out last lends its planes when nobody holds it any more: no allocation, no zero-fill.
    std::shared_ptr<DecodedFrame> frame;
    if (spent && spent.use_count() == 1) {
        // The count is read relaxed: the fence orders our writes to the planes after every other holder's last
        // read, which its release of the reference published.
        std::atomic_thread_fence(std::memory_order_acquire);
        frame = spent;
    } else {
        frame = std::make_shared<DecodedFrame>();
    }

    SharedFrameHeader header;
    // The planes are copied straight out of the segment into the picture: the only copy.
    const auto take = [&read, &frame](const SharedFrameHeader& shown, const std::uint8_t* payload,
                                      std::uint64_t dataSize) {
        constexpr std::uint32_t IntMax = std::numeric_limits<int>::max();
        if (shown.width > IntMax || shown.height > IntMax || shown.yStride > IntMax || shown.uvStride > IntMax) {
            read.result = FrameReadResult::Invalid;
            return false;
        }
        // Each product of two 32-bit values fits in 64 bits; their sum is never formed unchecked.
        const std::uint64_t yBytes = std::uint64_t{shown.yStride} * shown.height;
        const std::uint64_t uvBytes = std::uint64_t{shown.uvStride} * (shown.height / 2);
        if (yBytes > dataSize || uvBytes > dataSize - yBytes) {
            read.result = FrameReadResult::PlanesTooLarge;
            read.dataSize = dataSize;
            read.needed = uvBytes > std::numeric_limits<std::uint64_t>::max() - yBytes
                              ? std::numeric_limits<std::uint64_t>::max()
                              : yBytes + uvBytes;
            return false;
        }
        frame->yPlane.assign(payload, payload + yBytes);
        frame->uvPlane.assign(payload + yBytes, payload + yBytes + uvBytes);
        return true;
    };
    const SlotRead rule = readFrameSlotInto(mapping, mappedSize, lastFrameId, header, take);
    switch (rule) {
    case SlotRead::NothingNew:
        return read;
    case SlotRead::Overtaken:
        read.result = FrameReadResult::Overtaken;
        return read;
    case SlotRead::Invalid:
        if (read.result == FrameReadResult::NothingNew) {
            // The length pointed past the mapping: the rule handed out no header, so the ID is loaded once more
            // only to record it.
            read.result = FrameReadResult::Invalid;
            read.frameId =
                slot::load(static_cast<const SharedFrameHeader*>(mapping)->frameId, std::memory_order_acquire);
        } else {
            read.frameId = header.frameId;
        }
        return read;
    case SlotRead::Taken:
        break;
    }
    read.frameId = header.frameId;
    frame->width = static_cast<int>(header.width);
    frame->height = static_cast<int>(header.height);
    frame->yStride = static_cast<int>(header.yStride);
    frame->uvStride = static_cast<int>(header.uvStride);
    frame->timestampMs = 0;
    read.result = FrameReadResult::Taken;
    spent.reset();
    read.frame = std::move(frame);
    return read;
}

} // namespace kivanto
