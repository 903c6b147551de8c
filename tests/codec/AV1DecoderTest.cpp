#include "codec/AV1Decoder.h"
#include "codec/AV1Encoder.h"

#include "Pictures.h"
#include "StreamMaker.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using test::LogCapture;
using test::nv12Of;

// A key frame and a delta frame of a small picture from our own encoder.
std::vector<std::vector<std::uint8_t>> smallStream()
{
    AV1Encoder encoder;
    EncoderConfig config;
    config.width = 64;
    config.height = 48;
    config.preset = "13";
    EXPECT_TRUE(encoder.initialize(config));
    const auto frame = nv12Of(test::desktopPicture(64, 48));
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < 2; ++i) {
        auto packet = encoder.encode(frame.data(), 64, 48, i, false);
        EXPECT_NE(packet, nullptr);
        if (packet)
            packets.push_back(std::move(packet->data));
    }
    return packets;
}

// ---- Encode and decode: the session's settings on a desktop-like 1080p picture.

struct PlaneScores {
    double y, u, v;
};

PlaneScores compare(const std::vector<std::uint8_t>& nv12, const DecodedFrame& frame)
{
    const std::size_t lumaBytes = static_cast<std::size_t>(frame.width) * frame.height;
    const auto originalU = test::chromaSamples(nv12.data() + lumaBytes, nv12.size() - lumaBytes, 0);
    const auto originalV = test::chromaSamples(nv12.data() + lumaBytes, nv12.size() - lumaBytes, 1);
    const auto decodedU = test::chromaSamples(frame.uvPlane.data(), frame.uvPlane.size(), 0);
    const auto decodedV = test::chromaSamples(frame.uvPlane.data(), frame.uvPlane.size(), 1);
    return {test::psnr(nv12.data(), frame.yPlane.data(), lumaBytes),
            test::psnr(originalU.data(), decodedU.data(), decodedU.size()),
            test::psnr(originalV.data(), decodedV.data(), decodedV.size())};
}

TEST(AV1RoundTripTest, DesktopPictureSurvivesWithColoursInPlace)
{
    constexpr int Width = 1920;
    constexpr int Height = 1080;
    constexpr double MinimumPsnr = 30.0; // dB; swapped chroma planes score below 15 on this picture
    test::BgraPicture picture = test::desktopPicture(Width, Height);

    AV1Encoder encoder;
    EncoderConfig config; // the session's settings: preset "13", CQ 45
    config.preset = "13";
    config.crf = 45;
    ASSERT_TRUE(encoder.initialize(config));
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 0));

    // A key frame, then a delta frame in which a window moved: each packet gives its picture at once.
    for (int frameNumber = 0; frameNumber < 2; ++frameNumber) {
        SCOPED_TRACE(frameNumber);
        if (frameNumber == 1) {
            for (int y = 300; y < 500; ++y)
                std::copy_n(picture.at(100, y + 400), 600 * 4, picture.at(1200, y));
        }
        const auto nv12 = nv12Of(picture);
        const std::int64_t stamp = 90'000 + frameNumber;
        const auto packet = encoder.encode(nv12.data(), Width, Height, stamp, false);
        ASSERT_NE(packet, nullptr);
        const auto frame = decoder.decode(packet->data.data(), packet->data.size(), stamp + 7);
        ASSERT_NE(frame, nullptr);

        EXPECT_EQ(frame->width, Width);
        EXPECT_EQ(frame->height, Height);
        EXPECT_EQ(frame->yStride, Width);
        EXPECT_EQ(frame->uvStride, Width);
        EXPECT_EQ(frame->yPlane.size(), 2'073'600U);
        EXPECT_EQ(frame->uvPlane.size(), 1'036'800U);
        EXPECT_EQ(frame->timestampMs, stamp + 7);

        const PlaneScores scores = compare(nv12, *frame);
        EXPECT_GT(scores.y, MinimumPsnr);
        EXPECT_GT(scores.u, MinimumPsnr);
        EXPECT_GT(scores.v, MinimumPsnr);

        // The picture itself must be able to show a swap: U against V scores far below the threshold.
        const std::size_t lumaBytes = static_cast<std::size_t>(Width) * Height;
        const auto originalU = test::chromaSamples(nv12.data() + lumaBytes, nv12.size() - lumaBytes, 0);
        const auto decodedV = test::chromaSamples(frame->uvPlane.data(), frame->uvPlane.size(), 1);
        EXPECT_LT(test::psnr(originalU.data(), decodedV.data(), decodedV.size()), 15.0);
    }
}

