#include "session/VideoRateControl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Clock = VideoRateControl::Clock;
using std::chrono::milliseconds;

struct Reading {
    int atMs;
    std::optional<int> waitMs;
    std::optional<int> linkKbps;
    int videoKbps;
    std::optional<int> limit; // the change this reading makes: kbit/s, 0 lifted, nothing: none
};

// Readings every `stepMs` from `fromMs` to `toMs`, all alike; the change expected at the first only.
std::vector<Reading> repeated(int fromMs, int toMs, int stepMs, std::optional<int> waitMs, std::optional<int> linkKbps,
                              int videoKbps)
{
    std::vector<Reading> readings;
    for (int t = fromMs; t <= toMs; t += stepMs) {
        readings.push_back({t, waitMs, linkKbps, videoKbps, std::nullopt});
    }
    return readings;
}

TEST(VideoRateControlTest, LimitsBelowTheLinkWhenTheWaitGrowsAndRaisesOnlyWhatTheVideoNeeds)
{
    struct Row {
        const char* what;
        std::vector<Reading> readings;
        int limitAfter;
    };
    const auto then = [](std::vector<Reading> first, const std::vector<Reading>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"a link that keeps up limits nothing", repeated(0, 3000, 20, 10, 20000, 1500), 0},
        {"nothing known of the link: nothing limited", repeated(0, 3000, 20, std::nullopt, std::nullopt, 1500), 0},
        {"a wait past half the bound: a little below the link",
         {{0, 150, 250, 1500, 212}}, 212},
        {"a wait past the bound: further below, to drain it",
         {{0, 900, 250, 1500, 150}}, 150},
        {"a link faster than the session asks for is no reason",
         {{0, 150, 2000, 1500, std::nullopt}}, 0},
        {"one cut, then the agent gets time to follow",
         then({{0, 900, 250, 1500, 150}}, repeated(20, 280, 20, 900, 250, 1500)), 150},
        {"a cut that did not help within a second is cut again, below the limit",
         then(then({{0, 150, 250, 1500, 212}}, repeated(20, 980, 20, 150, 250, 212)),
              {{1000, 150, 250, 212, 169}}), 169},
        {"the link keeps up and the video uses its limit: raised after a second, by steps",
         then(then({{0, 150, 250, 1500, 212}}, repeated(20, 1000, 20, 10, 250, 200)),
              {{1020, 10, 250, 200, 244}}), 244},
        {"a still screen uses little of its limit: nothing raised",
         then({{0, 150, 250, 1500, 212}}, repeated(20, 5000, 20, 10, 250, 20)), 212},
        {"raised up to the session's bitrate: lifted",
         then(then({{0, 150, 1560, 1500, 1326}}, repeated(20, 1000, 20, 10, 1560, 1326)),
              {{1020, 10, 1560, 1326, 0}}), 0},
        {"a wait between a quarter and half the bound holds the limit",
         then({{0, 150, 250, 1500, 212}}, repeated(20, 5000, 20, 70, 250, 212)), 212},
        {"never below the least",
         {{0, 900, 10, 1500, VideoRateControl::MinimumKbps}}, VideoRateControl::MinimumKbps},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VideoRateControl control(1500);
        for (const Reading& r : row.readings) {
            SCOPED_TRACE("at " + std::to_string(r.atMs) + " ms");
            const std::optional<double> linkBytes =
                r.linkKbps ? std::optional<double>(*r.linkKbps * 1000.0 / 8.0) : std::nullopt;
            const std::optional<milliseconds> wait = r.waitMs ? std::optional<milliseconds>(*r.waitMs) : std::nullopt;
            EXPECT_EQ(control.update({Clock::time_point{} + milliseconds(r.atMs), wait, linkBytes,
                                      r.videoKbps * 1000.0 / 8.0}),
                      r.limit);
        }
        EXPECT_EQ(control.limitKbps(), row.limitAfter);
    }
}

} // namespace
} // namespace kivanto
