#pragma once

#include <utility>

namespace kivanto {

// Owns one file descriptor and closes it when destroyed or reset; a negative value owns nothing, so the
// result of open() or socket() can be passed straight in and checked afterwards. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int owned) noexcept
        : fd(owned)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the caller owns it now.
    [[nodiscard]] int release() noexcept { return std::exchange(fd, -1); }
    // Closes the descriptor held so far and takes `newFd`.
    void reset(int newFd = -1) noexcept;

private:
    int fd = -1;
};

} // namespace kivanto
