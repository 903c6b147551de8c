/*
 * Tests X11CaptureBackend against Xvfb servers started per test through XvfbServer, each with its
 * own size, depth and removed extensions. A test usually draws a known pattern with X11TestScreen,
 * then initializes a backend and compares captured frames with that pattern byte by byte. Log
 * lines caught by LogCapture show which path the backend took. The kernel's System V shared memory
 * table shows whether segments outlive a shutdown or a repeated initialize. The order in each test
 * matters: the server and screen come first, initialize must succeed before captureFrame gives
 * frames, and waitForChange is judged relative to the last grab.
 */
#include "capture/X11CaptureBackend.h"

#include "InterruptedWait.h"
#include "ScopedEnvironment.h"
#include "X11TestScreen.h"
#include "support/LogCapture.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace kivanto {
namespace {

using test::LogCapture;
using test::X11TestScreen;
using test::XvfbServer;

// The prefix is counted as a whole line start, so normal captures must log it zero times, and a
// shrinking screen under MIT-SHM must log it exactly once.
constexpr const char* XShmWarning = "X11CaptureBackend: XShmGetImage failed; falling back to XGetImage for this frame";

// System V segments this process created that still exist (attached or only marked for removal).
int liveShmSegmentsOfThisProcess()
{
    // If the table cannot be opened, every getline fails and the function returns 0.
    std::ifstream table("/proc/sysvshm");
    std::string line;
    std::getline(table, line); // header: key shmid perms size cpid lpid nattch ...
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0;
        long id = 0;
        long perms = 0;
        unsigned long size = 0;
        long creator = 0;
        // Only the first five columns are read; the fifth, cpid, is the creating process, so
        // segments of other processes on the machine are not counted.
        fields >> key >> id >> perms >> size >> creator;
        if (creator == ::getpid()) {
            ++count;
        }
    }
    return count;
}

// Every pixel's B, G and R bytes against the test pattern.
void expectPattern(const CapturedFrame& frame)
{
    int wrong = 0;
    // Reporting stops after five wrong pixels, so a broken 640x480 frame gives at most five
    // failures instead of up to 307200.
    for (int y = 0; y < frame.height && wrong < 5; ++y) {
        for (int x = 0; x < frame.width && wrong < 5; ++x) {
            const test::Rgb expected = test::patternColour(x, y, frame.width, frame.height);
            // Rows are stride bytes apart and pixels 4 bytes wide, in B,G,R order; for x=10, y=2
            // and stride 2560 the offset is 2*2560+40 = 5160.
            const std::uint8_t* pixel =
                frame.data.data() + std::size_t(y) * std::size_t(frame.stride) + std::size_t(x) * 4;
            if (pixel[0] != expected.b || pixel[1] != expected.g || pixel[2] != expected.r) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is B,G,R " << int(pixel[0]) << "," << int(pixel[1])
                              << "," << int(pixel[2]) << ", drawn as " << int(expected.b) << "," << int(expected.g)
                              << "," << int(expected.r);
                ++wrong;
            }
        }
    }
}

// The expected outcome for one server setup. WithoutRandr shows that with no RANDR, monitor 0 is
// the whole root window marked primary, while enumerateMonitors lists nothing.
struct ServerVariant {
    const char* name;
    XvfbServer::Options server;
    bool xshm;               // the log line's XShm=
    const char* monitorName; // of monitor 0
    bool primary;
    std::size_t listed; // monitors enumerateMonitors lists
    // False for depth 16, where captureFrame returns null rather than a converted frame.
    bool frames;        // the pixel format is one the backend converts
};

