#include "capture/PipeWireCaptureBackend.h"
#include "capture/ScreenCaptureManager.h"
#include "capture/X11CaptureBackend.h"

#include "ScopedEnvironment.h"
#include "X11TestScreen.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedEnvironment;
using test::waitFor;
using test::X11TestScreen;
using test::XvfbServer;

TEST(ScreenCaptureManagerX11Test, CreateBackendFollowsTheSessionType)
{
    struct Case {
        std::optional<std::string> sessionType;
        bool pipeWire;
        const char* line;
    };
    const char* const x11Line = "ScreenCaptureManager: X11 session — using X11CaptureBackend (XShm)";
    const char* const waylandLine = "ScreenCaptureManager: Wayland session detected, using PipeWireCaptureBackend";
    // clang-format off
    const Case cases[] = {
        {std::nullopt, false, x11Line},
        {"x11",        false, x11Line},
        {"tty",        false, x11Line},
        {"Wayland",    false, x11Line}, // the comparison is exact
        {"wayland",    true,  waylandLine},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessionType.value_or("unset"));
        const ScopedEnvironment session("XDG_SESSION_TYPE", c.sessionType);
        LogCapture log;
        const auto backend = ScreenCaptureManager::createBackend();
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(dynamic_cast<X11CaptureBackend*>(backend.get()) != nullptr, !c.pipeWire);
        EXPECT_EQ(dynamic_cast<PipeWireCaptureBackend*>(backend.get()) != nullptr, c.pipeWire);
        EXPECT_FALSE(backend->isInitialized());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains(spdlog::level::info, c.line));
    }
}

TEST(ScreenCaptureManagerX11Test, StaticEnumerateMonitorsListsTheX11Monitors)
{
    const ScopedEnvironment session("XDG_SESSION_TYPE", "x11");
    {
        XvfbServer server({1280, 720, 24, {}, {}});
        X11TestScreen screen;
        QList<QtMonitorInfo> monitors = ScreenCaptureManager::enumerateMonitors();
        ASSERT_EQ(monitors.size(), 1);
        EXPECT_EQ(monitors[0].index, 0);
        EXPECT_EQ(monitors[0].name, QStringLiteral("CRTC-0"));
        EXPECT_EQ(monitors[0].width, 1280);
        EXPECT_EQ(monitors[0].height, 720);
        EXPECT_FALSE(monitors[0].primary);

        screen.makeFirstOutputPrimary();
        monitors = ScreenCaptureManager::enumerateMonitors();
        ASSERT_EQ(monitors.size(), 1);
        EXPECT_TRUE(monitors[0].primary);
    }
    {
        XvfbServer withoutRandr({1280, 720, 24, {"-extension", "RANDR"}, {}});
        EXPECT_TRUE(ScreenCaptureManager::enumerateMonitors().isEmpty());
    }
    const ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    EXPECT_TRUE(ScreenCaptureManager::enumerateMonitors().isEmpty());
}

// Records what the frame processor sees on the capture thread.
struct SeenFrames {
    std::mutex mutex;
    int count = 0;
    int wrongSize = 0;
    std::shared_ptr<CapturedFrame> last;
};

test::Rgb colourAt(const CapturedFrame& frame, int x, int y)
{
    const std::uint8_t* pixel = frame.data.data() + std::size_t(y) * std::size_t(frame.stride) + std::size_t(x) * 4;
    return {pixel[2], pixel[1], pixel[0]};
}

bool operator==(test::Rgb a, test::Rgb b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

TEST(ScreenCaptureManagerX11Test, CapturesAScreenThatKeepsChangingAtThirtyFramesPerSecondAtMost)
{
    XvfbServer server({1280, 720, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
    // A change every 5 ms: the screen is never still, so only the rate holds the capture back.
    test::ScreenAnimation animation(200, 100, 16, {0xFF, 0x00, 0x00}, {0x00, 0x00, 0xFF});
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    ScreenCaptureManager manager(std::move(backend));
    SeenFrames seen;
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        const std::lock_guard lock(seen.mutex);
        ++seen.count;
        seen.wrongSize += frame->width != 1280 || frame->height != 720 || frame->stride != 1280 * 4;
        seen.last = std::move(frame);
    });

    manager.start(30);
    const auto end = std::chrono::steady_clock::now() + 2s;
    waitFor([&] { return std::chrono::steady_clock::now() >= end; }, 3s);
    const double fps = manager.actualFps();
    int count = 0;
    {
        const std::lock_guard lock(seen.mutex);
        count = seen.count;
    }
    // The change drawn after the last capture is not lost: it is taken once the frame interval has passed.
    const test::Rgb still = animation.stop();
    EXPECT_TRUE(waitFor([&] {
        const std::lock_guard lock(seen.mutex);
        return colourAt(*seen.last, 208, 108) == still;
    }));
    manager.stop();

    const std::lock_guard lock(seen.mutex);
    EXPECT_GT(count, 5);          // captured again and again
    EXPECT_LE(count, 2 * 30 + 2); // paced: never above the target
    EXPECT_EQ(seen.wrongSize, 0);
    EXPECT_GT(fps, 0.0);
    ASSERT_NE(seen.last, nullptr);
    for (const auto& [x, y] : {std::pair{0, 0}, {1279, 719}, {640, 360}}) {
        const test::Rgb drawn = test::patternColour(x, y, 1280, 720);
        EXPECT_TRUE(colourAt(*seen.last, x, y) == drawn) << x << "," << y;
    }
}

// Nothing but a drawing, or a key frame asked for, makes a capture: a still screen is not captured again at the
// frame rate, and each change is captured once, showing what was drawn.
TEST(ScreenCaptureManagerX11Test, OnlyAChangeOrAKeyFrameRequestIsCaptured)
{
    XvfbServer server({640, 480, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    LogCapture log;
    ScreenCaptureManager manager(std::move(backend));
    std::mutex mutex;
    std::vector<std::shared_ptr<CapturedFrame>> frames;
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        const std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    });
    const auto captured = [&] {
        const std::lock_guard lock(mutex);
        return frames.size();
    };

    manager.start(60);
    ASSERT_TRUE(waitFor([&] { return captured() == 1; }));
    EXPECT_FALSE(waitFor([&] { return captured() > 1; }, 500ms)); // 30 ticks went by
    const test::Rgb drawn[] = {{0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0x10, 0x20, 0x30}};
    for (std::size_t i = 0; i < std::size(drawn); ++i) {
        SCOPED_TRACE(i);
        screen.fill(100, 100, 32, 32, drawn[i]);
        ASSERT_TRUE(waitFor([&] { return captured() == i + 2; }));
        EXPECT_FALSE(waitFor([&] { return captured() > i + 2; }, 200ms));
    }
    manager.requestKeyFrame();
    ASSERT_TRUE(waitFor([&] { return captured() == 5; }));
    EXPECT_FALSE(waitFor([&] { return captured() > 5; }, 300ms));
    manager.stop();

    const std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 5u);
    for (std::size_t i = 0; i < std::size(drawn); ++i) {
        EXPECT_TRUE(colourAt(*frames[i + 1], 110, 110) == drawn[i]) << i;
        EXPECT_TRUE(colourAt(*frames[i + 1], 320, 240) == test::patternColour(320, 240, 640, 480)) << i;
    }
    EXPECT_TRUE(colourAt(*frames[4], 110, 110) == drawn[2]);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(frames[i]->keyFrame) << i;
    }
    EXPECT_TRUE(frames[4]->keyFrame);
    EXPECT_FALSE(log.hasLineStartingWith("X11CaptureBackend: no DAMAGE"));
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
}

