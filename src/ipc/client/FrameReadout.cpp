#include "ipc/client/FrameReadout.h"

#include "ipc/shm/SlotAtomics.h"

#include <atomic>
#include <limits>

namespace kivanto {

FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId)
{
    FrameRead read;
    FrameSlot slot;
    const SlotRead rule = readFrameSlot(mapping, mappedSize, lastFrameId, slot);
    if (rule == SlotRead::NothingNew) {
        return read;
    }
    if (rule == SlotRead::Overtaken) {
        read.result = FrameReadResult::Overtaken;
        return read;
    }
    if (rule == SlotRead::Invalid) {
        // The rule hands out no header then; the ID is loaded once more only to record it.
        read.result = FrameReadResult::Invalid;
        read.frameId = slot::load(static_cast<const SharedFrameHeader*>(mapping)->frameId, std::memory_order_acquire);
        return read;
    }

    const SharedFrameHeader& header = slot.header;
    read.frameId = header.frameId;
    constexpr std::uint32_t IntMax = std::numeric_limits<int>::max();
    if (header.width > IntMax || header.height > IntMax || header.yStride > IntMax || header.uvStride > IntMax) {
        read.result = FrameReadResult::Invalid;
        return read;
    }
    // Each product of two 32-bit values fits in 64 bits; their sum is never formed unchecked.
    const std::uint64_t dataSize = slot.payload.size();
    const std::uint64_t yBytes = std::uint64_t{header.yStride} * header.height;
    const std::uint64_t uvBytes = std::uint64_t{header.uvStride} * (header.height / 2);
    if (yBytes > dataSize || uvBytes > dataSize - yBytes) {
        read.result = FrameReadResult::PlanesTooLarge;
        read.dataSize = dataSize;
        read.needed = uvBytes > std::numeric_limits<std::uint64_t>::max() - yBytes
                          ? std::numeric_limits<std::uint64_t>::max()
                          : yBytes + uvBytes;
        return read;
    }

    auto frame = std::make_shared<DecodedFrame>();
    frame->width = static_cast<int>(header.width);
    frame->height = static_cast<int>(header.height);
    frame->yStride = static_cast<int>(header.yStride);
    frame->uvStride = static_cast<int>(header.uvStride);
    // The copy becomes the Y plane; only the UV bytes are copied a second time.
    const auto uvBegin = slot.payload.begin() + static_cast<std::ptrdiff_t>(yBytes);
    frame->uvPlane.assign(uvBegin, uvBegin + static_cast<std::ptrdiff_t>(uvBytes));
    slot.payload.resize(yBytes);
    frame->yPlane = std::move(slot.payload);
    read.result = FrameReadResult::Taken;
    read.frame = std::move(frame);
    return read;
}

} // namespace kivanto
