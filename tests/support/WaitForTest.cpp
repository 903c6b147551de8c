/*
 * Checks both ways out of waitFor: a timer run by its loop makes the condition true, and a
 * condition that never holds returns false no sooner than the timeout.
 */
#include "support/WaitFor.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitFor, ReturnsOnceEventLoopWorkMakesTheConditionTrue)
{
    bool fired = false;
    QTimer::singleShot(20ms, [&] { fired = true; });
    EXPECT_TRUE(waitFor([&] { return fired; }, 5s));
}

TEST(WaitFor, GivesUpAfterTheTimeout)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(waitFor([] { return false; }, 50ms));
    EXPECT_GE(clock.elapsed(), 50);
}

} // namespace
} // namespace kivanto::test
