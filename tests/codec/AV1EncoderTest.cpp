/*
 * Exercises the AV1 encoder through its public calls: initialize with a config, encode NV12 frames
 * into packets, updateBitrate and shutdown. Most settings are checked through the info line
 * initialize logs, read from a captured log, so the applied size, quality level and speed are
 * verified as the encoder reports them. Every test builds its own encoder, and initialize must
 * succeed before encode or updateBitrate do any work. Frames are either flat grey buffers or
 * random pictures converted by the shared picture helpers; a refused null frame does not advance
 * the frame counter that sets pts.
 */
#include "codec/AV1Encoder.h"
#include "codec/FrameConverter.h"

#include "Pictures.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace kivanto {
namespace {

using test::LogCapture;
using test::nv12Of;

// Preset "13" maps to cpu-used=10, the fastest speed in the MapsPresetsToSpeeds table, which keeps
// encodes of the small 64 x 48 default quick; width and height pass through unrounded so odd
// values reach initialize.
EncoderConfig smallConfig(int width = 64, int height = 48)
{
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.preset = "13";
    return config;
}

std::vector<std::uint8_t> greyNv12(int width, int height)
{
    // Every byte is 128, so the luma plane and the interleaved chroma plane are mid-grey with
    // neutral colour; the length comes from nv12BufferSize, which sizes for the even-rounded
    // dimensions.
    return std::vector<std::uint8_t>(FrameConverter::nv12BufferSize(width, height), 128);
}

TEST(AV1EncoderTest, NewEncoderHoldsTheDefaults)
{
    // Before initialize the encoder is closed yet already reports 1920 x 1080, so dimensions()
    // alone does not tell whether it is running.
    const AV1Encoder encoder;
    EXPECT_FALSE(encoder.isInitialized());
    EXPECT_EQ(encoder.dimensions(), std::make_pair(1920, 1080));
}

// ---- Odd sizes: configured rounded down to even, frames accepted only at the even size.

TEST(AV1EncoderTest, OddSizesAreRoundedDownToEven)
{
    // Each case pairs the requested size with the size the encoder must adopt; 64 x 48 is already
    // even and must stay as it is.
    struct Case {
        int width, height, evenWidth, evenHeight;
    };
    const Case cases[] = {{1921, 1081, 1920, 1080}, {65, 49, 64, 48}, {64, 48, 64, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        AV1Encoder encoder;
        LogCapture log;
        ASSERT_TRUE(encoder.initialize(smallConfig(c.width, c.height)));
        EXPECT_EQ(encoder.dimensions(), std::make_pair(c.evenWidth, c.evenHeight));
        // The info line repeats the size as requested (65x49, not 64x48) while dimensions()
        // returns the rounded size; the remaining figures are the config defaults.
        EXPECT_TRUE(log.mentions("AV1Encoder: initialized (" + std::to_string(c.width) + "x" + std::to_string(c.height)
                                 + " @ 10 fps, CQ 45, bitrate 500 kbps, cpu-used=10)"));

        const auto frame = greyNv12(c.evenWidth, c.evenHeight);
        EXPECT_NE(encoder.encode(frame.data(), c.evenWidth, c.evenHeight, 0, false), nullptr);
        // Only for odd requests: a frame at the literal configured size is refused, encode returns
        // null, and the error names both the frame size and the even size.
        if (c.width != c.evenWidth || c.height != c.evenHeight) {
            const auto oddFrame = greyNv12(c.width, c.height);
            // Clearing drops the initialize lines, so the check below sees only what the refused
            // encode logged.
            log.clear();
            EXPECT_EQ(encoder.encode(oddFrame.data(), c.width, c.height, 1, false), nullptr);
            EXPECT_TRUE(log.contains(spdlog::level::err, "AV1Encoder: frame dimensions " + std::to_string(c.width) + "x"
                                                             + std::to_string(c.height) + " do not match configured "
                                                             + std::to_string(c.evenWidth) + "x"
                                                             + std::to_string(c.evenHeight)));
        }
    }
}

// ---- Settings applied at initialize, as the info line reports them.

TEST(AV1EncoderTest, ClampsTheQualityLevel)
{
    struct Case {
        int crf, applied;
    };
    // CQ is clamped into 0..63: -5 becomes 0 and 80 becomes 63, while both bounds and 45 pass
    // unchanged.
    const Case cases[] = {{-5, 0}, {0, 0}, {45, 45}, {63, 63}, {80, 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crf);
        AV1Encoder encoder;
        EncoderConfig config = smallConfig();
        config.crf = c.crf;
        LogCapture log;
        ASSERT_TRUE(encoder.initialize(config));
        // The trailing ", bitrate" keeps a check for CQ 6 from matching inside CQ 63.
        EXPECT_TRUE(log.mentions(", CQ " + std::to_string(c.applied) + ", bitrate"));
    }
}

TEST(AV1EncoderTest, MapsPresetsToSpeeds)
{
    // Integer division truncates, so preset 5 gives 50 / 13 = 3 and 9 gives 90 / 13 = 6. 214748365
    // times 10 is 2147483650, past INT_MAX, so the result must saturate at 10 rather than wrap.
    // Anything not read as an int, including an empty string and a lone "-", gets 8.
    struct Case {
        std::string preset;
        int cpuUsed;
    };
    // clang-format off
    const Case cases[] = {
        // Numbers: 10 x p / 13, limited to 0..10.
        {"0", 0}, {"1", 0}, {"2", 1}, {"3", 2}, {"4", 3}, {"5", 3}, {"6", 4}, {"7", 5}, {"8", 6}, {"9", 6},
        {"10", 7}, {"11", 8}, {"12", 9}, {"13", 10}, {"14", 10}, {"1000", 10},
        {"-1", 0}, {"-13", 0},
        // Leading blanks and sign, trailing text.
        {"  8", 6}, {"+13", 10}, {"8x", 6}, {"13 fast", 10},
        // 10 x p leaves 32 bits: the ends of the scale, never a wrapped value.
        {"214748365", 10}, {"2147483647", 10}, {"-214748365", 0}, {"-2147483648", 0},
        // Too long for an int: treated as a name, so the default.
        {"99999999999", 8},
        // Names.
        {"ultrafast", 10}, {"superfast", 10}, {"veryfast", 9}, {"faster", 9}, {"fast", 8}, {"medium", 6},
        {"slow", 4}, {"veryslow", 1}, {"placebo", 8}, {"", 8}, {"-", 8}, {"Fast", 8},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("preset '" + c.preset + "'");
        AV1Encoder encoder;
        EncoderConfig config = smallConfig();
        config.preset = c.preset;
        LogCapture log;
        ASSERT_TRUE(encoder.initialize(config));
        // The closing parenthesis ends the info line, so cpu-used=1 cannot match inside
        // cpu-used=10.
        EXPECT_TRUE(log.mentions("cpu-used=" + std::to_string(c.cpuUsed) + ")"));
    }
}

TEST(AV1EncoderTest, FailedInitializeLeavesTheEncoderClosed)
{
    AV1Encoder encoder;
    EncoderConfig config = smallConfig();
    config.fps = 0; // no valid time base
    LogCapture log;
    // With fps 0 the libaom init call fails; its error text follows the fixed prefix in the log,
    // and the encoder must stay closed.
    EXPECT_FALSE(encoder.initialize(config));
    EXPECT_FALSE(encoder.isInitialized());
    EXPECT_TRUE(log.mentions("AV1Encoder: aom_codec_enc_init failed: "));

    const auto frame = greyNv12(64, 48);
    log.clear();
    // A failed initialize behaves like none at all: encode refuses with the same error a fresh
    // encoder gives.
    EXPECT_EQ(encoder.encode(frame.data(), 64, 48, 0, false), nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::err, "AV1Encoder: encode called before initialization"));

    // The same object then initializes normally, so a failure leaves nothing behind that blocks a
    // retry.
    ASSERT_TRUE(encoder.initialize(smallConfig()));
    EXPECT_NE(encoder.encode(frame.data(), 64, 48, 0, false), nullptr);
}

// ---- Encoding.

TEST(AV1EncoderTest, NumbersPacketsFromZeroAfterEachInitialize)
{
    AV1Encoder encoder;
    const auto frame = nv12Of(test::randomPicture(64, 48, 256, 11));
    // Large stamps followed by a repeated small one: pts and dts must count frames and ignore
    // these, while timestampMs passes each through unchanged, including the stamp going backwards
    // and repeating.
    const std::int64_t stamps[] = {1'700'000'000'123, 1'700'000'000'223, 5, 5};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The second round re-initializes the same encoder; its first packet must again have pts 0
        // and be a key frame.
        ASSERT_TRUE(encoder.initialize(smallConfig()));
        for (std::int64_t i = 0; i < 4; ++i) {
            const auto packet = encoder.encode(frame.data(), 64, 48, stamps[i], false);
            ASSERT_NE(packet, nullptr);
            EXPECT_FALSE(packet->data.empty());
            EXPECT_EQ(packet->pts, i);
            EXPECT_EQ(packet->dts, i);
            EXPECT_EQ(packet->timestampMs, stamps[i]);
            EXPECT_EQ(packet->keyFrame, i == 0);
        }
    }
}

