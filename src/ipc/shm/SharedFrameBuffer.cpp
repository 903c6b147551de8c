/*
 * Wraps one SharedSegment of the frame kind. Create, open and close pass straight to it;
 * writeFrame fills the single slot by the counter rule; the read side exposes the counter, header
 * and payload pointer over the same mapping. Only the creating side writes, and readers copy
 * through the reading rule and re-check frameId afterwards.
 */
#include "ipc/shm/SharedFrameBuffer.h"

#include "core/Limits.h"
#include "ipc/shm/SlotAtomics.h"

#include <QtGlobal>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

namespace kivanto {

namespace {
// Opened with mode 0640, and the false makes SharedSegment::open map the object read-only.
constexpr SharedSegment::Kind FrameSegment{"SharedFrameBuffer", 0640, false};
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

bool SharedFrameBuffer::open(const std::string& name, std::optional<uid_t> expectedOwner)
{
    return segment.open(name, expectedOwner);
}

void SharedFrameBuffer::close()
{
    segment.close();
}

bool SharedFrameBuffer::writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                   std::uint32_t uvStride, const std::uint8_t* data, std::size_t size)
{
    std::uint8_t* const base = segment.address();
    if (base == nullptr) {
        return false;
    }
    Q_ASSERT_X(segment.isCreator(), "SharedFrameBuffer::writeFrame", "an opened frame segment is read-only");
    const std::uint64_t mapped = segment.mappedSize();
    // Written as a subtraction so that a huge size cannot overflow a sum, with the first test
    // keeping that subtraction from wrapping. For example, a 16 MiB mapping takes at most 16 MiB
    // minus SegmentHeaderBytes of payload.
    if (mapped < SegmentHeaderBytes || size > mapped - SegmentHeaderBytes) {
        spdlog::warn("SharedFrameBuffer: frame too large ({} > {})", std::uint64_t(size) + SegmentHeaderBytes, mapped);
        return false;
    }
    auto& header = *reinterpret_cast<SharedFrameHeader*>(base);
    // Counter 0 while the slot changes: a reader that copied across this write sees 0 (or the next counter)
    // on its re-check instead of the counter it started with, and drops the copy. The fence keeps the
    // payload stores from being seen before the 0.
    slot::store(header.frameId, std::uint64_t{0}, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (size > 0) {
        std::memcpy(base + SegmentHeaderBytes, data, size);
    }
    slot::store(header.dataSize, static_cast<std::uint32_t>(size), std::memory_order_relaxed);
    slot::store(header.width, width, std::memory_order_relaxed);
    slot::store(header.height, height, std::memory_order_relaxed);
    slot::store(header.yStride, yStride, std::memory_order_relaxed);
    slot::store(header.uvStride, uvStride, std::memory_order_relaxed);
    // Stored last with release, so a reader that acquires this counter also sees the payload and
    // every header field written above.
    slot::store(header.frameId, segment.nextCounter(), std::memory_order_release);
    return true;
}

std::uint64_t SharedFrameBuffer::readFrameId() const
{
    const SharedFrameHeader* mapped = header();
    // A result of 0 means either nothing mapped or a write in progress, and a reader treats both
    // as nothing new.
    return mapped == nullptr ? 0 : slot::load(mapped->frameId, std::memory_order_acquire);
}

const SharedFrameHeader* SharedFrameBuffer::header() const
{
    return reinterpret_cast<const SharedFrameHeader*>(segment.address());
}

const std::uint8_t* SharedFrameBuffer::data() const
{
    const std::uint8_t* base = segment.address();
    return base == nullptr ? nullptr : base + SegmentHeaderBytes;
}

} // namespace kivanto
