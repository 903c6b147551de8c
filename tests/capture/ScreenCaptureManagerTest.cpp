/*
 * Drives ScreenCaptureManager's capture thread against a scripted FakeCaptureBackend, whose
 * time-stamped call record shows what the loop did and when. Covered: starting and stopping,
 * clamping the rate to 1..120 FPS, and queued monitor switches. Also covered: key-frame and frame
 * requests, change-driven capture, and reinitialising a lost backend with a doubling back-off.
 * Further tests check that backend exceptions become captureError and that no frame processor call
 * survives stop. Assertions combine the fake's calls, log lines captured by LogCapture, delivered
 * frames and signals gathered on the test thread.
 */
#include "capture/ScreenCaptureManager.h"

#include "FakeCaptureBackend.h"
#include "support/LogCapture.h"
#include "support/SignalRecorder.h"
#include "support/WaitFor.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureBackend;
using test::LogCapture;
using test::waitFor;
using Step = FakeCaptureBackend::Step;
using CallKind = FakeCaptureBackend::CallKind;

// A manager around a fake backend, initialised on monitor 0 the way the agent hands one over. Frames reach
// the test through the frame processor; captureError and monitorSwitched, which the capture thread emits,
// through queued connections to the test's thread.
class ScreenCaptureManagerTest : public testing::Test {
protected:
    // Builds a fresh manager each call. Assigning it destroys any previous manager, which stops
    // it, so table tests can call make once per case.
    void make(FakeCaptureBackend::Options options = {})
    {
        auto backend = std::make_unique<FakeCaptureBackend>(std::move(options));
        fake = backend.get();
        // The backend is initialised before being handed over, since start refuses an
        // uninitialised one; reinitializeDelays skips this first Initialize.
        fake->initialize(0);
        manager = std::make_unique<ScreenCaptureManager>(std::move(backend));
        // With receiver as context, the lambdas run on the test's thread, so errors and switched
        // change only when that thread handles events; tests wait for them instead of reading at
        // once.
        QObject::connect(manager.get(), &ScreenCaptureManager::captureError, &receiver,
                         [this](const QString& text) { errors.append(text); });
        QObject::connect(manager.get(), &ScreenCaptureManager::monitorSwitched, &receiver,
                         [this](const MonitorInfo& monitor) { switched.push_back(monitor); });
        // The processor runs on the capture thread, so frames is guarded by framesMutex.
        manager->setFrameProcessor([this](std::shared_ptr<CapturedFrame> frame) {
            const std::lock_guard lock(framesMutex);
            frames.push_back(std::move(frame));
        });
    }

    // Returns a copy taken under the lock, so callers can inspect it while the capture thread
    // keeps appending.
    std::vector<std::shared_ptr<CapturedFrame>> framesSoFar()
    {
        const std::lock_guard lock(framesMutex);
        return frames;
    }
    std::size_t frameCount() { return framesSoFar().size(); }

    // The time from each initialize after the first (the hand-over) back to the capture before it.
    std::vector<std::chrono::milliseconds> reinitializeDelays() const
    {
        std::vector<std::chrono::milliseconds> delays;
        const auto calls = fake->calls();
        // Pairs each call with the one before it. Only an Initialize that directly follows a
        // capture counts: for a Lost capture at t and the retry at t + 100 ms, the delay is 100
        // ms.
        for (std::size_t i = 1; i < calls.size(); ++i) {
            if (calls[i].kind == CallKind::Initialize && calls[i - 1].kind == CallKind::CaptureFrame) {
                delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(calls[i].at - calls[i - 1].at));
            }
        }
        return delays;
    }

    LogCapture log;
    QObject receiver;
    QStringList errors;
    std::vector<MonitorInfo> switched;
    std::mutex framesMutex;
    std::vector<std::shared_ptr<CapturedFrame>> frames;
    // Valid only while manager is alive; make resets it.
    FakeCaptureBackend* fake = nullptr; // owned by the manager
    std::unique_ptr<ScreenCaptureManager> manager;
};

