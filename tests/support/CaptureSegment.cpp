/*
 * Owns a SharedCaptureBuffer created under a name unique to this process and collects the packets
 * written into it. create drops any earlier buffer and name before making a new one. It resets the
 * collected packets, the last sequence and the gap count only when that succeeds. poll feeds the
 * last sequence seen to readSlot, then appends each new slot and counts the sequence numbers it
 * skipped.
 */
#include "support/CaptureSegment.h"

#include "shm/SharedCaptureBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace kivanto::test {

namespace {
// Shared by all instances, so each segment in the process gets its own suffix.
std::atomic<int> nextSegment{0};
}

CaptureSegment::CaptureSegment()
    : segmentName("/kivanto_fake_capture_" + std::to_string(::getpid()) + "_" + std::to_string(nextSegment++))
{
}

CaptureSegment::~CaptureSegment()
{
    buffer.reset();
    unlink();
}

bool CaptureSegment::create(std::size_t size)
{
    buffer.reset();
    unlink();
    auto made = std::make_unique<SharedCaptureBuffer>();
    // On failure the buffer stays null, so poll returns false, and the earlier packets and
    // counters stay as they were.
    if (!made->create(segmentName, size)) {
        return false;
    }
    buffer = std::move(made);
    taken.clear();
    lastSequence = 0;
    gaps = 0;
    return true;
}

void CaptureSegment::unlink()
{
    ::shm_unlink(segmentName.c_str());
}

bool CaptureSegment::poll()
{
    if (!buffer) {
        return false;
    }
    PacketSlot slot;
    if (readSlot(*buffer, lastSequence, slot) != SlotRead::Taken) {
        return false;
    }
    if (slot.header.sequence > lastSequence) {
        // Example: lastSequence 3 and a slot at 6 add 2 to gaps, for 4 and 5.
        gaps += slot.header.sequence - lastSequence - 1;
    } // else a new writer, counting from 1 again
    lastSequence = slot.header.sequence;
    taken.push_back(std::move(slot));
    return true;
}

const PacketSlot* CaptureSegment::firstKeyPacket() const
{
    for (const PacketSlot& packet : taken) {
        if (packet.header.keyFrame == 1) {
            return &packet;
        }
    }
    return nullptr;
}

std::uint64_t CaptureSegment::sequence() const
{
    const SharedCapturePacketHeader* header = nullptr;
    const std::uint8_t* data = nullptr;
    // Without a buffer the answer is 0; header and data pointers are discarded.
    return buffer ? buffer->readPacket(header, data) : 0;
}

} // namespace kivanto::test
