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
#include <mutex>
#include <optional>
#include <string>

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

TEST(ScreenCaptureManagerX11Test, CapturesTheScreenAtThirtyFramesPerSecondForTwoSeconds)
{
    XvfbServer server({1280, 720, 24, {}, {}});
    X11TestScreen screen;
    screen.showPattern();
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
    manager.stop();

    const std::lock_guard lock(seen.mutex);
    EXPECT_GT(seen.count, 0);
    EXPECT_LE(seen.count, 2 * 30 + 2); // paced: never above the target
    EXPECT_EQ(seen.wrongSize, 0);
    EXPECT_GT(fps, 0.0);
    ASSERT_NE(seen.last, nullptr);
    for (const auto& [x, y] : {std::pair{0, 0}, {1279, 719}, {640, 360}}) {
        const test::Rgb drawn = test::patternColour(x, y, 1280, 720);
        const std::uint8_t* pixel = seen.last->data.data() + std::size_t(y) * 1280 * 4 + std::size_t(x) * 4;
        EXPECT_EQ(pixel[0], drawn.b);
        EXPECT_EQ(pixel[1], drawn.g);
        EXPECT_EQ(pixel[2], drawn.r);
    }
}

// A resolution change under a running capture: the process lives on and frames of the new size follow,
// without a warning per frame.
TEST(ScreenCaptureManagerX11Test, CaptureResumesAtTheNewSizeAfterTheScreenShrinks)
{
    XvfbServer server({1920, 1080, 24, {}, {}});
    X11TestScreen screen;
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