// Rates below 1 become 1 and rates above 120 become 120; values inside the range are kept.
TEST_F(ScreenCaptureManagerTest, StartClampsTheRate)
{
    struct Case {
        int asked;
        int target;
    };
    // clang-format off
    const Case cases[] = {
        {0, 1}, {-7, 1}, {1, 1}, {30, 30}, {120, 120}, {121, 120}, {500, 120},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        make();
        // Cleared after make so the started line checked is only this case's.
        log.clear();
        manager->start(c.asked);
        EXPECT_TRUE(manager->isRunning());
        EXPECT_EQ(
            log.textsStartingWith("ScreenCaptureManager: started"),
            std::vector<std::string>{"ScreenCaptureManager: started (target " + std::to_string(c.target) + " FPS)"});
        manager->stop();
        EXPECT_FALSE(manager->isRunning());
        // Each case stops its manager, so the next make starts from an idle one.
        EXPECT_TRUE(log.contains(spdlog::level::info, "ScreenCaptureManager: stopped"));
    }
}

TEST_F(ScreenCaptureManagerTest, RateZeroCapturesOncePerSecondAndASecondStartKeepsIt)
{
    make();
    manager->start(0);
    // Rate 0 is clamped to 1 FPS, so two captures take about a second.
    ASSERT_TRUE(waitFor([&] { return fake->count(CallKind::CaptureFrame) >= 2; }, 10s));
    // A second start is refused with a warning and must not change the running rate to 120.
    manager->start(120);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ScreenCaptureManager: already running"));
    EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: started"), 1);
    ASSERT_TRUE(waitFor([&] { return fake->count(CallKind::CaptureFrame) >= 3; }, 10s));
    manager->stop();

    std::vector<FakeCaptureBackend::Call> captures;
    for (const auto& call : fake->calls()) {
        if (call.kind == CallKind::CaptureFrame) {
            captures.push_back(call);
        }
    }
    for (std::size_t i = 1; i < captures.size(); ++i) {
        // Every gap, including the ones after the refused start, stays about a second long.
        EXPECT_GE(captures[i].at - captures[i - 1].at, 990ms) << "between captures " << i - 1 << " and " << i;
    }
}

