#pragma once

#include "core/MappedRegion.h"
#include "core/UniqueFd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kivanto::test {

// A segment name of this test process only ("/kivanto_test_<pid>_<n>"), removed again when the guard goes,
// whatever the test left behind.
class SegmentName {
public:
    SegmentName()
        : text("/kivanto_test_" + std::to_string(::getpid()) + "_" + std::to_string(next++))
    {
    }
    ~SegmentName() { ::shm_unlink(text.c_str()); }
    SegmentName(const SegmentName&) = delete;
    SegmentName& operator=(const SegmentName&) = delete;

    const std::string& str() const { return text; }
    const char* c_str() const { return text.c_str(); }

private:
    static inline std::atomic<int> next{0};
    std::string text;
};

// The object under a name as the system has it, mapped for reading and writing behind the classes' backs:
// to look at the bytes and the owner, or to leave an object under a name before a test.
class RawSegment {
public:
    // Opens what is there; nullopt when nothing is.
    static std::optional<RawSegment> open(const std::string& name)
    {
        UniqueFd fd(::shm_open(name.c_str(), O_RDWR, 0));
        if (!fd) {
            return std::nullopt;
        }
        return RawSegment(std::move(fd));
    }
    // Makes a new object of `size` bytes (the name must be free).
    static std::optional<RawSegment> make(const std::string& name, std::size_t size, mode_t mode)
    {
        UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, mode));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
            return std::nullopt;
        }
        return RawSegment(std::move(fd));
    }

    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(mapping.data()); }
    std::size_t size() const { return mapping.size(); }
    const struct stat& status() const { return info; }

private:
    explicit RawSegment(UniqueFd opened)
        : fd(std::move(opened))
    {
        ::fstat(fd.get(), &info);
        const auto length = static_cast<std::size_t>(info.st_size);
        mapping = MappedRegion(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), length);
    }

    UniqueFd fd;
    struct stat info {};
    MappedRegion mapping;
};

} // namespace kivanto::test