TEST(AV1EncoderTest, ForcedKeyFrame)
{
    AV1Encoder encoder;
    ASSERT_TRUE(encoder.initialize(smallConfig()));
    const auto frame = nv12Of(test::randomPicture(64, 48, 256, 12));
    // Frame 0 is a key frame without forcing and frame 2 is forced; frames 1 and 3 must be delta
    // frames, so forcing affects only the call it is passed to.
    struct Step {
        bool force, key;
        const char* line;
    };
    // clang-format off
    const Step steps[] = {
        {false, true, "AV1Encoder: encoded frame 0 ("},
        {false, false, "AV1Encoder: encoded frame 1 ("},
        {true, true, "AV1Encoder: encoded frame 2 ("},
        {false, false, "AV1Encoder: encoded frame 3 ("},
    };
    // clang-format on
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        LogCapture log;
        // Every frame uses timestamp 0: the trace line names the frame by its counter, not by its
        // stamp.
        const auto packet = encoder.encode(frame.data(), 64, 48, 0, step.force);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->keyFrame, step.key);
        // The expected line is rebuilt from the packet itself, so the logged size must equal
        // data.size() and the logged kind must match keyFrame.
        const std::string expected = std::string(step.line) + std::to_string(packet->data.size()) + " bytes, "
                                     + (step.key ? "keyframe" : "delta") + ")";
        EXPECT_TRUE(log.contains(spdlog::level::trace, expected));
    }
}

