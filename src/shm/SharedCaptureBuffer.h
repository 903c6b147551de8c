#pragma once

#include "shm/SharedCapturePacketHeader.h"
#include "shm/SharedSegment.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivanto {

// The capture segment: one encoded AV1 packet behind a SharedCapturePacketHeader. The service creates it;
// the desktop client's agent opens it for writing through its descriptor (SegmentAccess::WritableDescriptor)
// and writes (its capture thread), the service's capture-feed reader opens it through its descriptor
// (SegmentAccess::Descriptor) and polls it. A new packet overwrites the
// last one in place; readers take a copy by the reading rule (SegmentSlot.h).
class SharedCaptureBuffer {
public:
    SharedCaptureBuffer();
    ~SharedCaptureBuffer();
    SharedCaptureBuffer(const SharedCaptureBuffer&) = delete;
    SharedCaptureBuffer& operator=(const SharedCaptureBuffer&) = delete;

    // As SharedFrameBuffer::create, with mode 0660.
    bool create(const std::string& name, std::size_t size);
    // Opens an existing object at the size it has: mapped for reading and writing, read and written through
    // its descriptor, or read through its descriptor only. Never creates one. With `expectedOwner`, only an
    // object that uid owns (see SharedSegment::open).
    bool open(const std::string& name, std::optional<uid_t> expectedOwner = std::nullopt,
              SegmentAccess access = SegmentAccess::Mapping);
    void close();

    // Through the mapping, or through the descriptor of the creating object or one opened with
    // WritableDescriptor (bounded by the size it created or found).
    // Refuses (false) a packet that does not fit behind the header, leaving the previous one in place;
    // stores the sequence last (SharedSegment::nextCounter: a new writer goes on from the segment's).
    bool writePacket(const std::uint8_t* data, std::size_t size, bool keyFrame, std::uint32_t width,
                     std::uint32_t height, std::int64_t timestampMs);

    // Sets both to null, then, when a segment is mapped and its sequence (acquire) is not 0, points them at
    // the mapped header and the byte behind it. Returns the sequence read (through the descriptor when
    // nothing is mapped), 0 when closed.
    std::uint64_t readPacket(const SharedCapturePacketHeader*& header, const std::uint8_t*& data) const;

    bool isOpen() const { return segment.isOpen(); }
    // -1 while closed.
    int descriptor() const { return segment.descriptor(); }
    // Bytes mapped, header included; 0 unless mapped.
    std::uint64_t mappedSize() const { return segment.mappedSize(); }

private:
    SharedSegment segment;
};

} // namespace kivanto
