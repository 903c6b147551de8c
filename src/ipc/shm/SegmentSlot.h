#pragma once

#include "ipc/shm/SharedCapturePacketHeader.h"
#include "ipc/shm/SharedFrameHeader.h"

#include <cstdint>
#include <vector>

namespace kivanto {

class SharedCaptureBuffer;
class SharedFrameBuffer;

// The reading rule of both segments, for every reader (the service's capture-feed reader, the desktop
// client's frame read-out):
//   1. load the counter (acquire); 0 (no slot, or a write in progress) or the one taken last: nothing new;
//   2. load the payload length once into a local; more than the mapped size minus the header: take nothing;
//   3. copy the header fields and that many payload bytes;
//   4. load the counter again after an acquire fence; changed: a write overtook the copy, drop it.
// Writers store 0 in the counter before they touch the slot and the new counter last, so step 4 sees every
// write that overlapped the copy. The header is never fetched a second time: a writer in the other process
// may change the length between two fetches, and only the checked local value bounds the copy.

enum class SlotRead {
    NothingNew, // counter 0 or the one taken last, or nothing mapped
    Invalid,    // the length points past the mapping; nothing was copied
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

// The same over an object's own mapping.
SlotRead readSlot(const SharedFrameBuffer& buffer, std::uint64_t lastTaken, FrameSlot& out);
SlotRead readSlot(const SharedCaptureBuffer& buffer, std::uint64_t lastTaken, PacketSlot& out);

const char* toString(SlotRead result);

} // namespace kivanto
