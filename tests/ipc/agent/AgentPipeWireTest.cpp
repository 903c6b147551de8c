// The pipeline in a Wayland session: the desktop portal's stand-in hands it a stream of the PipeWire test
// source, whose colour comes out of the capture segment.

#include "ipc/client/AgentCapturePipeline.h"

#include "codec/AV1Decoder.h"
#include "codec/FrameConverter.h"
#include "support/CaptureSegment.h"
#include "support/FakePortal.h"
#include "support/LogCapture.h"
#include "support/PipeWireTestSource.h"
#include "support/PortalEnvironment.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/SettingsSandbox.h"
#include "support/WaitFor.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

namespace kivanto::test {
namespace {

// The call runs during static initialisation, so the portal environment is set up before any test
// runs; the variable exists only to make that call.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PortalEnvironment);

TEST(AgentPipeWireTest, CapturesTheProducersColour)
{
    // The Wayland session type makes the capture manager pick the PipeWire backend, as the log
    // check below confirms.
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    LogCapture log;
    FakePortal portal(PortalEnvironment::portalOptions());
    PipeWireTestSource::Options sourceOptions;
    // The source's pixel in byte order B, G, R, A; the reference block further down repeats
    // exactly these bytes.
    sourceOptions.bgra = {0xE0, 0x80, 0x20, 0xFF};
    PipeWireTestSource source(PortalEnvironment::pipewire().clientEnvironment(), sourceOptions);

    CaptureSegment segment;
    ASSERT_TRUE(segment.create(1024 * 1024));
    AgentCapturePipeline::Options options;
    options.segmentName = segment.name();
    options.segmentOwner = ::geteuid();
    AgentCapturePipeline pipeline(options);
    QSignalSpy initialized(&pipeline, &AgentCapturePipeline::captureInitialized);
    ASSERT_TRUE(pipeline.start(0, 30, 45, 1500, "13", 0, 0));
    ASSERT_EQ(initialized.count(), 1);
    EXPECT_EQ(initialized.at(0), (QList<QVariant>{64, 48, 1}));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "ScreenCaptureManager: Wayland session detected, using PipeWireCaptureBackend"));
    // The stream runs free, so a late poll can miss the first packet, the only key frame for a while: then key
    // frames are asked for until one is taken.
    ASSERT_TRUE(waitFor([&] {
        segment.poll();
        // A key frame is asked for only when the first packet was missed (the earliest one taken
        // is not sequence 1) and no key frame is in hand yet.
        if (!segment.packets().empty() && segment.packets().front().header.sequence != 1
            && segment.firstKeyPacket() == nullptr) {
            pipeline.requestKeyFrame();
        }
        return segment.packets().size() >= 3 && segment.firstKeyPacket() != nullptr;
    }));
    pipeline.stop();

    // The key flag of packet 1 can be checked only when the poll caught that packet.
    if (segment.packets().front().header.sequence == 1) {
        EXPECT_EQ(segment.packets().front().header.keyFrame, 1);
    }
    const PacketSlot& key = *segment.firstKeyPacket();
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(64, 48));
    const std::unique_ptr<DecodedFrame> picture =
        decoder.decode(key.payload.data(), key.payload.size(), key.header.timestampMs);
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(picture->width, 64);
    // A 2x2 solid block with a row stride of 8 bytes (2 pixels x 4) gives the reference: nv12[0]
    // is a Y value, and nv12[4] and nv12[5] are the U,V pair that follows the four Y bytes.
    std::vector<std::uint8_t> nv12 = FrameConverter::allocateNv12Buffer(2, 2);
    const std::uint8_t bgra[16] = {0xE0, 0x80, 0x20, 0xFF, 0xE0, 0x80, 0x20, 0xFF,
                                   0xE0, 0x80, 0x20, 0xFF, 0xE0, 0x80, 0x20, 0xFF};
    FrameConverter().convert(bgra, 2, 2, 8, nv12.data(), nv12.size());
    // Samples the centre of the 64x48 picture: Y at row 24, column 32, and the interleaved U,V
    // pair at half that row (12), columns 32 and 33; the tolerance of 6 allows for the codec's
    // loss.
    EXPECT_NEAR(picture->yPlane[24 * std::size_t(picture->yStride) + 32], nv12[0], 6);
    EXPECT_NEAR(picture->uvPlane[12 * std::size_t(picture->uvStride) + 32], nv12[4], 6);
    EXPECT_NEAR(picture->uvPlane[12 * std::size_t(picture->uvStride) + 33], nv12[5], 6);
}

} // namespace
} // namespace kivanto::test
