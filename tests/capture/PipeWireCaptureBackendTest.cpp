/*
 * Tests PipeWireCaptureBackend and ScreenCaptureManager against a fake desktop portal and a test
 * PipeWire producer, both running in the environment that PortalEnvironment provides. Each test
 * makes a settings sandbox and a FakePortal with chosen options, usually a log capture and a
 * source, then initializes the backend so it talks to that portal, and reads frames. nextFrame
 * drives a source one frame at a time, solid checks pixels row by row with the frame's stride,
 * describe turns a MonitorInfo into a comparable string, and backendLines picks out the backend's
 * own log lines at one level. In every test the portal is created before the backend is
 * initialized.
 */
#include "capture/PipeWireCaptureBackend.h"
#include "capture/ScreenCaptureManager.h"

#include "InterruptedWait.h"
#include "ScopedEnvironment.h"
#include "support/FakePortal.h"
#include "support/LogCapture.h"
#include "support/PipeWireTestSource.h"
#include "support/PortalEnvironment.h"
#include "support/QtPrinters.h"
#include "support/SettingsSandbox.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Level = spdlog::level::level_enum;
using Source = PipeWireTestSource;

// gtest takes ownership of the environment and sets it up before the first test; startSource
// depends on its PipeWire instance.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PortalEnvironment);

// The BGRA bytes that a solid source paints into every pixel; solid compares them byte for byte.
const std::array<std::uint8_t, 4> Colour{0x12, 0x34, 0x56, 0x78};
// The prefix of the backend's log line for a rejected chunk; tests count these lines to know how
// far the consumer has got.
const std::string SkipLine = "PipeWireCaptureBackend: skipped a chunk";

// With manual set, these tests send each frame themselves with sendFrame.
Source::Options manualSource()
{
    Source::Options options;
    options.bgra = Colour;
    options.manual = true;
    return options;
}

std::unique_ptr<Source> startSource(const Source::Options& options)
{
    // The source joins the shared PipeWire instance through its client environment, so it appears
    // in the same graph the backend reads from.
    return std::make_unique<Source>(PortalEnvironment::pipewire().clientEnvironment(), options);
}

// Sends frames one at a time until the backend hands one over: the first ones may go out before the consumer
// is linked.
std::unique_ptr<CapturedFrame> nextFrame(PipeWireCaptureBackend& backend, Source& source, int attempts = 100)
{
    // Each attempt sends one frame and then asks for one. A missed capture returns null after a
    // wait, so up to 100 attempts cover a slow link-up.
    for (int i = 0; i < attempts; ++i) {
        // A false return means the producer's frame never finished; its output lines are joined
        // with '|' in the failure message.
        if (!source.sendFrame()) {
            ADD_FAILURE() << "the source's frame did not complete: "
                          << source.output().join(QLatin1Char('|')).toStdString();
            return nullptr;
        }
        if (auto frame = backend.captureFrame()) {
            return frame;
        }
    }
    ADD_FAILURE() << "no frame after " << attempts << " frames sent";
    return nullptr;
}

