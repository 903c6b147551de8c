#pragma once

#include "core/MappedRegion.h"
#include "core/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivanto {

// The POSIX shared-memory object behind SharedFrameBuffer and SharedCaptureBuffer: its descriptor, its
// mapping, the name, whether this object created it (only the creator removes the name) and the count of
// slots written through it. Log lines start with the owning class's name. Not synchronised: the owner stops
// every thread that reads through the mapping before it calls create, open or close.
class SharedSegment {
public:
    struct Kind {
        const char* className; // "SharedFrameBuffer" or "SharedCaptureBuffer"
        mode_t mode;           // of the object when this side creates it
        bool openWritable;     // whether open() maps it for writing too
    };

    explicit SharedSegment(const Kind& kind);
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool create(const std::string& name, std::size_t size);
    // With `expectedOwner`, an object another uid owns is not mapped (one error line): anyone may create a
    // name, and a stranger's object could hand us their pictures or take our writes.
    bool open(const std::string& name, std::optional<uid_t> expectedOwner = std::nullopt);
    void close();

    // Null while closed.
    std::uint8_t* address() const noexcept { return static_cast<std::uint8_t*>(mapping.data()); }
    // Bytes mapped; 0 while closed.
    std::uint64_t mappedSize() const noexcept { return mapping.size(); }
    bool isCreator() const noexcept { return creator; }
    // The counter of the next slot this object writes: 1 for the first after create or open.
    std::uint64_t nextCounter() noexcept { return ++writeCounter; }

private:
    UniqueFd createExclusively(const std::string& name) const;

    const Kind kind;
    UniqueFd fd;
    MappedRegion mapping;
    std::uint64_t writeCounter = 0;
    std::string segmentName;
    bool creator = false;
};

} // namespace kivanto
