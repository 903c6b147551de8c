// Both desktops while the backend is out of reach: stopped (its port refuses, connections cut) and hung (the process
// stopped, connections open and silent), each time until it comes back.

#include "RemoteSessionFixture.h"

#include <functional>

namespace kivanto::test {
namespace {

const QString Unavailable = QStringLiteral("Server unavailable — retrying...");
const QString Unreachable = QStringLiteral(
    "The server cannot be reached, so the session could not be started. Check the network connection and try again.");

// The services send a heartbeat every 2 s and give a request 6 s: a hung backend is noticed within 8 s, a stopped one
// at once (its signaling link is cut). Back up, signaling reconnects within its back-off (at most 16 s here).
class BackendOutageTest : public RemoteSessionTest {
protected:
    BackendOutageTest()
    {
        serviceArguments = {QStringLiteral("--heartbeat-ms"), QStringLiteral("2000"),
                            QStringLiteral("--request-timeout-ms"), QStringLiteral("6000")};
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

    // Ready means a session can be made again.
    EXPECT_EQ(driver.run(QStringLiteral("connect")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    driver.run(QStringLiteral("quit"));
}

} // namespace
} // namespace kivanto::test
