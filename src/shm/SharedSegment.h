#pragma once

#include "core/MappedRegion.h"
#include "core/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivanto {

// How an opened segment is reached. A mapping faults (SIGBUS) when anyone who may write the object shrinks it
// under the reader, and every member of the service's group may: both programs reach the objects through their
// descriptors, where a shrunk object only ends early.
enum class SegmentAccess {
    Mapping,
    Descriptor,         // read only
    WritableDescriptor, // read and written; only a kind opened writable (the capture segment)
};

// The POSIX shared-memory object behind SharedFrameBuffer and SharedCaptureBuffer: its descriptor, its
// mapping (only when opened with SegmentAccess::Mapping), the name, whether this object created it (only the
// creator removes the name) and the counter of the last slot written through it. Log lines start with the owning
// class's name. Not synchronised: the owner stops every thread that reads through it before it calls create,
// open or close.
class SharedSegment {
public:
    struct Kind {
        const char* className;     // "SharedFrameBuffer" or "SharedCaptureBuffer"
        mode_t mode;               // of the object when this side creates it
        bool openWritable;         // whether open() maps it for writing too
        std::size_t counterOffset; // of the header's 8-byte slot counter
    };

    explicit SharedSegment(const Kind& kind);
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    // Creates the object exclusively (whatever was under the name is removed first, unless it is an object this
    // user owns, which is reused), sizes it and zeroes its header through the descriptor. Never maps it. The
    // counter a reused object held is where this object's writes go on from.
    bool create(const std::string& name, std::size_t size);
    // With `expectedOwner`, an object another uid owns is not used (one error line): anyone may create a
    // name, and a stranger's object could hand us their pictures or take our writes.
    bool open(const std::string& name, std::optional<uid_t> expectedOwner = std::nullopt,
              SegmentAccess access = SegmentAccess::Mapping);
    void close();

    bool isOpen() const noexcept { return fd.valid(); }
    // -1 while closed.
    int descriptor() const noexcept { return fd.get(); }
    // Null unless mapped.
    std::uint8_t* address() const noexcept { return static_cast<std::uint8_t*>(mapping.data()); }
    // Bytes mapped; 0 unless mapped.
    std::uint64_t mappedSize() const noexcept { return mapping.size(); }
    // The bytes a write through the descriptor may span, header included: the size given to create.
    std::uint64_t createdSize() const noexcept { return creator ? sizeAtCreation : 0; }
    // Whether slots are written through the descriptor: created, or opened with WritableDescriptor.
    bool writesThroughDescriptor() const noexcept { return isOpen() && (creator || writableOpen); }
    // The bytes such a write may span, header included: the size given to create, or the size the object had
    // when it was opened; 0 when slots are not written through the descriptor.
    std::uint64_t writableSize() const noexcept { return writesThroughDescriptor() ? sizeAtCreation : 0; }
    bool isCreator() const noexcept { return creator; }
    // The counter of the next slot this object writes: one above both the last it wrote and the one the segment
    // holds, so a new writer goes on where the writer before it stopped (from 1 on a new object) and a reader
    // never finds again the counter it took last. Read before the write stores 0 in the counter.
    std::uint64_t nextCounter();

    // All `length` bytes at `offset` through the descriptor; false on an error or where the object ends first.
    bool readAt(std::uint64_t offset, void* into, std::size_t length) const;
    // One slot through the descriptor by the writers' rule (SegmentSlot.h): 0 into the 8-byte counter at
    // `counterOffset`, the payload behind the header, the rest of `header`, then its counter. False when a
    // write fails; the counter then stays 0 (no slot). Only the first of a run of failures is logged: a full
    // /dev/shm would otherwise log every frame.
    bool writeSlot(const void* header, std::size_t counterOffset, const std::uint8_t* payload, std::size_t size);
    // The same with the payload in pieces, laid one behind the other: each is written from where it is.
    bool writeSlot(const void* header, std::size_t counterOffset,
                   std::span<const std::span<const std::uint8_t>> pieces);

private:
    UniqueFd createExclusively(const std::string& name) const;
    // Logs the first failure of a run; returns `written`.
    bool noteWrite(bool written);

    const Kind kind;
    UniqueFd fd;
    MappedRegion mapping;
    std::uint64_t writeCounter = 0;
    std::uint64_t sizeAtCreation = 0; // or at a writable open
    std::string segmentName;
    bool creator = false;
    bool writableOpen = false;
    bool writeFailing = false; // the last slot write failed (and was logged)
};

} // namespace kivanto
