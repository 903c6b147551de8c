#include "codec/AV1KeyFrame.h"
#include "codec/AV1Decoder.h"
#include "codec/AV1Encoder.h"

#include "Pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace kivanto {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool isKey(const Bytes& bytes)
{
    return isAV1KeyFrame(bytes.data(), bytes.size());
}

// The encoder's own packets: the first and a forced key frame start a stream, the frames between do not. A
// fresh decoder agrees: it makes a picture of exactly those.
TEST(AV1KeyFrameTest, TellsTheEncodersKeyFramesFromItsInterFrames)
{
    const auto packets = test::encodeMovingDesktop(96, 64, 6, {3});
    ASSERT_EQ(packets.size(), 6U);
    const bool expected[] = {true, false, false, true, false, false};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(isKey(packets[i].data), expected[i]);
        EXPECT_EQ(packets[i].keyFrame, expected[i]);
        AV1Decoder fresh;
        ASSERT_TRUE(fresh.initialize(0, 0));
        EXPECT_EQ(fresh.decode(packets[i].data.data(), packets[i].data.size(), 0) != nullptr, expected[i]);
    }
}

// No part of a key frame cut short is taken for one, down to nothing at all.
TEST(AV1KeyFrameTest, NoTruncatedKeyFrameIsOne)
{
    const auto packets = test::encodeMovingDesktop(96, 64, 1);
    ASSERT_EQ(packets.size(), 1U);
    const Bytes& key = packets[0].data;
    ASSERT_TRUE(isKey(key));
    for (std::size_t length = 0; length < key.size(); ++length) {
        // A copy of its own, so a read past the cut is one past the allocation.
        const Bytes cut(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(isAV1KeyFrame(cut.empty() ? nullptr : cut.data(), cut.size())) << length << " bytes";
    }
    EXPECT_FALSE(isAV1KeyFrame(nullptr, 0));
    EXPECT_FALSE(isAV1KeyFrame(nullptr, 5));
}

// Units made by hand: which OBUs are skipped, what the first frame header must say, what is malformed.
TEST(AV1KeyFrameTest, ReadsTheOBUsBeforeTheFirstFrame)
{
    // OBU headers with the size field set: type << 3 | 0x02; 0x04 adds the extension byte.
    const Bytes delimiter{0x12, 0x00};
    const Bytes sequence{0x0A, 0x02, 0x00, 0x00};       // profile 0, neither still flag
    const Bytes stillSequence{0x0A, 0x02, 0x18, 0x00};  // still_picture and reduced_still_picture_header
    const Bytes keyFrame{0x32, 0x02, 0x10, 0x00};       // OBU_FRAME: shown KEY_FRAME
    const Bytes keyHeader{0x1A, 0x02, 0x10, 0x00};      // OBU_FRAME_HEADER, the same
    const Bytes interFrame{0x32, 0x02, 0x30, 0x00};     // INTER_FRAME
    const Bytes intraOnlyFrame{0x32, 0x02, 0x50, 0x00}; // INTRA_ONLY_FRAME
    const Bytes switchFrame{0x32, 0x02, 0x70, 0x00};    // SWITCH_FRAME
    const Bytes showExisting{0x1A, 0x02, 0x80, 0x00};   // show_existing_frame
    const Bytes metadata{0x2A, 0x03, 0x04, 0x00, 0x00}; // metadata
    const Bytes padding{0x7A, 0x81, 0x00, 0xAA};        // padding, its size in two leb128 bytes
    const Bytes reserved{0x4A, 0x01, 0xFF};             // type 9
    const Bytes tileGroup{0x22, 0x01, 0x00};
    const Bytes extendedKey{0x36, 0x00, 0x02, 0x10, 0x00}; // with the extension byte
    const Bytes unsizedKey{0x30, 0x10, 0x00, 0x00};        // no size field: the rest of the unit
    const auto unit = [](std::initializer_list<Bytes> obus) {
        Bytes all;
        for (const Bytes& obu : obus)
            all.insert(all.end(), obu.begin(), obu.end());
        return all;
    };
    struct Row {
        const char* what;
        Bytes bytes;
        bool key;
    };
    // clang-format off
    const Row rows[] = {
        // ---- key frames
        {"delimiter, sequence header, key frame",      unit({delimiter, sequence, keyFrame}), true},
        {"a frame header OBU",                         unit({sequence, keyHeader}), true},
        {"metadata, padding and a reserved type first", unit({delimiter, metadata, sequence, padding, reserved, keyFrame}), true},
        {"the extension byte",                         unit({sequence, extendedKey}), true},
        {"a last OBU without size field",              unit({sequence, unsizedKey}), true},
        {"reduced still picture: bits not coded",      unit({stillSequence, interFrame}), true},
        {"only the first frame counts",                unit({sequence, keyFrame, interFrame}), true},
        // ---- not a key frame
        {"no sequence header",                         unit({delimiter, keyFrame}), false},
        {"the sequence header after the frame",        unit({keyFrame, sequence}), false},
        {"an inter frame",                             unit({sequence, interFrame}), false},
        {"an intra-only frame",                        unit({sequence, intraOnlyFrame}), false},
        {"a switch frame",                             unit({sequence, switchFrame}), false},
        {"an existing frame shown",                    unit({sequence, showExisting, keyFrame}), false},
        {"no frame",                                   unit({delimiter, sequence, padding}), false},
        // ---- malformed
        {"tile group before any frame header",         unit({sequence, tileGroup, keyFrame}), false},
        {"the forbidden bit",                          unit({sequence, {0xB2, 0x02, 0x10, 0x00}}), false},
        {"the forbidden bit behind the key frame",     unit({sequence, keyFrame, {0x92, 0x00}}), false},
        {"a size past the end behind the key frame",   unit({sequence, keyFrame, {0x7A, 0x05, 0x00}}), false},
        {"an empty sequence header",                   unit({{0x0A, 0x00}, keyFrame}), false},
        {"an empty frame",                             unit({sequence, {0x32, 0x00}}), false},
        {"an empty frame under a still picture header", unit({stillSequence, {0x32, 0x00}}), false},
        {"leb128 longer than eight bytes",             unit({sequence, {0x32, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x10, 0x00}}), false},
        {"leb128 above 32 bits",                       unit({sequence, {0x7A, 0x80, 0x80, 0x80, 0x80, 0x10}, keyFrame}), false},
        {"leb128 running off the end",                 unit({sequence, keyFrame, {0x7A, 0x80}}), false},
        {"the extension byte missing",                 Bytes{0x0E}, false},
        {"all zero",                                   Bytes(64, 0x00), false},
        {"all ones",                                   Bytes(64, 0xFF), false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(isKey(row.bytes), row.key);
    }
}

} // namespace
} // namespace kivanto
