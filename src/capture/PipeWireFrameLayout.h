#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kivanto {

// What a PipeWire producer says about the picture in one buffer. The producer is another process: none of
// these values is trusted.
struct PipeWireChunk {
    std::uint32_t offset = 0;  // of the picture in the data block
    std::uint32_t size = 0;    // bytes from the offset
    std::int32_t stride = 0;   // bytes per row as declared; 0 or less when the producer leaves it out
    bool corrupted = false;    // the producer flagged the data
    std::uint32_t maxSize = 0; // bytes the data block holds
};

// Where a width x height BGRA picture lies in a block: `size` bytes from `offset`, rows `stride` bytes apart.
struct PipeWireFrameLayout {
    std::size_t offset = 0;
    std::size_t size = 0;
    int stride = 0;
};

// The layout of a chunk that holds a whole picture of the negotiated size, or nothing. A declared stride
// below 4 x width means 4 x width; the chunk must lie inside the block, hold every row up to the last pixel of
// the last row and not be flagged corrupted, so a copy of it can be read row by row without leaving it.
std::optional<PipeWireFrameLayout> pipeWireFrameLayout(const PipeWireChunk& chunk, int width, int height);

} // namespace kivanto
