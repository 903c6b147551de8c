// The agent against a real X server: the pipeline capturing Xvfb, and the client injecting through XTest.

#include "ipc/client/AgentCapturePipeline.h"
#include "ipc/client/ServiceIpcClient.h"

#include "codec/AV1Decoder.h"
#include "codec/FrameConverter.h"
#include "support/CaptureSegment.h"
#include "support/FakeIpcService.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/WaitFor.h"
#include "support/X11Pointer.h"
#include "support/XvfbServer.h"

#include "X11TestScreen.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <unistd.h>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

int convertedLuma(Rgb colour)
{
    // Four identical BGRA pixels with alpha 255 make a 2x2 image, the smallest one the NV12
    // converter is given here, so every output sample comes from the same colour.
    const std::uint8_t bgra[16] = {colour.b, colour.g, colour.r, 255, colour.b, colour.g, colour.r, 255,
                                   colour.b, colour.g, colour.r, 255, colour.b, colour.g, colour.r, 255};
    std::vector<std::uint8_t> nv12 = FrameConverter::allocateNv12Buffer(2, 2);
    // The stride of 8 is one row of two 4-byte pixels; the expected luma then follows the
    // converter's own matrix and rounding rather than a formula of the test's.
    FrameConverter().convert(bgra, 2, 2, 8, nv12.data(), nv12.size());
    // NV12 stores the full Y plane first, so index 0 is the top-left pixel's luma.
    return nv12[0];
}

TEST(AgentX11Test, CapturesTheScreenIntoDecodablePackets)
{
    // Held for the whole test, so the pipeline sees an X11 session when it picks its capture path.
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    // A 640x480 screen at depth 24; these are the sizes checked in the signal and the key packet
    // below.
    XvfbServer server({640, 480, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
    // A corner that keeps changing, away from the cells' middles: a still screen would be captured only once.
    ScreenAnimation animation(4, 4, 16, {0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00});
    LogCapture log;
    CaptureSegment segment;
    ASSERT_TRUE(segment.create(4 * 1024 * 1024));
    AgentCapturePipeline::Options options;
    options.segmentName = segment.name();
    options.segmentOwner = ::geteuid();
    AgentCapturePipeline pipeline(options);
    // The spy records each emission's arguments; argument 0 is compared with the width and 1 with
    // the height.
    QSignalSpy initialized(&pipeline, &AgentCapturePipeline::captureInitialized);

    ASSERT_TRUE(pipeline.start(0, 30, 45, 1500, "13", 0, 0));
    // Checked without waiting, so captureInitialized has been emitted by the time start returns.
    ASSERT_EQ(initialized.count(), 1);
    EXPECT_EQ(initialized.at(0).at(0).toInt(), 640);
    EXPECT_EQ(initialized.at(0).at(1).toInt(), 480);
    // About two seconds of pictures. The capture runs free, so a late poll can miss the first packet, the only
    // key frame for a while: then key frames are asked for until one is taken.
    ASSERT_TRUE(waitFor(
        [&] {
            segment.poll();
            // A first packet with a sequence other than 1 means the opening key frame was missed.
            if (!segment.packets().empty() && segment.packets().front().header.sequence != 1
                && segment.firstKeyPacket() == nullptr) {
                pipeline.requestKeyFrame();
            }
            // Both conditions are needed: 60 packets with no key packet keeps waiting, up to 30
            // seconds.
            return segment.packets().size() >= 60 && segment.firstKeyPacket() != nullptr;
        },
        std::chrono::seconds(30)));
    pipeline.stop();

    // Only a first packet actually seen can be checked as a key frame; otherwise it was lost to a
    // late poll.
    if (segment.packets().front().header.sequence == 1) {
        EXPECT_EQ(segment.packets().front().header.keyFrame, 1);
    }
    // Non-null because the wait above returned true only with a key packet present.
    const PacketSlot& key = *segment.firstKeyPacket();
    EXPECT_EQ(key.header.width, 640u);
    EXPECT_EQ(key.header.height, 480u);
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(640, 480));
    const std::unique_ptr<DecodedFrame> picture =
        decoder.decode(key.payload.data(), key.payload.size(), key.header.timestampMs);
    ASSERT_NE(picture, nullptr);
    // The middle of each cell of the pattern.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Cell centres of a 4x3 grid: column 0 gives 640*1/8 = 80, column 3 gives 640*7/8 =
            // 560; row 0 gives 480*1/6 = 80, row 2 gives 480*5/6 = 400.
            const int x = 640 * (2 * column + 1) / 8;
            const int y = 480 * (2 * row + 1) / 6;
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // The tolerance of 10 absorbs lossy encoding; the animated corner near (4,4) lies far
            // from every centre.
            EXPECT_NEAR(picture->yPlane[std::size_t(y) * picture->yStride + x],
                        convertedLuma(patternColour(x, y, 640, 480)), 10);
        }
    }
}

TEST(AgentX11Test, InputInjectGoesThroughXTest)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    // 800x600, so the normalised 0.25, 0.75 below maps to pixel 200, 450.
    XvfbServer server({800, 600, 24, {}, {}});
    LogCapture log;
    FakeIpcService fake;
    ServiceIpcClient::Options options;
    options.socketPath = fake.socketPath();
    options.frameSegmentName = fake.frameSegmentName();
    options.captureSegmentName = fake.captureSegmentName();
    options.serviceUid = ::geteuid();
    ServiceIpcClient client(options);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());

    // A separate Xlib connection observes the server's real pointer and key state, independently
    // of the client.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto pointer = [&] { return pointerPosition(display); };
    const KeyCode a = XKeysymToKeycode(display, XK_a);
    const auto keyDown = [&] {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        // XQueryKeymap fills 32 bytes with one bit per keycode: keycode k is bit k%8 of byte k/8,
        // so keycode 38 would be bit 6 of byte 4.
        return (keys[a / 8] & (1 << (a % 8))) != 0;
    };

    fake.send({{"type", "STATE"}, {"session_state", "Connected"}});
    // Event type 1 carries normalised coordinates: 0.25*800 = 200 and 0.75*600 = 450, the position
    // awaited below.
    fake.send({{"type", "INPUT_INJECT"}, {"event", {{"type", 1}, {"mouse_x", 0.25}, {"mouse_y", 0.75}}}});
    // Type 5 with vk_code 0x41 must press the X keycode of XK_a, as keyDown checks; type 6 below
    // releases it.
    fake.send({{"type", "INPUT_INJECT"}, {"event", {{"type", 5}, {"vk_code", 0x41}}}});
    ASSERT_TRUE(waitFor([&] { return pointer() == std::pair{200, 450}; }));
    ASSERT_TRUE(waitFor(keyDown));
    // Checked only after both effects were seen, so the backend has been chosen by then.
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: using XTest input backend"));
    fake.send({{"type", "INPUT_INJECT"}, {"event", {{"type", 6}, {"vk_code", 0x41}}}});
    ASSERT_TRUE(waitFor([&] { return !keyDown(); }));
    XCloseDisplay(display);
}

} // namespace
} // namespace kivanto::test