// Every pixel of every row is the colour; the bytes between rows are not looked at.
::testing::AssertionResult solid(const CapturedFrame& frame, const std::array<std::uint8_t, 4>& bgra)
{
    // The size check requires stride * (height - 1) plus only the last row's pixels, because
    // padding after the last row is optional. For example, 64x48 with stride 288 needs 288 * 47 +
    // 256 = 13792 bytes.
    if (frame.width <= 0 || frame.height <= 0 || frame.stride < 4 * frame.width
        || frame.data.size()
               < std::size_t(frame.stride) * std::size_t(frame.height - 1) + 4u * std::size_t(frame.width)) {
        return ::testing::AssertionFailure() << "a " << frame.width << "x" << frame.height << " frame with stride "
                                             << frame.stride << " in " << frame.data.size() << " bytes";
    }
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const std::uint8_t* pixel =
                frame.data.data() + std::size_t(y) * std::size_t(frame.stride) + 4u * std::size_t(x);
            if (!std::equal(bgra.begin(), bgra.end(), pixel)) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::string describe(const MonitorInfo& monitor)
{
    // Gives the form "index name x,y WxH", followed by " primary" when set; for example "1 Monitor
    // 2 64,0 64x48".
    return std::to_string(monitor.index) + " " + monitor.name + " " + std::to_string(monitor.x) + ","
           + std::to_string(monitor.y) + " " + std::to_string(monitor.width) + "x" + std::to_string(monitor.height)
           + (monitor.primary ? " primary" : "");
}

std::vector<std::string> backendLines(const LogCapture& log, Level level)
{
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log.lines()) {
        // rfind with position 0 only matches at the start, so this tests for the prefix.
        if (line.level == level && line.text.rfind("PipeWireCaptureBackend", 0) == 0) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

// An index outside the portal's streams (5 or -1 with one stream, 2 with two) falls back to
// monitor 0. Index 1 with two streams selects the second monitor. Each case logs exactly one info
// line from the backend.
TEST(PipeWireCaptureBackendTest, InitializeTakesTheRequestedMonitorOrTheFirst)
{
    struct Case {
        int streams;
        int index;
        std::string monitor;
    };
    const Case cases[] = {
        {1, 0, "0 Monitor 1 0,0 64x48 primary"},  {1, 5, "0 Monitor 1 0,0 64x48 primary"},
        {1, -1, "0 Monitor 1 0,0 64x48 primary"}, {2, 1, "1 Monitor 2 64,0 64x48"},
        {2, 2, "0 Monitor 1 0,0 64x48 primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.streams) + " streams, index " + std::to_string(c.index));
        SettingsSandbox settings;
        FakePortal portal(PortalEnvironment::portalOptions(c.streams));
        LogCapture log;
        PipeWireCaptureBackend backend;
        ASSERT_TRUE(backend.initialize(c.index));
        EXPECT_TRUE(backend.isInitialized());
        EXPECT_EQ(describe(backend.currentMonitor()), c.monitor);
        EXPECT_EQ(backendLines(log, Level::info),
                  std::vector<std::string>{"PipeWireCaptureBackend initialized: monitor "
                                           + std::to_string(backend.currentMonitor().index) + " 64x48"});
    }
}

TEST(PipeWireCaptureBackendTest, AFailedPortalConversationFailsInitialize)
{
    struct Case {
        const char* name;
        FakePortal::Options portal;
        std::string line;
    };
    // Starts from the default portal options and applies a single change to them.
    const auto with = [](auto change) {
        FakePortal::Options options = PortalEnvironment::portalOptions();
        change(options);
        return options;
    };
    const Case cases[] = {
        {"CreateSession refused", with([](auto& o) {
             // A nonzero response code is refused without a D-Bus error; under the portal
             // convention, 1 means the user cancelled.
             o.codes = {{"CreateSession", 1}};
         }),
         "PipeWireCaptureBackend: portal createSession failed"},
        {"chooser cancelled", with([](auto& o) {
             o.codes = {{"Start", 1}};
         }),
         "PipeWireCaptureBackend: portal start failed (user may have cancelled the chooser dialog)"},
        {"no PipeWire remote", with([](auto& o) { o.errors = {"OpenPipeWireRemote"}; }),
         "PipeWireCaptureBackend: portal start failed (user may have cancelled the chooser dialog)"},
        {"no streams", with([](auto& o) { o.streams = 0; }), "PipeWireCaptureBackend: portal returned no streams"},
        {"streams of another type", with([](auto& o) { o.wrongTypes = {"streams"}; }),
         "PipeWireCaptureBackend: portal returned no streams"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        FakePortal portal(c.portal);
        LogCapture log;
        PipeWireCaptureBackend backend;
        // A failed initialize leaves no partial state: the backend is uninitialized, captures give
        // null, and shutdown leaves it uninitialized.
        EXPECT_FALSE(backend.initialize(0));
        EXPECT_FALSE(backend.isInitialized());
        EXPECT_EQ(backendLines(log, Level::err), std::vector<std::string>{c.line});
        EXPECT_EQ(backend.captureFrame(), nullptr);
        backend.shutdown();
        EXPECT_FALSE(backend.isInitialized());
    }
}

// The monitor's size comes from the portal, while the frame size comes from the producer's
// negotiated format, so the two can differ.
TEST(PipeWireCaptureBackendTest, FramesCarryTheProducersPixelsAtTheNegotiatedSize)
{
    SettingsSandbox settings;
    // The portal says 100x80; the stream is what the producer offers.
    FakePortal portal(PortalEnvironment::portalOptions(1, QStringLiteral("100x80")));
    LogCapture log;
    PipeWireCaptureBackend backend;
    const auto source = startSource(manualSource());
    ASSERT_TRUE(backend.initialize(0));
    EXPECT_EQ(backend.currentMonitor().width, 100);

    const auto frame = nextFrame(backend, *source);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 64);
    EXPECT_EQ(frame->height, 48);
    EXPECT_EQ(frame->stride, 64 * 4);
    EXPECT_EQ(frame->data.size(), 64u * 4u * 48u);
    EXPECT_TRUE(solid(*frame, Colour));
    EXPECT_FALSE(frame->keyFrame);
    EXPECT_GT(frame->timestampMs, 0);
    EXPECT_TRUE(log.contains(Level::info, "PipeWireCaptureBackend: format negotiated 64x48"));
}

// Frames waiting in the slot are overwritten, so a capture sees only the latest one.
TEST(PipeWireCaptureBackendTest, OnlyTheNewestFrameIsHandedOver)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    LogCapture log;
    PipeWireCaptureBackend backend;
    Source::Options options = manualSource();
    options.stamp = true;
    const auto source = startSource(options);
    ASSERT_TRUE(backend.initialize(0));
    const auto first = nextFrame(backend, *source);
    ASSERT_NE(first, nullptr);
    const std::uint32_t firstNumber = Source::readStamp(first->data.data()).number;

    // Two frames, then a corrupted one the backend skips: once it has logged that, its callbacks for the two
    // have run (a frame's cycle completes when the consumer has it, before its callback runs).
    ASSERT_TRUE(source->sendFrame());
    ASSERT_TRUE(source->sendFrame());
    ASSERT_TRUE(source->sendCorruptedFrame());
    // The skip line only appears after the consumer has handled the two good frames, so once it is
    // logged the slot holds the second of them.
    ASSERT_TRUE(waitFor([&] { return log.countStartingWith(SkipLine) > 0; }, 10s));
    const auto newest = backend.captureFrame();
    ASSERT_NE(newest, nullptr);
    // The intermediate frame, firstNumber + 1, was replaced in the slot, and the corrupted frame
    // was skipped, so the slot holds firstNumber + 2.
    EXPECT_EQ(Source::readStamp(newest->data.data()).number, firstNumber + 2);

    // Nothing new: null, after the wait.
    const auto start = Clock::now();
    EXPECT_EQ(backend.captureFrame(), nullptr);
    EXPECT_GE(Clock::now() - start, 50ms);
}

// The stream paces the capture: a wait ends when a frame comes that was not taken yet.
TEST(PipeWireCaptureBackendTest, WaitForChangeEndsWithTheStreamsNextFrame)
{
    // The wait must end well before this bound, so hitting it would itself show a failure.
    constexpr std::chrono::seconds Never{60}; // a wait that ends is ended by what it waits for
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    PipeWireCaptureBackend backend;
    // An uninitialized backend returns true immediately, which passes the problem on to
    // captureFrame.
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never)); // not initialised: the capture tells
    const auto source = startSource(manualSource());
    ASSERT_TRUE(backend.initialize(0));
    ASSERT_NE(nextFrame(backend, *source), nullptr);
    // The only frame has been taken, so the wait runs until its deadline and returns false.
    EXPECT_FALSE(backend.waitForChange(Clock::now() + 100ms));

    ASSERT_TRUE(source->sendFrame());
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never));
    // Waiting does not consume the frame, so the answer stays true until captureFrame takes it.
    EXPECT_TRUE(backend.waitForChange(Clock::now() + Never)); // until it is taken
    ASSERT_NE(backend.captureFrame(), nullptr);

    expectInterruptEndsTheWait(backend);
    backend.shutdown();
}

