// The crash handler in a helper program that dies on one fault, and in the running service.

#include "support/IsolationRunner.h"
#include "support/NotifySink.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

// The texts of the log file's lines at `level`, without time stamp, logger name and level.
std::vector<std::string> textsAt(const QString& path, const std::string& level)
{
    // An unreadable log yields an empty list, so the callers' size checks fail instead of reading
    // a missing file.
    QFile file(path);
    std::vector<std::string> texts;
    if (!file.open(QIODevice::ReadOnly)) {
        return texts;
    }
    // For level "critical" the marker is "[critical] ", and a line "... [critical] FATAL: x" gives
    // "FATAL: x"; lines without the marker are dropped.
    const std::string marker = "[" + level + "] ";
    for (const QByteArray& line : file.readAll().split('\n')) {
        const std::string text = line.toStdString();
        const std::size_t at = text.find(marker);
        if (at != std::string::npos) {
            texts.push_back(text.substr(at + marker.size()));
        }
    }
    return texts;
}

// How the helper ended: bySignal is set on a crash exit, and signal then holds the exit code that
// the tests compare with a signal number.
struct Death {
    bool bySignal = false;
    int signal = 0;
};

// Runs the helper with the log path as its first argument and waits up to 60 seconds. If it is
// still running, it is killed and a non-fatal failure is recorded, so the caller's checks still
// run.
Death runHelper(const QString& logFile, const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(KIVANTO_CRASH_HELPER), QStringList{logFile} + arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the helper did not end";
    }
    return {process.exitStatus() == QProcess::CrashExit, process.exitCode()};
}

// One fault for the helper: the signal it must die of, and whether fatalLine is compared whole or
// only as a prefix.
struct FaultCase {
    const char* fault;
    int signal;
    const char* fatalLine; // the whole line, or its beginning when the address is not a fault's
    bool wholeLine;
};

// clang-format off
const FaultCase FaultCases[] = {
    {"segv",  SIGSEGV, "FATAL: caught signal 11 (Segmentation fault) at address 0x10", true},
    {"abort", SIGABRT, "FATAL: caught signal 6 (Aborted) at address ", false},
    {"bus",   SIGBUS,  "FATAL: caught signal 7 (Bus error) at address ", false},
    {"fpe",   SIGFPE,  "FATAL: caught signal 8 (Floating point exception) at address ", false},
    {"trap",  SIGILL,  "FATAL: caught signal 4 (Illegal instruction) at address ", false},
};
// clang-format on

TEST(CrashHandler, LogsTheFaultAndItsFramesThenDiesOfIt)
{
    // Each fault gets its own temporary folder, so one case's log never holds another case's
    // lines.
    for (const FaultCase& c : FaultCases) {
        SCOPED_TRACE(c.fault);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("crash.log"));
        const Death death = runHelper(log, {QString::fromLatin1(c.fault)});
        EXPECT_TRUE(death.bySignal);
        EXPECT_EQ(death.signal, c.signal);

        // Installed twice, announced once.
        const std::vector<std::string> debug = textsAt(log, "debug");
        EXPECT_EQ(std::count(debug.begin(), debug.end(),
                             std::string("Backtrace handler installed (SIGSEGV/SIGABRT/SIGBUS/SIGFPE/SIGILL)")),
                  1);

        const std::vector<std::string> critical = textsAt(log, "critical");
        // An ASSERT here returns from the whole test, so the fault cases after this one are not
        // run.
        ASSERT_GE(critical.size(), 2u) << "no frames";
        if (c.wholeLine) {
            EXPECT_EQ(critical[0], c.fatalLine);
        } else {
            // rfind with position 0 matches only at the start, so this is a prefix check; the
            // address itself only has to be written as hexadecimal with 0x.
            EXPECT_EQ(critical[0].rfind(c.fatalLine, 0), 0u) << critical[0];
            EXPECT_NE(critical[0].find(" at address 0x"), std::string::npos) << critical[0];
        }
        for (std::size_t i = 1; i < critical.size(); ++i) {
            // Frames are numbered from zero in two right-aligned columns: critical[1] must start
            // with "  # 0 " and critical[11] with "  #10 ".
            const std::string number = fmt::format("  #{:2d} ", i - 1);
            EXPECT_EQ(critical[i].rfind(number, 0), 0u) << critical[i];
            EXPECT_GT(critical[i].size(), number.size()) << "a frame without text";
        }
    }
}

// With a sink that blocks, the helper must die of SIGALRM rather than of the segmentation fault it
// raised.
TEST(CrashHandler, BlockedLoggerEndsByTheAlarm)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Death death = runHelper(dir.filePath(QStringLiteral("crash.log")),
                                  {QStringLiteral("segv"), QStringLiteral("--blocking-sink")});
    EXPECT_TRUE(death.bySignal);
    EXPECT_EQ(death.signal, SIGALRM);
}

TEST(CrashHandler, RunningServiceLogsASegfaultSignal)
{
    NotifySink sink;
    ASSERT_TRUE(sink.ready());
    IsolationRunner::Options options{.program = QStringLiteral(KIVANTO_SERVICE_PROGRAM)};
    options.environment.insert(QStringLiteral("NOTIFY_SOCKET"), sink.path());
    // The service gets NOTIFY_SOCKET pointing at the test's sink, and no WATCHDOG_USEC from the
    // test's own environment.
    options.environment.remove(QStringLiteral("WATCHDOG_USEC"));
    IsolationRunner service(options);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(sink.waitFor("READY=1")) << service.standardError().toStdString();

    // The signal is sent only after READY=1 reached the sink; the process must then die of that
    // same signal, as read from its exit code.
    service.signal(SIGSEGV);
    ASSERT_TRUE(service.waitForExit());
    EXPECT_TRUE(service.killedBySignal());
    EXPECT_EQ(service.exitCode(), SIGSEGV);
    // The log is read at its path inside the isolated service's file system.
    const std::vector<std::string> critical =
        textsAt(service.inside(QStringLiteral("/var/log/kivanto/service.log")), "critical");
    ASSERT_FALSE(critical.empty());
    EXPECT_EQ(critical[0].rfind("FATAL: caught signal 11 (Segmentation fault) at address ", 0), 0u) << critical[0];
}

} // namespace
} // namespace kivanto::test
