// "--install" and "--uninstall" of the real program, with fake systemd tools first on PATH.

#include "support/FakePrograms.h"
#include "support/TestUser.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

// Names under which the fakes are added, and under which runOrder looks up and reports their
// calls.
const QString Sysusers = QStringLiteral("systemd-sysusers");
const QString Tmpfiles = QStringLiteral("systemd-tmpfiles");
const QString Systemctl = QStringLiteral("systemctl");

struct ProgramRun {
    int exitCode = -1;
    std::string output; // stdout and stderr
};

// PATH is replaced by the given folder alone, so only the programs placed there are found by name;
// a fake that was not added is not found at all.
ProgramRun runService(const QString& program, const QStringList& arguments, const QString& path,
                      const QStringList& setpriv = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), path);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With setpriv options, the program runs through /usr/bin/setpriv in this order: the options,
    // "--", the program, then the program's arguments.
    if (setpriv.isEmpty()) {
        process.start(program, arguments);
    } else {
        // setpriv is found through the test's own PATH, before the program's is set.
        process.start(QStringLiteral("/usr/bin/setpriv"),
                      setpriv + QStringList{QStringLiteral("--"), program} + arguments);
    }
    // The wait is 30 seconds, followed by a kill and a non-fatal failure; a killed or crashed run
    // reports exit code -1.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "kivanto-service did not end";
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll().toStdString()};
}

// Which fakes ran, in the order they started (process IDs grow between the sequential runs of one test).
std::vector<std::string> runOrder(const FakePrograms& fakes)
{
    // Each call becomes "name args". A systemctl call with enable --now kivanto.service gives
    // EnableRun, and a sysusers call whose joined arguments are empty gives "systemd-sysusers "
    // with its trailing space.
    std::vector<std::pair<qint64, std::string>> runs;
    for (const QString& name : {Sysusers, Tmpfiles, Systemctl}) {
        for (const FakePrograms::Call& call : fakes.calls(name)) {
            runs.emplace_back(call.processId,
                              (name + QLatin1Char(' ') + call.arguments.join(QLatin1Char(' '))).toStdString());
        }
    }
    // Pairs sort by process ID first; only equal IDs fall back to the text.
    std::sort(runs.begin(), runs.end());
    std::vector<std::string> order;
    for (const auto& run : runs) {
        order.push_back(run.second);
    }
    return order;
}

const std::string SysusersRun = "systemd-sysusers ";
const std::string TmpfilesRun = "systemd-tmpfiles --create";
const std::string EnableRun = "systemctl enable --now kivanto.service";
const std::string DisableRun = "systemctl disable --now kivanto.service";

// One command-line case. systemctlExit is the exit code the fake systemctl returns,
// systemctlPresent decides whether it is on PATH at all, and expectedTexts must appear in the
// output in this order.
struct CommandCase {
    const char* name;
    QStringList arguments;
    int systemctlExit;
    bool systemctlPresent;
    int expectedExit;
    std::vector<std::string> expectedRuns;
    std::vector<std::string> expectedTexts;
};

// clang-format off
const CommandCase CommandCases[] = {
    {"Install", {"--install"}, 0, true, 0, {SysusersRun, TmpfilesRun, EnableRun},
     {"[info] kivanto.service enabled and started"}},
    {"InstallEnableFails", {"--install"}, 1, true, 1, {SysusersRun, TmpfilesRun, EnableRun},
     {"[error] systemctl enable --now kivanto.service failed (rc=1)"}},
    // QProcess::execute reports a program it cannot start as -2.
    {"InstallWithoutSystemctl", {"--install"}, 0, false, 1, {SysusersRun, TmpfilesRun},
     {"[error] systemctl enable --now kivanto.service failed (rc=-2)"}},
    {"Uninstall", {"--uninstall"}, 0, true, 0, {DisableRun}, {"[info] kivanto.service disabled"}},
    {"UninstallDisableFails", {"--uninstall"}, 5, true, 1, {DisableRun},
     {"[error] systemctl disable --now kivanto.service failed (rc=5)"}},
    {"UninstallWithoutSystemctl", {"--uninstall"}, 0, false, 1, {},
     {"[error] systemctl disable --now kivanto.service failed (rc=-2)"}},
    // The first of the two among the arguments decides; others are ignored.
    {"UninstallBeforeInstall", {"--uninstall", "--install"}, 0, true, 0, {DisableRun},
     {"[info] kivanto.service disabled"}},
    {"OtherArgumentThenInstall", {"x", "--install"}, 0, true, 0, {SysusersRun, TmpfilesRun, EnableRun},
     {"[info] kivanto.service enabled and started"}},
};
// clang-format on

TEST(ServiceCommandLine, InstallAndUninstallAsRoot)
{
    // Skipped unless the test runs with effective uid 0.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    for (const CommandCase& c : CommandCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh set of fakes, so runOrder sees only that case's calls.
        FakePrograms fakes;
        fakes.add(Sysusers);
        fakes.add(Tmpfiles);
        if (c.systemctlPresent) {
            fakes.add(Systemctl, {.exitCode = c.systemctlExit});
        }
        const ProgramRun run = runService(QStringLiteral(KIVANTO_SERVICE_PROGRAM), c.arguments, fakes.directory());
        EXPECT_EQ(run.exitCode, c.expectedExit) << run.output;
        EXPECT_EQ(runOrder(fakes), c.expectedRuns);
        // Each text is searched for from just past the previous match, which checks their order.
        // After a miss the start point stays the same, and the next text is still looked for.
        std::size_t from = 0;
        for (const std::string& text : c.expectedTexts) {
            const std::size_t at = run.output.find(text, from);
            EXPECT_NE(at, std::string::npos) << "missing in order: " << text << "\n" << run.output;
            from = at == std::string::npos ? from : at + text.size();
        }
        // A failing run must not also print the uninstall success line.
        if (c.expectedExit != 0) {
            EXPECT_EQ(run.output.find("kivanto.service disabled"), std::string::npos) << run.output;
        }
    }
}

TEST(ServiceCommandLine, NeedsRoot)
{
    // Without a usable test user, the test is skipped with the reason TestUser gives.
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    // A copy in a folder the user may enter (/root is 0700 here).
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString program = dir.filePath(QStringLiteral("kivanto-service"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIVANTO_SERVICE_PROGRAM), program));
    // The copy is made readable and executable for everyone (0755).
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);

    const struct {
        const char* argument;
        const char* text;
    } rows[] = {
        {"--install", "[error] kivanto-service --install must be run as root (try: sudo kivanto-service --install)"},
        {"--uninstall", "[error] kivanto-service --uninstall must be run as root"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        FakePrograms fakes;
        // Writable for the user, so that a run as the user would be recorded.
        ASSERT_EQ(::chmod(QFile::encodeName(fakes.directory()).constData(), 0777), 0);
        fakes.add(Sysusers);
        fakes.add(Tmpfiles);
        fakes.add(Systemctl);
        // The program runs with the test user's uid and gid as its real and effective ids, and
        // with no supplementary groups.
        const ProgramRun run =
            runService(program, {QString::fromLatin1(row.argument)}, fakes.directory(),
                       {QStringLiteral("--reuid=%1").arg(user.uid()), QStringLiteral("--regid=%1").arg(user.gid()),
                        QStringLiteral("--clear-groups")});
        // Exit code 1 and the text are both required, and none of the fakes may have run.
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(row.text), std::string::npos) << run.output;
        EXPECT_TRUE(runOrder(fakes).empty());
    }
}

} // namespace
} // namespace kivanto::test