// A producer that stops on its own does not end the session: the backend stays initialized and
// only waits and returns null.
TEST(PipeWireCaptureBackendTest, AProducerThatGoesAwayLeavesTheBackendInitializedWithoutFrames)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    PipeWireCaptureBackend backend;
    Source::Options options;
    options.bgra = Colour;
    options.stopAfter = 20; // at 30 frames per second, by itself
    const auto source = startSource(options);
    ASSERT_TRUE(backend.initialize(0));
    ASSERT_TRUE(waitFor([&] { return backend.captureFrame() != nullptr; }, 10s));
    ASSERT_TRUE(waitFor([&] { return !source->isRunning(); }, 10s));

    // A frame may still be in the slot; after it, none.
    for (int i = 0; i < 2 && backend.captureFrame(); ++i) {
    }
    // Each empty capture still waits at least 50 ms, so the caller is paced rather than spinning.
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(backend.captureFrame(), nullptr);
        EXPECT_GE(Clock::now() - start, 50ms);
        EXPECT_TRUE(backend.isInitialized());
    }
}

// Each case bends one property of the buffer the producer sends. A declared stride of 0, or one
// below 4 × 64 = 256, falls back to the packed 256. Padded rows and an offset are accepted. A
// chunk that is too short, runs past the end, or is flagged corrupted is skipped.
TEST(PipeWireCaptureBackendTest, ChunksAreCheckedBeforeTheyAreCopied)
{
    struct Case {
        const char* name;
        std::optional<int> declaredStride;
        std::uint32_t offset;
        bool shortChunk;
        bool oversize;
        bool corrupted;
        int stride; // of the frames, 0: the chunk is skipped
    };
    // clang-format off
    const Case cases[] = {
        // name                   declared  offset shrt   over   corrupt stride
        {"stride as laid out",    {},       0,     false, false, false,  256},
        {"stride 0",              0,        0,     false, false, false,  256},
        {"stride below 4 x width", 100,     0,     false, false, false,  256},
        {"padded rows",           288,      0,     false, false, false,  288},
        {"picture at an offset",  {},       4096,  false, false, false,  256},
        {"short by one byte",     {},       0,     true,  false, false,  0},
        {"past the buffer's end", {},       64,    false, true,  false,  0},
        {"flagged corrupted",     {},       0,     false, false, true,   0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        FakePortal portal(PortalEnvironment::portalOptions());
        LogCapture log;
        PipeWireCaptureBackend backend;
        Source::Options options = manualSource();
        options.declaredStride = c.declaredStride;
        options.offset = c.offset;
        options.shortChunk = c.shortChunk;
        options.oversize = c.oversize;
        options.corrupted = c.corrupted;
        const auto source = startSource(options);
        ASSERT_TRUE(backend.initialize(0));

        // Accepted chunks give frames whose stride and size follow the layout, with no skip
        // logged.
        if (c.stride > 0) {
            const auto frame = nextFrame(backend, *source);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->stride, c.stride);
            EXPECT_EQ(frame->data.size(), std::size_t(c.stride) * 48u);
            EXPECT_TRUE(solid(*frame, Colour));
            EXPECT_EQ(log.countStartingWith(SkipLine), 0);
            continue;
        }
        // Once the consumer skips, every frame through the graph is one more skip and no frame.
        for (int i = 0; i < 100 && log.countStartingWith(SkipLine) == 0; ++i) {
            ASSERT_TRUE(source->sendFrame());
        }
        // Once the first skip is seen the consumer is linked, so each of the next three frames
        // must add exactly one skip.
        const int skipped = log.countStartingWith(SkipLine);
        ASSERT_GT(skipped, 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(source->sendFrame());
        }
        // The consumer has each frame once its cycle is done; its callback follows on its own thread.
        EXPECT_TRUE(waitFor([&] { return log.countStartingWith(SkipLine) >= skipped + 3; }, 10s));
        // The exact count after the capture shows that the capture call itself produced no extra
        // skip.
        EXPECT_EQ(backend.captureFrame(), nullptr);
        EXPECT_EQ(log.countStartingWith(SkipLine), skipped + 3);
        EXPECT_TRUE(backend.isInitialized());
    }
}