TEST(AV1EncoderTest, KeyFramesComeAtTheInterval)
{
    AV1Encoder encoder;
    EncoderConfig config = smallConfig();
    // With an interval of 3, key frames must land on frames 0, 3 and 6 of seven and nowhere else.
    config.keyFrameInterval = 3;
    ASSERT_TRUE(encoder.initialize(config));
    const auto frame = nv12Of(test::randomPicture(64, 48, 256, 13));
    std::vector<bool> keys;
    for (int i = 0; i < 7; ++i) {
        const auto packet = encoder.encode(frame.data(), 64, 48, i, false);
        ASSERT_NE(packet, nullptr);
        keys.push_back(packet->keyFrame);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST(AV1EncoderTest, RefusesToEncodeWhenNotRunning)
{
    const auto frame = greyNv12(64, 48);
    // Covers both closed states: an encoder never initialized, and one shut down twice after a
    // successful initialize.
    for (const bool initialiseFirst : {false, true}) {
        SCOPED_TRACE(initialiseFirst ? "after shutdown" : "never initialised");
        AV1Encoder encoder;
        if (initialiseFirst) {
            ASSERT_TRUE(encoder.initialize(smallConfig()));
            encoder.shutdown();
            encoder.shutdown(); // harmless twice
        }
        EXPECT_FALSE(encoder.isInitialized());
        LogCapture log;
        EXPECT_EQ(encoder.encode(frame.data(), 64, 48, 0, false), nullptr);
        EXPECT_TRUE(log.contains(spdlog::level::err, "AV1Encoder: encode called before initialization"));
        // A closed encoder answers updateBitrate with a warning, not the error level that encode
        // uses.
        encoder.updateBitrate(800);
        EXPECT_TRUE(log.contains(spdlog::level::warn, "AV1Encoder: updateBitrate called before initialization"));
    }
}

TEST(AV1EncoderTest, RefusesANullFrame)
{
    AV1Encoder encoder;
    ASSERT_TRUE(encoder.initialize(smallConfig()));
    LogCapture log;
    EXPECT_EQ(encoder.encode(nullptr, 64, 48, 0, false), nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::err, "AV1Encoder: null frame passed to encode()"));
    // The refused call did not count as a frame.
    const auto frame = greyNv12(64, 48);
    // Timestamp 0 again and pts 0 show that the refused null call did not advance the frame
    // counter.
    const auto packet = encoder.encode(frame.data(), 64, 48, 0, false);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->pts, 0);
}

TEST(AV1EncoderTest, UpdatesTheBitrateOfARunningEncoder)
{
    AV1Encoder encoder;
    ASSERT_TRUE(encoder.initialize(smallConfig()));
    const auto frame = nv12Of(test::randomPicture(64, 48, 256, 14));
    // One frame first, so the bitrate change reaches an encoder that already holds state.
    ASSERT_NE(encoder.encode(frame.data(), 64, 48, 0, false), nullptr);

    LogCapture log;
    // Zero and negative values are each rejected with their own warning, and no update line
    // follows either.
    encoder.updateBitrate(0);
    encoder.updateBitrate(-20);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AV1Encoder: ignoring invalid bitrate 0 kbps"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AV1Encoder: ignoring invalid bitrate -20 kbps"));
    EXPECT_FALSE(log.mentions("bitrate updated"));

    log.clear();
    // A valid value is applied in place with no reinitialize: no failure line, and pts continues
    // at 1 after the frame encoded before.
    encoder.updateBitrate(1200);
    EXPECT_TRUE(log.contains(spdlog::level::info, "AV1Encoder: bitrate updated to 1200 kbps"));
    EXPECT_FALSE(log.mentions("config update failed"));
    // Still encoding, with the frame count carried on.
    const auto packet = encoder.encode(frame.data(), 64, 48, 1, false);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->pts, 1);
}

} // namespace
} // namespace kivanto
