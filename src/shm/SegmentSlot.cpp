/*
 * Takes one published slot (a frame or a capture packet) out of a segment another process writes.
 * It does so either straight from a mapping or by positioned reads through a descriptor. Both
 * paths follow one rule. First load the slot's counter and skip zero or the counter already taken.
 * Then bound the length, copy the header fields and the payload, and load the counter again. A
 * changed counter means a writer overtook the copy, which must be discarded. The exported
 * functions pick the header's counter and length members, and readSlot picks the mapped or
 * descriptor path from the buffer's state.
 */
#include "shm/SegmentSlot.h"

#include "core/DescriptorIo.h"
#include "core/Limits.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SharedFrameBuffer.h"
#include "shm/SharedSegment.h"
#include "shm/SlotAtomics.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

namespace kivanto {

namespace {

using std::memory_order_acquire;
using std::memory_order_relaxed;

// Step 3's header part: the fields, the counter and length the rule checked, and room for the payload.
template <auto Counter, auto Length, typename Header, typename CopyFields>
void takeHeader(const Header& shared, std::uint64_t counter, std::uint64_t length, SegmentSlot<Header>& out,
                CopyFields copyFields)
{
    out.header = Header{};
    copyFields(shared, out.header);
    out.header.*Counter = counter;
    out.header.*Length = static_cast<std::uint32_t>(length);
    out.payload.resize(length);
}

// The rule, once for both headers: `Counter` and `Length` name the header's counter and payload length,
// `copyFields` copies the header's other fields, `take` makes step 3's payload copy (header copy, payload in the
// segment, length) and returns false when it takes nothing.
template <auto Counter, auto Length, typename Header, typename CopyFields, typename Take>
SlotRead readSlotWith(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, Header& outHeader,
                      CopyFields copyFields, Take take)
{
    // A segment too small to hold even the header reads as empty rather than invalid, so polling
    // before it is sized just finds nothing.
    if (segment == nullptr || mappedSize < SegmentHeaderBytes) {
        return SlotRead::NothingNew;
    }
    const auto& shared = *static_cast<const Header*>(segment);
    // An acquire load, so the length, fields and payload read below are ordered after this
    // counter.
    const std::uint64_t counter = slot::load(shared.*Counter, memory_order_acquire);
    // Zero means there is nothing to take; equal to lastTaken means the caller already holds this
    // slot.
    if (counter == 0 || counter == lastTaken) {
        return SlotRead::NothingNew;
    }
    const std::uint64_t length = slot::load(shared.*Length, memory_order_relaxed);
    // The length comes from the other process and must fit in what is mapped past the header: with
    // mappedSize = SegmentHeaderBytes + 1000, lengths up to 1000 pass. The check above keeps this
    // subtraction from wrapping.
    if (length > mappedSize - SegmentHeaderBytes) {
        return SlotRead::Invalid;
    }
    // The header copy is complete before take runs, so the callback can use the size and
    // dimensions to place the payload.
    outHeader = Header{};
    copyFields(shared, outHeader);
    outHeader.*Counter = counter;
    outHeader.*Length = static_cast<std::uint32_t>(length);
    if (!take(std::as_const(outHeader), static_cast<const std::uint8_t*>(segment) + SegmentHeaderBytes, length)) {
        return SlotRead::Invalid;
    }
    // Orders the copy before the second counter load: a copy that saw any byte of a later write sees that
    // write's 0 (or its new counter) here.
    std::atomic_thread_fence(memory_order_acquire);
    // A different counter means a writer started over the slot during the copy, so the copy may
    // mix two writes.
    if (slot::load(shared.*Counter, memory_order_relaxed) != counter) {
        return SlotRead::Overtaken;
    }
    return SlotRead::Taken;
}

template <auto Counter, auto Length, typename Header, typename CopyFields>
SlotRead readSlotOf(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, SegmentSlot<Header>& out,
                    CopyFields copyFields)
{
    // Copies into out's own buffer, sized exactly to length; memcpy is skipped for an empty
    // payload.
    return readSlotWith<Counter, Length>(segment, mappedSize, lastTaken, out.header, copyFields,
                                         [&out](const Header&, const std::uint8_t* payload, std::uint64_t length) {
                                             out.payload.resize(length);
                                             if (length > 0) {
                                                 std::memcpy(out.payload.data(), payload, length);
                                             }
                                             return true;
                                         });
}

// The rule through a descriptor: each load of the rule is one read, the header's fields in one. `take` reads
// step 3's payload (header copy, descriptor, length) and returns Taken, NothingNew when the object ends first,
// or Invalid to take nothing. An Invalid result leaves the counter in `outHeader`.
template <auto Counter, auto Length, typename Header, typename CopyFields, typename Take>
SlotRead readSlotAtWith(int descriptor, std::size_t counterOffset, std::uint64_t lastTaken, Header& outHeader,
                        CopyFields copyFields, Take take)
{
    std::uint64_t counter = 0;
    // One read of the counter alone. A failed read counts as nothing new, not as invalid.
    if (descriptor < 0 || !readFullyAt(descriptor, counterOffset, &counter, sizeof counter) || counter == 0
        || counter == lastTaken) {
        return SlotRead::NothingNew;
    }
    Header shared{};
    // The whole header in one read; its counter field is not used, since the counter read first is
    // the one checked again later.
    if (!readFullyAt(descriptor, 0, &shared, sizeof shared)) {
        return SlotRead::NothingNew;
    }
    const std::uint64_t length = shared.*Length;
    outHeader = Header{};
    outHeader.*Counter = counter;
    // Without a mapping size, the bound is the largest message less the header.
    if (length > MaxMessageBytes - SegmentHeaderBytes) {
        return SlotRead::Invalid;
    }
    copyFields(shared, outHeader);
    outHeader.*Length = static_cast<std::uint32_t>(length);
    // A payload read that ends early passes back NothingNew, so the same counter can be tried
    // again later.
    if (const SlotRead taken = take(std::as_const(outHeader), descriptor, length); taken != SlotRead::Taken) {
        return taken;
    }
    std::uint64_t again = 0;
    // Reads the counter again after the payload; a value that differs means the copy may span two
    // writes.
    if (!readFullyAt(descriptor, counterOffset, &again, sizeof again)) {
        return SlotRead::NothingNew;
    }
    if (again != counter) {
        return SlotRead::Overtaken;
    }
    return SlotRead::Taken;
}

template <auto Counter, auto Length, typename Header, typename CopyFields>
SlotRead readSlotAt(int descriptor, std::size_t counterOffset, std::uint64_t lastTaken, SegmentSlot<Header>& out,
                    CopyFields copyFields)
{
    const SlotRead result =
        readSlotAtWith<Counter, Length>(descriptor, counterOffset, lastTaken, out.header, copyFields,
                                        [&out](const Header&, int object, std::uint64_t length) {
                                            out.payload.resize(length);
                                            return readFullyAt(object, SegmentHeaderBytes, out.payload.data(), length)
                                                       ? SlotRead::Taken
                                                       : SlotRead::NothingNew;
                                        });
    // Only NothingNew clears the payload, so a short read leaves no partial bytes behind.
    if (result == SlotRead::NothingNew) {
        out.payload.clear();
    }
    return result;
}

// Relaxed loads are enough here: the rule's fence and second counter load decide whether these
// values belong to one write.
void copyFrameFields(const SharedFrameHeader& from, SharedFrameHeader& to)
{
    to.width = slot::load(from.width, memory_order_relaxed);
    to.height = slot::load(from.height, memory_order_relaxed);
    to.yStride = slot::load(from.yStride, memory_order_relaxed);
    to.uvStride = slot::load(from.uvStride, memory_order_relaxed);
}

void copyPacketFields(const SharedCapturePacketHeader& from, SharedCapturePacketHeader& to)
{
    to.keyFrame = slot::load(from.keyFrame, memory_order_relaxed);
    to.width = slot::load(from.width, memory_order_relaxed);
    to.height = slot::load(from.height, memory_order_relaxed);
    to.timestampMs = slot::load(from.timestampMs, memory_order_relaxed);
}

} // namespace

SlotRead readFrameSlot(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, FrameSlot& out)
{
    // Frames are keyed by frameId and sized by dataSize.
    return readSlotOf<&SharedFrameHeader::frameId, &SharedFrameHeader::dataSize>(segment, mappedSize, lastTaken, out,
                                                                                 copyFrameFields);
}

SlotRead readPacketSlot(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, PacketSlot& out)
{
    return readSlotOf<&SharedCapturePacketHeader::sequence, &SharedCapturePacketHeader::size>(
        segment, mappedSize, lastTaken, out, copyPacketFields);
}

SlotRead readFrameSlotInto(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken,
                           SharedFrameHeader& header, const FramePayloadTake& take)
{
    return readSlotWith<&SharedFrameHeader::frameId, &SharedFrameHeader::dataSize>(segment, mappedSize, lastTaken,
                                                                                   header, copyFrameFields, take);
}

SlotRead readFrameSlotAt(int descriptor, std::uint64_t lastTaken, FrameSlot& out)
{
    // The offset lets the counter be read alone, before the whole header.
    return readSlotAt<&SharedFrameHeader::frameId, &SharedFrameHeader::dataSize>(
        descriptor, offsetof(SharedFrameHeader, frameId), lastTaken, out, copyFrameFields);
}

SlotRead readFrameSlotAtInto(int descriptor, std::uint64_t lastTaken, SharedFrameHeader& header,
                             const FramePayloadRead& take)
{
    return readSlotAtWith<&SharedFrameHeader::frameId, &SharedFrameHeader::dataSize>(
        descriptor, offsetof(SharedFrameHeader, frameId), lastTaken, header, copyFrameFields, take);
}

SlotRead readPacketSlotAt(int descriptor, std::uint64_t lastTaken, PacketSlot& out)
{
    return readSlotAt<&SharedCapturePacketHeader::sequence, &SharedCapturePacketHeader::size>(
        descriptor, offsetof(SharedCapturePacketHeader, sequence), lastTaken, out, copyPacketFields);
}

SlotRead readSlot(const SharedFrameBuffer& buffer, std::uint64_t lastTaken, FrameSlot& out)
{
    // A frame buffer with no mapped header is read through its descriptor.
    if (buffer.header() == nullptr) {
        return readFrameSlotAt(buffer.descriptor(), lastTaken, out);
    }
    return readFrameSlot(buffer.header(), buffer.mappedSize(), lastTaken, out);
}

SlotRead readSlot(const SharedCaptureBuffer& buffer, std::uint64_t lastTaken, PacketSlot& out)
{
    // A capture buffer with nothing mapped is read through its descriptor.
    if (buffer.mappedSize() == 0) {
        return readPacketSlotAt(buffer.descriptor(), lastTaken, out);
    }
    const SharedCapturePacketHeader* header = nullptr;
    const std::uint8_t* data = nullptr;
    // readPacket points at the mapping only when a slot is there; the rule loads the counter again itself.
    buffer.readPacket(header, data);
    // With no slot there, mappedSize 0 makes the rule answer NothingNew.
    return readPacketSlot(header, header == nullptr ? 0 : buffer.mappedSize(), lastTaken, out);
}

const char* toString(SlotRead result)
{
    switch (result) {
    case SlotRead::NothingNew:
        return "NothingNew";
    case SlotRead::Invalid:
        return "Invalid";
    case SlotRead::Overtaken:
        return "Overtaken";
    case SlotRead::Taken:
        return "Taken";
    }
    // Reached only for a value outside the four enumerators.
    return "Unknown";
}

} // namespace kivanto
