// scripts/run-local-session.sh as a person runs it: a whole session between two machines on this one, and what
// the run leaves behind (nothing). Needs root, as the script does. Whatever a test's outcome, what its runs started
// is stopped and removed after it, so a failure never blocks the next run.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "core/UniqueFd.h"
#include "support/QtPrinters.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

QStringList groupMembers(const char* name)
{
    QStringList members;
    if (const group* entry = ::getgrnam(name)) {
        for (char** member = entry->gr_mem; *member != nullptr; ++member) {
            members.append(QString::fromLocal8Bit(*member));
        }
    }
    return members;
}

// Processes of runs: each carries the script's marker, the run's process id, in its environment. The run of each.
std::map<pid_t, QByteArray> markedProcesses()
{
    static const QByteArray Marker = QByteArrayLiteral("KIVANTO_LOCAL_SESSION_RUN=");
    std::map<pid_t, QByteArray> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : entries) {
        bool numeric = false;
        const pid_t id = pid.toInt(&numeric);
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!numeric || !environ.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& variable : environ.readAll().split('\0')) {
            if (variable.startsWith(Marker)) {
                found[id] = variable.mid(Marker.size());
            }
        }
    }
    return found;
}

// "pid command" of each process of a run.
QSet<QString> runProcesses()
{
    QSet<QString> found;
    for (const auto& [pid, run] : markedProcesses()) {
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        const QByteArray line = command.open(QIODevice::ReadOnly) ? command.readAll().replace('\0', ' ') : QByteArray();
        found.insert(QString::number(pid) + QLatin1Char(' ') + QString::fromUtf8(line));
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

    // Ends and removes what the runs with these process ids left, as their own clean-up would have.
    void removeWhatRunsLeft(const QSet<QByteArray>& runs) const
    {
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (const auto& [pid, run] : markedProcesses()) {
                if (runs.contains(run)) {
                    ::kill(pid, SIGKILL);
                    any = true;
                }
            }
            if (!any) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QString output;
        for (const char* user : Users) {
            const passwd* entry = ::getpwnam(user);
            if (entry != nullptr && QByteArray(entry->pw_gecos) == "Kivanto local session") {
                kivanto::test::runAccountTool(QStringLiteral("userdel"),
                                              {QStringLiteral("--remove"), QLatin1String(user)}, output);
            }
        }
        if (!group && groupExists("kivanto") && groupMembers("kivanto").isEmpty()) {
            kivanto::test::runAccountTool(QStringLiteral("groupdel"), {QStringLiteral("kivanto")}, output);
        }
        const QStringList folders =
            QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("kivanto-local-session.*")}, QDir::Dirs);
        for (const QString& folder : folders) {
            if (!workFolders.contains(folder)) {
                QDir(QStringLiteral("/tmp/") + folder).removeRecursively();
            }
        }
        if (!stateFolders) {
            QDir().rmdir(QStringLiteral("/var/lib/kivanto"));
            QDir().rmdir(QStringLiteral("/var/log/kivanto"));
        }
        // Unless a run of someone else's holds it.
        const int lock = ::open(LockFile.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(LockFile.toLocal8Bit().constData());
        }
        if (lock >= 0) {
            ::close(lock);
        }
    }
};

// The script run as from a terminal, Ctrl+C reaching it: in a process group of its own, the signal to the script
// alone. A run still going when this goes is stopped, by force if need be.
class ScriptProcess {
public:
    explicit ScriptProcess(QSet<QByteArray>& runs,
                           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier([] {
            // A program started in the background of a shell ignores SIGINT and passes that on: bash then cannot
            // trap it, and the run would go on as if never interrupted.
            ::signal(SIGINT, SIG_DFL);
            ::setsid();
        });
        process.start(QStringLiteral("/bin/bash"), {Script, QStringLiteral("--preset"), Preset});
        process.waitForStarted();
        runs.insert(QByteArray::number(process.processId()));
    }
    ~ScriptProcess()
    {
        const auto group = static_cast<pid_t>(process.processId());
        if (process.state() == QProcess::NotRunning || group <= 0) {
            return;
        }
        ::kill(group, SIGINT);
        if (!process.waitForFinished(60000)) {
            ::kill(-group, SIGKILL);
            process.waitForFinished();
        }
    }
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    // Reads the output until it shows the text or the run ends.
    bool waitFor(const QByteArray& text, std::chrono::minutes within = std::chrono::minutes(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!output.contains(text) && process.state() != QProcess::NotRunning
               && std::chrono::steady_clock::now() < deadline) {
            process.waitForReadyRead(200);
            output += process.readAll();
        }
        return output.contains(text);
    }
    void interrupt()
    {
        if (process.processId() > 0) {
            ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        }
    }
    bool waitForExit(int milliseconds)
    {
        const bool ended = process.waitForFinished(milliseconds);
        output += process.readAll();
        return ended;
    }
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