// clang-format off
const ServerVariant Variants[] = {
    {"Depth24",              {640, 480, 24, {},                       {}},                  true,  "CRTC-0", false, 1, true},
    {"WithoutMitShm",        {640, 480, 24, {"-extension", "MIT-SHM"}, {}},                  false, "CRTC-0", false, 1, true},
    {"WithoutRandr",         {640, 480, 24, {"-extension", "RANDR"},   {}},                  true,  "root",   true,  0, true},
    // The server cannot attach our segment: it is in an IPC namespace of its own.
    {"ShmInOtherNamespace",  {640, 480, 24, {},                       {"unshare", "--ipc"}}, false, "CRTC-0", false, 1, true},
    {"Depth16",              {640, 480, 16, {},                       {}},                  true,  "CRTC-0", false, 1, false},
    {"Depth16WithoutMitShm", {640, 480, 16, {"-extension", "MIT-SHM"}, {}},                  false, "CRTC-0", false, 1, false},
};
// clang-format on

class X11CaptureBackendServerTest : public testing::TestWithParam<ServerVariant> {};

// Runs once per entry of Variants: capture three times, then shut down, then initialize and
// capture again, checking log counts at each stage.
TEST_P(X11CaptureBackendServerTest, CapturesWhatWasDrawn)
{
    const ServerVariant& variant = GetParam();
    XvfbServer server(variant.server);
    X11TestScreen screen;
    screen.showPattern();
    LogCapture log;

    X11CaptureBackend backend;
    EXPECT_EQ(backend.enumerateMonitors().size(), variant.listed); // before initialize: a connection of its own
    ASSERT_TRUE(backend.initialize(0));
    EXPECT_TRUE(backend.isInitialized());
    EXPECT_TRUE(log.contains(spdlog::level::info, std::string("X11CaptureBackend initialized: monitor 0 640x480 (XShm=")
                                                      + (variant.xshm ? "true" : "false") + ")"));
    // currentMonitor reflects what initialize chose, including the fallback name and primary flag.
    const MonitorInfo monitor = backend.currentMonitor();
    EXPECT_EQ(monitor.index, 0);
    EXPECT_EQ(monitor.name, variant.monitorName);
    EXPECT_EQ(monitor.primary, variant.primary);
    EXPECT_EQ(monitor.width, 640);
    EXPECT_EQ(monitor.height, 480);
    EXPECT_EQ(backend.enumerateMonitors().size(), variant.listed); // on its own connection

    const auto before = std::chrono::system_clock::now();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto frame = backend.captureFrame();
        if (!variant.frames) {
            EXPECT_EQ(frame, nullptr);
            continue;
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 640);
        EXPECT_EQ(frame->height, 480);
        EXPECT_EQ(frame->stride, 640 * 4);
        EXPECT_EQ(frame->data.size(), 640u * 480u * 4u);
        EXPECT_FALSE(frame->keyFrame);
        // timestampMs counts milliseconds since the system_clock epoch; a second of slack either
        // side keeps the check independent of clock granularity.
        const auto taken = std::chrono::system_clock::time_point(std::chrono::milliseconds(frame->timestampMs));
        EXPECT_GE(taken, before - std::chrono::seconds(1));
        EXPECT_LE(taken, std::chrono::system_clock::now() + std::chrono::seconds(1));
        // A few named spots (corners, both sides of cell borders), then every pixel.
        for (const auto& [x, y] : {std::pair{0, 0}, {639, 479}, {159, 0}, {160, 0}, {0, 159}, {0, 160}, {479, 320}}) {
            const test::Rgb drawn = test::patternColour(x, y, 640, 480);
            // Indexing with 640*4 rather than frame->stride rests on the stride check above.
            const std::uint8_t* pixel = frame->data.data() + std::size_t(y) * 640 * 4 + std::size_t(x) * 4;
            EXPECT_EQ(pixel[0], drawn.b) << x << "," << y;
            EXPECT_EQ(pixel[1], drawn.g) << x << "," << y;
            EXPECT_EQ(pixel[2], drawn.r) << x << "," << y;
        }
        expectPattern(*frame);
    }
    // Even the variants without usable MIT-SHM log no fallback warning: their initialize reports
    // XShm=false, so every grab uses plain requests from the start.
    EXPECT_EQ(log.countStartingWith(XShmWarning), 0);
    // Another pixel size gives no frames and one warning per initialize, not one per frame.
    EXPECT_EQ(log.countStartingWith("X11CaptureBackend: images of 16 bits per pixel are not supported"),
              variant.frames ? 0 : 1);

    // After shutdown, captures return null, the monitor description stays available, and no
    // segment of this process is left.
    backend.shutdown();
    EXPECT_FALSE(backend.isInitialized());
    EXPECT_EQ(backend.captureFrame(), nullptr);
    EXPECT_EQ(backend.currentMonitor().name, variant.monitorName); // kept for a later initialize
    EXPECT_EQ(liveShmSegmentsOfThisProcess(), 0);

    // Initialised again, it captures as before; an unsupported format is reported once more.
    ASSERT_TRUE(backend.initialize(0));
    // Two captures but only one more unsupported-format warning: the count follows initialize
    // calls, going from 1 to 2.
    EXPECT_EQ(backend.captureFrame() != nullptr, variant.frames);
    EXPECT_EQ(backend.captureFrame() != nullptr, variant.frames);
    EXPECT_EQ(log.countStartingWith("X11CaptureBackend: images of 16 bits per pixel are not supported"),
              variant.frames ? 0 : 2);
    backend.shutdown();
    EXPECT_EQ(liveShmSegmentsOfThisProcess(), 0);
}

