#pragma once

#include "shm/SharedCapturePacketHeader.h"
#include "shm/SharedFrameHeader.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kivanto {

class SharedCaptureBuffer;
class SharedFrameBuffer;

// The reading rule of both segments, for every reader (the service's capture-feed reader, the desktop
// client's frame read-out), through a mapping or through the object's descriptor:
//   1. load the counter (acquire); 0 (no slot, or a write in progress) or the one taken last: nothing new;
//   2. load the payload length once into a local; more than the room behind the header (the mapped size, or
//      through a descriptor the message limit whatever the object's size): take nothing;
//   3. copy the header fields and that many payload bytes;
//   4. load the counter again after an acquire fence; changed: a write overtook the copy, drop it.
// Writers store 0 in the counter before they touch the slot and the new counter last, so step 4 sees every
// write that overlapped the copy. The header is never fetched a second time: a writer in the other process
// may change the length between two fetches, and only the checked local value bounds the copy. Through a
// descriptor each load is one read (the header's fields in one), and an object that ends before the slot does
// (someone shrank it) is nothing new.

enum class SlotRead {
    NothingNew, // counter 0 or the one taken last, nothing open, or the object ends before the slot
    Invalid,    // the length points past the room behind the header; nothing was copied
    Overtaken,  // a write replaced the slot during the copy; the copy is to be dropped
    Taken,      // the copy is whole and consistent
};

// One reader's copy of a slot. `header` holds the counter and the length the copy was made with.
// Meaningful only after SlotRead::Taken; the payload's storage is reused by the next read.
template <typename Header>
struct SegmentSlot {
    Header header{};
    std::vector<std::uint8_t> payload;
};

using FrameSlot = SegmentSlot<SharedFrameHeader>;
using PacketSlot = SegmentSlot<SharedCapturePacketHeader>;

// `segment` is the start of a mapping of `mappedSize` bytes (null: nothing mapped); `lastTaken` the counter
// of the last slot this reader took (0 at first). Never reads outside [segment, segment + mappedSize).
SlotRead readFrameSlot(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, FrameSlot& out);
SlotRead readPacketSlot(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken, PacketSlot& out);

// The rule over a frame mapping without a copy of its own: step 3 hands the header copy and the payload, still in
// the segment, to `take`, which copies what it keeps and returns false to take nothing (then Invalid). Its copy
// may be used only when the result is Taken.
using FramePayloadTake =
    std::function<bool(const SharedFrameHeader& header, const std::uint8_t* payload, std::uint64_t length)>;
SlotRead readFrameSlotInto(const void* segment, std::uint64_t mappedSize, std::uint64_t lastTaken,
                           SharedFrameHeader& header, const FramePayloadTake& take);

// The same through the descriptor of a segment (negative: nothing open). Never reads more than the message
// limit, whatever the object's size.
SlotRead readFrameSlotAt(int descriptor, std::uint64_t lastTaken, FrameSlot& out);
SlotRead readPacketSlotAt(int descriptor, std::uint64_t lastTaken, PacketSlot& out);

// The rule through a frame segment's descriptor without a copy of its own: step 3 hands the header copy to
// `take`, which reads the payload bytes it keeps from the descriptor, behind the header, and returns Taken when
// it has them all, NothingNew when the object ended first, or Invalid to take nothing. After an Invalid result
// `header` holds the counter.
using FramePayloadRead = std::function<SlotRead(const SharedFrameHeader& header, int descriptor, std::uint64_t length)>;
SlotRead readFrameSlotAtInto(int descriptor, std::uint64_t lastTaken, SharedFrameHeader& header,
                             const FramePayloadRead& take);

// The same over an object: through its mapping, or its descriptor when it has none.
SlotRead readSlot(const SharedFrameBuffer& buffer, std::uint64_t lastTaken, FrameSlot& out);
SlotRead readSlot(const SharedCaptureBuffer& buffer, std::uint64_t lastTaken, PacketSlot& out);

const char* toString(SlotRead result);

} // namespace kivanto
