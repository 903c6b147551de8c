#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kivanto {

// The 32 bytes in front of the picture in the frame segment, in the machine's byte order. The service writes,
// the desktop client reads; `frameId` is stored last and says a new picture is complete (0: none yet, or a
// write is in progress).
struct SharedFrameHeader {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t yStride;  // bytes per row of the Y plane
    std::uint32_t uvStride; // bytes per row of the interleaved UV plane
    std::uint64_t frameId;
    std::uint32_t dataSize; // NV12 bytes behind the header
    std::uint32_t reserved; // zero from creation, never written
};

static_assert(sizeof(SharedFrameHeader) == 32);
static_assert(offsetof(SharedFrameHeader, width) == 0);
static_assert(offsetof(SharedFrameHeader, height) == 4);
static_assert(offsetof(SharedFrameHeader, yStride) == 8);
static_assert(offsetof(SharedFrameHeader, uvStride) == 12);
static_assert(offsetof(SharedFrameHeader, frameId) == 16);
static_assert(offsetof(SharedFrameHeader, dataSize) == 24);
static_assert(offsetof(SharedFrameHeader, reserved) == 28);
// The counter is shared between two processes: its atomic access must not fall back to a lock.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(alignof(SharedFrameHeader) >= std::atomic_ref<std::uint64_t>::required_alignment);

} // namespace kivanto
