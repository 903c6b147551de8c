// Both desktops while the backend is out of reach: stopped (its port refuses, connections cut), hung (the process
// stopped, connections open and silent) and stopped for longer than signaling's ten reconnect attempts, each time
// until it comes back.

#include "RemoteSessionFixture.h"

#include <functional>

namespace kivanto::test {
namespace {

const QString Unavailable = QStringLiteral("Server unavailable — retrying...");
const QString Unreachable = QStringLiteral(
    "The server cannot be reached, so the session could not be started. Check the network connection and try again.");

// The services send a heartbeat every 2 s and give a request 6 s: a hung backend is noticed within 8 s, a stopped one
// at once (its signaling link is cut). Signaling's back-off runs from 1 s doubling to 4 s, so its ten reconnect
// attempts take about 35 s; back up within them, signaling reconnects within 4 s; back up after them, the next
// heartbeat that goes through starts it again.
class BackendOutageTest : public RemoteSessionTest {
protected:
    BackendOutageTest()
    {
        serviceArguments = {QStringLiteral("--heartbeat-ms"),           QStringLiteral("2000"),
                            QStringLiteral("--request-timeout-ms"),     QStringLiteral("6000"),
                            QStringLiteral("--signaling-reconnect-ms"), QStringLiteral("1000,4000")};
    }

    // Stops the backend until both services' signaling has made its tenth and last reconnect attempt, lost it, and
    // seen the heartbeat fail twice after it: nothing but the heartbeat is left to notice the backend's return.
    bool stopPastTheLastReconnect(BackendProgram& backend)
    {
        const QByteArray last = QByteArrayLiteral("Attempting reconnect 10/10");
        const qsizetype before[] = {master().serviceLog().count(last), target().serviceLog().count(last)};
        const auto gaveUp = [&](TwoSideHarness::Side& side, qsizetype earlier) {
            const QByteArray log = side.serviceLog();
            if (log.count(last) <= earlier) {
                return false;
            }
            const QByteArray after = log.mid(log.lastIndexOf(last));
            return after.contains("Signaling WebSocket disconnected") && after.count("Heartbeat failed") >= 2;
        };
        return backend.goDown()
               && waitFor([&] { return gaveUp(master(), before[0]) && gaveUp(target(), before[1]); }, 90s);
    }

    // Both services logged the backend back so many times.
    bool bothBack(qsizetype times)
    {
        return waitFor(
            [&] {
                return master().serviceLog().count("Backend reachable again") >= times
                       && target().serviceLog().count("Backend reachable again") >= times;
            },
            60s);
    }
};

TEST_F(BackendOutageTest, BothWindowsShowTheServerUnavailableUntilTheBackendAnswersAgain)
{
    Driver driver(startDriver(TargetPassword, {QStringLiteral("--control")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("picture"));
    ASSERT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    ASSERT_EQ(driver.run(QStringLiteral("expect-status Online (Ready)")), QStringLiteral("ok"));

    struct Outage {
        const char* name;
        std::function<bool()> begin;
        std::function<bool()> end;
        // A hung backend handles the Connect's request when it resumes: a real partner would be offered that session
        // then, so this one goes to an ID nobody has.
        QString partner;
    };
    BackendProgram& backend = harness->backend();
    const Outage outages[] = {
        {"stopped", [&] { return backend.goDown(); }, [&] { return backend.goUp(); }, *targetId},
        {"hung", [&] { return backend.freeze(); }, [&] { return backend.resume(); }, QStringLiteral("999999999")},
        {"past-reconnects", [&] { return stopPastTheLastReconnect(backend); }, [&] { return backend.goUp(); },
         *targetId},
    };
    qsizetype returns = 0;
    for (const Outage& outage : outages) {
        SCOPED_TRACE(outage.name);
        const QString name = QString::fromLatin1(outage.name);
        ASSERT_TRUE(outage.begin());
        EXPECT_EQ(driver.run(QStringLiteral("expect-status ") + Unavailable), QStringLiteral("ok"));
        EXPECT_EQ(driver.run(QStringLiteral("window-shot backend-%1-master.png").arg(name)), QStringLiteral("ok"));
        EXPECT_EQ(driver.run(QStringLiteral("expect-connect-error backend-%1-connect.png %2 %3")
                                 .arg(name, outage.partner, Unreachable)),
                  QStringLiteral("ok"));
        QDir().mkpath(ScreenshotDir);
        targetScreen->grab().save(QDir(ScreenshotDir).filePath(QStringLiteral("backend-%1-target.png").arg(name)));

        ASSERT_TRUE(outage.end());
        ++returns;
        ASSERT_TRUE(bothBack(returns));
        EXPECT_EQ(driver.run(QStringLiteral("expect-status Online (Ready)")), QStringLiteral("ok"));
        targetScreen->grab().save(QDir(ScreenshotDir).filePath(QStringLiteral("backend-%1-back-target.png").arg(name)));
    }

    // Ready means a session can be made again, right after the longest outage.
    EXPECT_EQ(driver.run(QStringLiteral("connect")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    driver.run(QStringLiteral("quit"));
}

} // namespace
} // namespace kivanto::test
