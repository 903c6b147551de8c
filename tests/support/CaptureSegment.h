#pragma once

#include "shm/SegmentSlot.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivanto {
class SharedCaptureBuffer;
}

namespace kivanto::test {

// The service's side of the capture segment for the agent's tests: creates the segment under a name unique to
// the test process (removed with the object) and takes the packets the agent writes through the reading rule.
class CaptureSegment {
public:
    CaptureSegment();
    ~CaptureSegment();
    CaptureSegment(const CaptureSegment&) = delete;
    CaptureSegment& operator=(const CaptureSegment&) = delete;

    const std::string& name() const { return segmentName; }
    // Creates the segment, header included, at `size` bytes; a second call replaces it.
    bool create(std::size_t size);
    // Unlinks the name; the mappings stay.
    void unlink();

    // Takes the packet now in the segment when it is new; true when one was taken (appended to packets()).
    bool poll();
    const std::vector<PacketSlot>& packets() const { return taken; }
    // The first packet taken that its writer flagged as a key frame; null when none was.
    const PacketSlot* firstKeyPacket() const;
    // Packets overwritten before poll saw them (gaps in one writer's sequence).
    std::uint64_t missed() const { return gaps; }
    // The sequence in the segment now (0: none yet).
    std::uint64_t sequence() const;

private:
    std::string segmentName;
    std::unique_ptr<SharedCaptureBuffer> buffer;
    std::vector<PacketSlot> taken;
    std::uint64_t lastSequence = 0;
    std::uint64_t gaps = 0;
};

} // namespace kivanto::test
