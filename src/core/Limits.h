#pragma once

#include <cstdint>

namespace kivanto {

// The largest message any path carries whole, in bytes (16 MiB): one relay frame's payload, one peer-to-peer
// message, and the size of each shared-memory segment. The other size limits are derived from it.
inline constexpr std::uint64_t MaxMessageBytes = 16'777'216;

// Bytes in front of the one slot of a shared-memory segment.
inline constexpr std::uint64_t SegmentHeaderBytes = 32;

} // namespace kivanto
