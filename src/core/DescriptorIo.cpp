/*
 * Implements readFullyAt and writeFullyAt with one shared loop. Each wraps pread or pwrite in a
 * lambda bound to the descriptor and hands it to transferFullyAt, which calls it again on what is
 * left of the range, moving the pointer and the offset on by what each call transferred.
 */
#include "core/DescriptorIo.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace kivanto {

namespace {

// `transfer` is pread or pwrite over the rest of the range; it is called again until the range is done.
template <typename Byte, typename Transfer>
bool transferFullyAt(std::uint64_t offset, Byte* bytes, std::size_t length, Transfer transfer)
{
    while (length > 0) {
        const ssize_t done = transfer(bytes, length, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A return of zero (end of file on a read, nothing written on a write) ends the loop as a
        // failure, so a file shorter than the range cannot make it spin forever.
        if (done <= 0) {
            return false;
        }
        bytes += done;
        offset += static_cast<std::uint64_t>(done);
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

bool readFullyAt(int fd, std::uint64_t offset, void* into, std::size_t length)
{
    return transferFullyAt(
        offset, static_cast<std::uint8_t*>(into), length,
        [fd](std::uint8_t* at, std::size_t size, off_t where) { return ::pread(fd, at, size, where); });
}

bool writeFullyAt(int fd, std::uint64_t offset, const void* from, std::size_t length)
{
    return transferFullyAt(
        offset, static_cast<const std::uint8_t*>(from), length,
        [fd](const std::uint8_t* at, std::size_t size, off_t where) { return ::pwrite(fd, at, size, where); });
}

} // namespace kivanto
