// The first keys of a session: typed the moment the picture shows, and the moment after the first click on the remote
// view, through the Master's X server as a person types them. Every one of them lands in the Target's typing window, in
// every session of a row.
//
// KIVANTO_E2E_FIRST_KEYS_SESSIONS sets how many sessions run (a longer row for a run by hand).

#include "RemoteSessionFixture.h"

#include "support/TwoSideHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

constexpr int DefaultSessions = 20;

int sessionCount()
{
    const char* value = std::getenv("KIVANTO_E2E_FIRST_KEYS_SESSIONS");
    const int count = value == nullptr ? 0 : std::atoi(value);
    return count > 0 ? count : DefaultSessions;
}

// The typing window's text once it shows `expected`, or whatever it last showed when it stops changing.
QByteArray typedUntil(QProcess& desktop, QByteArray& last, const QByteArray& expected)
{
    while (last != expected) {
        const std::optional<QByteArray> line = readLine(desktop, 5s);
        if (!line) {
            break;
        }
        if (line->startsWith("text:")) {
            last = line->mid(5);
        }
    }
    return last;
}

// Where the Target's typing window shows on the Master's screen, as the driver's view has it now.
std::optional<QPoint> typingWindowOnScreen(Driver& driver)
{
    const QString point = driver.run(QStringLiteral("screen-point ") + TypingPoint);
    const QStringList xy = point.mid(6).split(QLatin1Char(','));
    if (!point.startsWith(QStringLiteral("point ")) || xy.size() != 2 || driver.answer() != QStringLiteral("ok")) {
        ADD_FAILURE() << "screen-point answered: " << point.toStdString();
        return std::nullopt;
    }
    return QPoint(xy[0].toInt(), xy[1].toInt());
}

TEST_F(RemoteSessionTest, KeysTypedAtOnceAfterTheFirstPictureAndTheFirstClickAllArrive)
{
    const int sessions = sessionCount();
    QByteArray shown;    // what the typing window shows
    QByteArray expected; // what it should show
    std::vector<std::string> lost;
    std::unique_ptr<Driver> driver;
    for (int session = 1; session <= sessions; ++session) {
        SCOPED_TRACE(session);
        // The Target's keys go to the typing window wherever its pointer is.
        ASSERT_TRUE(targetScreen->focus(QStringLiteral("Typing")));
        if (!driver) {
            driver = std::make_unique<Driver>(startDriver(
                TargetPassword, {QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control")}));
            ASSERT_EQ(driver->answer(), QStringLiteral("picture"));
        } else {
            ASSERT_EQ(driver->run(QStringLiteral("connect")), QStringLiteral("ok"));
        }

        // The picture is there: the keys go to the view at once.
        masterScreen->type(QStringLiteral("seen "));
        expected += "seen ";
        if (typedUntil(*desktop, shown, expected) != expected) {
            lost.push_back("session " + std::to_string(session) + " after the picture: " + shown.toStdString());
            expected = shown;
        }

        // The first click on the view, at the typing window, and the keys right behind it.
        const std::optional<QPoint> typing = typingWindowOnScreen(*driver);
        ASSERT_TRUE(typing);
        masterScreen->click(*typing);
        masterScreen->type(QStringLiteral("hello kivanto "));
        expected += "hello kivanto ";
        if (typedUntil(*desktop, shown, expected) != expected) {
            lost.push_back("session " + std::to_string(session) + " after the click: " + shown.toStdString());
            expected = shown;
        }

        ASSERT_EQ(driver->run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << 2 * sessions << " typings lost keys; the window showed:\n"
                              << [&] {
                                     std::string all;
                                     for (const std::string& line : lost) {
                                         all += line + "\n";
                                     }
                                     return all;
                                 }();
    EXPECT_EQ(driver->run(QStringLiteral("quit")), QStringLiteral("ok"));
    EXPECT_TRUE(waitForEnd(driver->program(), 20s));
}

// A wrong password first, then the right one: the Target's box of the failed attempt stays open, and the keys of the
// next session still reach the window that had the keyboard, from the first picture and from the first click.
TEST_F(RemoteSessionTest, KeysAfterAFailedAttemptReachTheTargetsWindowAndNotItsErrorBox)
{
    ASSERT_TRUE(targetScreen->focus(QStringLiteral("Typing")));
    {
        Driver wrong(startDriver(QStringLiteral("Wrong7Password"),
                                 {QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control"),
                                  QStringLiteral("--until-failed")}));
        ASSERT_EQ(wrong.answer(), QStringLiteral("failed"));
        ASSERT_TRUE(
            waitFor([&] { return targetScreen->findWindow(QStringLiteral("Session Error")).has_value(); }, 30s));
        EXPECT_EQ(wrong.run(QStringLiteral("quit")), QStringLiteral("ok"));
        EXPECT_TRUE(waitForEnd(wrong.program(), 20s));
    }

    Driver driver(startDriver(TargetPassword,
                              {QStringLiteral("--timeout-s"), QStringLiteral("60"), QStringLiteral("--control")}));
    ASSERT_EQ(driver.answer(), QStringLiteral("picture"));
    QByteArray shown;
    masterScreen->type(QStringLiteral("seen "));
    EXPECT_EQ(typedUntil(*desktop, shown, "seen "), QByteArray("seen "));

    const std::optional<QPoint> typing = typingWindowOnScreen(driver);
    ASSERT_TRUE(typing);
    masterScreen->click(*typing);
    masterScreen->type(QStringLiteral("hello kivanto "));
    EXPECT_EQ(typedUntil(*desktop, shown, "seen hello kivanto "), QByteArray("seen hello kivanto "));
    // The box is still there for the Target's user to read.
    EXPECT_TRUE(targetScreen->findWindow(QStringLiteral("Session Error")).has_value());
    QDir().mkpath(ScreenshotDir);
    EXPECT_TRUE(targetScreen->grab().save(
        QDir(ScreenshotDir).filePath(QStringLiteral("target-keys-after-a-failed-attempt.png"))));

    ASSERT_EQ(driver.run(QStringLiteral("disconnect")), QStringLiteral("ok"));
    EXPECT_EQ(driver.run(QStringLiteral("quit")), QStringLiteral("ok"));
    EXPECT_TRUE(waitForEnd(driver.program(), 20s));
}

} // namespace
} // namespace kivanto::test