// Each instance is named after its variant, so the names in Variants must be valid test-name
// characters.
INSTANTIATE_TEST_SUITE_P(Servers, X11CaptureBackendServerTest, testing::ValuesIn(Variants),
                         [](const testing::TestParamInfo<ServerVariant>& info) { return info.param.name; });

// The same pattern is captured once through shared memory and once through plain requests; equal
// byte vectors mean the two paths give the same layout and colour order.
TEST(X11CaptureBackendTest, SharedMemoryAndPlainRequestsGiveTheSameBytes)
{
    std::vector<std::uint8_t> viaShm;
    std::vector<std::uint8_t> viaRequest;
    // Each pass starts its own server, which is gone before the next pass begins.
    for (const bool shm : {true, false}) {
        XvfbServer::Options options{800, 600, 24, {}, {}};
        if (!shm) {
            options.extraArguments = {"-extension", "MIT-SHM"};
        }
        XvfbServer server(options);
        X11TestScreen screen;
        screen.showPattern();
        X11CaptureBackend backend;
        ASSERT_TRUE(backend.initialize(0));
        const auto frame = backend.captureFrame();
        ASSERT_NE(frame, nullptr);
        (shm ? viaShm : viaRequest) = frame->data;
    }
    // 800*600*4 = 1920000 bytes, checked on one side; the equality covers the other.
    ASSERT_EQ(viaShm.size(), 800u * 600u * 4u);
    EXPECT_TRUE(viaShm == viaRequest);
}

// Far enough never to be reached in a test: a wait that ends is ended by what it waits for.
constexpr std::chrono::seconds Never{60};

// waitForChange returns true at once when the backend is uninitialised or has grabbed nothing,
// false at the deadline when nothing was drawn since the last grab, and keeps returning true for a
// drawing until a capture consumes it.
TEST(X11CaptureBackendTest, WaitForChangeTellsOfDrawingSinceTheLastGrab)
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    XvfbServer server({320, 200, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
    X11CaptureBackend backend;
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never)); // not initialised: the grab tells
    ASSERT_TRUE(backend.initialize(0));
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never)); // nothing grabbed yet
    ASSERT_NE(backend.captureFrame(), nullptr);
    // Only 200 ms here, since a false result can only come from the deadline.
    EXPECT_FALSE(backend.waitForChange(Clock::now() + 200ms));

    screen.fill(10, 10, 8, 8, {0xFF, 0x00, 0x00});
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never));
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never)); // until a grab takes it
    ASSERT_NE(backend.captureFrame(), nullptr);
    EXPECT_FALSE(backend.waitForChange(Clock::now() + 200ms));

    test::expectInterruptEndsTheWait(backend);

    backend.shutdown();
    // Shut down, it answers true again, as it did before the first initialize.
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never));
}