// The encoder reads the frame converter's NV12 in place: rows exactly one width apart, the UV plane right behind
// the Y plane, at widths that are no multiple of any alignment too.
TEST(AV1RoundTripTest, EveryEvenSizeSurvives)
{
    struct Case {
        int width, height;
    };
    const Case cases[] = {{2, 2}, {66, 34}, {130, 66}, {1282, 722}};
    constexpr double MinimumPsnr = 30.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        AV1Encoder encoder;
        EncoderConfig config;
        config.width = c.width;
        config.height = c.height;
        config.preset = "13";
        ASSERT_TRUE(encoder.initialize(config));
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        const auto nv12 = nv12Of(test::desktopPicture(c.width, c.height));
        const auto packet = encoder.encode(nv12.data(), c.width, c.height, 0, false);
        ASSERT_NE(packet, nullptr);
        const auto frame = decoder.decode(packet->data.data(), packet->data.size(), 0);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->width, c.width);
        ASSERT_EQ(frame->height, c.height);
        const PlaneScores scores = compare(nv12, *frame);
        EXPECT_GT(scores.y, MinimumPsnr);
        EXPECT_GT(scores.u, MinimumPsnr);
        EXPECT_GT(scores.v, MinimumPsnr);
    }
}

// ---- Picture geometry.

TEST(AV1DecoderTest, PacksPlanesForEverySize)
{
    struct Case {
        int width, height;
        std::size_t yBytes, uvBytes;
    };
    // clang-format off
    const Case cases[] = {
        {2, 2, 4, 2},
        {6, 4, 24, 12},
        {5, 3, 15, 5},  // odd width: the last byte of each UV row stays 0
        {4, 1, 4, 0},   // one row: no chroma row
        {4096, 2730, 11'182'080, 5'591'040}, // just inside what the frame segment carries
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto packets = test::encodeFlatStream({8, false}, c.width, c.height, 1);
        ASSERT_EQ(packets.size(), 1U);
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        const auto frame = decoder.decode(packets[0].data(), packets[0].size(), 1);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        EXPECT_EQ(frame->yStride, c.width);
        EXPECT_EQ(frame->uvStride, c.width);
        ASSERT_EQ(frame->yPlane.size(), c.yBytes);
        ASSERT_EQ(frame->uvPlane.size(), c.uvBytes);
        // The flat source has luma 120, U 90 and V 200.
        EXPECT_NEAR(frame->yPlane.front(), 120, 3);
        EXPECT_NEAR(frame->yPlane.back(), 120, 3);
        if (c.uvBytes >= 2) {
            EXPECT_NEAR(frame->uvPlane[0], 90, 3);
            EXPECT_NEAR(frame->uvPlane[1], 200, 3);
            const std::size_t rowStart = c.uvBytes - static_cast<std::size_t>(c.width);
            EXPECT_NEAR(frame->uvPlane[rowStart], 90, 3);
            EXPECT_NEAR(frame->uvPlane[rowStart + 1], 200, 3);
            if (c.width % 2 == 1) {
                EXPECT_EQ(frame->uvPlane.back(), 0);
            }
        }
    }
}

// ---- Pictures handed back.

