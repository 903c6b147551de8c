// The entry's pieces that run in process: the watchdog interval and the SIGTERM/SIGINT pipe.

#include "platform/SystemdNotify.h"
#include "service/ShutdownSignals.h"

#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>

namespace kivanto::test {
namespace {

using std::chrono::milliseconds;

TEST(WatchdogInterval, HalfThePeriodOrNone)
{
    const struct {
        const char* text; // null: unset
        std::optional<milliseconds> interval;
    } rows[] = {
        {nullptr, std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12abc", std::nullopt},
        {"99999999999999999999", std::nullopt}, // beyond 64 bits
        {"1", milliseconds(0)},
        {"1500", milliseconds(0)},
        {"1999", milliseconds(0)},
        {"2000", milliseconds(1)},
        {"400000", milliseconds(200)},
        {"20000000", milliseconds(10000)},
        {"9223372036854775807", milliseconds(2147483647)}, // held at what a timer takes
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        EXPECT_EQ(platform::watchdogPingInterval(row.text), row.interval);
    }
}

// Before the loop runs, two SIGTERMs and a SIGINT are each logged and each ask for a quit; the loop then ends
// once. A signal after the loop ended is not handled any more and leaves the process alone.
TEST(ShutdownSignals, EachSignalIsLoggedAndQuitsTheLoop)
{
    LogCapture log;
    ASSERT_TRUE(installShutdownSignals(QCoreApplication::instance()));
    ::raise(SIGTERM);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    // A loop that does not end on its own within the test's limit.
    QTimer::singleShot(60000, QCoreApplication::instance(), [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(log.textsStartingWith("kivanto-service: received signal"),
              (std::vector<std::string>{"kivanto-service: received signal 15, shutting down",
                                        "kivanto-service: received signal 15, shutting down",
                                        "kivanto-service: received signal 2, shutting down"}));

    // The other two quits asked for are still queued; they must not end a later test's loop.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);

    ::raise(SIGTERM);
    QCoreApplication::processEvents();
    EXPECT_EQ(log.countStartingWith("kivanto-service: received signal"), 3);
}

} // namespace
} // namespace kivanto::test
