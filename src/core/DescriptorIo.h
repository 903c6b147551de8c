#pragma once

#include <cstddef>
#include <cstdint>

namespace kivanto {

// Whole reads and writes at an offset of a descriptor, retried after a signal and after a short transfer.

// All `length` bytes at `offset`; false on an error or where the file ends first (someone may have shrunk it).
bool readFullyAt(int fd, std::uint64_t offset, void* into, std::size_t length);
// All `length` bytes at `offset`; false on an error (errno tells which) or when nothing more can be written.
bool writeFullyAt(int fd, std::uint64_t offset, const void* from, std::size_t length);

} // namespace kivanto