// A picture made on a handed-back picture's storage is every byte what a decoder of its own makes of the
// packet, whatever came before it (larger, smaller, odd sizes, no chroma at all) and across a reopen; a picture
// still held elsewhere is never written to.
TEST(AV1DecoderTest, HandedBackPicturesAreRewrittenWholeAndHeldOnesLeftAlone)
{
    struct Step {
        const char* name;
        std::vector<std::uint8_t> packet; // a key frame
        bool reopenFirst;
        bool holdOn; // held elsewhere while the next picture is made
    };
    const auto desktop = [](int width, int height) {
        auto packets = test::encodeMovingDesktop(width, height, 1);
        return packets.empty() ? std::vector<std::uint8_t>() : std::move(packets.front().data);
    };
    const auto flat = [](int width, int height) {
        auto packets = test::encodeFlatStream({8, false}, width, height, 1);
        return packets.empty() ? std::vector<std::uint8_t>() : std::move(packets.front());
    };
    // clang-format off
    const Step steps[] = {
        {"160x96", desktop(160, 96), false, false},
        {"64x48, smaller", desktop(64, 48), false, false},
        {"33x17, odd both ways", flat(33, 17), false, false},
        {"160x96, larger again", desktop(160, 96), false, false},
        {"1x4, no chroma sample", flat(1, 4), false, false},
        {"35x20, odd width, then held", flat(35, 20), false, true},
        {"64x48 after a reopen", desktop(64, 48), true, false},
        {"35x20 on the wider picture's storage", flat(35, 20), false, false},
    };
    // clang-format on
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 0));
    std::shared_ptr<DecodedFrame> previous;
    std::shared_ptr<DecodedFrame> held;
    DecodedFrame heldAsMade;
    int onLentStorage = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_FALSE(step.packet.empty());
        AV1Decoder own;
        ASSERT_TRUE(own.initialize(0, 0));
        const auto expected = own.decode(step.packet.data(), step.packet.size(), 5);
        ASSERT_NE(expected, nullptr);

        if (step.reopenFirst) {
            ASSERT_TRUE(decoder.initialize(0, 0));
        }
        const std::uint8_t* lent = previous ? previous->yPlane.data() : nullptr;
        decoder.recycle(previous);
        EXPECT_EQ(previous, nullptr);
        std::unique_ptr<DecodedFrame> frame = decoder.decode(step.packet.data(), step.packet.size(), 5);
        ASSERT_NE(frame, nullptr);
        onLentStorage += frame->yPlane.data() == lent;
        EXPECT_EQ(frame->width, expected->width);
        EXPECT_EQ(frame->height, expected->height);
        EXPECT_EQ(frame->yStride, expected->yStride);
        EXPECT_EQ(frame->uvStride, expected->uvStride);
        EXPECT_TRUE(frame->yPlane == expected->yPlane) << "Y plane differs";
        EXPECT_TRUE(frame->uvPlane == expected->uvPlane) << "UV plane differs";
        if (held) {
            EXPECT_TRUE(held->yPlane == heldAsMade.yPlane && held->uvPlane == heldAsMade.uvPlane)
                << "a held picture was written to";
            held.reset();
        }
        previous = std::move(frame);
        if (step.holdOn) {
            held = previous;
            heldAsMade = *previous;
        }
    }
    // Every step but the first and the one after the held picture ran on lent storage (a vector keeps its
    // capacity when it shrinks, so even the larger pictures fit).
    EXPECT_EQ(onLentStorage, 6);
}

// A field of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM" (the peak since resetPeakMemory).
long memoryKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

bool resetPeakMemory()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.close();
    return static_cast<bool>(clearRefs);
}

