// The agent's capture pipeline with a scripted backend, the real encoder and a capture segment of the test's own;
// packets are taken by the reading rule and decoded.

#include "ipc/client/AgentCapturePipeline.h"

#include "codec/AV1Decoder.h"
#include "codec/FrameConverter.h"
#include "support/CaptureSegment.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include "FakeCaptureBackend.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using Step = FakeCaptureBackend::Step;
using Picture = FakeCaptureBackend::Picture;

// Y, U and V of a solid BGRA colour as the pipeline's converter makes them.
struct Yuv {
    int y;
    int u;
    int v;
};

Yuv convertedColour(std::uint32_t colour)
{
    std::vector<std::uint8_t> bgra(4 * 4);
    for (std::size_t at = 0; at < bgra.size(); at += 4) {
        bgra[at] = std::uint8_t(colour);
        bgra[at + 1] = std::uint8_t(colour >> 8);
        bgra[at + 2] = std::uint8_t(colour >> 16);
        bgra[at + 3] = std::uint8_t(colour >> 24);
    }
    std::vector<std::uint8_t> nv12 = FrameConverter::allocateNv12Buffer(2, 2);
    FrameConverter().convert(bgra.data(), 2, 2, 8, nv12.data(), nv12.size());
    return {nv12[0], nv12[4], nv12[5]};
}

// The picture of one key packet, or null.
std::unique_ptr<DecodedFrame> decodeKey(const PacketSlot& packet)
{
    AV1Decoder decoder;
    if (!decoder.initialize(int(packet.header.width), int(packet.header.height))) {
        return nullptr;
    }
    return decoder.decode(packet.payload.data(), packet.payload.size(), packet.header.timestampMs);
}

// The colour in the middle of a decoded picture is the one given, within the codec's loss.
void expectColour(const DecodedFrame& frame, std::uint32_t colour)
{
    const Yuv expected = convertedColour(colour);
    const int row = frame.height / 2;
    const int column = (frame.width / 2) & ~1;
    EXPECT_NEAR(frame.yPlane[std::size_t(row) * frame.yStride + column], expected.y, 6);
    EXPECT_NEAR(frame.uvPlane[std::size_t(row / 2) * frame.uvStride + column], expected.u, 6);
    EXPECT_NEAR(frame.uvPlane[std::size_t(row / 2) * frame.uvStride + column + 1], expected.v, 6);
}

class AgentPipelineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(segment.create(SegmentSize)); }

    void makePipeline(FakeCaptureBackend::Options fakeOptions = {})
    {
        fake = std::make_shared<FakeCaptureBackend>(fakeOptions);
        AgentCapturePipeline::Options options;
        options.makeBackend = FakeCaptureBackend::makerFor(fake);
        options.segmentName = segment.name();
        options.segmentOwner = ::geteuid();
        pipeline = std::make_unique<AgentCapturePipeline>(options);
        initialized = std::make_unique<QSignalSpy>(pipeline.get(), &AgentCapturePipeline::captureInitialized);
    }

    // Runs the event loop until `count` packets have been taken in all.
    bool waitForPackets(std::size_t count)
    {
        return waitFor([&] {
            segment.poll();
            return segment.packets().size() >= count;
        });
    }

    // With Hold steps: lets one frame through and waits for its packet.
    bool step()
    {
        const std::size_t before = segment.packets().size();
        fake->release();
        return waitForPackets(before + 1) && segment.missed() == 0;
    }

    static constexpr std::size_t SegmentSize = 4 * 1024 * 1024;
    LogCapture log;
    CaptureSegment segment;
    std::shared_ptr<FakeCaptureBackend> fake;
    std::unique_ptr<AgentCapturePipeline> pipeline;
    std::unique_ptr<QSignalSpy> initialized;
};

TEST_F(AgentPipelineTest, FallbacksForNonPositiveSettingsAndFirstPacketIsKey)
{
    makePipeline({.afterScript = Step::Null});
    fake->script({Step::Hold, Step::Hold});
    ASSERT_TRUE(pipeline->start(0, 0, -1, 0, "", 0, 0));
    EXPECT_TRUE(pipeline->isRunning());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: capture backend initialized (monitor 0)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: capture started (fps=10, crf=32, preset=6, "
                                                  "bitrate=4000kbps, encodeWxH=0x0)"));
    ASSERT_EQ(initialized->count(), 1);
    EXPECT_EQ(initialized->at(0), (QList<QVariant>{64, 36, 2}));

    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: AV1 encoder initialized (64x36, crf=32, "
                                                  "preset=6, bitrate=4000kbps, fps=10)"));
    const PacketSlot& first = segment.packets().front();
    EXPECT_EQ(first.header.sequence, 1u);
    EXPECT_EQ(first.header.keyFrame, 1);
    EXPECT_EQ(first.header.width, 64u);
    EXPECT_EQ(first.header.height, 36u);
    EXPECT_GT(first.header.timestampMs, 0);
    const std::unique_ptr<DecodedFrame> picture = decodeKey(first);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 64);
    expectColour(*picture, 0x80808080);

    pipeline->stop();
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: stopping"));
}

