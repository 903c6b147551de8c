#pragma once

// What every end-to-end session test starts from: two machines with their services, the Target's desktop and client,
// and the driver program to play the Master.

#include "XScreen.h"

#include "support/ChildProcess.h"
#include "support/TwoSideHarness.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

namespace kivanto::test {

using namespace std::chrono_literals;

inline const QString ScreenshotDir = QStringLiteral(KIVANTO_SCREENSHOT_DIR "/e2e-ui");
inline const QString TargetPassword = QStringLiteral("Sunny7Harbour");
// The typing window's corner on the Target's screen (clear of the client's window, which has no window manager to
// place it and opens at the top left), and the point the Master moves to: its middle.
inline constexpr int TypingX = 700;
inline constexpr int TypingY = 60;
inline const QString TypingPoint = QStringLiteral("0.688,0.139"); // (880, 100) on 1280x720

// The driver with commands on its stdin; each answer is one line.
class Driver {
public:
    explicit Driver(std::unique_ptr<QProcess> running)
        : process(std::move(running))
    {
    }
    ~Driver()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }

    // The next answer ("ok", "fail ...", "picture"); the driver marks its answers with "@".
    QString answer(std::chrono::milliseconds timeout = 90s)
    {
        for (;;) {
            const auto line = readLine(*process, timeout);
            if (!line) {
                return QStringLiteral("no answer; stderr: ") + QString::fromUtf8(process->readAllStandardError());
            }
            if (line->startsWith('@')) {
                return QString::fromUtf8(line->mid(1));
            }
        }
    }

    QString run(const QString& command, std::chrono::milliseconds timeout = 90s)
    {
        process->write(command.toUtf8() + "\n");
        return answer(timeout);
    }

    QProcess& program() { return *process; }

private:
    std::unique_ptr<QProcess> process;
};

// Two machines with their services up, the Target's desktop showing the known picture, the typing window and the real
// client; the driver program ready to be started on the Master.
class RemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: it creates users, mount namespaces and runs the service's object graph";
        }
        harness = std::make_unique<TwoSideHarness>(TwoSideHarness::Programs{
            QStringLiteral(KIVANTO_TEST_BACKEND), QStringLiteral(KIVANTO_E2E_SERVICE), serviceArguments});
        QString error;
        ASSERT_TRUE(harness->ready(&error)) << error.toStdString();
        // The partner's file manager browses from the volume list; the Target's home becomes a volume of its own, a
        // bind-mounted folder as the list shows one.
        target().addVolume(target().user().home());
        // The desktop programs run GL through Mesa's JIT: the slow unwinder the services' leak checks need deadlocks
        // under it (the JIT allocates while it holds the unwinder's lock), so they run with the GUI tests' options.
        for (TwoSideHarness::Side* side : {&master(), &target()}) {
            side->addDesktopVariable(QStringLiteral(KIVANTO_DESKTOP_SANITIZER_ENVIRONMENT));
            side->addDesktopVariable(QStringLiteral("LSAN_OPTIONS="));
        }
        targetId = harness->startServices(TargetPassword);
        ASSERT_TRUE(targetId.has_value()) << harness->startError().toStdString();

        // The driver's pictures, written as the Master's user.
        shots = master().user().home() + QStringLiteral("/shots");
        ASSERT_TRUE(QDir().mkpath(shots));
        ASSERT_EQ(::chown(QFile::encodeName(shots).constData(), master().user().uid(), master().user().gid()), 0);

        desktop = target().startOnDisplay(QStringLiteral(KIVANTO_E2E_DESKTOP),
                                          {QString::number(TypingX), QString::number(TypingY)});
        ASSERT_EQ(readLine(*desktop, 10s), QByteArray("ready"));
        const QString client =
            harness->shareProgram(QStringLiteral(KIVANTO_CLIENT_PROGRAM), QStringLiteral("KivantoClient"));
        driverProgram =
            harness->shareProgram(QStringLiteral(KIVANTO_E2E_MASTER), QStringLiteral("master/KivantoClient"));
        ASSERT_FALSE(client.isEmpty());
        ASSERT_FALSE(driverProgram.isEmpty());
        targetClient = target().startClient(client, {QStringLiteral("--log-level"), QStringLiteral("DEBUG")});
        targetScreen = std::make_unique<XScreen>(target().display());
        masterScreen = std::make_unique<XScreen>(master().display());
        ASSERT_TRUE(targetScreen->isOpen() && masterScreen->isOpen());
        ASSERT_TRUE(waitFor(
            [&] { return targetScreen->findWindow(QStringLiteral("Kivanto - Secure Remote Desktop")).has_value(); },
            30s));
        waitFor([] { return false; }, 1s); // painted
        // The client took the keyboard when it showed; the Master's keys must reach the window its pointer is on
        // even when they arrive in one burst with the moves.
        targetScreen->keyboardFollowsPointer();
    }

    // While the users' homes are still there: the driver's pictures go beside the test's, and on a failure the tails
    // of the four logs are shown.
    void TearDown() override
    {
        if (!harness) {
            return;
        }
        QDir().mkpath(ScreenshotDir);
        for (const QString& name : QDir(shots).entryList({QStringLiteral("*.png")})) {
            QFile::remove(QDir(ScreenshotDir).filePath(name));
            QFile::copy(QDir(shots).filePath(name), QDir(ScreenshotDir).filePath(name));
        }
        if (HasFailure()) {
            std::cerr << "master service:\n"
                      << master().serviceLog().right(6000).toStdString() << "\ntarget service:\n"
                      << target().serviceLog().right(6000).toStdString() << "\ntarget client:\n"
                      << clientLog(target().user()) << "\nmaster client:\n"
                      << clientLog(master().user()) << "\n";
        }
        for (std::unique_ptr<QProcess>* process : {&targetClient, &desktop}) {
            if (*process) {
                (*process)->kill();
                (*process)->waitForFinished();
            }
        }
        // Our X connections before the servers: Xlib ends the process when its server goes away under it.
        targetScreen.reset();
        masterScreen.reset();
        harness.reset();
    }

    static QByteArray wholeClientLog(const TestUser& user)
    {
        QFile file(user.home() + QStringLiteral("/.local/state/kivanto/KivantoClient.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static std::string clientLog(const TestUser& user) { return wholeClientLog(user).right(5000).toStdString(); }

    TwoSideHarness::Side& master() { return harness->master(); }
    TwoSideHarness::Side& target() { return harness->target(); }

    // The driver as the Master's user in the Master's namespace.
    std::unique_ptr<QProcess> startDriver(const QString& password, const QStringList& more)
    {
        return master().startClient(driverProgram,
                                    QStringList{QStringLiteral("--partner-id"), *targetId, QStringLiteral("--password"),
                                                password, QStringLiteral("--screenshot-dir"), shots,
                                                QStringLiteral("--log-level"), QStringLiteral("DEBUG")}
                                        + more);
    }

    // For both services, set before SetUp.
    QStringList serviceArguments;
    std::unique_ptr<TwoSideHarness> harness;
    std::optional<QString> targetId;
    QString shots;
    QString driverProgram;
    std::unique_ptr<QProcess> desktop;
    std::unique_ptr<QProcess> targetClient;
    std::unique_ptr<XScreen> targetScreen;
    std::unique_ptr<XScreen> masterScreen;
};

} // namespace kivanto::test