TEST(AV1DecoderTest, RefusesPicturesTooLargeForTheFrameSegmentBeforeDecodingThem)
{
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> packets;
        std::size_t packetCount;
    };
    // clang-format off
    const Case cases[] = {
        // 11,206,656 pixels: 16,809,984 NV12 bytes, just past the 16,777,184 the segment carries.
        {"4096x2736 key frame", test::encodeFlatStream({8, false}, 4096, 2736, 1), 1},
        // A key frame and eleven delta frames of 67 Mpx each, 1.5 KB in all: decoded, they would hold
        // hundreds of MiB of pictures and references.
        {"twelve 8192x8192 frames", test::readPacketFile(KIVANTO_CODEC_TEST_DATA "/flat-8192x8192.av1"), 12},
    };
    // clang-format on
    const std::string refused = "AV1Decoder: dav1d_send_data failed (error " + std::to_string(-ERANGE) + ")";
    constexpr long MaxGrowthKiB = 50 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.packets.size(), c.packetCount);
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        LogCapture log;
        ASSERT_TRUE(resetPeakMemory());
        const long before = memoryKiB("VmRSS");
        for (const auto& packet : c.packets)
            EXPECT_EQ(decoder.decode(packet.data(), packet.size(), 1), nullptr);
        EXPECT_LT(memoryKiB("VmHWM") - before, MaxGrowthKiB);
        // The key frame is refused at its header, by dav1d's frame-size limit.
        EXPECT_TRUE(log.contains(spdlog::level::err, refused));
    }
}

// ---- Packets dav1d cannot take at once.

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> first, const std::vector<std::uint8_t>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// dav1d stops parsing a packet at its first picture and refuses the next packet while the rest waits. The
// refused packet is fed again once the waiting data is used up, so every frame comes out of the stream, in
// order, each the picture it is when its packets are decoded one by one.
TEST(AV1DecoderTest, KeepsEveryPacketDav1dAsksToWaitFor)
{
    constexpr int Frames = 8;
    std::vector<std::vector<std::uint8_t>> packets;
    for (EncodedPacket& packet : test::encodeMovingDesktop(160, 96, Frames)) {
        packets.push_back(std::move(packet.data));
    }
    ASSERT_EQ(packets.size(), std::size_t(Frames));
    ASSERT_EQ(packets.size(), std::size_t(Frames));
    std::vector<std::unique_ptr<DecodedFrame>> expected;
    AV1Decoder plain;
    ASSERT_TRUE(plain.initialize(0, 0));
    for (const auto& packet : packets) {
        expected.push_back(plain.decode(packet.data(), packet.size(), 0));
        ASSERT_NE(expected.back(), nullptr);
    }
    // A padding OBU of three bytes: no picture of its own.
    const std::vector<std::uint8_t> padding{0x7A, 0x03, 0x00, 0x00, 0x00};

    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> packets;
    };
    Case twoInOne{"two frames in the first packet, then one picture behind", {joined(packets[0], packets[1])}};
    Case padded{"padding behind every frame", {}};
    for (int i = 0; i < Frames; ++i) {
        if (i >= 2)
            twoInOne.packets.push_back(packets[i]);
        padded.packets.push_back(joined(packets[i], padding));
    }
    twoInOne.packets.push_back(padding); // brings out the last picture
    for (const Case& c : {twoInOne, padded}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.packets.size(), std::size_t(Frames));
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const auto frame = decoder.decode(c.packets[i].data(), c.packets[i].size(), std::int64_t(i));
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->timestampMs, std::int64_t(i));
            EXPECT_TRUE(frame->yPlane == expected[i]->yPlane && frame->uvPlane == expected[i]->uvPlane)
                << "not the picture of frame " << i;
        }
    }
}

// ---- Streams the decoder does not take.