TEST_F(AgentPipelineTest, EncodeResolutionClamps)
{
    struct Row {
        int width;
        int height;
        const char* warning; // null: no line
    };
    // clang-format off
    const Row rows[] = {
        {0, 0, nullptr},
        {1280, 720, nullptr},
        {-5, 720, "AgentCapturePipeline: clamped encode resolution -5x720 -> 0x720"},
        {8000, 15, "AgentCapturePipeline: clamped encode resolution 8000x15 -> 7680x16"},
        {1281, 721, "AgentCapturePipeline: clamped encode resolution 1281x721 -> 1280x720"},
        {99999, -3, "AgentCapturePipeline: clamped encode resolution 99999x-3 -> 7680x0"},
        {1, 7680, "AgentCapturePipeline: clamped encode resolution 1x7680 -> 16x7680"},
    };
    // clang-format on
    makePipeline();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        log.clear();
        pipeline->setEncodeResolution(row.width, row.height);
        if (row.warning == nullptr) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(log.contains(spdlog::level::warn, row.warning));
            EXPECT_EQ(log.lines().size(), 1u);
        }
    }
}

// Sizes of the packets for a native or asked-for size: scaling only when both axes are set and differ.
TEST_F(AgentPipelineTest, PacketSizes)
{
    struct Row {
        int nativeWidth;
        int nativeHeight;
        int encodeWidth;
        int encodeHeight;
        std::uint32_t packetWidth;
        std::uint32_t packetHeight;
    };
    // clang-format off
    const Row rows[] = {
        {1365, 767, 0, 0, 1364, 766},      // odd native size, rounded down to even
        {1920, 1080, 1280, 720, 1280, 720},
        {320, 180, -5, 720, 320, 180},     // one axis native: not scaled
        {320, 180, 320, 180, 320, 180},    // already at the encode size
        {64, 36, 17, 17, 16, 16},          // rounded down to even, then scaled
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.nativeWidth) + "x" + std::to_string(row.nativeHeight) + " -> "
                     + std::to_string(row.encodeWidth) + "x" + std::to_string(row.encodeHeight));
        ASSERT_TRUE(segment.create(SegmentSize));
        log.clear();
        const std::uint32_t colour = 0xFF2080E0;
        // Held frames: a free-running capture may overwrite the key packet before the poll takes it.
        makePipeline(
            {.width = row.nativeWidth, .height = row.nativeHeight, .colour = colour, .afterScript = Step::Null});
        fake->script(std::vector<Step>(3, Step::Hold));
        ASSERT_TRUE(pipeline->start(0, 30, 45, 1500, "13", row.encodeWidth, row.encodeHeight));
        ASSERT_TRUE(step());
        ASSERT_TRUE(step());
        ASSERT_TRUE(step());
        pipeline->stop();
        ASSERT_EQ(segment.packets().front().header.sequence, 1u);
        for (const PacketSlot& packet : segment.packets()) {
            EXPECT_EQ(packet.header.width, row.packetWidth);
            EXPECT_EQ(packet.header.height, row.packetHeight);
        }
        // Once, not per frame.
        EXPECT_EQ(log.countStartingWith("AgentCapturePipeline: AV1 encoder initialized ("), 1);
        EXPECT_EQ(log.countStartingWith("Encode resolution changed"), 0);
        const std::unique_ptr<DecodedFrame> picture = decodeKey(segment.packets().front());
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, int(row.packetWidth));
        EXPECT_EQ(picture->height, int(row.packetHeight));
        expectColour(*picture, colour);
    }
}

