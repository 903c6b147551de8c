#include "session/VideoPacer.h"
#include "session/LinkWatch.h"

#include "PlayedLink.h"

#include "support/SignalRecorder.h"
#include "support/WaitFor.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using Clock = VideoPacer::Clock;
using test::waitFor;

// A packet the test can tell apart: its first byte, then `size` bytes in all.
std::vector<std::uint8_t> packet(std::uint8_t name, std::size_t size = 1000)
{
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = name;
    return bytes;
}

std::vector<int> names(const std::vector<std::vector<std::uint8_t>>& packets)
{
    std::vector<int> result;
    for (const auto& p : packets) {
        result.push_back(p[0]);
    }
    return result;
}

// A pacer on a played link, on a played clock.
struct PlayedPacer {
    PlayedPacer()
        : watch([this] { return &link; }, LinkWatch::Options{.clock = [this] { return now; }})
        , pacer(watch, 1500)
        , recorder(pacer, {"keyFrameRequested", "bitrateLimitChanged"})
    {
    }

    // Moves the played time on by `step`, with the link taking `bytesPerSecond` of what waits, and lets the pacer
    // look once.
    void advance(std::chrono::milliseconds step, double bytesPerSecond = 0)
    {
        now += step;
        const auto taken = std::min<std::uint64_t>(
            link.progress.inFlight, std::uint64_t(bytesPerSecond * std::chrono::duration<double>(step).count()));
        link.progress.taken += taken;
        link.progress.inFlight -= taken;
        const int before = link.looks.load();
        ASSERT_TRUE(waitFor([&] { return link.looks.load() > before; }, 2s));
    }

    // A busy link at `bytesPerSecond` with `waiting` bytes (more than a receiver holds back) waiting all along in a
    // queue along the path: the pacer learns the rate, and that the link takes no more.
    void busyFor(std::chrono::milliseconds span, double bytesPerSecond, std::uint64_t waiting)
    {
        for (auto t = 0ms; t < span; t += 20ms) {
            link.progress.inFlight = waiting + std::uint64_t(bytesPerSecond * 0.02);
            // What waits beyond the path stands in a queue along it.
            link.progress.leastRoundTrip = 30ms;
            link.progress.roundTrip = 30ms + std::chrono::milliseconds(std::int64_t(1000.0 * waiting / bytesPerSecond));
            advance(20ms, bytesPerSecond);
        }
    }

    Clock::time_point now = Clock::now();
    PlayedLink link;
    LinkWatch watch;
    VideoPacer pacer;
    test::SignalRecorder recorder;
};

class VideoPacerTest : public testing::Test, public PlayedPacer {};