// Under a processor slower than the frame rate and a screen that keeps changing, nothing waits behind the
// processor: each picture is taken after the processor has finished with the one before, so it is the newest.
TEST(ScreenCaptureManagerX11Test, ASlowProcessorGetsTheNewestPictureNotABacklog)
{
    XvfbServer server({640, 480, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
    test::ScreenAnimation animation(100, 100, 16, {0xFF, 0x00, 0x00}, {0x00, 0x00, 0xFF});
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    ScreenCaptureManager manager(std::move(backend));
    struct Call {
        std::int64_t takenMs; // the picture's capture time
        std::int64_t doneMs;  // when the processor was done with it
    };
    std::mutex mutex;
    std::vector<Call> calls;
    const auto nowMs = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        std::this_thread::sleep_for(100ms); // an encoder at 10 frames a second
        const std::lock_guard lock(mutex);
        calls.push_back({frame->timestampMs, nowMs()});
    });
    manager.start(60);
    ASSERT_TRUE(waitFor(
        [&] {
            const std::lock_guard lock(mutex);
            return calls.size() >= 8;
        },
        20s));
    manager.stop();

    const std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].takenMs, calls[i - 1].doneMs) << i;
    }
}

// A server without DAMAGE cannot say what changed: its screen is captured at every tick, still or not.
TEST(ScreenCaptureManagerX11Test, WithoutDamageEveryTickIsCaptured)
{
    XvfbServer server({640, 480, 24, {"-extension", "DAMAGE"}, {}});
    X11TestScreen screen;
    screen.showPattern();
    LogCapture log;
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    EXPECT_TRUE(log.contains(spdlog::level::info, "X11CaptureBackend: no DAMAGE extension; every tick is captured"));
    ScreenCaptureManager manager(std::move(backend));
    std::atomic<int> captured{0};
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame>) { ++captured; });
    manager.start(60);
    EXPECT_TRUE(waitFor([&] { return captured.load() >= 10; }));
    manager.stop();
}

// A resolution change under a running capture: the process lives on and frames of the new size follow,
// without a warning per frame.
TEST(ScreenCaptureManagerX11Test, CaptureResumesAtTheNewSizeAfterTheScreenShrinks)
{
    XvfbServer server({1920, 1080, 24, {}, {}});
    X11TestScreen screen;
    // Frames follow changes: a screen that keeps changing yields them at the frame rate, before and after.
    test::ScreenAnimation animation(8, 8, 16, {0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00});
    auto backend = ScreenCaptureManager::createBackend();
    ASSERT_TRUE(backend->initialize(0));
    LogCapture log;
    ScreenCaptureManager manager(std::move(backend));
    std::atomic<int> small{0};
    std::atomic<int> large{0};
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        if (frame->width == 1280 && frame->height == 720) {
            ++small;
        } else if (frame->width == 1920 && frame->height == 1080) {
            ++large;
        }
    });
    manager.start(30);
    ASSERT_TRUE(waitFor([&] { return large.load() > 0; }));

    screen.resizeScreen(1280, 720);
    ASSERT_TRUE(waitFor([&] { return small.load() >= 5; }, 15s));
    EXPECT_TRUE(manager.isRunning());
    manager.stop();

    EXPECT_GE(log.countStartingWith("X11CaptureBackend: capture area 1920x1080+0+0 is no longer on the screen"), 1);
    EXPECT_LE(log.countStartingWith("X11CaptureBackend: capture area"), 3);
    EXPECT_LE(log.countStartingWith("X11CaptureBackend: XShmGetImage failed"), 3);
    EXPECT_LE(log.countStartingWith("ScreenCaptureManager: backend lost, reinitializing in 100 ms"), 3);
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: reinit failed"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "X11CaptureBackend initialized: monitor 0 1280x720 (XShm=true)"));
}

} // namespace
} // namespace kivanto
