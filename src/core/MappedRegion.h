#pragma once

#include <cstddef>
#include <utility>

namespace kivanto {

// Owns one memory mapping and unmaps it when destroyed or reset. Move-only.
class MappedRegion {
public:
    MappedRegion() = default;
    // Takes what mmap() returned for `size` bytes; MAP_FAILED owns nothing (errno stays as mmap left it), so
    // the result can be passed straight in and checked afterwards.
    MappedRegion(void* mapped, std::size_t size) noexcept;
    ~MappedRegion() { reset(); }
    MappedRegion(MappedRegion&& other) noexcept
        : address(std::exchange(other.address, nullptr))
        , length(std::exchange(other.length, 0))
    {
    }
    MappedRegion& operator=(MappedRegion&& other) noexcept
    {
        if (this != &other) {
            reset();
            address = std::exchange(other.address, nullptr);
            length = std::exchange(other.length, 0);
        }
        return *this;
    }
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    // Null and 0 when nothing is mapped.
    void* data() const noexcept { return address; }
    std::size_t size() const noexcept { return length; }
    bool valid() const noexcept { return address != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

    // Unmaps now; owns nothing afterwards.
    void reset() noexcept;

private:
    void* address = nullptr;
    std::size_t length = 0;
};

} // namespace kivanto