TEST_F(VideoPacerTest, PacketsWaitHereInOrderWhileTheLinkHoldsMoreThanTheBound)
{
    busyFor(1200ms, 10000, 4000);
    ASSERT_TRUE(pacer.standingWait().has_value());
    link.progress.inFlight = 500;
    pacer.offer(packet(1), true, false, 0);
    EXPECT_EQ(names(link.sent), (std::vector<int>{1}));

    link.progress.inFlight = 3300; // beyond the 300 bytes the path holds, 300 ms of this link
    pacer.offer(packet(2), false, false, 0);
    pacer.offer(packet(3), false, false, 0);
    EXPECT_EQ(names(link.sent), (std::vector<int>{1}));
    advance(100ms, 10000); // 200 ms left: still held
    EXPECT_EQ(names(link.sent), (std::vector<int>{1}));
    advance(20ms, 10000); // below the bound: one goes, and with it the link holds more than the bound again
    EXPECT_EQ(names(link.sent), (std::vector<int>{1, 2}));
    advance(300ms, 10000);
    EXPECT_EQ(names(link.sent), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(recorder.count("keyFrameRequested"), 0);
}

// What waits here past three seconds of the link means the agent does not follow its limit: dropped, up to the newest
// key frame among it, or, with none there, up to the next one, which is asked for once.
TEST(VideoPacer, MoreThanThreeSecondsOfTheLinkWaitingHereIsDroppedUpToAKeyFrame)
{
    struct Row {
        const char* what;
        std::vector<bool> keyFrames; // the packets offered while the link is full, 2000 bytes each
        std::vector<int> sentAfter;  // once the link has room again
        int keyFramesAsked;
    };
    const std::vector<Row> rows = {
        {"no key frame among them: the chain is cut, a key frame asked for", std::vector<bool>(17, false), {}, 1},
        {"a key frame among them: what came before it goes, it and what follows stay",
         [] {
             std::vector<bool> keys(17, false);
             keys[12] = true;
             return keys;
         }(),
         {13, 14, 15, 16, 17},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PlayedPacer fixture;
        fixture.busyFor(1200ms, 10000, 4000);
        fixture.link.progress.inFlight = 0;
        fixture.pacer.offer(packet(0), true, false, 0); // the stream's first key frame
        fixture.link.sent.clear();
        fixture.recorder.clear();
        fixture.link.progress.inFlight = 300000; // thirty seconds of this link
        for (std::size_t i = 0; i < row.keyFrames.size(); ++i) {
            fixture.pacer.offer(packet(std::uint8_t(i + 1), 2000), row.keyFrames[i], false, 0);
        }
        fixture.advance(20ms);
        fixture.link.progress.inFlight = 0;
        for (int i = 0; i < 100; ++i) {
            fixture.advance(20ms, 10000);
        }
        EXPECT_EQ(names(fixture.link.sent), row.sentAfter);
        EXPECT_EQ(fixture.recorder.count("keyFrameRequested"), row.keyFramesAsked);
    }
}

// A link that is out takes nothing: what the video hands it stays there, and what waits here is bounded by MaxHold of
// video at the session's bitrate however fast the link was (at its own rate, seconds of it would be megabytes).
TEST_F(VideoPacerTest, WhileAFastLinkIsOutWhatWaitsHereIsBoundedInBytes)
{
    busyFor(1200ms, 2500000, 100000); // 20 Mbit/s
    link.progress.inFlight = 0;
    pacer.offer(packet(0, 10000), true, false, 0);
    // Eight seconds out, the agent going on at the session's 1500 kbit/s and making a key frame when asked.
    bool keyFrameAsked = false;
    QObject::connect(&pacer, &VideoPacer::keyFrameRequested, [&] { keyFrameAsked = true; });
    std::set<int> keyFrames;
    for (int i = 1; i <= 240; ++i) {
        if (std::exchange(keyFrameAsked, false)) {
            keyFrames.insert(i);
        }
        pacer.offer(packet(std::uint8_t(i), 6250), keyFrames.contains(i), false, 0);
        advance(33ms);
    }
    EXPECT_TRUE(watch.meter().stalled());
    EXPECT_EQ(recorder.count("bitrateLimitChanged"), 0);
    // Handed over while less than the bound stood in front of the link beyond the path (75 kB at 30 ms).
    EXPECT_LE(link.sent.size(), 94U);
    EXPECT_GE(recorder.count("keyFrameRequested"), 1);

    // Back: what waited here goes, a key frame first, and it is no more than three seconds of the session's video.
    const std::size_t before = link.sent.size();
    link.progress.inFlight = 0;
    advance(20ms, 2500000);
    ASSERT_GT(link.sent.size(), before);
    EXPECT_TRUE(keyFrames.contains(link.sent[before][0])) << int(link.sent[before][0]);
    std::size_t heldBytes = 0;
    for (std::size_t i = before; i < link.sent.size(); ++i) {
        heldBytes += link.sent[i].size();
    }
    EXPECT_LE(heldBytes, 3 * 1500 * 1000 / 8 + 6250);
}

// An outage is no rate: while the link is out no limit changes, and what was learnt of the link stays.
TEST_F(VideoPacerTest, WhileASlowLinkIsOutNoLimitChanges)
{
    busyFor(1200ms, 100000, 3100); // 800 kbit/s, less than the session asks for
    const std::optional<double> rate = watch.meter().bytesPerSecond();
    ASSERT_TRUE(rate.has_value());
    for (int i = 0; i <= 120; ++i) {
        pacer.offer(packet(std::uint8_t(i), 3000), i == 0, false, 0);
        advance(33ms);
    }
    EXPECT_TRUE(watch.meter().stalled());
    EXPECT_EQ(recorder.count("bitrateLimitChanged"), 0);
    EXPECT_EQ(watch.meter().bytesPerSecond(), rate);
}

// A key frame costs a slow link seconds: a request before the first picture is served by it; while a limit is in force,
// a request while one is on its way is served by it, and the agent is asked at most once per the time two of the last
// one take. A link that keeps up asks for each.
TEST_F(VideoPacerTest, OnALimitedLinkKeyFramesAreAskedForOnlyWhenNoneIsOnItsWayAndNoMoreOftenThanItCarriesThem)
{
    pacer.askForKeyFrame(); // the stream begins with one
    EXPECT_EQ(recorder.count("keyFrameRequested"), 0);
    pacer.offer(packet(9), true, false, 0);
    pacer.askForKeyFrame();
    pacer.askForKeyFrame();
    EXPECT_EQ(recorder.count("keyFrameRequested"), 2);

    // A link of 10 kB/s with three seconds waiting: limited, and two key frames of 10 kB take it two seconds.
    busyFor(1200ms, 10000, 30000);
    ASSERT_TRUE(waitFor([&] { return recorder.count("bitrateLimitChanged") > 0; }, 5s));
    link.progress.inFlight = 0;
    pacer.offer(packet(1, 10000), true, false, 0);
    pacer.askForKeyFrame();
    EXPECT_EQ(recorder.count("keyFrameRequested"), 3);
    pacer.askForKeyFrame(); // the one asked for has not come
    EXPECT_EQ(recorder.count("keyFrameRequested"), 3);
    link.progress.inFlight = 0;
    pacer.offer(packet(2, 10000), true, false, 0);
    advance(1000ms);
    pacer.askForKeyFrame(); // within two seconds of the last: held back
    EXPECT_EQ(recorder.count("keyFrameRequested"), 3);
    advance(500ms);
    EXPECT_EQ(recorder.count("keyFrameRequested"), 3);
    advance(600ms); // the held request goes once its time has come
    EXPECT_EQ(recorder.count("keyFrameRequested"), 4);
    advance(VideoPacer::KeyFrameAwait + 20ms); // and never came: asked for again
    pacer.askForKeyFrame();
    EXPECT_EQ(recorder.count("keyFrameRequested"), 5);
}

// Only the peer's request waits for the first picture: a chain cut before it still asks the agent for a key frame.
TEST_F(VideoPacerTest, PacketsMissedBeforeTheFirstPictureAskForAKeyFrame)
{
    pacer.offer(packet(1), false, true, 0);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(recorder.count("keyFrameRequested"), 1);
    pacer.offer(packet(2), true, false, 0);
    EXPECT_EQ(names(link.sent), (std::vector<int>{2}));
}

TEST_F(VideoPacerTest, APacketTheTransportRefusesCutsTheChainUpToAKeyFrame)
{
    pacer.offer(packet(1), true, false, 0);
    link.refuse = true;
    pacer.offer(packet(2), false, false, 0);
    link.refuse = false;
    pacer.offer(packet(3), false, false, 0);
    pacer.offer(packet(4), true, false, 0);
    EXPECT_EQ(names(link.sent), (std::vector<int>{1, 4}));
    EXPECT_EQ(recorder.count("keyFrameRequested"), 1);
}

} // namespace
} // namespace kivanto
