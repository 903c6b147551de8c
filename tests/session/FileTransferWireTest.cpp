/*
 * Tests the byte-level helpers of the file-transfer wire format. Integers are written
 * little-endian and read back with readLE32 and readLE64, and a string goes out as a 32-bit
 * little-endian length followed by its raw bytes. readString reads one such string at an offset
 * that it advances, and the second test pins down what it returns and where it leaves the offset
 * on short or malformed data.
 */
#include "session/FileTransferWire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FileTransferWire, IntegersAndStringsAreWrittenLittleEndianWithA32BitLength)
{
    Bytes out;
    // 0x04030201 is written as 01 02 03 04, lowest byte first.
    writeLE(out, std::uint32_t{0x04030201});
    writeLE(out, std::uint64_t{0x0c0b0a0908070605});
    writeString(out, "");
    // These three bytes get the length 03 00 00 00 and are copied unchanged, with no text
    // conversion.
    writeString(out, "h\xc3\xa9");
    // clang-format off
    const Bytes expected{
        0x01, 0x02, 0x03, 0x04,
        0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
        0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 'h', 0xc3, 0xa9,
    };
    // clang-format on
    EXPECT_EQ(out, expected);
    // Reading at offsets 0 and 4 recovers both integers from the first twelve bytes.
    EXPECT_EQ(readLE32(out.data()), 0x04030201u);
    EXPECT_EQ(readLE64(out.data() + 4), 0x0c0b0a0908070605u);
}

TEST(FileTransferWire, ReadStringTakesWhatIsThereAndNeverReadsPastTheData)
{
    // Each case gives the data, a start offset, the string expected and the offset readString
    // should leave behind.
    struct Case {
        const char* what;
        Bytes data;
        std::size_t offset;
        std::string expected;
        std::size_t offsetAfter;
    };
    // clang-format off
    const Case cases[] = {
        {"no bytes",                        {},                                    0, "",    0},
        {"three bytes: no length",          {3, 0, 0},                             0, "",    0},
        {"offset at the end",               {1, 0, 0, 0, 'a'},                     5, "",    5},
        {"offset past the end",             {1, 0, 0, 0, 'a'},                     9, "",    9},
        {"empty string",                    {0, 0, 0, 0},                          0, "",    4},
        {"whole string",                    {3, 0, 0, 0, 'a', 'b', 'c'},           0, "abc", 7},
        {"string with bytes behind it",     {2, 0, 0, 0, 'a', 'b', 'c'},           0, "ab",  6},
        {"second string",                   {1, 0, 0, 0, 'x', 1, 0, 0, 0, 'y'},    5, "y",   10},
        {"length one beyond",               {4, 0, 0, 0, 'a', 'b', 'c'},           0, "",    4},
        {"largest length",                  {0xff, 0xff, 0xff, 0xff, 'a'},         0, "",    4},
        {"length's high byte only",         {0, 0, 0, 1, 'a'},                     0, "",    4},
        {"NUL and high bytes kept",         {3, 0, 0, 0, 0, 0xff, '\n'},           0, std::string("\0\xff\n", 3), 7},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With fewer than four bytes left, readString returns "" and leaves the offset as it is.
        // When the length fits, it returns the string and moves past it. When the length runs past
        // the data, as with 0xffffffff, it returns "" but still steps over the four length bytes.
        std::size_t offset = c.offset;
        EXPECT_EQ(readString(c.data.data(), c.data.size(), offset), c.expected);
        EXPECT_EQ(offset, c.offsetAfter);
    }
}

} // namespace
} // namespace kivanto