    QByteArray output;

private:
    QProcess process;
};

// Every processor busy until it is stopped, or for at most the given time.
class ProcessorLoad {
public:
    explicit ProcessorLoad(std::chrono::seconds most)
    {
        const auto until = std::chrono::steady_clock::now() + most;
        for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
            threads.emplace_back([this, until] {
                std::uint64_t spin = 0;
                while (!stopped.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
                    spin = spin * 6364136223846793005ULL + 1;
                }
                sink.fetch_add(spin, std::memory_order_relaxed);
            });
        }
    }
    ~ProcessorLoad()
    {
        stopped = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    ProcessorLoad(const ProcessorLoad&) = delete;
    ProcessorLoad& operator=(const ProcessorLoad&) = delete;

private:
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> sink{0};
    std::vector<std::thread> threads;
};

struct ScriptRun {
    int exitCode = -1;
    QString output;
};

ScriptRun runScript(QSet<QByteArray>& runs, const QStringList& extra = {},
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                    const QString& program = QStringLiteral("/bin/bash"), const QStringList& prefix = {},
                    const QString& script = Script)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, prefix + QStringList{script, QStringLiteral("--preset"), Preset} + extra);
    process.waitForStarted();
    // The script itself, or the program that becomes it.
    runs.insert(QByteArray::number(process.processId()));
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
        before.emplace();
    }
    void TearDown() override
    {
        if (before) {
            before->removeWhatRunsLeft(runs);
        }
    }

    std::optional<Leftovers> before; // taken before the test's first run
    QSet<QByteArray> runs;           // the process ids of the test's runs
};

