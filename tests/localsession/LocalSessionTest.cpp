// scripts/run-local-session.sh as a person runs it: a whole session between two machines on this one, and what
// the run leaves behind (nothing). Needs root, as the script does.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace {

const QString Script = QStringLiteral(KIVANTO_LOCAL_SESSION_SCRIPT);
const QString Preset = QStringLiteral(KIVANTO_LOCAL_SESSION_PRESET);
const QString Output = QStringLiteral(KIVANTO_LOCAL_SESSION_OUTPUT);
const QString LockFile = QStringLiteral("/run/kivanto-local-session.lock");
// What the Target's desktop shows: the root window's quadrants (top left, top right, bottom left, bottom right).
const QRgb Quadrants[4] = {0xe03030, 0x30c040, 0x3050e0, 0xe0c020};
const char* const Users[] = {"kivanto-target", "kivanto-master"};

bool userExists(const char* name)
{
    return ::getpwnam(name) != nullptr;
}

bool groupExists(const char* name)
{
    return ::getgrnam(name) != nullptr;
}

// Processes of a run: each carries the script's marker in its environment. "pid command" of each.
QSet<QString> runProcesses()
{
    QSet<QString> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : entries) {
        bool numeric = false;
        pid.toInt(&numeric);
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!numeric || !environ.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray variables = environ.readAll();
        if (variables.startsWith("KIVANTO_LOCAL_SESSION_RUN=")
            || variables.contains(QByteArray("\0KIVANTO_LOCAL_SESSION_RUN=", 27))) {
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
            const QByteArray line =
                command.open(QIODevice::ReadOnly) ? command.readAll().replace('\0', ' ') : QByteArray();
            found.insert(pid + QLatin1Char(' ') + QString::fromUtf8(line));
        }
    }
    return found;
}

// Everything a run may leave behind, taken before and compared after.
struct Leftovers {
    QSet<QString> processes = runProcesses();
    bool group = groupExists("kivanto");
    // The namespaces' mount points, made on this machine when it has none.
    bool stateFolders =
        QFileInfo::exists(QStringLiteral("/var/lib/kivanto")) || QFileInfo::exists(QStringLiteral("/var/log/kivanto"));
    QStringList workFolders =
        QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("kivanto-local-session.*")}, QDir::Dirs);

    void expectNoneNew() const
    {
        QSet<QString> added = runProcesses();
        added.subtract(processes);
        EXPECT_TRUE(added.isEmpty()) << "left running: " << QStringList(added.values()).join(", ").toStdString();
        for (const char* user : Users) {
            EXPECT_FALSE(userExists(user)) << user;
        }
        EXPECT_EQ(groupExists("kivanto"), group);
        EXPECT_EQ(QFileInfo::exists(QStringLiteral("/var/lib/kivanto"))
                      || QFileInfo::exists(QStringLiteral("/var/log/kivanto")),
                  stateFolders);
        EXPECT_EQ(QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("kivanto-local-session.*")}, QDir::Dirs),
                  workFolders);
    }
};

struct ScriptRun {
    int exitCode = -1;
    QString output;
};

ScriptRun runScript(const QStringList& extra = {},
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                    const QString& program = QStringLiteral("/bin/bash"), const QStringList& prefix = {},
                    const QString& script = Script)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, prefix + QStringList{script, QStringLiteral("--preset"), Preset} + extra);
    if (!process.waitForFinished(20 * 60 * 1000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

bool near(QRgb pixel, QRgb colour)
{
    const auto close = [](int a, int b) { return std::abs(a - b) <= 24; };
    return close(qRed(pixel), qRed(colour)) && close(qGreen(pixel), qGreen(colour))
           && close(qBlue(pixel), qBlue(colour));
}

// The share of the picture's pixels near `colour`.
double share(const QImage& image, QRgb colour)
{
    qint64 hits = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            hits += near(line[x], colour) ? 1 : 0;
        }
    }
    return image.isNull() ? 0.0 : double(hits) / (double(image.width()) * image.height());
}

class LocalSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the local session creates mount namespaces and users: it needs root";
        }
    }
};

