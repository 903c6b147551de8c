#pragma once

#include "ipc/shm/SharedFrameHeader.h"
#include "ipc/shm/SharedSegment.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivanto {

// The frame segment: one decoded NV12 picture behind a SharedFrameHeader, written by the service (the
// creator, on its main thread) and read by the desktop client (which opens it read-only). A new picture
// overwrites the last one in place; readers take a copy by the reading rule (SegmentSlot.h).
class SharedFrameBuffer {
public:
    SharedFrameBuffer();
    ~SharedFrameBuffer();
    SharedFrameBuffer(const SharedFrameBuffer&) = delete;
    SharedFrameBuffer& operator=(const SharedFrameBuffer&) = delete;

    // Creates the named object (mode 0640) or reuses one this effective user owns, sizes it, maps it for
    // reading and writing and zeroes the header. An object under the name that belongs to anyone else is
    // removed first. False, logged and closed on any failure.
    bool create(const std::string& name, std::size_t size);
    // Maps an existing object read-only at the size it has. Never creates one.
    // With `expectedOwner`, only an object that uid owns (see SharedSegment::open).
    bool open(const std::string& name, std::optional<uid_t> expectedOwner = std::nullopt);
    // Unmaps and closes; the creator also removes the name. Harmless when closed.
    void close();

    // Only on the creating object. Refuses (false) a picture that does not fit behind the header, leaving
    // the previous one in place; stores frameId last.
    bool writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride, std::uint32_t uvStride,
                    const std::uint8_t* data, std::size_t size);

    // The header's frameId (acquire), 0 when nothing is mapped.
    std::uint64_t readFrameId() const;
    // The mapped header and the byte behind it; null when nothing is mapped.
    const SharedFrameHeader* header() const;
    const std::uint8_t* data() const;
    // Bytes mapped, header included; 0 when nothing is mapped.
    std::uint64_t mappedSize() const { return segment.mappedSize(); }

private:
    SharedSegment segment;
};

} // namespace kivanto