// Drawing beside the captured monitor changes nothing of its picture.
TEST(X11CaptureBackendTest, OnlyDrawingOnTheCapturedMonitorCounts)
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    XvfbServer server({640, 480, 24, {}, {}});
    X11TestScreen screen;
    // The screen stays 640x480 but monitor 0 becomes its top-left 320x240, leaving room to draw
    // outside it.
    screen.setFirstCrtcSize(320, 240);
    screen.showPattern();
    X11CaptureBackend backend;
    ASSERT_TRUE(backend.initialize(0));
    ASSERT_EQ(backend.currentMonitor().width, 320);
    ASSERT_NE(backend.captureFrame(), nullptr);
    // Covers 400..415 by 300..315, wholly outside 0..319 by 0..239, so the wait must run out.
    screen.fill(400, 300, 16, 16, {0xFF, 0x00, 0x00});
    EXPECT_FALSE(backend.waitForChange(Clock::now() + 300ms));
    // Covers 300..339 by 200..239, of which 300..319 by 200..239 lies on the monitor.
    screen.fill(300, 200, 40, 40, {0x00, 0xFF, 0x00}); // across the monitor's corner
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never));
}

// With DAMAGE removed, waitForChange reports a change even right after a grab, so every tick leads
// to a capture; shared memory is still used.
TEST(X11CaptureBackendTest, WithoutDamageEveryWaitSaysChanged)
{
    XvfbServer server({320, 200, 24, {"-extension", "DAMAGE"}, {}});
    LogCapture log;
    X11CaptureBackend backend;
    ASSERT_TRUE(backend.initialize(0));
    EXPECT_TRUE(log.contains(spdlog::level::info, "X11CaptureBackend initialized: monitor 0 320x200 (XShm=true)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "X11CaptureBackend: no DAMAGE extension; every tick is captured"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(backend.captureFrame(), nullptr);
        EXPECT_TRUE(backend.waitForChange(std::chrono::steady_clock::now() + Never));
    }
}

// On a one-monitor server, an index past the end (5 and 1) and a negative one all succeed and
// capture monitor 0.
TEST(X11CaptureBackendTest, AMonitorIndexOutOfRangeCapturesMonitorZero)
{
    XvfbServer server({320, 200, 24, {}, {}});
    for (const int requested : {5, -1, 1}) {
        SCOPED_TRACE(requested);
        LogCapture log;
        X11CaptureBackend backend;
        ASSERT_TRUE(backend.initialize(requested));
        EXPECT_TRUE(log.contains(spdlog::level::info, "X11CaptureBackend initialized: monitor 0 320x200 (XShm=true)"));
        EXPECT_EQ(backend.currentMonitor().index, 0);
        EXPECT_NE(backend.captureFrame(), nullptr);
    }
}

// Ten initializes with no shutdown between them; at most one live segment each time shows that
// each call released the image of the one before.
TEST(X11CaptureBackendTest, InitializeAgainReleasesTheFormerImage)
{
    XvfbServer server({320, 200, 24, {}, {}});
    X11CaptureBackend backend;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(backend.initialize(0)); // without a shutdown in between
        ASSERT_NE(backend.captureFrame(), nullptr);
        EXPECT_LE(liveShmSegmentsOfThisProcess(), 1);
    }
    backend.shutdown();
    EXPECT_EQ(liveShmSegmentsOfThisProcess(), 0);
}

