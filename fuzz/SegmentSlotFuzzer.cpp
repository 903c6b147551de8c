// Runs the reading rule of both segments over arbitrary headers in a small mapping and checks every
// answer against a plain reference. The mapping ends at a page the process may not touch, and ASan is told
// that everything around it is off limits, so a copy of even one byte beyond it fails the run.
//
// Input: [mapped size: 2 bytes little-endian][last counter taken: 8 bytes little-endian][the mapping's bytes].

#include "shm/SegmentSlot.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kivanto::FrameSlot;
using kivanto::PacketSlot;
using kivanto::SlotRead;

constexpr std::size_t MaxMapping = 8192; // bytes

std::uint64_t little(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= std::uint64_t(data[i]) << (8 * i);
    }
    return value;
}

// Pages for the largest mapping and one inaccessible page after them.
struct Region {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t usable = (MaxMapping + 8 + page - 1) / page * page;
    std::uint8_t* base = nullptr;

    Region()
    {
        void* mapped = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED || ::mprotect(static_cast<std::uint8_t*>(mapped) + usable, page, PROT_NONE) != 0) {
            std::abort();
        }
        base = static_cast<std::uint8_t*>(mapped);
    }
    std::uint8_t* end() const { return base + usable; }
};

// The answer the rule must give for `mapping`; `offset` is where the counter sits, `lengthOffset` the length.
SlotRead reference(const std::uint8_t* mapping, std::uint64_t size, std::uint64_t last, std::size_t counterOffset,
                   std::size_t lengthOffset)
{
    if (size < 32) {
        return SlotRead::NothingNew;
    }
    const std::uint64_t counter = little(mapping + counterOffset, 8);
    if (counter == 0 || counter == last) {
        return SlotRead::NothingNew;
    }
    return little(mapping + lengthOffset, 4) > size - 32 ? SlotRead::Invalid : SlotRead::Taken;
}

template <typename Slot>
bool payloadMatches(const Slot& slot, const std::uint8_t* mapping, std::size_t lengthOffset)
{
    const std::uint64_t length = little(mapping + lengthOffset, 4);
    return slot.payload.size() == length && std::equal(slot.payload.begin(), slot.payload.end(), mapping + 32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Region region;
    if (size < 10) {
        return 0;
    }
    const std::size_t mappedSize = std::min<std::size_t>(little(data, 2), MaxMapping);
    const std::uint64_t last = little(data + 2, 8);
    // 8-byte aligned like a real mapping, and as close to the guard page as that allows; the slack between
    // its end and the page is poisoned with everything in front of it.
    std::uint8_t* const mapping = region.end() - ((mappedSize + 7) / 8 * 8);
    ASAN_UNPOISON_MEMORY_REGION(region.base, region.usable);
    std::memset(mapping, 0, mappedSize);
    std::memcpy(mapping, data + 10, std::min(mappedSize, size - 10));
    ASAN_POISON_MEMORY_REGION(region.base, region.usable);
    ASAN_UNPOISON_MEMORY_REGION(mapping, mappedSize);

    FrameSlot frame;
    PacketSlot packet;
    const SlotRead frameRead = kivanto::readFrameSlot(mapping, mappedSize, last, frame);
    const SlotRead packetRead = kivanto::readPacketSlot(mapping, mappedSize, last, packet);
    if (frameRead != reference(mapping, mappedSize, last, 16, 24)
        || packetRead != reference(mapping, mappedSize, last, 0, 8)) {
        std::abort();
    }
    if (frameRead == SlotRead::Taken
        && (!payloadMatches(frame, mapping, 24) || frame.header.frameId != little(mapping + 16, 8)
            || frame.header.width != little(mapping, 4) || frame.header.uvStride != little(mapping + 12, 4))) {
        std::abort();
    }
    if (packetRead == SlotRead::Taken
        && (!payloadMatches(packet, mapping, 8) || packet.header.sequence != little(mapping, 8)
            || packet.header.timestampMs != static_cast<std::int64_t>(little(mapping + 24, 8)))) {
        std::abort();
    }
    if (frameRead != SlotRead::Taken && !frame.payload.empty()) {
        std::abort();
    }
    return 0;
}