// One frame at a time through Hold steps, so that no packet is missed.
TEST_F(AgentPipelineTest, KeyFrameFlags)
{
    makePipeline({.afterScript = Step::Null});
    fake->script(std::vector<Step>(9, Step::Hold));
    fake->scriptPictures({{}, {}, {}, {}, {}, {}, {80, 48}, {80, 48}, {80, 48}});
    ASSERT_TRUE(pipeline->start(0, 30, 45, 1500, "13", 0, 0));

    const auto flags = [&] {
        std::vector<int> seen;
        for (const PacketSlot& packet : segment.packets()) {
            seen.push_back(packet.header.keyFrame);
        }
        return seen;
    };
    ASSERT_TRUE(step()); // first after start: requested by start
    ASSERT_TRUE(step());
    pipeline->requestKeyFrame(); // the manager's mark, then the pipeline's own
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_EQ(flags(), (std::vector<int>{1, 0, 1, 1, 0, 0}));

    // A new size: the encoder starts over with a key frame of its own, which nobody asked for.
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_EQ(flags(), (std::vector<int>{1, 0, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.textsStartingWith("Encode resolution changed"),
              std::vector<std::string>{"Encode resolution changed (64x36 -> 80x48), reinitializing encoder"});
    EXPECT_EQ(log.countStartingWith("AgentCapturePipeline: AV1 encoder initialized ("), 2);
    const PacketSlot& resized = segment.packets()[6];
    EXPECT_EQ(resized.header.width, 80u);
    // It decodes on its own: a key frame in the stream, flagged or not.
    EXPECT_NE(decodeKey(resized), nullptr);
    pipeline->stop();
}

// A still screen is encoded once; a new encode size and a key frame asked for are encoded at once all the same. The
// pipeline's own key-frame request waits for the next change.
TEST_F(AgentPipelineTest, AStillScreenIsEncodedOnceAndAgainForANewSizeOrAKeyFrame)
{
    using namespace std::chrono_literals;
    makePipeline({.reportsChanges = true});
    ASSERT_TRUE(pipeline->start(0, 30, 45, 1500, "13", 0, 0));
    ASSERT_TRUE(waitForPackets(1));
    const auto nothingMore = [&](std::size_t count) {
        return !waitFor(
            [&] {
                segment.poll();
                return segment.packets().size() > count;
            },
            300ms);
    };
    EXPECT_TRUE(nothingMore(1));
    pipeline->setEncodeResolution(32, 18);
    ASSERT_TRUE(waitForPackets(2));
    EXPECT_TRUE(nothingMore(2));
    pipeline->requestKeyFrame();
    ASSERT_TRUE(waitForPackets(3));
    EXPECT_TRUE(nothingMore(3));
    fake->change();
    ASSERT_TRUE(waitForPackets(4));
    pipeline->stop();

    const std::vector<PacketSlot>& packets = segment.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(segment.missed(), 0u);
    const std::vector<std::uint32_t> widths{64, 32, 32, 32};
    // The encoder's own key frame after the size change is not one that was asked for.
    const std::vector<int> keys{1, 0, 1, 1};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].header.width, widths[i]);
        EXPECT_EQ(packets[i].header.keyFrame, keys[i]);
    }
    const std::unique_ptr<DecodedFrame> picture = decodeKey(packets[2]);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 32);
    EXPECT_EQ(picture->height, 18);
}

TEST_F(AgentPipelineTest, MissingSegmentFailsAndALaterStartWorks)
{
    makePipeline();
    segment.unlink();
    EXPECT_FALSE(pipeline->start(0, 30, 45, 1500, "13", 0, 0));
    EXPECT_TRUE(log.contains(spdlog::level::err, "AgentCapturePipeline: failed to open shm '" + segment.name()
                                                     + "' — is the service running?"));
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(fake->count(FakeCaptureBackend::CallKind::Initialize), 0);
    EXPECT_EQ(initialized->count(), 0);

    ASSERT_TRUE(segment.create(SegmentSize));
    ASSERT_TRUE(pipeline->start(0, 30, 45, 1500, "13", 0, 0));
    EXPECT_TRUE(waitForPackets(1));
    EXPECT_EQ(initialized->count(), 1);
}