// Buffers without mapped memory still let the format negotiate, yet they yield no frames and the
// backend stays initialized.
TEST(PipeWireCaptureBackendTest, BuffersWithoutMappedMemoryGiveNoFrames)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    LogCapture log;
    PipeWireCaptureBackend backend;
    Source::Options options = manualSource();
    options.unmapped = true;
    const auto source = startSource(options);
    ASSERT_TRUE(backend.initialize(0));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(source->sendFrame());
    }
    EXPECT_EQ(backend.captureFrame(), nullptr);
    EXPECT_TRUE(backend.isInitialized());
    EXPECT_TRUE(log.contains(Level::info, "PipeWireCaptureBackend: format negotiated 64x48"));
}

// Three frames after the start the producer switches to 40x30, and the backend renegotiates. The
// new stride is 40 * 4 = 160.
TEST(PipeWireCaptureBackendTest, FramesFollowASizeChange)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    LogCapture log;
    PipeWireCaptureBackend backend;
    Source::Options options = manualSource();
    options.resizeAfter = 3;
    options.newWidth = 40;
    options.newHeight = 30;
    const auto source = startSource(options);
    ASSERT_TRUE(backend.initialize(0));

    std::unique_ptr<CapturedFrame> frame;
    // Earlier 64x48 frames can still arrive, so frames are read until one has the new width, at
    // most 50 of them.
    for (int i = 0; i < 50 && (!frame || frame->width != 40); ++i) {
        frame = nextFrame(backend, *source);
        ASSERT_NE(frame, nullptr);
    }
    ASSERT_EQ(frame->width, 40);
    EXPECT_EQ(frame->height, 30);
    EXPECT_EQ(frame->stride, 160);
    EXPECT_TRUE(solid(*frame, Colour));
    EXPECT_TRUE(log.contains(Level::info, "PipeWireCaptureBackend: format negotiated 40x30"));
}