TEST_F(ScreenCaptureManagerTest, StartRefusesWithoutAnInitialisedBackend)
{
    struct Case {
        const char* name;
        bool backend;
        const char* logLine;
        const char* signal;
    };
    // clang-format off
    const Case cases[] = {
        {"no backend",            false, "ScreenCaptureManager: no backend set",      "captureError(\"No capture backend available\")"},
        {"uninitialised backend", true,  "ScreenCaptureManager: backend not initialized", "captureError(\"Capture backend is not initialized\")"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Left null in the first case, so the manager gets no backend at all.
        std::unique_ptr<FakeCaptureBackend> backend;
        FakeCaptureBackend* idle = nullptr;
        if (c.backend) {
            backend = std::make_unique<FakeCaptureBackend>();
            idle = backend.get();
        }
        ScreenCaptureManager refusing(std::move(backend));
        const test::SignalRecorder recorder(refusing, {QStringLiteral("captureError")});
        refusing.start(30); // emitted on this thread, before start returns
        EXPECT_EQ(recorder.lines(), QStringList{QString::fromLatin1(c.signal)});
        EXPECT_TRUE(log.contains(spdlog::level::err, c.logLine));
        EXPECT_FALSE(refusing.isRunning());
        EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: started"));
        // Stopping a manager that never started must log neither loop entry nor stopped.
        refusing.stop();
        EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: capture loop entered"));
        EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: stopped"));
        if (idle != nullptr) {
            EXPECT_EQ(idle->count(CallKind::CaptureFrame), 0);
        }
    }
}

TEST_F(ScreenCaptureManagerTest, OnlyTheLastQueuedMonitorSwitchIsCarriedOut)
{
    make({.monitorCount = 3});
    // Hold blocks the first capture until release, so both switches are queued while the loop is
    // busy.
    fake->script({Step::Hold});
    manager->start(60);
    ASSERT_TRUE(waitFor([&] { return fake->holding(); }));
    manager->switchMonitor(2);
    manager->switchMonitor(1);
    fake->release();
    ASSERT_TRUE(waitFor([&] { return switched.size() == 1 && frameCount() >= 4; }));
    manager->stop();

    EXPECT_EQ(switched[0].index, 1);
    EXPECT_EQ(switched[0].name, "FAKE-1");
    // One Shutdown in total over the switch and the stop.
    EXPECT_EQ(fake->count(CallKind::Shutdown), 1);
    std::vector<int> initialized;
    for (const auto& call : fake->calls()) {
        if (call.kind == CallKind::Initialize) {
            initialized.push_back(call.monitorIndex);
        }
    }
    EXPECT_EQ(initialized, (std::vector<int>{0, 1})); // the hand-over, then the one switch
    EXPECT_TRUE(log.contains(spdlog::level::info, "ScreenCaptureManager: monitor switch to 2 queued"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ScreenCaptureManager: monitor switch to 1 queued"));
    // Only one switch is carried out, to monitor 1; the earlier request for 2 is dropped without a
    // switching line.
    EXPECT_EQ(log.textsStartingWith("ScreenCaptureManager: switch"),
              (std::vector<std::string>{"ScreenCaptureManager: switching to monitor 1 (in capture thread)",
                                        "ScreenCaptureManager: switched to monitor 1"}));
}

TEST_F(ScreenCaptureManagerTest, AFailedSwitchIsReinitialisedThroughTheLostBackendPath)
{
    make({.monitorCount = 3});
    fake->script({Step::Hold});
    // The hand-over Initialize already ran in make, so this false is given to the switch's
    // Initialize.
    fake->scriptInitialize({false});
    manager->start(60);
    ASSERT_TRUE(waitFor([&] { return fake->holding(); }));
    manager->switchMonitor(2);
    fake->release();
    // Frames resume only once the back-off retry has reinitialised the backend.
    ASSERT_TRUE(waitFor([&] { return frameCount() >= 3; }));
    manager->stop();

    EXPECT_TRUE(log.contains(spdlog::level::err, "ScreenCaptureManager: failed to switch to monitor 2"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ScreenCaptureManager: backend lost, reinitializing in 100 ms"));
    // A failed switch that recovers emits neither monitorSwitched nor captureError.
    EXPECT_TRUE(switched.empty());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ScreenCaptureManagerTest, TwoKeyFrameRequestsMarkExactlyOneFrame)
{
    make();
    // Holding the first capture lets both requests arrive while that one frame is still being
    // captured.
    fake->script({Step::Hold});
    manager->start(120);
    ASSERT_TRUE(waitFor([&] { return fake->holding(); }));
    manager->requestKeyFrame();
    manager->requestKeyFrame();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return frameCount() >= 6; }));
    manager->stop();

    const auto delivered = framesSoFar();
    EXPECT_TRUE(delivered.front()->keyFrame); // the frame being captured when the requests came
    // Both requests land on the one held frame, so no later frame is marked.
    EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(), [](const auto& frame) { return frame->keyFrame; }), 1);
}

