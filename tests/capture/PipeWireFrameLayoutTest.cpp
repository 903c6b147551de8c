/*
 * Checks, case by case, that pipeWireFrameLayout accepts a PipeWire chunk only when its offset and
 * size lie inside the block and cover every row of a width x height picture. For an accepted
 * chunk, it also checks the offset, size and stride that come back. Each case gives the chunk
 * fields (offset, size, stride, corrupt flag, block size) with the picture size. A refused case
 * expects an empty result.
 */
#include "capture/PipeWireFrameLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kivanto {
namespace {

// As an offset, U32Max makes offset + size wrap past 32 bits. As a stride, I32Max needs about 3 x
// 2^31 + 40 bytes for 4 rows, more than a U32Max chunk can hold, so that case must be refused and
// not wrap.
constexpr std::uint32_t U32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t I32Max = std::numeric_limits<std::int32_t>::max();

TEST(PipeWireFrameLayoutTest, TakesOnlyChunksThatHoldTheWholePicture)
{
    // One row of the table: the chunk and picture handed in, and the answer expected.
    struct Case {
        const char* name;
        PipeWireChunk chunk;
        int width;
        int height;
        bool taken;
        // Expected offset and stride are read only for taken cases; refused rows leave them 0.
        std::size_t offset;
        // A declared stride of at least one row is kept: padded rows need 3 x 64 + 40 = 232 bytes,
        // so size 232 passes and 231 fails. A stride of 0, negative or below 40 falls back to the
        // packed 40.
        int stride;
    };
    // A 10x4 picture: rows of 40 bytes, 160 bytes when packed; the last row needs only its 40 bytes.
    // clang-format off
    const Case cases[] = {
        // name                          offset  size   stride  corrupt  max     w   h  taken  offset stride
        {"packed",                       {0,     160,   40,     false,   160},   10, 4, true,  0,     40},
        {"declared stride 0",            {0,     160,   0,      false,   160},   10, 4, true,  0,     40},
        {"negative stride",              {0,     160,   -40,    false,   160},   10, 4, true,  0,     40},
        {"stride below a row",           {0,     160,   39,     false,   160},   10, 4, true,  0,     40},
        {"padded rows",                  {0,     232,   64,     false,   256},   10, 4, true,  0,     64},
        {"last row without padding",     {0,     232,   64,     false,   232},   10, 4, true,  0,     64},
        {"picture after an offset",      {96,    160,   40,     false,   256},   10, 4, true,  96,    40},
        // Refused: short, past the block, corrupted, nothing negotiated.
        {"one byte short",               {0,     159,   40,     false,   160},   10, 4, false, 0,     0},
        {"padded rows, one byte short",  {0,     231,   64,     false,   256},   10, 4, false, 0,     0},
        {"offset runs past the block",   {97,    160,   40,     false,   256},   10, 4, false, 0,     0},
        {"size runs past the block",     {0,     161,   40,     false,   160},   10, 4, false, 0,     0},
        {"corrupted",                    {0,     160,   40,     true,    160},   10, 4, false, 0,     0},
        {"no width",                     {0,     160,   40,     false,   160},   0,  4, false, 0,     0},
        {"no height",                    {0,     160,   40,     false,   160},   10, 0, false, 0,     0},
        {"negative size",                {0,     160,   40,     false,   160},   -10, 4, false, 0,    0},
        // Sums that wrap in 32 bits.
        {"offset + size wraps",          {U32Max, 160,  40,     false,   U32Max}, 10, 4, false, 0,    0},
        {"stride x height wraps",        {0,     U32Max, I32Max, false,  U32Max}, 10, 4, false, 0,    0},
        {"huge width",                   {0,     U32Max, 0,     false,   U32Max}, 1 << 30, 2, false, 0, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Names the case in any failure message, since all cases share one test body.
        SCOPED_TRACE(c.name);
        const auto layout = pipeWireFrameLayout(c.chunk, c.width, c.height);
        // ASSERT ends the whole test on the first mismatch, so later cases are not run after a
        // wrong accept or refuse.
        ASSERT_EQ(layout.has_value(), c.taken);
        if (layout) {
            EXPECT_EQ(layout->offset, c.offset);
            // The size handed back is the chunk's declared size, not trimmed to the picture's
            // bytes.
            EXPECT_EQ(layout->size, c.chunk.size);
            EXPECT_EQ(layout->stride, c.stride);
        }
    }
}

} // namespace
} // namespace kivanto
