/*
 * Wraps one SharedSegment of the frame kind, which only its creator writes, always through the
 * descriptor. Both writeFrame overloads first ask canTake whether the segment is open and the
 * picture fits, then build the header with nextHeader, which takes the next counter, and hand it
 * with the payload to SharedSegment::writeSlot. The payload comes either from one buffer or from
 * the Y and UV planes in turn. Readers get frameId through the mapping or the descriptor, and
 * header() and data() expose the mapping itself.
 */
#include "shm/SharedFrameBuffer.h"

#include "core/Limits.h"
#include "shm/SlotAtomics.h"

#include <QtGlobal>

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace kivanto {

namespace {
// Mode 0640, the counter at frameId (offset 16).
constexpr SharedSegment::Kind FrameSegment{"SharedFrameBuffer", 0640, false, offsetof(SharedFrameHeader, frameId)};
}

SharedFrameBuffer::SharedFrameBuffer()
    : segment(FrameSegment)
{
}

SharedFrameBuffer::~SharedFrameBuffer() = default;

bool SharedFrameBuffer::create(const std::string& name, std::size_t size)
{
    return segment.create(name, size);
}

bool SharedFrameBuffer::open(const std::string& name, std::optional<uid_t> expectedOwner, SegmentAccess access)
{
    return segment.open(name, expectedOwner, access);
}

void SharedFrameBuffer::close()
{
    segment.close();
}

bool SharedFrameBuffer::writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                   std::uint32_t uvStride, const std::uint8_t* data, std::size_t size)
{
    if (!canTake(size)) {
        return false;
    }
    const SharedFrameHeader fields = nextHeader(width, height, yStride, uvStride, size);
    return segment.writeSlot(&fields, offsetof(SharedFrameHeader, frameId), data, size);
}

bool SharedFrameBuffer::writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                   std::uint32_t uvStride, std::span<const std::uint8_t> yPlane,
                                   std::span<const std::uint8_t> uvPlane)
{
    // Summed in 64 bits before the fit check.
    const std::uint64_t size = std::uint64_t(yPlane.size()) + uvPlane.size();
    if (!canTake(size)) {
        return false;
    }
    const SharedFrameHeader fields = nextHeader(width, height, yStride, uvStride, size);
    // Written one behind the other from the header's end: UV begins at SegmentHeaderBytes +
    // yPlane.size().
    const std::array<std::span<const std::uint8_t>, 2> planes{yPlane, uvPlane};
    return segment.writeSlot(&fields, offsetof(SharedFrameHeader, frameId), planes);
}

bool SharedFrameBuffer::canTake(std::uint64_t size) const
{
    if (!segment.isOpen()) {
        return false;
    }
    // Without the assertion, an opened object still refuses here: open leaves createdSize at 0, so
    // room is below the header size and canTake returns false.
    Q_ASSERT_X(segment.isCreator(), "SharedFrameBuffer::writeFrame", "an opened frame segment is read-only");
    const std::uint64_t room = segment.createdSize();
    // Checking room first keeps the subtraction from wrapping.
    if (room < SegmentHeaderBytes || size > room - SegmentHeaderBytes) {
        spdlog::warn("SharedFrameBuffer: frame too large ({} > {})", size + SegmentHeaderBytes, room);
        return false;
    }
    return true;
}

SharedFrameHeader SharedFrameBuffer::nextHeader(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                                std::uint32_t uvStride, std::uint64_t size)
{
    // Through the descriptor, never a mapping: the service writes, and a mapping faults when the object is
    // shrunk under it. Counter 0 first, the picture, the fields, the counter last (SharedSegment::writeSlot).
    SharedFrameHeader fields{};
    fields.width = width;
    fields.height = height;
    fields.yStride = yStride;
    fields.uvStride = uvStride;
    // nextCounter goes on from the higher of the segment's counter and the one this object last
    // wrote, and skips 0 on wrap.
    fields.frameId = segment.nextCounter();
    fields.dataSize = static_cast<std::uint32_t>(size);
    return fields;
}

std::uint64_t SharedFrameBuffer::readFrameId() const
{
    // Mapped: an acquire load of the counter.
    if (const SharedFrameHeader* mapped = header()) {
        return slot::load(mapped->frameId, std::memory_order_acquire);
    }
    std::uint64_t frameId = 0;
    // Unmapped: one descriptor read of the eight bytes at frameId; closed or too short gives 0.
    return segment.isOpen() && segment.readAt(offsetof(SharedFrameHeader, frameId), &frameId, sizeof frameId) ? frameId
                                                                                                              : 0;
}

const SharedFrameHeader* SharedFrameBuffer::header() const
{
    // Null unless mapped; the fields are live shared memory, to be copied by the rule in
    // SegmentSlot.h.
    return reinterpret_cast<const SharedFrameHeader*>(segment.address());
}

const std::uint8_t* SharedFrameBuffer::data() const
{
    const std::uint8_t* base = segment.address();
    // The payload starts SegmentHeaderBytes past the mapping's start.
    return base == nullptr ? nullptr : base + SegmentHeaderBytes;
}

} // namespace kivanto