// A backend that tells when its picture changes is captured only then, or when a frame, a key frame or a switch
// is asked for; each of these cuts the wait short instead of waiting for the loop to look again.
TEST_F(ScreenCaptureManagerTest, AStillPictureIsCapturedOnlyWhenItChangesOrSomethingIsAskedFor)
{
    using WaitEnd = FakeCaptureBackend::WaitEnd;
    // With reportsChanges the loop waits for a change or a request instead of capturing 120 times
    // a second.
    make({.monitorCount = 2, .reportsChanges = true});
    manager->start(120);
    ASSERT_TRUE(waitFor([&] { return frameCount() == 1; }));
    // Without a change, no second frame comes within 300 ms despite the 120 FPS target.
    EXPECT_FALSE(waitFor([&] { return frameCount() > 1; }, 300ms));
    fake->change();
    ASSERT_TRUE(waitFor([&] { return frameCount() == 2; }));
    const std::function<void()> asks[] = {[&] { manager->requestKeyFrame(); }, [&] { manager->requestFrame(); },
                                          [&] { manager->switchMonitor(1); }};
    for (std::size_t i = 0; i < std::size(asks); ++i) {
        SCOPED_TRACE(i);
        // Waiting until the loop is in its wait makes each ask interrupt a wait, not land between
        // captures.
        ASSERT_TRUE(waitFor([&] { return fake->waiting(); }));
        asks[i]();
        // Frames 3, 4 and 5 answer the key frame, frame and switch requests in turn.
        ASSERT_TRUE(waitFor([&] { return frameCount() == i + 3; }));
    }
    EXPECT_FALSE(waitFor([&] { return frameCount() > 5; }, 300ms));
    ASSERT_TRUE(waitFor([&] { return fake->waiting(); }));
    manager->stop();

    EXPECT_EQ(fake->count(CallKind::CaptureFrame), 5);
    const auto delivered = framesSoFar();
    // Only the third frame, the one answering requestKeyFrame, carries the key-frame mark.
    const std::vector<bool> marked{false, false, true, false, false};
    for (std::size_t i = 0; i < marked.size(); ++i) {
        EXPECT_EQ(delivered[i]->keyFrame, marked[i]) << i;
    }
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].index, 1);
    // Each wait ends with the change or the request that came, the last one with stop; a wait that found nothing
    // for a whole second would end at its deadline and only let the loop look again.
    std::vector<WaitEnd> waits = fake->waits();
    // Deadline ends are dropped because how many one-second waits run out depends on timing.
    std::erase(waits, WaitEnd::Deadline);
    EXPECT_EQ(waits,
              (std::vector<WaitEnd>{WaitEnd::Changed, WaitEnd::Changed, WaitEnd::Interrupted, WaitEnd::Interrupted,
                                    WaitEnd::Interrupted, WaitEnd::Changed, WaitEnd::Interrupted}));
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
}

// A screen cast sends nothing while its picture stays the same: a frame asked for then is the last one again.
TEST_F(ScreenCaptureManagerTest, AFrameAskedForWhenTheBackendHasNothingNewRepeatsTheLastPicture)
{
    // After the one scripted frame the fake returns nothing new (Null), as a screen cast does for
    // a still picture.
    make({.afterScript = Step::Null, .reportsChanges = true});
    fake->script({Step::Frame});
    fake->scriptPictures({{64, 36, 0xFF102030}});
    manager->start(120);
    ASSERT_TRUE(waitFor([&] { return frameCount() == 1; }));
    manager->requestKeyFrame();
    ASSERT_TRUE(waitFor([&] { return frameCount() == 2; }));
    manager->requestFrame();
    ASSERT_TRUE(waitFor([&] { return frameCount() == 3; }));
    EXPECT_FALSE(waitFor([&] { return frameCount() > 3; }, 300ms));
    manager->stop();

    // Exactly one capture per frame delivered; nothing new arrives on its own.
    EXPECT_EQ(fake->count(CallKind::CaptureFrame), 3);
    const auto delivered = framesSoFar();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_FALSE(delivered[0]->keyFrame);
    EXPECT_TRUE(delivered[1]->keyFrame);
    EXPECT_FALSE(delivered[2]->keyFrame);
    for (std::size_t i = 1; i < delivered.size(); ++i) {
        SCOPED_TRACE(i);
        // Each repeat is a new CapturedFrame object holding the same bytes, so marking a repeat as
        // key frame leaves the first untouched.
        EXPECT_NE(delivered[i], delivered[0]);
        EXPECT_EQ(delivered[i]->width, 64);
        EXPECT_EQ(delivered[i]->height, 36);
        // 64 pixels at 4 bytes each give a 256-byte row.
        EXPECT_EQ(delivered[i]->stride, 64 * 4);
        EXPECT_EQ(delivered[i]->data, delivered[0]->data);
        EXPECT_GE(delivered[i]->timestampMs, delivered[0]->timestampMs);
    }
}

