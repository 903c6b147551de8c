/*
 * Drives VideoRateControl through tables of timed readings and checks, reading by reading, the
 * limit change each update returns, then the limit left in force at the end. Each row starts a
 * fresh control for a session of 1500 kbit/s, so no state carries between rows. The helpers build
 * the readings: repeated makes evenly spaced identical ones, and notFull and shared rewrite whole
 * lists in place. Waits are given in milliseconds and rates in kbit/s. The loop converts rates to
 * bytes per second before calling update, and times to offsets from a zero clock.
 */
#include "session/VideoRateControl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Clock = VideoRateControl::Clock;
using std::chrono::milliseconds;

// One observation handed to update, together with the limit change expected from it. A missing
// wait or link rate means nothing is known of it and is passed as an empty optional.
struct Reading {
    int atMs;
    std::optional<int> waitMs;
    std::optional<int> linkKbps;
    // The rate the video itself used, in kbit/s. Rows set it to the limit in force to show the
    // agent following it, or lower for a still screen.
    int videoKbps;
    std::optional<int> limit; // the change this reading makes: kbit/s, 0 lifted, nothing: none
    bool sharing = false;     // a file transfer shares the link; the wait is the video's own
    bool linkFull = true;     // the link's rate was measured with a queue standing
};

// The same readings on a link not seen full lately: the rate known is not what it takes.
std::vector<Reading> notFull(std::vector<Reading> readings)
{
    // Taken by value, so the caller's list is left as it was and the rewritten copy is returned.
    for (Reading& r : readings) {
        r.linkFull = false;
    }
    return readings;
}

// The same readings with a file transfer beside the video.
std::vector<Reading> shared(std::vector<Reading> readings)
{
    for (Reading& r : readings) {
        r.sharing = true;
    }
    return readings;
}

// Readings every `stepMs` from `fromMs` to `toMs`, all alike; the change expected at the first only.
std::vector<Reading> repeated(int fromMs, int toMs, int stepMs, std::optional<int> waitMs, std::optional<int> linkKbps,
                              int videoKbps)
{
    std::vector<Reading> readings;
    // The end is inclusive. For example, repeated(20, 280, 20, ...) yields 14 readings at 20, 40,
    // ..., 280.
    for (int t = fromMs; t <= toMs; t += stepMs) {
        // Every generated reading carries nullopt as its expected limit, so each must leave the
        // limit unchanged.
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
    // Concatenation for building rows. The first list is copied, so nested calls can chain several
    // phases.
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
        {"a link seen full lately is raised up to what it took, not past it",
         then(then({{0, 150, 250, 1500, 162}}, repeated(20, 1280, 20, 10, 250, 180)),
              then({{1300, 10, 250, 180, 187}, {2300, 10, 250, 180, 216}, {3300, 10, 250, 220, 249},
                    {4300, 10, 250, 240, 250}},
                   repeated(4320, 8000, 20, 10, 250, 250))),
         250},
        {"... one not seen full lately may find that it takes more",
         then(then({{0, 150, 250, 1500, 162}}, repeated(20, 1280, 20, 10, 250, 180)),
              then(notFull({{1300, 10, 250, 180, 187}, {2300, 10, 250, 180, 216}, {3300, 10, 250, 220, 249},
                            {4300, 10, 250, 240, 287}}),
                   notFull(repeated(4320, 5000, 20, 10, 250, 100)))),
         287},
        {"a wait with no queue along the path is the sender's own window: nothing limited",
         notFull(repeated(0, 3000, 20, 900, 250, 1500)), 0},
        // Beside a file transfer the video takes half of what it would take alone; the transfer the rest.
        {"a transfer comes to a link the video kept up with: the video takes its part",
         shared({{0, 10, 1000, 700, 325}}), 325},
        {"beside a transfer the video is not raised past its part, however much of it it uses",
         then(shared({{0, 10, 1000, 700, 325}}), shared(repeated(20, 5000, 20, 0, 1000, 325))), 325},
        {"the video's own wait past the bound limits it further, as alone",
         then(shared({{0, 10, 1000, 700, 325}}), shared({{400, 900, 1000, 325, 178}})), 178},
        {"a limit above the part is lowered to it once the agent has had time to follow the last",
         then({{0, 900, 250, 1500, 89}}, shared({{100, 10, 250, 89, std::nullopt}, {320, 10, 250, 89, 81}})), 81},
        {"the transfer over: back up to what the link takes at once",
         then(shared({{0, 10, 1000, 700, 325}}), {{400, 10, 1000, 325, 650}}), 650},
        {"a link whose part is more than the session asks for limits nothing",
         shared(repeated(0, 3000, 20, 10, 20000, 1500)), 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new control per row. Its 1500 is the session's bitrate, the ceiling above which a
        // limit is lifted, as the 1306 → 0 row shows.
        VideoRateControl control(1500);
        for (const Reading& r : row.readings) {
            SCOPED_TRACE("at " + std::to_string(r.atMs) + " ms");
            // kbit/s to bytes per second: 250 kbit/s becomes 250 * 1000 / 8 = 31250 B/s.
            const std::optional<double> linkBytes =
                r.linkKbps ? std::optional<double>(*r.linkKbps * 1000.0 / 8.0) : std::nullopt;
            const std::optional<milliseconds> wait = r.waitMs ? std::optional<milliseconds>(*r.waitMs) : std::nullopt;
            // Time points are offsets from a default-constructed clock value, so each row's
            // timeline is fixed and independent of the real clock. The whole expectation rests on
            // EXPECT_EQ comparing optionals, so "no change" and "changed to 0" are told apart.
            EXPECT_EQ(control.update({Clock::time_point{} + milliseconds(r.atMs), wait, linkBytes,
                                      r.videoKbps * 1000.0 / 8.0, r.sharing, r.linkFull}),
                      r.limit);
        }
        // 0 here means no limit is in force, whether none was ever set or a limit was lifted.
        EXPECT_EQ(control.limitKbps(), row.limitAfter);
    }
}

} // namespace
} // namespace kivanto
