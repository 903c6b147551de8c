/*
 * Checks FakePrograms end to end: each row rewrites the same program with a new Behaviour, runs it
 * through QProcess, and compares exit status, exit code, recorded arguments and process ID with
 * the row. One log collects runs across all rows, so the count taken before each run makes every
 * row check exactly one new entry. Afterwards remove() must have deleted the script.
 */
#include "support/FakePrograms.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

TEST(FakePrograms, RecordEachRunAndEndAsScripted)
{
    // The rows test shell quoting: an apostrophe, an empty argument and a literal "$HOME" must
    // come back unchanged, and a missing argument list must give an empty one.
    struct Case {
        const char* what;
        FakePrograms::Behaviour behaviour;
        QStringList arguments;
        QProcess::ExitStatus status;
        int exitCode;
    };
    // clang-format off
    const Case cases[] = {
        {"exit 0", {}, {"start", "kivanto-client.service"}, QProcess::NormalExit, 0},
        {"exit 5 after a pause", {.exitCode = 5, .delay = 20ms}, {"--machine=a b@.host"}, QProcess::NormalExit, 5},
        {"quotes, an empty argument, none at all", {}, {"it's", "", "\"$HOME\""}, QProcess::NormalExit, 0},
        {"no arguments", {}, {}, QProcess::NormalExit, 0},
        {"ends by a signal", {.signal = SIGKILL}, {"x"}, QProcess::CrashExit, -1},
    };
    // clang-format on
    FakePrograms programs;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        programs.add(QStringLiteral("tool"), row.behaviour);
        const qsizetype before = programs.calls(QStringLiteral("tool")).size();
        QProcess process;
        process.start(programs.directory() + QStringLiteral("/tool"), row.arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
        const qint64 pid = process.processId();
        ASSERT_TRUE(process.waitForFinished(10000));

        EXPECT_EQ(process.exitStatus(), row.status);
        // Exit codes are compared only after a normal exit, so the SIGKILL row's -1 is not
        // checked.
        if (row.status == QProcess::NormalExit) {
            EXPECT_EQ(process.exitCode(), row.exitCode);
        }
        const auto calls = programs.calls(QStringLiteral("tool"));
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.last().arguments, row.arguments);
        // The recorded $$ must equal the pid of the started process, showing that the script logs
        // itself and not a child.
        EXPECT_EQ(calls.last().processId, pid);
    }
    programs.remove(QStringLiteral("tool"));
    EXPECT_FALSE(QFile::exists(programs.directory() + QStringLiteral("/tool")));
}

} // namespace
} // namespace kivanto::test