// The back-off series read from the fake's time stamps: each sleep lasts at least its designed length, and
// the loose upper bound leaves room for a loaded machine.
TEST_F(ScreenCaptureManagerTest, ALostBackendIsReinitialisedWithADoublingBackOffThatAFrameResets)
{
    make();
    fake->script({Step::Lost, Step::Frame, Step::Lost});
    // Six failures, then successes. Each failure doubles the next sleep: 100, 200, 400, 800, 1600
    // and 3200 ms, then 6400 capped at 5000. The seventh Initialize succeeds and a frame comes.
    // The next Lost restarts the back-off at 100 ms, and the eighth succeeds. With the hand-over,
    // that is 9 Initialize calls.
    fake->scriptInitialize({false, false, false, false, false, false, true, true});
    manager->start(120);
    // The sleeps add up to 11.4 s, hence the 30 s limit.
    ASSERT_TRUE(waitFor([&] { return fake->count(CallKind::Initialize) == 9 && frameCount() >= 3; }, 30s));
    manager->stop();

    const std::vector<std::chrono::milliseconds> designed{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 100ms};
    const auto delays = reinitializeDelays();
    ASSERT_EQ(delays.size(), designed.size());
    for (std::size_t i = 0; i < designed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(delays[i], designed[i]);
        EXPECT_LE(delays[i], designed[i] + 1000ms);
    }
    std::vector<std::string> announced;
    for (const auto ms : {100, 200, 400, 800, 1600, 3200, 5000, 100}) {
        announced.push_back("ScreenCaptureManager: backend lost, reinitializing in " + std::to_string(ms) + " ms");
    }
    EXPECT_EQ(log.textsStartingWith("ScreenCaptureManager: backend lost"), announced);
    // Only the six failed attempts are logged and reported.
    EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: reinit failed for monitor 0"), 6);
    ASSERT_TRUE(waitFor([&] { return errors.size() == 6; }));
    EXPECT_EQ(errors, QStringList(6, QStringLiteral("Failed to reinitialize capture backend")));
    EXPECT_EQ(fake->count(CallKind::Shutdown), 0); // re-initialised in place
}

TEST_F(ScreenCaptureManagerTest, StopDuringABackOffReturnsWithinASlice)
{
    make();
    fake->script({Step::Lost});
    // Twenty failures keep the backend from ever coming back during the test.
    fake->scriptInitialize(std::vector<bool>(20, false));
    manager->start(30);
    // After the fifth failed attempt the loop sleeps 3200 ms.
    ASSERT_TRUE(waitFor([&] { return fake->count(CallKind::Initialize) == 6; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    manager->stop();
    const auto took = std::chrono::steady_clock::now() - before;

    // Far below the 3200 ms sleep: stop is noticed between the slices the back-off sleep is cut
    // into.
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ScreenCaptureManager: stopped"));
    // No further attempt is made once stop has begun.
    EXPECT_EQ(fake->count(CallKind::Initialize), 6);
}

TEST_F(ScreenCaptureManagerTest, AnExceptionFromTheBackendBecomesACaptureError)
{
    make();
    // Only the first capture throws; the loop reports it and keeps capturing.
    fake->script({Step::Throw});
    manager->start(60);
    ASSERT_TRUE(waitFor([&] { return errors.size() == 1 && frameCount() >= 2; }));
    EXPECT_TRUE(manager->isRunning());
    manager->stop();

    // The signal carries the exception's message.
    EXPECT_EQ(errors, QStringList{QStringLiteral("fake capture failure")});
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "ScreenCaptureManager: exception during capture: fake capture failure"));
}

TEST_F(ScreenCaptureManagerTest, ActualFpsIsZeroBeforeTheFirstSecondAndAfterStop)
{
    make();
    EXPECT_EQ(manager->actualFps(), 0.0);
    manager->start(30);
    EXPECT_EQ(manager->actualFps(), 0.0);
    ASSERT_TRUE(waitFor([&] { return frameCount() >= 3; }));
    // Three frames at 30 FPS take about 100 ms, before the first full second, so the rate is still
    // unmeasured.
    EXPECT_EQ(manager->actualFps(), 0.0);
    ASSERT_TRUE(waitFor([&] { return manager->actualFps() > 0.0; }, 5s));
    manager->stop();
    // The measured rate is reset by stop.
    EXPECT_EQ(manager->actualFps(), 0.0);
}

TEST_F(ScreenCaptureManagerTest, EachStartRunsTheLoopOnce)
{
    make();
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        // Frames from earlier runs stay in frames, so each run waits for two more than it started
        // with.
        const std::size_t before = frameCount();
        manager->start(60);
        ASSERT_TRUE(waitFor([&] { return frameCount() >= before + 2; }));
        manager->stop();
        // Restarting the same manager enters and leaves the loop once per start.
        EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: capture loop entered"), run);
        EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: capture loop exiting"), run);
    }
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
}