// A second shutdown changes nothing. A frame left in the slot is gone after shutdown. Each
// initialize opens its own portal session, so after round n there are n CreateSession calls and n
// Close calls.
TEST(PipeWireCaptureBackendTest, ShutdownIsRepeatableAndInitializeWorksAgain)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    const auto source = startSource(manualSource());
    PipeWireCaptureBackend backend;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(backend.initialize(0));
        ASSERT_NE(nextFrame(backend, *source), nullptr);
        ASSERT_TRUE(source->sendFrame()); // a frame left in the slot goes with shutdown
        backend.shutdown();
        backend.shutdown();
        EXPECT_FALSE(backend.isInitialized());
        EXPECT_EQ(backend.captureFrame(), nullptr);
        // Each initialize had a portal session of its own, closed by shutdown.
        EXPECT_TRUE(portal.waitForCalls(QStringLiteral("Close"), round));
        EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), round);
    }
}

// Listing monitors works on a const backend: it opens a portal session, opens a PipeWire remote
// once, and closes the session again.
TEST(PipeWireCaptureBackendTest, EnumerateMonitorsRunsAPortalSessionOfItsOwn)
{
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions(2));
    const PipeWireCaptureBackend backend;
    const std::vector<MonitorInfo> monitors = backend.enumerateMonitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(describe(monitors[0]), "0 Monitor 1 0,0 64x48 primary");
    EXPECT_EQ(describe(monitors[1]), "1 Monitor 2 64,0 64x48");
    EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 1);
    EXPECT_TRUE(portal.waitForCalls(QStringLiteral("Close"), 1));
    EXPECT_EQ(portal.count(QStringLiteral("OpenPipeWireRemote")), 1);
}

TEST(PipeWireCaptureManagerTest, AWaylandSessionListsThePortalsMonitors)
{
    // A Wayland session type makes the manager use the PipeWire backend, which the log line
    // confirms.
    const ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions(2));
    LogCapture log;
    const QList<QtMonitorInfo> monitors = ScreenCaptureManager::enumerateMonitors();
    ASSERT_EQ(monitors.size(), 2);
    EXPECT_EQ(monitors[0].index, 0);
    EXPECT_EQ(monitors[0].name, QStringLiteral("Monitor 1"));
    EXPECT_EQ(monitors[0].width, 64);
    EXPECT_EQ(monitors[0].height, 48);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[1].name, QStringLiteral("Monitor 2"));
    EXPECT_FALSE(monitors[1].primary);
    EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 1);
    EXPECT_TRUE(
        log.contains(Level::info, "ScreenCaptureManager: Wayland session detected, using PipeWireCaptureBackend"));
}

