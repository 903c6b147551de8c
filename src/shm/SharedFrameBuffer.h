#pragma once

#include "shm/SharedFrameHeader.h"
#include "shm/SharedSegment.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivanto {

// The frame segment: one decoded NV12 picture behind a SharedFrameHeader, written by the service (the
// creator, on its main thread, through the object's descriptor) and read by the desktop client (through a
// read-only descriptor of its own, SegmentAccess::Descriptor). A new picture overwrites the last one in place; readers take a copy by the reading rule
// (SegmentSlot.h).
class SharedFrameBuffer {
public:
    SharedFrameBuffer();
    ~SharedFrameBuffer();
    SharedFrameBuffer(const SharedFrameBuffer&) = delete;
    SharedFrameBuffer& operator=(const SharedFrameBuffer&) = delete;

    // Creates the named object (mode 0640) or reuses one this effective user owns, sizes it and zeroes the
    // header through its descriptor; never maps it. Whatever else is under the name (another user's object, a
    // link, a directory) is removed first. False, logged and closed on any failure.
    bool create(const std::string& name, std::size_t size);
    // Opens an existing object read-only at the size it has: mapped, or read through its descriptor only.
    // Never creates one. With `expectedOwner`, only an object that uid owns (see SharedSegment::open).
    bool open(const std::string& name, std::optional<uid_t> expectedOwner = std::nullopt,
              SegmentAccess access = SegmentAccess::Mapping);
    // Unmaps and closes; the creator also removes the name. Harmless when closed.
    void close();

    // Only on the creating object, through its descriptor. Refuses (false) a picture that does not fit behind
    // the header in the size it created, leaving the previous one in place; stores frameId last.
    bool writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride, std::uint32_t uvStride,
                    const std::uint8_t* data, std::size_t size);
    // The same with the picture in its two planes, laid one behind the other: written straight from them.
    bool writeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t yStride, std::uint32_t uvStride,
                    std::span<const std::uint8_t> yPlane, std::span<const std::uint8_t> uvPlane);

    // The header's frameId (acquire, or read through the descriptor when nothing is mapped), 0 when closed.
    std::uint64_t readFrameId() const;
    // The mapped header and the byte behind it; null unless mapped.
    const SharedFrameHeader* header() const;
    const std::uint8_t* data() const;
    bool isOpen() const { return segment.isOpen(); }
    // -1 while closed.
    int descriptor() const { return segment.descriptor(); }
    // Bytes mapped, header included; 0 unless mapped.
    std::uint64_t mappedSize() const { return segment.mappedSize(); }
    // The bytes a picture may take, header included: the size given to create; 0 on an opened object.
    std::uint64_t createdSize() const { return segment.createdSize(); }

private:
    // Open, and `size` picture bytes fit behind the header; else false (with the warning when too large).
    bool canTake(std::uint64_t size) const;
    // The fields of the next slot, its counter taken.
    SharedFrameHeader nextHeader(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                 std::uint32_t uvStride, std::uint64_t size);

    SharedSegment segment;
};

} // namespace kivanto