TEST_F(AgentPipelineTest, BackendFailureReleasesEverything)
{
    makePipeline();
    fake->scriptInitialize({false});
    EXPECT_FALSE(pipeline->start(1, 30, 45, 1500, "13", 0, 0));
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "AgentCapturePipeline: failed to initialize capture backend (monitor 1)"));
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: capture loop entered"));
    EXPECT_EQ(fake->count(FakeCaptureBackend::CallKind::CaptureFrame), 0);
    EXPECT_EQ(initialized->count(), 0);
    // Stopping what never ran says nothing.
    log.clear();
    pipeline->stop();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AgentPipelineTest, RestartBuildsEverythingAnew)
{
    makePipeline();
    ASSERT_TRUE(pipeline->start(0, 30, 45, 1500, "13", 0, 0));
    ASSERT_TRUE(waitForPackets(1));
    ASSERT_TRUE(pipeline->start(1, 20, 40, 1000, "10", 32, 18));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline::start: restarting (already running)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: stopping"));
    EXPECT_EQ(initialized->count(), 2);
    EXPECT_EQ(fake->count(FakeCaptureBackend::CallKind::Initialize), 2);
    // The new segment mapping counts its own sequence on: the restart's first packet is a key frame at 32x18.
    ASSERT_TRUE(waitFor([&] {
        segment.poll();
        return !segment.packets().empty() && segment.packets().back().header.width == 32u;
    }));
    EXPECT_EQ(segment.packets().back().header.height, 18u);
    EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: capture loop entered"), 2);
    pipeline->stop();
}

TEST_F(AgentPipelineTest, SwitchMonitorWithoutManagerDoesNothing)
{
    makePipeline();
    log.clear();
    pipeline->switchMonitor(1);
    pipeline->requestKeyFrame();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(AgentPipelineTest, PacketTooLargeForTheSegmentIsDroppedAndLaterOnesWritten)
{
    ASSERT_TRUE(segment.create(4096));
    makePipeline({.width = 320, .height = 240, .afterScript = Step::Null});
    fake->script(std::vector<Step>(4, Step::Hold));
    fake->scriptPictures({{320, 240, 0, true}, {}, {}, {}});
    ASSERT_TRUE(pipeline->start(0, 30, 10, 1500, "13", 0, 0));
    fake->release();
    ASSERT_TRUE(waitFor(
        [&] { return log.hasLineStartingWith(spdlog::level::warn, "SharedCaptureBuffer: packet too large ("); }));
    EXPECT_EQ(segment.sequence(), 0u);
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_LE(segment.packets().back().payload.size(), 4096u - 32u);
    fake->release();
    pipeline->stop();
}

TEST_F(AgentPipelineTest, ThrowingBackendAndRemovedSegmentNameDoNotStopThePackets)
{
    makePipeline();
    fake->script({Step::Throw, Step::Frame, Step::Throw});
    ASSERT_TRUE(pipeline->start(0, 60, 45, 1500, "13", 0, 0));
    ASSERT_TRUE(waitForPackets(2));
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "ScreenCaptureManager: exception during capture: fake capture failure"));
    // Removing the name leaves both mappings: the writer carries on into the same object.
    segment.unlink();
    const std::size_t before = segment.packets().size();
    EXPECT_TRUE(waitForPackets(before + 2));
    pipeline->stop();
}

// Hundreds of start, stop and restart cycles while frames flow; no capture call (hence no processor call and no
// packet) once stop has returned.
TEST_F(AgentPipelineTest, TeardownWhileFramesFlow)
{
    makePipeline({.width = 32, .height = 18});
    std::vector<std::chrono::steady_clock::time_point> stopped;
    for (int cycle = 0; cycle < 300; ++cycle) {
        ASSERT_TRUE(pipeline->start(cycle % 2, 120, 45, 1500, "13", cycle % 3 == 0 ? 16 : 0, 16));
        if (cycle % 3 == 1) {
            ASSERT_TRUE(pipeline->start(0, 120, 45, 1500, "13", 0, 0)); // restart
        }
        if (cycle % 10 == 0) {
            const std::size_t before = segment.packets().size();
            ASSERT_TRUE(waitForPackets(before + 1));
        }
        pipeline->stop();
        stopped.push_back(std::chrono::steady_clock::now());
        const std::uint64_t sequence = segment.sequence();
        pipeline->requestKeyFrame();
        pipeline->switchMonitor(1);
        EXPECT_EQ(segment.sequence(), sequence);
    }
    // Every capture call happened before the stop that ended its cycle.
    std::size_t cycle = 0;
    for (const FakeCaptureBackend::Call& call : fake->calls()) {
        if (call.kind == FakeCaptureBackend::CallKind::Initialize) {
            while (cycle < stopped.size() && stopped[cycle] < call.at) {
                ++cycle;
            }
        }
        if (call.kind == FakeCaptureBackend::CallKind::CaptureFrame) {
            ASSERT_LT(cycle, stopped.size());
            EXPECT_LT(call.at, stopped[cycle]);
        }
    }
    EXPECT_EQ(initialized->count(), 400);
}

} // namespace
} // namespace kivanto::test