// The switch runs the whole portal conversation, with its nested event loop, on the capture thread: the main
// thread waits outside any event loop until the switch is reported.
TEST(PipeWireCaptureManagerTest, AMonitorSwitchTalksToThePortalOnTheCaptureThread)
{
    const ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions(2));
    Source::Options options;
    options.bgra = Colour;
    const auto source = startSource(options);
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    ScreenCaptureManager manager(std::move(backend));

    std::atomic<int> frames{0};
    std::atomic<int> wrongPixels{0};
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        // Each frame delivered before, during or after the switch must be solid; any other frame
        // counts as wrong.
        wrongPixels += solid(*frame, Colour) ? 0 : 1;
        ++frames;
    });
    // A direct connection runs the slot on the emitting thread, so the promise records that
    // thread's id and the main thread waits on the future without an event loop.
    std::promise<std::pair<MonitorInfo, std::thread::id>> switched;
    QObject::connect(
        &manager, &ScreenCaptureManager::monitorSwitched, &manager,
        [&](const MonitorInfo& monitor) {
            switched.set_value({monitor, std::this_thread::get_id()});
        },
        Qt::DirectConnection);

    manager.start(30);
    ASSERT_TRUE(waitFor([&] { return frames.load() >= 3; }, 10s));
    manager.switchMonitor(1);
    auto result = switched.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const auto [monitor, thread] = result.get();
    EXPECT_EQ(describe(monitor), "1 Monitor 2 64,0 64x48");
    EXPECT_NE(thread, std::this_thread::get_id());

    const int before = frames.load();
    EXPECT_TRUE(waitFor([&] { return frames.load() >= before + 3; }, 10s));
    manager.stop();
    EXPECT_EQ(wrongPixels.load(), 0);
    // Two CreateSession calls: one from initialize and one from the switch to monitor 1.
    EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 2);
    EXPECT_TRUE(portal.waitForCalls(QStringLiteral("Close"), 1));
}

// The manager captures each frame the stream sends, once, and nothing while it sends none; a key frame asked for
// then is the last picture again.
TEST(PipeWireCaptureManagerTest, EachFrameOfTheStreamIsCapturedOnceAndAKeyFrameRepeatsTheLastOne)
{
    const ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    FakePortal portal(PortalEnvironment::portalOptions());
    Source::Options options = manualSource();
    options.stamp = true;
    const auto source = startSource(options);
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    ScreenCaptureManager manager(std::move(backend));
    struct Seen {
        std::uint32_t number;
        bool keyFrame;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        const std::lock_guard lock(mutex);
        seen.push_back({Source::readStamp(frame->data.data()).number, frame->keyFrame});
    });
    const auto count = [&] {
        const std::lock_guard lock(mutex);
        return seen.size();
    };

    const auto lastSeen = [&] {
        const std::lock_guard lock(mutex);
        return seen.empty() ? 0u : seen.back().number;
    };
    // Sent frames are numbered from 1, so the last one sent is framesDone().
    const auto caughtUp = [&] { return lastSeen() == static_cast<std::uint32_t>(source->framesDone()); };

    manager.start(120);
    // The first frames may go out before the stream is linked; several may be sent before the first capture, and
    // the manager takes only the newest of them.
    ASSERT_TRUE(waitFor([&] { return source->sendFrame() && count() > 0; }, 20s));
    ASSERT_TRUE(waitFor(caughtUp));
    const std::size_t first = count();
    // Each frame sent is captured exactly once, and its number is one more than the last.
    for (std::size_t sent = 1; sent <= 5; ++sent) {
        const std::size_t before = count();
        ASSERT_TRUE(source->sendFrame());
        ASSERT_TRUE(waitFor([&] { return count() == before + 1 && caughtUp(); }));
    }
    // Without new frames the manager captures nothing for 300 ms.
    EXPECT_FALSE(waitFor([&] { return count() > first + 5; }, 300ms));
    // The key-frame request yields exactly one more capture, which repeats the last picture.
    manager.requestKeyFrame();
    ASSERT_TRUE(waitFor([&] { return count() == first + 6; }));
    EXPECT_FALSE(waitFor([&] { return count() > first + 6; }, 300ms));
    manager.stop();

    const std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), first + 6);
    // first is at least 1 here, so seen[i - 1] exists. For example, with first = 2, entries 2 to 6
    // each increase by one and entry 7 repeats entry 6 as a key frame.
    for (std::size_t i = first; i < first + 5; ++i) {
        EXPECT_EQ(seen[i].number, seen[i - 1].number + 1) << i;
        EXPECT_FALSE(seen[i].keyFrame) << i;
    }
    EXPECT_EQ(seen[first + 5].number, seen[first + 4].number);
    EXPECT_TRUE(seen[first + 5].keyFrame);
}

} // namespace
} // namespace kivanto::test