// What the agent relies on: once stop() has returned, no processor call is running and none follows.
TEST_F(ScreenCaptureManagerTest, NoProcessorCallIsInProgressOrFollowsOnceStopReturns)
{
    make();
    std::atomic<int> inCall{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> callsAfterStop{0};
    // Replaces the fixture's processor; the counters are atomic because it runs on the capture
    // thread.
    manager->setFrameProcessor([&](std::shared_ptr<CapturedFrame> frame) {
        ++inCall;
        if (stopped.load()) {
            ++callsAfterStop;
        }
        // Some work on the frame, so that stop often lands inside a call.
        unsigned sum = 0;
        for (const std::uint8_t byte : frame->data) {
            sum += byte;
        }
        static_cast<void>(sum);
        ++calls;
        --inCall;
    });

    int capturesAtStop = fake->count(CallKind::CaptureFrame);
    for (int cycle = 0; cycle < 150; ++cycle) {
        SCOPED_TRACE(cycle);
        // No capture may happen between a stop and the next start.
        ASSERT_EQ(fake->count(CallKind::CaptureFrame), capturesAtStop); // nothing ran between stop and start
        stopped = false;
        manager->start(120);
        // For cycle % 3 of 1 it waits for at least 2 new calls, for 2 at least 3; for 0 it stops
        // at once.
        if (cycle % 3 != 0) { // every third cycle stops before the loop may have begun
            const int callsBefore = calls.load();
            ASSERT_TRUE(waitFor([&] { return calls.load() > callsBefore + cycle % 3; }));
        }
        manager->stop();
        stopped = true;
        capturesAtStop = fake->count(CallKind::CaptureFrame);
        // stop has returned, so no processor call may still be running.
        ASSERT_EQ(inCall.load(), 0);
    }
    EXPECT_EQ(callsAfterStop.load(), 0);
    // Every start enters the loop once, even in the cycles stopped right away.
    EXPECT_EQ(log.countStartingWith("ScreenCaptureManager: capture loop entered"), 150);
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
}

TEST_F(ScreenCaptureManagerTest, DestroyingARunningManagerStopsIt)
{
    make();
    manager->start(60);
    ASSERT_TRUE(waitFor([&] { return frameCount() >= 2; }));
    // Destroying the manager without calling stop must still stop it and join the worker in time.
    manager.reset();
    EXPECT_TRUE(log.contains(spdlog::level::info, "ScreenCaptureManager: stopped"));
    EXPECT_FALSE(log.hasLineStartingWith("ScreenCaptureManager: worker thread did not finish"));
}

} // namespace
} // namespace kivanto
