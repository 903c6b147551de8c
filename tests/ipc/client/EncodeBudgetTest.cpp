#include "ipc/client/EncodeBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivanto {
namespace {

using Clock = EncodeBudget::Clock;
using std::chrono::milliseconds;

struct Step {
    int atMs;
    int waitMs;  // what wait() gives at that moment
    int encoded; // bytes of the frame then encoded; 0: none
};

TEST(EncodeBudgetTest, FramesWaitForRoomInTheLimit)
{
    struct Row {
        const char* what;
        int limitKbps;
        std::vector<Step> steps;
    };
    // At 200 kbit/s, 250 ms save up 50 kbit.
    // clang-format off
    const std::vector<Row> rows = {
        {"no limit: every frame at once", 0, {{0, 0, 100000}, {1, 0, 100000}, {2, 0, 0}}},
        {"frames within the limit come as they are taken",
         200, {{0, 0, 2500}, {100, 0, 2500}, {200, 0, 2500}, {300, 0, 2500}}},
        {"a large frame holds the next back until the limit has made up for it",
         200, {{0, 0, 25000}, {200, 550, 0}, {749, 1, 0}, {750, 0, 1000}}},
        {"however large a frame, the next waits no longer than the longest pause",
         200, {{0, 0, 100000}, {1, 999, 0}, {999, 1, 0}, {1000, 0, 0}}},
        {"a quiet stretch saves up no more than the burst",
         200, {{0, 0, 1000}, {5000, 0, 15000}, {5200, 150, 0}, {5350, 0, 0}}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EncodeBudget budget;
        const Clock::time_point start{};
        budget.setLimit(row.limitKbps, start);
        for (const Step& step : row.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const Clock::time_point now = start + milliseconds(step.atMs);
            EXPECT_EQ(budget.wait(now).count(), step.waitMs);
            if (step.encoded > 0) {
                budget.spent(std::size_t(step.encoded), now);
            }
        }
    }
}

// A limit that changes keeps what was used: a lower limit gives no new room, only a later one.
TEST(EncodeBudgetTest, ALimitThatChangesKeepsWhatWasUsed)
{
    EncodeBudget budget;
    const Clock::time_point start{};
    budget.setLimit(200, start);
    budget.spent(10000, start); // 50 kbit of room, 80 used: 30 owed, 150 ms at 200 kbit/s
    budget.setLimit(100, start + milliseconds(50));
    EXPECT_EQ(budget.wait(start + milliseconds(50)).count(), 200); // 20 owed at 100 kbit/s
    budget.setLimit(0, start + milliseconds(60));
    EXPECT_EQ(budget.wait(start + milliseconds(60)).count(), 0);
    budget.setLimit(100, start + milliseconds(70)); // a new limit after none: full room
    EXPECT_EQ(budget.wait(start + milliseconds(70)).count(), 0);
}

} // namespace
} // namespace kivanto
