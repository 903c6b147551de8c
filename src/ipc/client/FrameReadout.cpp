#include "ipc/client/FrameReadout.h"

#include "core/DescriptorIo.h"
#include "core/Limits.h"
#include "shm/SlotAtomics.h"

#include <atomic>
#include <limits>
#include <optional>
#include <utility>

namespace kivanto {

namespace {

// The picture handed out last lends its planes when nobody holds it any more: no allocation, no zero-fill.
std::shared_ptr<DecodedFrame> pictureFor(const std::shared_ptr<DecodedFrame>& spent)
{
    if (spent && spent.use_count() == 1) {
        // The count is read relaxed: the fence orders our writes to the planes after every other holder's last
        // read, which its release of the reference published.
        std::atomic_thread_fence(std::memory_order_acquire);
        return spent;
    }
    return std::make_shared<DecodedFrame>();
}

// The planes' byte counts when the header's geometry fits an int and its data size; else the result is set and
// nothing is returned.
std::optional<std::pair<std::uint64_t, std::uint64_t>> planeBytes(const SharedFrameHeader& shown,
                                                                  std::uint64_t dataSize, FrameRead& read)
{
    constexpr std::uint32_t IntMax = std::numeric_limits<int>::max();
    if (shown.width > IntMax || shown.height > IntMax || shown.yStride > IntMax || shown.uvStride > IntMax) {
        read.result = FrameReadResult::Invalid;
        return std::nullopt;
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
        return std::nullopt;
    }
    return std::pair{yBytes, uvBytes};
}

// The rule's outcome as the read-out's, the picture handed out when Taken.
FrameRead finish(SlotRead rule, FrameRead read, const SharedFrameHeader& header, std::shared_ptr<DecodedFrame> frame,
                 std::shared_ptr<DecodedFrame>& spent)
{
    switch (rule) {
    case SlotRead::NothingNew:
        return {};
    case SlotRead::Overtaken:
        read.result = FrameReadResult::Overtaken;
        return read;
    case SlotRead::Invalid:
        if (read.result == FrameReadResult::NothingNew) {
            read.result = FrameReadResult::Invalid;
        }
        read.frameId = header.frameId;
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

} // namespace

FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId)
{
    std::shared_ptr<DecodedFrame> none;
    return readFrameFromMapping(mapping, mappedSize, lastFrameId, none);
}

FrameRead readFrameFromMapping(const void* mapping, std::uint64_t mappedSize, std::uint64_t lastFrameId,
                               std::shared_ptr<DecodedFrame>& spent)
{
    FrameRead read;
    std::shared_ptr<DecodedFrame> frame = pictureFor(spent);
    SharedFrameHeader header{};
    // The planes are copied straight out of the segment into the picture: the only copy.
    const auto take = [&read, &frame](const SharedFrameHeader& shown, const std::uint8_t* payload,
                                      std::uint64_t dataSize) {
        const auto planes = planeBytes(shown, dataSize, read);
        if (!planes) {
            return false;
        }
        const auto [yBytes, uvBytes] = *planes;
        frame->yPlane.assign(payload, payload + yBytes);
        frame->uvPlane.assign(payload + yBytes, payload + yBytes + uvBytes);
        return true;
    };
    const SlotRead rule = readFrameSlotInto(mapping, mappedSize, lastFrameId, header, take);
    if (rule == SlotRead::Invalid && read.result == FrameReadResult::NothingNew) {
        // The length pointed past the mapping: the rule handed out no header, so the ID is loaded once more only
        // to record it.
        header.frameId = slot::load(static_cast<const SharedFrameHeader*>(mapping)->frameId, std::memory_order_acquire);
    }
    return finish(rule, read, header, std::move(frame), spent);
}

FrameRead readFrameFromDescriptor(int descriptor, std::uint64_t lastFrameId, std::shared_ptr<DecodedFrame>& spent)
{
    FrameRead read;
    std::shared_ptr<DecodedFrame> frame = pictureFor(spent);
    SharedFrameHeader header{};
    // The planes are read straight from the object into the picture: the only copy.
    const auto take = [&read, &frame](const SharedFrameHeader& shown, int object, std::uint64_t dataSize) {
        const auto planes = planeBytes(shown, dataSize, read);
        if (!planes) {
            return SlotRead::Invalid;
        }
        const auto [yBytes, uvBytes] = *planes;
        frame->yPlane.resize(yBytes);
        frame->uvPlane.resize(uvBytes);
        return readFullyAt(object, SegmentHeaderBytes, frame->yPlane.data(), yBytes)
                       && readFullyAt(object, SegmentHeaderBytes + yBytes, frame->uvPlane.data(), uvBytes)
                   ? SlotRead::Taken
                   : SlotRead::NothingNew;
    };
    const SlotRead rule = readFrameSlotAtInto(descriptor, lastFrameId, header, take);
    return finish(rule, read, header, std::move(frame), spent);
}

} // namespace kivanto
