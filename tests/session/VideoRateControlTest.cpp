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

TEST(VideoRateControlTest, LimitsBelowTheLinkWhileTheWaitStandsAndRaisesOnlyWhatTheVideoNeeds)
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
        {"more than half the bound waits: below the link", {{0, 150, 250, 1500, 162}}, 162},
        {"more than the bound waits: the further below the more waits, so that it drains",
         {{0, 900, 250, 1500, 89}}, 89},
        {"so much waits that the video must make room: the least", {{0, 2500, 250, 1500, 16}}, 16},
        {"never below the least", {{0, 900, 10, 1500, 16}}, 16},
        {"a link faster than the session asks for is no reason", {{0, 150, 2500, 1500, std::nullopt}}, 0},
        {"one cut, then the agent gets time to follow",
         then({{0, 900, 250, 1500, 89}}, repeated(20, 280, 20, 900, 250, 1500)), 89},
        {"a limit under which the wait did not shrink within a second is cut further",
         then(then({{0, 150, 250, 1500, 162}}, repeated(20, 980, 20, 150, 250, 162)), {{1000, 150, 250, 162, 129}}),
         129},
        {"a limit under which the wait shrinks is kept",
         then({{0, 900, 250, 1500, 89}},
              {{400, 800, 250, 100, std::nullopt}, {1000, 500, 250, 100, std::nullopt},
               {1400, 150, 250, 100, std::nullopt}}), 89},
        {"drained: back up to what the link takes at once",
         then({{0, 900, 250, 1500, 89}}, {{320, 10, 250, 100, 162}}), 162},
        {"the link keeps up and the video uses its limit: raised after a second, by steps",
         then(then({{0, 150, 250, 1500, 162}}, repeated(20, 1280, 20, 10, 250, 180)), {{1300, 10, 250, 180, 187}}),
         187},
        {"a still screen uses little of its limit: nothing raised",
         then({{0, 150, 250, 1500, 162}}, repeated(20, 5000, 20, 10, 250, 20)), 162},
        {"raised up to the session's bitrate: lifted",
         then(then({{0, 150, 2010, 1500, 1306}}, repeated(20, 1280, 20, 10, 2010, 1300)),
              {{1300, 10, 2010, 1300, 0}}), 0},
        {"a wait between a quarter and half the bound holds the limit",
         then({{0, 150, 250, 1500, 162}}, repeated(20, 5000, 20, 70, 250, 162)), 162},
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
            EXPECT_EQ(control.update(
                          {Clock::time_point{} + milliseconds(r.atMs), wait, linkBytes, r.videoKbps * 1000.0 / 8.0}),
                      r.limit);
        }
        EXPECT_EQ(control.limitKbps(), row.limitAfter);
    }
}

} // namespace
} // namespace kivanto