// The language a user chose in Settings, written where and as the desktop client's settings store keeps it.
bool chooseLanguage(const char* user, const QString& code)
{
    const passwd* entry = ::getpwnam(user);
    if (entry == nullptr) {
        return false;
    }
    const QString home = QFile::decodeName(entry->pw_dir);
    const QString folder = home + QStringLiteral("/.config/Kivanto");
    const QString path = folder + QStringLiteral("/KivantoClient.conf");
    if (!QDir().mkpath(folder)) {
        return false;
    }
    {
        QSettings store(path, QSettings::IniFormat);
        store.setValue(QStringLiteral("general/language"), code);
        store.sync();
        if (store.status() != QSettings::NoError) {
            return false;
        }
    }
    for (const QString& owned : {home + QStringLiteral("/.config"), folder, path}) {
        if (::chown(QFile::encodeName(owned).constData(), entry->pw_uid, entry->pw_gid) != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(LocalSession, TheMasterSeesTheTargetsDesktopAndNothingIsLeftBehind)
{
    ScriptProcess script(runs);
    // The Target's user has chosen German before the run's copy of the client starts: the copy finds it.
    // A first run builds the programs of the second build directory first.
    ASSERT_TRUE(script.waitFor("desktop users kivanto-target and kivanto-master created", std::chrono::minutes(35)))
        << script.output.data();
    ASSERT_TRUE(chooseLanguage(Users[0], QStringLiteral("de")));
    ASSERT_TRUE(script.waitForExit(20 * 60 * 1000));
    const ScriptRun run{script.exitCode(), QString::fromUtf8(script.output)};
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

    QFile targetLog(Output + QStringLiteral("/logs/target-client.log"));
    ASSERT_TRUE(targetLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(targetLog.readAll().contains("Loaded translation: de"));

    EXPECT_FALSE(QFile::exists(LockFile));
    before->expectNoneNew();
}

// Runs that must refuse at once, each with its message, leaving nothing behind.
TEST_F(LocalSession, RefusalsSayWhyAndLeaveNothingBehind)
{
    // Not root: a copy the unprivileged user can read wherever the checkout is.
    QTemporaryDir readable;
    ASSERT_TRUE(readable.isValid());
    ASSERT_TRUE(QFile::setPermissions(readable.path(),
                                      QFile::permissions(readable.path()) | QFile::ReadOther | QFile::ExeOther));
    const QString copy = readable.filePath(QStringLiteral("run-local-session.sh"));
    ASSERT_TRUE(QFile::copy(Script, copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ReadOther));
    ScriptRun run = runScript(runs, {}, QProcessEnvironment::systemEnvironment(), QStringLiteral("setpriv"),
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
    run = runScript(runs, {}, noXvfb);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("Xvfb is not installed: run scripts/install-deps.sh")))
        << run.output.toStdString();

    // Another run holds the lock.
    {
        const int fd = ::open(LockFile.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        run = runScript(runs);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.contains(QStringLiteral("one run at a time"))) << run.output.toStdString();
        EXPECT_TRUE(QFile::exists(LockFile)) << "the refused run removed the running one's lock";
        ::close(fd);
        // Unless a run of someone else's holds it.
        const int lock = ::open(LockFile.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(LockFile.toLocal8Bit().constData());
        }
        if (lock >= 0) {
            ::close(lock);
        }
    }

    EXPECT_FALSE(QFile::exists(LockFile));
    before->expectNoneNew();
}

// This thread and the programs it starts in a network namespace of their own with only loopback: the ports a case
// occupies are no one else's, and nothing else on the machine holds them.
class PrivateLoopback {
public:
    PrivateLoopback()
        : original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        entered = original && ::unshare(CLONE_NEWNET) == 0;
        ready = entered
                && QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"),
                                                            QStringLiteral("lo"), QStringLiteral("up")})
                       == 0;
    }
    ~PrivateLoopback()
    {
        if (entered) {
            ::setns(original.get(), CLONE_NEWNET);
        }
    }
    PrivateLoopback(const PrivateLoopback&) = delete;
    PrivateLoopback& operator=(const PrivateLoopback&) = delete;

    bool isReady() const { return ready; }

private:
    kivanto::UniqueFd original;
    bool entered = false;
    bool ready = false;
};

// What a program, or a run that has ended, can leave on a port.
enum class Left {
    Listener,
    TimeWait,          // a connection the server's end closed first, both ends closed since
    ClosingConnection, // a connection the server's end closed, the server gone, the client's end still open
    UdpSocket,
};

// The state ss lists the server's end of each in.
QString stateName(Left left)
{
    switch (left) {
    case Left::Listener:
        return QStringLiteral("LISTEN");
    case Left::TimeWait:
        return QStringLiteral("TIME-WAIT");
    case Left::ClosingConnection:
        return QStringLiteral("FIN-WAIT-2");
    case Left::UdpSocket:
        return QStringLiteral("UNCONN");
    }
    return {};
}

struct Occupant {
    Left left;
    QHostAddress address;
    quint16 port;
};

// The servers are QTcpServers, as the backend's are: SO_REUSEADDR on them and on the connections they accept.
class Occupants {
public:
    bool add(const Occupant& occupant)
    {
        if (occupant.left == Left::UdpSocket) {
            auto socket = std::make_unique<QUdpSocket>();
            const bool bound = socket->bind(occupant.address, occupant.port);
            kept.push_back(std::move(socket));
            return bound;
        }
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(occupant.address, occupant.port)) {
            return false;
        }
        if (occupant.left == Left::Listener) {
            kept.push_back(std::move(server));
            return true;
        }
        // A plain socket: a QTcpSocket closes its end itself once an event loop sees the server's FIN, which turns
        // the closing connection into TIME-WAIT before it can be looked at.
        kivanto::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(occupant.port);
        to.sin_addr.s_addr = htonl(occupant.address.toIPv4Address());
        if (!client || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0
            || !server->waitForNewConnection(10000)) {
            return false;
        }
        server->nextPendingConnection()->close();
        server->close();
        // For TIME-WAIT the client's end closes on return, after the server's.
        if (occupant.left == Left::ClosingConnection) {
            clients.push_back(std::move(client));
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<QObject>> kept;
    std::vector<kivanto::UniqueFd> clients;
};

// The sockets on a local port, as ss lists them.
QString socketsOnPort(quint16 port)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-Hntua"), QStringLiteral("state"), QStringLiteral("all"),
                                    QStringLiteral("( sport = :%1 )").arg(port)});
    ss.waitForFinished();
    return QString::fromUtf8(ss.readAllStandardOutput());
}

