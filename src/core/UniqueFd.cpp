#include "core/UniqueFd.h"

#include <unistd.h>

namespace kivanto {

void UniqueFd::reset(int newFd) noexcept
{
    const int old = std::exchange(fd, newFd);
    // Linux frees the number even when close() fails (EINTR included), so a failed close is never retried.
    if (old >= 0)
        ::close(old);
}

} // namespace kivanto
