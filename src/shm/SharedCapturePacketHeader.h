#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kivanto {

// The 32 bytes in front of the packet in the capture segment, in the machine's byte order. The desktop
// client's agent writes, the service's capture-feed reader reads; `sequence` is stored last and says a new
// packet is complete (0: none yet, or a write is in progress).
struct SharedCapturePacketHeader {
    std::uint64_t sequence;
    std::uint32_t size;       // packet bytes behind the header
    std::uint8_t keyFrame;    // 1 or 0
    std::uint8_t reserved[3]; // zero from creation, never written
    std::uint32_t width;      // encoded picture
    std::uint32_t height;
    std::int64_t timestampMs; // capture time, milliseconds since the Unix epoch
};

static_assert(sizeof(SharedCapturePacketHeader) == 32);
static_assert(offsetof(SharedCapturePacketHeader, sequence) == 0);
static_assert(offsetof(SharedCapturePacketHeader, size) == 8);
static_assert(offsetof(SharedCapturePacketHeader, keyFrame) == 12);
static_assert(offsetof(SharedCapturePacketHeader, reserved) == 13);
static_assert(offsetof(SharedCapturePacketHeader, width) == 16);
static_assert(offsetof(SharedCapturePacketHeader, height) == 20);
static_assert(offsetof(SharedCapturePacketHeader, timestampMs) == 24);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(alignof(SharedCapturePacketHeader) >= std::atomic_ref<std::uint64_t>::required_alignment);

} // namespace kivanto
