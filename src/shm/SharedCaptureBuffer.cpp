/*
 * Wraps one SharedSegment of the capture kind and writes or peeks at its single packet slot.
 * create, open and close pass straight to the segment. writePacket writes through the mapping when
 * there is one, and otherwise through SharedSegment::writeSlot on the descriptor; either way the
 * sequence is zeroed first and the new one is stored last. readPacket only loads the sequence and,
 * when mapped, points the caller into the live mapping, leaving the copy to the reading rule.
 */
#include "shm/SharedCaptureBuffer.h"

#include "core/Limits.h"
#include "shm/SlotAtomics.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace kivanto {

namespace {
// Mode 0660; the counter offset tells the segment where `sequence` lies, for nextCounter and the
// descriptor writes.
constexpr SharedSegment::Kind CaptureSegment{"SharedCaptureBuffer", 0660, true,
                                             offsetof(SharedCapturePacketHeader, sequence)};
}

SharedCaptureBuffer::SharedCaptureBuffer()
    : segment(CaptureSegment)
{
}

SharedCaptureBuffer::~SharedCaptureBuffer() = default;

bool SharedCaptureBuffer::create(const std::string& name, std::size_t size)
{
    return segment.create(name, size);
}

bool SharedCaptureBuffer::open(const std::string& name, std::optional<uid_t> expectedOwner, SegmentAccess access)
{
    return segment.open(name, expectedOwner, access);
}

void SharedCaptureBuffer::close()
{
    segment.close();
}

bool SharedCaptureBuffer::writePacket(const std::uint8_t* data, std::size_t size, bool keyFrame, std::uint32_t width,
                                      std::uint32_t height, std::int64_t timestampMs)
{
    std::uint8_t* const base = segment.address();
    // With no mapping, only a descriptor the segment reports as writable can take the packet.
    if (base == nullptr && !segment.writesThroughDescriptor()) {
        return false; // closed, or a reader's descriptor
    }
    const std::uint64_t room = base != nullptr ? segment.mappedSize() : segment.writableSize();
    // Testing room against the header first keeps room - SegmentHeaderBytes from wrapping.
    if (room < SegmentHeaderBytes || size > room - SegmentHeaderBytes) {
        spdlog::warn("SharedCaptureBuffer: packet too large ({} > {})", std::uint64_t(size) + SegmentHeaderBytes, room);
        return false;
    }
    // The header is built locally; writeSlot writes counter 0, the payload, the other fields and
    // the counter last, each as a separate write.
    if (base == nullptr) {
        SharedCapturePacketHeader fields{};
        fields.sequence = segment.nextCounter();
        fields.size = static_cast<std::uint32_t>(size);
        fields.keyFrame = keyFrame ? 1 : 0;
        fields.width = width;
        fields.height = height;
        fields.timestampMs = timestampMs;
        return segment.writeSlot(&fields, offsetof(SharedCapturePacketHeader, sequence), data, size);
    }
    auto& header = *reinterpret_cast<SharedCapturePacketHeader*>(base);
    // Taken before the zeroing, because it reads the counter still in the segment and goes on past
    // it.
    const std::uint64_t sequence = segment.nextCounter();
    // Sequence 0 while the slot changes, as in SharedFrameBuffer::writeFrame: the capture-feed reader's
    // re-check then catches every copy this write overlaps.
    slot::store(header.sequence, std::uint64_t{0}, std::memory_order_relaxed);
    // Orders the zero before the payload and field stores, so a reader that sees any of them and
    // reloads the sequence finds 0 or the new value.
    std::atomic_thread_fence(std::memory_order_release);
    // memcpy is skipped for an empty packet, where `data` may be null.
    if (size > 0) {
        std::memcpy(base + SegmentHeaderBytes, data, size);
    }
    slot::store(header.size, static_cast<std::uint32_t>(size), std::memory_order_relaxed);
    slot::store(header.keyFrame, static_cast<std::uint8_t>(keyFrame ? 1 : 0), std::memory_order_relaxed);
    slot::store(header.width, width, std::memory_order_relaxed);
    slot::store(header.height, height, std::memory_order_relaxed);
    slot::store(header.timestampMs, timestampMs, std::memory_order_relaxed);
    slot::store(header.sequence, sequence, std::memory_order_release);
    return true;
}

std::uint64_t SharedCaptureBuffer::readPacket(const SharedCapturePacketHeader*& header, const std::uint8_t*& data) const
{
    header = nullptr;
    data = nullptr;
    const std::uint8_t* base = segment.address();
    // Unmapped: only the sequence is read through the descriptor; the pointers stay null, and a
    // closed segment or short read gives 0.
    if (base == nullptr) {
        std::uint64_t sequence = 0;
        return segment.isOpen()
                       && segment.readAt(offsetof(SharedCapturePacketHeader, sequence), &sequence, sizeof sequence)
                   ? sequence
                   : 0;
    }
    const auto* mapped = reinterpret_cast<const SharedCapturePacketHeader*>(base);
    const std::uint64_t sequence = slot::load(mapped->sequence, std::memory_order_acquire);
    // The pointers reach memory the writer may overwrite at any moment.
    if (sequence != 0) {
        header = mapped;
        data = base + SegmentHeaderBytes;
    }
    return sequence;
}

} // namespace kivanto