// A fixed port counts as taken while a socket on it keeps the backend from binding there; not while the connections
// of a run stopped a minute ago wind down on it, as when the script runs twice in a row. Where the backend's port
// counts as free, the relay's is held: the run stops at the check after.
TEST_F(LocalSession, AFixedPortIsTakenOnlyWhileASocketHoldsIt)
{
    const QHostAddress loopback(QHostAddress::LocalHost);
    const QString backendTaken =
        QStringLiteral("error: TCP port 47443 on 127.0.0.1 is taken: the local backend needs it");
    const QString relayTaken = QStringLiteral("error: TCP port 9000 on 127.0.0.1 is taken: the local relay needs it");
    const Occupant relayListener{Left::Listener, loopback, 9000};
    const struct {
        const char* name;
        std::vector<Occupant> occupants;
        QString refusal;
    } rows[] = {
        {"listener", {{Left::Listener, loopback, 47443}}, backendTaken},
        {"listener on every IPv4 address",
         {{Left::Listener, QHostAddress(QHostAddress::AnyIPv4), 47443}},
         backendTaken},
        {"listener on every address", {{Left::Listener, QHostAddress(QHostAddress::Any), 47443}}, backendTaken},
        {"TIME-WAIT", {{Left::TimeWait, loopback, 47443}, relayListener}, relayTaken},
        {"closing connection", {{Left::ClosingConnection, loopback, 47443}, relayListener}, relayTaken},
        {"UDP socket",
         {{Left::UdpSocket, QHostAddress(QStringLiteral("127.0.0.2")), 19302}},
         QStringLiteral("error: UDP port 19302 on 127.0.0.2 is taken: the local STUN servers need it")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PrivateLoopback network;
        ASSERT_TRUE(network.isReady());
        Occupants occupants;
        for (const Occupant& occupant : row.occupants) {
            ASSERT_TRUE(occupants.add(occupant)) << occupant.port;
            // The state reached, or the case would prove nothing.
            ASSERT_TRUE(kivanto::test::waitFor([&] {
                return socketsOnPort(occupant.port).contains(stateName(occupant.left));
            })) << socketsOnPort(occupant.port).toStdString();
        }
        const ScriptRun run = runScript(runs);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output.contains(row.refusal)) << run.output.toStdString();
    }
    EXPECT_FALSE(QFile::exists(LockFile));
    before->expectNoneNew();
}

// Ctrl+C at each step of a run, with every processor busy: it stops what it started and removes its users in the
// time a person waits, and the next run works.
TEST_F(LocalSession, InterruptedAtEachStepItCleansUp)
{
    const QStringList steps{QStringLiteral("starting the backend"), QStringLiteral("desktop users"),
                            QStringLiteral("two machines ready"),   QStringLiteral("both services registered"),
                            QStringLiteral("Target desktop on"),    QStringLiteral("is admitted by its service")};
    // Built first, so the load meets the run and not the compiler.
    {
        ScriptProcess build(runs);
        ASSERT_TRUE(build.waitFor("starting the backend")) << build.output.constData();
    }
    before->removeWhatRunsLeft(runs);
    const ProcessorLoad load(std::chrono::minutes(15));
    for (const QString& step : steps) {
        SCOPED_TRACE(step.toStdString());
        ScriptProcess run(runs);
        ASSERT_TRUE(run.waitFor(step.toUtf8())) << run.output.constData();
        run.interrupt();
        ASSERT_TRUE(run.waitForExit(60000)) << run.output.constData();
        EXPECT_NE(run.exitCode(), 0) << run.output.constData();
        EXPECT_TRUE(run.output.contains("stopping everything the run started")) << run.output.constData();
        EXPECT_FALSE(QFile::exists(LockFile));
        before->expectNoneNew();
    }
}