TEST_F(LocalSession, TheMasterSeesTheTargetsDesktopAndNothingIsLeftBehind)
{
    const Leftovers before;
    const ScriptRun run = runScript();
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Local session summary"))) << run.output.toStdString();
    // Not a terminal: whole lines a log can hold, no progress line rewritten in place.
    EXPECT_FALSE(run.output.contains(QLatin1Char('\r'))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Connect to first picture:"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Transport:"))) << run.output.toStdString();
    // The Master's keys reached the window under its pointer on the Target.
    EXPECT_TRUE(run.output.contains(QStringLiteral("Typed at the Target:      kivanto"))) << run.output.toStdString();

    // The Target's own screen: each quadrant's colour where no window covers it.
    const QImage target =
        QImage(Output + QStringLiteral("/screenshots/target.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(target.isNull()) << "no target.png";
    EXPECT_EQ(target.size(), QSize(1280, 720));
    const QPoint uncovered[4] = {{576, 72}, {1024, 288}, {256, 648}, {1024, 576}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(near(target.pixel(uncovered[i]), Quadrants[i]))
            << i << ": " << std::hex << target.pixel(uncovered[i]);
    }

    // The Master's window shows the same desktop in its remote view: each quadrant covers a part of it (the
    // Target's own window hides most of the top left one).
    const QImage master =
        QImage(Output + QStringLiteral("/screenshots/master.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(master.isNull()) << "no master.png";
    EXPECT_GT(share(master, Quadrants[0]), 0.01);
    for (int i = 1; i < 4; ++i) {
        EXPECT_GT(share(master, Quadrants[i]), 0.08) << i;
    }

    EXPECT_FALSE(QFile::exists(LockFile));
    before.expectNoneNew();
}

// Runs that must refuse at once, each with its message, leaving nothing behind.
TEST_F(LocalSession, RefusalsSayWhyAndLeaveNothingBehind)
{
    const Leftovers before;

    // Not root: a copy the unprivileged user can read wherever the checkout is.
    QTemporaryDir readable;
    ASSERT_TRUE(readable.isValid());
    ASSERT_TRUE(QFile::setPermissions(readable.path(),
                                      QFile::permissions(readable.path()) | QFile::ReadOther | QFile::ExeOther));
    const QString copy = readable.filePath(QStringLiteral("run-local-session.sh"));
    ASSERT_TRUE(QFile::copy(Script, copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ReadOther));
    ScriptRun run = runScript({}, QProcessEnvironment::systemEnvironment(), QStringLiteral("setpriv"),
                              {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), QStringLiteral("/bin/bash")},
                              copy);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("must run as root"))) << run.output.toStdString();

    // No Xvfb on PATH: the message names the install script.
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    for (const char* tool : {"id", "dirname", "sed"}) {
        ASSERT_TRUE(
            QFile::link(QStringLiteral("/usr/bin/") + QLatin1String(tool), tools.filePath(QLatin1String(tool))));
    }
    QProcessEnvironment noXvfb = QProcessEnvironment::systemEnvironment();
    noXvfb.insert(QStringLiteral("PATH"), tools.path());
    run = runScript({}, noXvfb);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("Xvfb is not installed: run scripts/install-deps.sh")))
        << run.output.toStdString();

    // Another run holds the lock.
    {
        const int fd = ::open(LockFile.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        run = runScript();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.contains(QStringLiteral("one run at a time"))) << run.output.toStdString();
        EXPECT_TRUE(QFile::exists(LockFile)) << "the refused run removed the running one's lock";
        ::close(fd);
        ::unlink(LockFile.toLocal8Bit().constData());
    }

    // The relay's port taken.
    {
        QTcpServer squatter;
        ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 9000));
        run = runScript();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.contains(QStringLiteral("TCP port 9000 on 127.0.0.1 is taken")))
            << run.output.toStdString();
    }
    EXPECT_FALSE(QFile::exists(LockFile));
    before.expectNoneNew();
}

// Ctrl+C at each step of a run: it stops what it started and removes its users, and the next run works.
TEST_F(LocalSession, InterruptedAtEachStepItCleansUp)
{
    const Leftovers before;
    const QStringList steps{QStringLiteral("starting the backend"), QStringLiteral("desktop users"),
                            QStringLiteral("two machines ready"),   QStringLiteral("both services registered"),
                            QStringLiteral("Target desktop on"),    QStringLiteral("is admitted by its service")};
    for (const QString& step : steps) {
        SCOPED_TRACE(step.toStdString());
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/bin/bash"), {Script, QStringLiteral("--preset"), Preset});
        QByteArray output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!output.contains(step.toUtf8()) && process.state() != QProcess::NotRunning
               && std::chrono::steady_clock::now() < deadline) {
            process.waitForReadyRead(200);
            output += process.readAll();
        }
        ASSERT_TRUE(output.contains(step.toUtf8())) << output.constData();
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        ASSERT_TRUE(process.waitForFinished(60000));
        output += process.readAll();
        EXPECT_NE(process.exitCode(), 0) << output.constData();
        EXPECT_TRUE(output.contains("stopping everything the run started")) << output.constData();
        EXPECT_FALSE(QFile::exists(LockFile));
        before.expectNoneNew();
    }
}

} // namespace
