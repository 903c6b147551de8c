// The installed program and deployment files: `cmake --install` into a temporary prefix, each unit through
// `systemd-analyze verify`, and the sysusers and tmpfiles entries applied to a temporary root.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace kivanto::test {
namespace {

// exitCode is -1 when the program crashed or was killed after the timeout, so no such run passes a
// check for 0.
struct ProgramRun {
    int exitCode = -1;
    QByteArray output; // stdout and stderr together
};

// Runs a program with stdout and stderr merged and waits up to 60 seconds before killing it; by
// default the environment is the test's own.
ProgramRun runProgram(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// An unreadable file reads as empty, so the later contains() checks on it fail.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only if the file opened and every byte was written; an existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The group of that name in the group file under a root, as "name:x:gid:" says.
std::optional<gid_t> groupIn(const QString& groupFile, const QByteArray& name)
{
    // A line "kivanto:x:985:" splits into four fields and gives 985. Blank lines and lines with
    // fewer than three fields are skipped, and a non-numeric third field reads as 0.
    for (const QByteArray& line : readFile(groupFile).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() >= 3 && fields[0] == name) {
            return static_cast<gid_t>(fields[2].toUInt());
        }
    }
    return std::nullopt;
}

class Deployment : public ::testing::Test {
protected:
    // Each test installs the build afresh into a prefix inside its own temporary folder; a failed
    // install stops the test before its body runs.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        prefix = dir.filePath(QStringLiteral("prefix"));
        const ProgramRun install = runProgram(
            QStringLiteral(KIVANTO_CMAKE_COMMAND),
            {QStringLiteral("--install"), QStringLiteral(KIVANTO_BUILD_DIR), QStringLiteral("--prefix"), prefix});
        ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    }

    QString installed(const QString& relative) const { return prefix + QLatin1Char('/') + relative; }

    QTemporaryDir dir;
    QString prefix;
};

TEST_F(Deployment, InstallGivesTheProgramAndTheConfiguredFiles)
{
    EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/kivanto-service"))).isExecutable());
    const QByteArray system = readFile(installed(QStringLiteral("lib/systemd/system/kivanto.service")));
    // ExecStart must name the binary under this test's prefix, so the installed unit carries the
    // install prefix rather than a fixed path.
    EXPECT_TRUE(system.contains("\nExecStart=" + QFile::encodeName(prefix) + "/bin/kivanto-service\n"))
        << system.toStdString();
    for (const char* line :
         {"Type=notify", "User=root", "Group=kivanto", "UMask=0027", "WatchdogSec=60", "Restart=on-failure",
          "RestartSec=5", "Wants=network-online.target", "After=network-online.target", "WantedBy=multi-user.target"}) {
        // Wrapping each line in newlines makes this a whole-line match, so "RestartSec=5" does not
        // pass on "RestartSec=50". A line that is first in the file, or has no trailing newline,
        // would not be found.
        EXPECT_TRUE(system.contains(QByteArray("\n") + line + "\n")) << line;
    }
    const QByteArray user = readFile(installed(QStringLiteral("lib/systemd/user/kivanto-client.service")));
    EXPECT_TRUE(user.contains("\nExecStart=" + QFile::encodeName(prefix) + "/bin/KivantoClient\n"))
        << user.toStdString();
    for (const char* line :
         {"ConditionGroup=kivanto", "After=graphical-session.target", "Restart=on-failure", "RestartSec=3"}) {
        EXPECT_TRUE(user.contains(QByteArray("\n") + line + "\n")) << line;
    }
    // Only the presence of these entries is checked here; the last test applies them.
    EXPECT_TRUE(readFile(installed(QStringLiteral("lib/sysusers.d/kivanto.conf"))).contains("g kivanto -"));
    EXPECT_TRUE(readFile(installed(QStringLiteral("lib/tmpfiles.d/kivanto.conf"))).contains("d /run/kivanto"));
}

TEST_F(Deployment, UnitsVerifyWithoutOutput)
{
    // Copies whose ExecStart names programs that exist here; an unknown key would only warn, so any output fails.
    const QString system = dir.filePath(QStringLiteral("kivanto.service"));
    ASSERT_TRUE(QFile::copy(installed(QStringLiteral("lib/systemd/system/kivanto.service")), system));
    const ProgramRun systemRun =
        runProgram(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), QStringLiteral("--man=no"), system});
    EXPECT_EQ(systemRun.exitCode, 0);
    // Exit code 0 alone is not enough: any printed text, such as a warning, fails the check.
    EXPECT_EQ(systemRun.output.toStdString(), "");

    QByteArray user = readFile(installed(QStringLiteral("lib/systemd/user/kivanto-client.service")));
    // Only the client's path under the prefix is replaced by the installed service binary; the
    // rest of the unit stays as it was installed.
    user.replace(QFile::encodeName(prefix) + "/bin/KivantoClient",
                 QFile::encodeName(installed(QStringLiteral("bin/kivanto-service"))));
    const QString userUnit = dir.filePath(QStringLiteral("kivanto-client.service"));
    ASSERT_TRUE(writeFile(userUnit, user));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    // The runtime folder is given mode 0700 and is then passed as XDG_RUNTIME_DIR, for the --user
    // verification only.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const ProgramRun userRun = runProgram(
        QStringLiteral("systemd-analyze"),
        {QStringLiteral("--user"), QStringLiteral("verify"), QStringLiteral("--man=no"), userUnit}, environment);
    EXPECT_EQ(userRun.exitCode, 0);
    EXPECT_EQ(userRun.output.toStdString(), "");
}

TEST_F(Deployment, SysusersAndTmpfilesMakeTheGroupAndTheFolders)
{
    const QString root = dir.filePath(QStringLiteral("root"));
    // With --root, systemd-sysusers writes its group file under this root, which needs an etc
    // folder there.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/etc")));
    const ProgramRun sysusers =
        runProgram(QStringLiteral("systemd-sysusers"),
                   {QStringLiteral("--root=") + root, installed(QStringLiteral("lib/sysusers.d/kivanto.conf"))});
    ASSERT_EQ(sysusers.exitCode, 0) << sysusers.output.toStdString();
    // The group's number is read back, so the folder checks below can expect it.
    const std::optional<gid_t> group = groupIn(root + QStringLiteral("/etc/group"), "kivanto");
    ASSERT_TRUE(group.has_value()) << readFile(root + QStringLiteral("/etc/group")).toStdString();

    const ProgramRun tmpfiles =
        runProgram(QStringLiteral("systemd-tmpfiles"), {QStringLiteral("--root=") + root, QStringLiteral("--create"),
                                                        installed(QStringLiteral("lib/tmpfiles.d/kivanto.conf"))});
    ASSERT_EQ(tmpfiles.exitCode, 0) << tmpfiles.output.toStdString();
    // Expected folders: the ones under /run and /var/log belong to the created group, and the one
    // under /var/lib belongs to group 0 with no group access.
    const struct {
        const char* path;
        int mode;
        gid_t group;
    } folders[] = {
        {"/run/kivanto", 0750, *group},
        {"/var/log/kivanto", 0750, *group},
        {"/var/lib/kivanto", 0700, 0},
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.path);
        struct stat info {};
        // A missing folder ends the whole test at this ASSERT, skipping the later rows.
        ASSERT_EQ(::stat(QFile::encodeName(root + QString::fromLatin1(folder.path)).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // type bits, so a directory with mode 040750 compares as 0750.
        EXPECT_EQ(info.st_mode & 07777, static_cast<unsigned>(folder.mode));
        // Every folder must be owned by uid 0.
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, folder.group);
    }
}

} // namespace
} // namespace kivanto::test