// The group kivanto is the run's only while it alone uses it: a user another program adds to it during the run keeps
// it, members and all; with only the run's own users it goes with them.
TEST_F(LocalSession, TheRunsGroupStaysOnceAnotherProgramUsesIt)
{
    if (before->group) {
        GTEST_SKIP() << "the group kivanto exists on this machine: a run does not make it";
    }
    {
        ScriptProcess run(runs);
        ASSERT_TRUE(run.waitFor("desktop users")) << run.output.constData();
        const kivanto::test::TestUser other({QStringLiteral("kivanto")});
        ASSERT_TRUE(other.available()) << other.skipReason().toStdString();
        run.interrupt();
        ASSERT_TRUE(run.waitForExit(60000)) << run.output.constData();
        EXPECT_TRUE(run.output.contains("keeping the group kivanto")) << run.output.constData();
        EXPECT_EQ(groupMembers("kivanto"), QStringList{other.name()});
        for (const char* user : Users) {
            EXPECT_FALSE(userExists(user)) << user;
        }
    }
    // The other program's user gone, the group is left as that program left it: empty; the next run that makes it
    // removes it again.
    QString output;
    ASSERT_TRUE(kivanto::test::runAccountTool(QStringLiteral("groupdel"), {QStringLiteral("kivanto")}, output))
        << output.toStdString();
    ScriptProcess run(runs);
    ASSERT_TRUE(run.waitFor("desktop users")) << run.output.constData();
    EXPECT_EQ(groupMembers("kivanto"), QStringList({QLatin1String(Users[0]), QLatin1String(Users[1])}));
    run.interrupt();
    ASSERT_TRUE(run.waitForExit(60000)) << run.output.constData();
    EXPECT_FALSE(run.output.contains("keeping the group")) << run.output.constData();
    EXPECT_FALSE(groupExists("kivanto"));
}

// The processors this process may run on, as nproc counts them.
int processorsOfThisProcess()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The build runs one job per processor, or as many as CMake's own variable asks for.
TEST_F(LocalSession, BuildsWithAJobPerProcessor)
{
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    const QString calls = tools.filePath(QStringLiteral("cmake-calls"));
    QFile wrapper(tools.filePath(QStringLiteral("cmake")));
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(QStringLiteral("#!/bin/sh\necho \"$*\" >>'%1'\nexec '%2' \"$@\"\n")
                      .arg(calls, QStandardPaths::findExecutable(QStringLiteral("cmake")))
                      .toUtf8());
    wrapper.close();
    ASSERT_TRUE(wrapper.setPermissions(wrapper.permissions() | QFile::ExeOwner));
    // The relay's port taken: the run refuses right after its builds.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 9000));

    const struct {
        const char* level; // CMAKE_BUILD_PARALLEL_LEVEL, nullptr: unset
        QString jobs;
    } rows[] = {{nullptr, QString::number(processorsOfThisProcess())}, {"2", QStringLiteral("2")}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level ? row.level : "unset");
        QFile::remove(calls);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           tools.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("CMAKE_BUILD_PARALLEL_LEVEL"));
        if (row.level != nullptr) {
            environment.insert(QStringLiteral("CMAKE_BUILD_PARALLEL_LEVEL"), QString::fromLatin1(row.level));
        }
        const ScriptRun run = runScript(runs, {}, environment);
        EXPECT_TRUE(run.output.contains(QStringLiteral("TCP port 9000 on 127.0.0.1 is taken")))
            << run.output.toStdString();
        QFile recorded(calls);
        ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
        int builds = 0;
        for (const QByteArray& line : recorded.readAll().split('\n')) {
            if (line.startsWith("--build")) {
                ++builds;
                EXPECT_TRUE(line.split(' ').contains(QByteArray("-j") + row.jobs.toUtf8())) << line.constData();
            }
        }
        EXPECT_EQ(builds, 2);
    }
    before->expectNoneNew();
}

} // namespace