TEST(AV1DecoderTest, RefusesOtherPixelFormats)
{
    struct Case {
        const char* name;
        test::StreamFormat format;
        std::string line;
    };
    // clang-format off
    const Case cases[] = {
        {"10-bit 4:2:0", {10, false}, "AV1Decoder: unsupported pixel format (layout=1, bpc=10)"},
        {"8-bit 4:4:4", {8, true}, "AV1Decoder: unsupported pixel format (layout=3, bpc=8)"},
        {"10-bit 4:4:4", {10, true}, "AV1Decoder: unsupported pixel format (layout=3, bpc=10)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packets = test::encodeFlatStream(c.format, 64, 48, 2);
        ASSERT_EQ(packets.size(), 2U);
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        for (const auto& packet : packets) {
            LogCapture log;
            EXPECT_EQ(decoder.decode(packet.data(), packet.size(), 1), nullptr);
            EXPECT_TRUE(log.contains(spdlog::level::err, c.line));
        }
    }
}

TEST(AV1DecoderTest, GarbageGivesNoPicture)
{
    const auto valid = smallStream();
    ASSERT_EQ(valid.size(), 2U);
    std::mt19937 random(99);
    std::vector<std::uint8_t> noise(4096);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // clang-format off
    const Case cases[] = {
        {"random bytes", noise},
        {"one zero byte", {0}},
        {"all ones", std::vector<std::uint8_t>(64, 0xFF)},
        {"OBU header claiming a huge payload", {0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}},
        {"truncated key frame", std::vector<std::uint8_t>(valid[0].begin(), valid[0].begin() + valid[0].size() / 2)},
        {"delta frame without its key frame", valid[1]},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AV1Decoder decoder;
        ASSERT_TRUE(decoder.initialize(0, 0));
        LogCapture log;
        EXPECT_EQ(decoder.decode(c.bytes.data(), c.bytes.size(), 1), nullptr);
        EXPECT_TRUE(log.mentions("AV1Decoder: "));
        // Reset as the session does before it asks for a key frame: the stream decodes again.
        ASSERT_TRUE(decoder.initialize(0, 0));
        EXPECT_NE(decoder.decode(valid[0].data(), valid[0].size(), 2), nullptr);
    }
}

// ---- Calls in the wrong state.

TEST(AV1DecoderTest, RefusesToDecodeWhenClosed)
{
    const auto packets = smallStream();
    ASSERT_FALSE(packets.empty());
    for (const bool initialiseFirst : {false, true}) {
        SCOPED_TRACE(initialiseFirst ? "after shutdown" : "never initialised");
        AV1Decoder decoder;
        if (initialiseFirst) {
            ASSERT_TRUE(decoder.initialize(0, 0));
            decoder.shutdown();
        }
        decoder.shutdown(); // harmless on a closed decoder
        EXPECT_FALSE(decoder.isInitialized());
        LogCapture log;
        EXPECT_EQ(decoder.decode(packets[0].data(), packets[0].size(), 1), nullptr);
        EXPECT_TRUE(log.contains(spdlog::level::err, "AV1Decoder: decode called before initialization"));
    }
}

TEST(AV1DecoderTest, EmptyInputLeavesTheDecoderRunning)
{
    const auto packets = smallStream();
    ASSERT_EQ(packets.size(), 2U);
    AV1Decoder decoder;
    LogCapture log;
    ASSERT_TRUE(decoder.initialize(1920, 1080));
    ASSERT_TRUE(decoder.initialize(64, 48)); // the second call replaces the first context
    EXPECT_TRUE(log.contains(spdlog::level::info, "AV1Decoder: initialized using dav1d (expected 64x48)"));

    const auto first = decoder.decode(packets[0].data(), packets[0].size(), 10);
    ASSERT_NE(first, nullptr);
    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::size_t size;
    };
    const Case cases[] = {{"null pointer", nullptr, 100}, {"zero size", packets[1].data(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(decoder.decode(c.data, c.size, 11), nullptr);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "AV1Decoder: empty input data"));
        EXPECT_TRUE(decoder.isInitialized());
    }
    // The delta frame still finds its reference.
    const auto second = decoder.decode(packets[1].data(), packets[1].size(), 12);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->timestampMs, 12);
}

} // namespace
} // namespace kivanto