// A display number that no server uses: a free lock file and socket well above what -displayfd hands out.
std::string unusedDisplay()
{
    // The search has no upper bound; if display 4000 has a lock file or socket, 4001 is tried, and
    // so on.
    for (int number = 4000;; ++number) {
        const std::string n = std::to_string(number);
        if (!std::filesystem::exists("/tmp/.X" + n + "-lock") && !std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
            return ":" + n;
        }
    }
}

// An unset DISPLAY and one naming a display with no server fail the same way, with the same error
// line.
TEST(X11CaptureBackendTest, NoDisplayToOpen)
{
    for (const bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "DISPLAY unset" : "DISPLAY pointing nowhere");
        const test::ScopedEnvironment display("DISPLAY", unset ? std::nullopt : std::optional(unusedDisplay()));
        LogCapture log;
        X11CaptureBackend backend;
        EXPECT_FALSE(backend.initialize(0));
        EXPECT_TRUE(log.contains(spdlog::level::err, "X11CaptureBackend: XOpenDisplay failed (DISPLAY not set?)"));
        EXPECT_FALSE(backend.isInitialized());
        EXPECT_EQ(backend.captureFrame(), nullptr);
        EXPECT_TRUE(backend.enumerateMonitors().empty());
    }
}

TEST(X11CaptureBackendTest, EnumerateMonitorsSeesThePrimaryOutput)
{
    XvfbServer server({1024, 768, 24, {}, {}});
    X11TestScreen screen;
    // A const backend that was never initialized can still enumerate, through a connection of its
    // own.
    const X11CaptureBackend backend;
    auto monitors = backend.enumerateMonitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].name, "CRTC-0");
    EXPECT_FALSE(monitors[0].primary); // Xvfb marks no output primary

    screen.makeFirstOutputPrimary();
    monitors = backend.enumerateMonitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].index, 0);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[0].width, 1024);
    EXPECT_EQ(monitors[0].height, 768);
    EXPECT_TRUE(monitors[0].primary);
}

// The screen shrinks under the capture: the rectangle has left the screen, so the backend gives up its
// display once, and a new initialize captures the new size.
TEST(X11CaptureBackendTest, ACaptureAreaThatLeftTheScreenShutsTheBackendDown)
{
    // Both grab paths must notice the shrink the same way; only the warning count differs.
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "MIT-SHM" : "plain requests");
        XvfbServer::Options options{1024, 768, 24, {}, {}};
        if (!shm) {
            options.extraArguments = {"-extension", "MIT-SHM"};
        }
        XvfbServer server(options);
        X11TestScreen screen;
        LogCapture log;
        X11CaptureBackend backend;
        ASSERT_TRUE(backend.initialize(0));
        ASSERT_NE(backend.captureFrame(), nullptr);

        // 1024x768 becomes 800x600, so the 1024x768+0+0 capture area no longer fits on the screen.
        screen.resizeScreen(800, 600);
        // The first capture after the shrink returns null and leaves the backend uninitialised;
        // later captures also return null until the next initialize.
        EXPECT_EQ(backend.captureFrame(), nullptr);
        EXPECT_FALSE(backend.isInitialized());
        EXPECT_EQ(backend.captureFrame(), nullptr);
        // With MIT-SHM, the failed shared-memory grab logs its fallback warning once before the
        // backend gives up; plain requests log none.
        EXPECT_EQ(log.countStartingWith(XShmWarning), shm ? 1 : 0);
        EXPECT_EQ(log.countStartingWith("X11CaptureBackend: capture area 1024x768+0+0 is no longer on the screen"), 1);
        // The shutdown the backend performs on its own releases its segment, just as an explicit
        // shutdown does.
        EXPECT_EQ(liveShmSegmentsOfThisProcess(), 0);

        // Reinitializing with the index the backend kept picks up the new 800x600 size.
        ASSERT_TRUE(backend.initialize(backend.currentMonitor().index));
        const auto frame = backend.captureFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 800);
        EXPECT_EQ(frame->height, 600);
    }
}

} // namespace
} // namespace kivanto
