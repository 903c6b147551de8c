// The real kivanto-service in a private mount and network namespace: readiness, the socket and segments for
// the service's group, admission of a desktop client, the watchdog and the orderly stop.

#include "ipc/IpcTestSupport.h"
#include "support/FakePrograms.h"
#include "support/FileMode.h"
#include "support/IsolationRunner.h"
#include "support/NotifySink.h"
#include "support/TestGroup.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

// Both paths are as the service sees them inside its namespace; the tests reach them through
// `service.inside()`.
const QString LogPath = QStringLiteral("/var/log/kivanto/service.log");
const QString SocketPath = QStringLiteral("/run/kivanto/service.sock");

// One parsed log line: the level between the brackets after the logger name, and the text after
// it.
struct LogLine {
    std::string level;
    std::string text;
};

// spdlog's default pattern: "[time] [logger] [level] text".
std::vector<LogLine> readLog(const QString& path)
{
    // A missing or unreadable log yields no lines, so callers that poll simply see nothing yet.
    std::vector<LogLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const std::string line = raw.toStdString();
        // Lines without this logger tag, such as continuation lines or lines from other loggers,
        // are skipped.
        const std::string head = "[kivanto-service] [";
        const std::size_t at = line.find(head);
        if (at == std::string::npos) {
            continue;
        }
        // The level ends at the first "] " after the tag. For "[t] [kivanto-service] [info]
        // ServiceIpcServer: stopped", the level is "info" and the text is "ServiceIpcServer:
        // stopped".
        const std::size_t levelEnd = line.find("] ", at + head.size());
        if (levelEnd == std::string::npos) {
            continue;
        }
        lines.push_back({line.substr(at + head.size(), levelEnd - at - head.size()), line.substr(levelEnd + 2)});
    }
    return lines;
}

std::vector<std::string> textsStartingWith(const std::vector<LogLine>& lines, const std::string& prefix)
{
    std::vector<std::string> texts;
    for (const LogLine& line : lines) {
        // `rfind(prefix, 0) == 0` is a starts-with test: it only looks for a match at position 0.
        if (line.text.rfind(prefix, 0) == 0) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// Zero-initialised, so a path that cannot be stat'ed reads as `exists == false` with the other
// fields at zero.
struct FileInfo {
    bool exists = false;
    mode_t type = 0;
    int mode = 0;
    gid_t group = 0;
};

FileInfo fileInfo(const QString& path)
{
    struct stat info {};
    // `lstat` does not follow links, so a symlink planted under a checked name reports `S_IFLNK`
    // rather than its target's type.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return {};
    }
    // `S_IFMT` keeps only the file type. `07777` keeps the permission bits plus setuid, setgid and
    // sticky, so a stray special bit makes a mode comparison fail.
    return {true, info.st_mode & S_IFMT, static_cast<int>(info.st_mode & 07777), info.st_gid};
}

// Wall-clock microseconds (the notify sink's kernel time stamps) for a monotonic time in nanoseconds (the
// peer's event times).
std::chrono::microseconds wallClockOf(std::int64_t monotonicNs)
{
    timespec wall{};
    timespec mono{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    // The offset between the two clocks is sampled now and applied to a past event. For example,
    // with wall minus monotonic equal to 1000 s, an event at monotonic 5 s maps to 1005 s, or 1
    // 005 000 000 µs.
    const std::int64_t offsetNs =
        (std::int64_t(wall.tv_sec) - mono.tv_sec) * 1'000'000'000 + (wall.tv_nsec - mono.tv_nsec);
    return std::chrono::microseconds((monotonicNs + offsetNs) / 1000);
}

// Each test builds a fresh group, user, peer programs, notify sink and fake-program directory; the
// members are declared in that order and constructed in that order.
class ServiceLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Missing prerequisites skip the test rather than failing it.
        if (!group.available()) {
            GTEST_SKIP() << group.skipReason().toStdString();
        }
        if (!userA.available()) {
            GTEST_SKIP() << userA.skipReason().toStdString();
        }
        ASSERT_TRUE(programs.ready());
        ASSERT_TRUE(sink.ready());
        // The login monitor's launches and anything else that would reach the machine's service manager.
        fakes.add(QStringLiteral("systemctl"));
        // These names are put on the service's PATH as fake programs, so calls to them never reach
        // the host.
        fakes.add(QStringLiteral("systemd-sysusers"));
        fakes.add(QStringLiteral("systemd-tmpfiles"));
    }

    // The service with one argument it does not know, NOTIFY_SOCKET at `notify` (unset for null),
    // WATCHDOG_USEC as given.
    std::unique_ptr<IsolationRunner> startService(std::optional<QString> watchdogUsec, NotifySink* notify,
                                                  const QString& prepare = {})
    {
        // The unknown option checks that the service starts despite an argument it does not
        // recognise.
        IsolationRunner::Options options{.program = QStringLiteral(KIVANTO_SERVICE_PROGRAM),
                                         .arguments = {QStringLiteral("--no-such-option")},
                                         .group = group.gid(),
                                         .prepare = prepare};
        QProcessEnvironment& environment = options.environment;
        // The fakes directory goes first on PATH, so it shadows any real program of the same name.
        environment.insert(QStringLiteral("PATH"),
                           fakes.directory() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        // No system bus inside: the login monitor says so once and the service runs on.
        environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
        // Both variables are cleared before the optional inserts, so values inherited from the
        // test runner never leak into a row that expects them unset.
        environment.remove(QStringLiteral("NOTIFY_SOCKET"));
        environment.remove(QStringLiteral("WATCHDOG_USEC"));
        if (notify) {
            environment.insert(QStringLiteral("NOTIFY_SOCKET"), notify->path());
        }
        if (watchdogUsec) {
            environment.insert(QStringLiteral("WATCHDOG_USEC"), *watchdogUsec);
        }
        // `started()` is only an expectation, so the caller still gets the runner and can read its
        // standard error when startup went wrong.
        auto service = std::make_unique<IsolationRunner>(options);
        EXPECT_TRUE(service->started());
        return service;
    }

    // The log is re-read from disk on every call; nothing is cached between calls.
    std::vector<LogLine> log(IsolationRunner& service) { return readLog(service.inside(LogPath)); }

    bool waitForLogText(IsolationRunner& service, const std::string& prefix)
    {
        // This polls the whole log until some line starts with `prefix`, giving up after 20 s.
        return waitFor([&] { return !textsStartingWith(log(service), prefix).empty(); }, 20s);
    }

    // SIGTERM or SIGINT, then the end: exit 0 and the stop's lines in order.
    void stopWith(IsolationRunner& service, int sig)
    {
        // The helper uses ASSERTs, so a fatal failure only ends this helper; callers that must
        // stop wrap it in `ASSERT_NO_FATAL_FAILURE`.
        service.signal(sig);
        ASSERT_TRUE(service.waitForExit());
        EXPECT_FALSE(service.killedBySignal());
        EXPECT_EQ(service.exitCode(), 0) << service.standardError().toStdString();
        std::vector<std::string> stop;
        for (const LogLine& line : log(service)) {
            // Only the stop-related texts are kept, in log order, so the comparison below checks
            // both which lines appear and their sequence.
            if (line.text.rfind("kivanto-service: received signal", 0) == 0 || line.text == "ServiceIpcServer: stopped"
                || line.text.rfind("kivanto-service exiting", 0) == 0) {
                stop.push_back(line.text);
            }
        }
        // The expected sequence holds "ServiceIpcServer: stopped" twice, once before and once
        // after the exiting line.
        EXPECT_EQ(stop,
                  (std::vector<std::string>{
                      "kivanto-service: received signal " + std::to_string(sig) + ", shutting down",
                      "ServiceIpcServer: stopped", "kivanto-service exiting (code 0)", "ServiceIpcServer: stopped"}));
        // `collect()` is called before counting, so datagrams that arrived after the last wait are
        // included; exactly one STOPPING=1 is required.
        sink.collect();
        EXPECT_EQ(sink.withText("STOPPING=1").size(), 1u);
    }

    TestGroup group;
    TestUser userA{QStringList{group.name()}};
    IpcPrograms programs;
    NotifySink sink;
    FakePrograms fakes;
};

TEST_F(ServiceLifecycle, ReadyAdmitsTheClientAndStopsOnSigterm)
{
    auto service = startService(std::nullopt, &sink);
    ASSERT_TRUE(sink.waitFor("READY=1")) << service->standardError().toStdString();
    // The first datagram of all must be READY=1, so nothing else was sent to the service manager
    // before readiness.
    EXPECT_EQ(sink.datagrams().front().text, "READY=1");

    // The loop's line follows READY, so it may not be written yet.
    ASSERT_TRUE(waitForLogText(*service, "kivanto-service event loop starting"));
    const std::vector<LogLine> started = log(*service);
    EXPECT_EQ(textsStartingWith(started, "kivanto-service starting"),
              std::vector<std::string>{"kivanto-service starting (version 1.12)"});
    EXPECT_EQ(
        textsStartingWith(started, "kivanto-service event loop starting"),
        std::vector<std::string>{"kivanto-service event loop starting (pid=" + std::to_string(service->pid()) + ")"});
    // No WATCHDOG_USEC was given, so no watchdog line may appear.
    EXPECT_TRUE(textsStartingWith(started, "Watchdog enabled").empty());

    // The socket and both segments belong to the service's group.
    const struct {
        QString path;
        mode_t type;
        int mode;
    } files[] = {
        {SocketPath, S_IFSOCK, 0660},
        {QStringLiteral("/dev/shm/kivanto_frame"), S_IFREG, 0640},
        {QStringLiteral("/dev/shm/kivanto_capture"), S_IFREG, 0660},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path.toStdString());
        const FileInfo info = fileInfo(service->inside(file.path));
        ASSERT_TRUE(info.exists);
        EXPECT_EQ(info.type, file.type);
        EXPECT_EQ(info.mode, file.mode);
        EXPECT_EQ(info.group, group.gid());
    }

    // A desktop client as user A, in the service's group, is admitted and told the state.
    IpcPeer peer(service->launcher(programs.client(), RunAs::userAndGroup(userA.uid(), group.gid()).setpriv),
                 SocketPath, RunAs{}, {QStringLiteral("--hold")});
    // The `--hold` client keeps its link open, so the later stop is what closes it.
    ASSERT_TRUE(peer.waitForMessages(1)) << peer.errors().toStdString();
    const nlohmann::json state = peer.messages().front();
    EXPECT_EQ(state.value("type", ""), "STATE");
    // The password is kept so the log can be searched for it at the end.
    const std::string password = state.value("session_password", "");
    EXPECT_FALSE(password.empty());

    // If the stop helper failed fatally, the remaining checks would run against a service in an
    // unknown state, so they are skipped.
    ASSERT_NO_FATAL_FAILURE(stopWith(*service, SIGTERM));
    // The service manager heard of the stop before the client lost its link.
    ASSERT_TRUE(peer.waitForEvent("closed"));
    const std::vector<NotifySink::Datagram> stopping = sink.withText("STOPPING=1");
    ASSERT_EQ(stopping.size(), 1u);
    // The notify sink's receive time is wall-clock µs, while the peer's `t_ns` is monotonic, so
    // the peer's time is converted before comparing.
    EXPECT_LT(stopping.front().received, wallClockOf(peer.firstEvent("closed")->value("t_ns", std::int64_t{0})));

    for (const auto& file : files) {
        // The orderly stop must remove the socket and both segments.
        EXPECT_FALSE(fileInfo(service->inside(file.path)).exists) << file.path.toStdString();
    }
    sink.collect();
    EXPECT_TRUE(sink.withText("WATCHDOG=1").empty());
    QFile logFile(service->inside(LogPath));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    // The raw bytes are searched, not the parsed lines, so the password fails the test wherever it
    // appears.
    EXPECT_FALSE(logFile.readAll().contains(QByteArray::fromStdString(password))) << "the session password was logged";
}

// Trees deeper than the service's soft limit of open files, planted by user A under both segment names while
// the service was down: the service takes both names back.
TEST_F(ServiceLifecycle, DeepTreesOfAnotherUserUnderTheSegmentNamesAreRemoved)
{
    // 30 steps of 100 levels each; the whole path is far longer than any path the system takes.
    QString chain = QStringLiteral("d");
    // 99 more levels give a chain of 100 directories named "d".
    for (int level = 1; level < 100; ++level) {
        chain += QStringLiteral("/d");
    }
    // The script makes each name a directory and repeats the chain 30 times, giving 3000 levels
    // with a file at the start of each step. It hands everything to user A and lowers the soft
    // limit to 1024 before the service starts.
    const QString prepare = QStringLiteral("for name in kivanto_frame kivanto_capture; do\n"
                                           "  mkdir /dev/shm/$name\n"
                                           "  (cd /dev/shm/$name && for step in $(seq 30); do"
                                           " mkdir -p %1 && touch f && cd -P %1; done)\n"
                                           "  chown -R %2:%3 /dev/shm/$name\n"
                                           "done\n"
                                           "ulimit -S -n 1024\n")
                                .arg(chain)
                                .arg(userA.uid())
                                .arg(userA.gid());
    // The prepare script runs before the service program, so the trees are in place when it
    // starts.
    auto service = startService(std::nullopt, &sink, prepare);
    ASSERT_TRUE(sink.waitFor("READY=1")) << service->standardError().toStdString();
    ASSERT_TRUE(waitForLogText(*service, "ServiceIpcServer: listening on"));
    QFile limits(QStringLiteral("/proc/%1/limits").arg(service->pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    QByteArray openFiles;
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files")) {
            openFiles = line.simplified();
        }
    }
    // After `simplified()`, a line such as "Max open files 1024 4096 files" splits into "Max",
    // "open", "files", "1024", …, so index 3 is the soft limit.
    EXPECT_EQ(openFiles.split(' ').value(3), "1024") << openFiles.toStdString(); // the soft limit
    const struct {
        QString path;
        int mode;
    } segments[] = {
        {QStringLiteral("/dev/shm/kivanto_frame"), 0640},
        {QStringLiteral("/dev/shm/kivanto_capture"), 0660},
    };
    for (const auto& segment : segments) {
        SCOPED_TRACE(segment.path.toStdString());
        const FileInfo info = fileInfo(service->inside(segment.path));
        ASSERT_TRUE(info.exists);
        // Each name must now be a regular segment of the right mode rather than user A's directory
        // tree.
        EXPECT_EQ(info.type, mode_t{S_IFREG});
        EXPECT_EQ(info.mode, segment.mode);
    }
    // No "ServiceIpcServer: no …" line may appear; such a line would mean a segment was given up.
    EXPECT_TRUE(textsStartingWith(log(*service), "ServiceIpcServer: no ").empty());
    stopWith(*service, SIGTERM);
}

TEST_F(ServiceLifecycle, SigintStopsTheSameWay)
{
    auto service = startService(std::nullopt, &sink);
    ASSERT_TRUE(sink.waitFor("READY=1")) << service->standardError().toStdString();
    stopWith(*service, SIGINT);
}

TEST_F(ServiceLifecycle, RunsWithoutNotifySocket)
{
    // A null notify pointer leaves NOTIFY_SOCKET unset, so readiness is judged from the log
    // instead of a datagram.
    auto service = startService(std::nullopt, nullptr);
    ASSERT_TRUE(waitForLogText(*service, "kivanto-service event loop starting"));
    EXPECT_TRUE(fileInfo(service->inside(SocketPath)).exists);
    service->signal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    EXPECT_FALSE(service->killedBySignal());
    EXPECT_EQ(service->exitCode(), 0);
    EXPECT_EQ(textsStartingWith(log(*service), "kivanto-service exiting"),
              std::vector<std::string>{"kivanto-service exiting (code 0)"});
    sink.collect();
    // The sink was never named to the service, so it must have received nothing.
    EXPECT_TRUE(sink.datagrams().empty());
}

TEST_F(ServiceLifecycle, WatchdogFollowsTheVariable)
{
    struct Row {
        std::optional<QString> value;
        std::optional<int> intervalMs; // empty: no watchdog
    };
    // Absent, zero, negative and non-numeric values all leave the watchdog off. The enabled rows
    // expect half the timeout in whole ms: 400000 µs gives 200, and 1500 µs gives 0 after
    // truncation.
    const Row rows[] = {
        {std::nullopt, std::nullopt},         {QStringLiteral("0"), std::nullopt},
        {QStringLiteral("-5"), std::nullopt}, {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral("400000"), 200},      {QStringLiteral("1500"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.value_or(QStringLiteral("(unset)")).toStdString());
        // A sink per row keeps one service's datagrams out of the next row's counts.
        NotifySink rowSink;
        ASSERT_TRUE(rowSink.ready());
        auto service = startService(row.value, &rowSink);
        ASSERT_TRUE(rowSink.waitFor("READY=1")) << service->standardError().toStdString();
        if (row.intervalMs) {
            // A few pings, then how far apart the kernel saw them.
            ASSERT_TRUE(rowSink.waitFor("WATCHDOG=1", 5));
            EXPECT_EQ(
                textsStartingWith(log(*service), "Watchdog enabled"),
                std::vector<std::string>{"Watchdog enabled, ping interval " + std::to_string(*row.intervalMs) + " ms"});
            // At a zero interval the pings come back to back, so only the log line is checked.
            if (*row.intervalMs > 0) {
                const std::vector<NotifySink::Datagram> pings = rowSink.withText("WATCHDOG=1");
                std::vector<std::chrono::microseconds> gaps;
                for (std::size_t i = 1; i < pings.size(); ++i) {
                    gaps.push_back(pings[i].received - pings[i - 1].received);
                }
                std::sort(gaps.begin(), gaps.end());
                // The upper middle of the sorted gaps is used; for four gaps that is index 2, so
                // one early or late ping cannot move it.
                const std::chrono::microseconds median = gaps[gaps.size() / 2];
                // Qt's coarse timers may fire up to 5 % early; a loaded machine makes them late, not early.
                EXPECT_GE(median, 180ms);
                EXPECT_LE(median, 2000ms);
            }
        }
        service->signal(SIGTERM);
        ASSERT_TRUE(service->waitForExit());
        EXPECT_EQ(service->exitCode(), 0);
        // Rows without a watchdog are checked after the exit, so pings sent at any point in the
        // run would be caught.
        if (!row.intervalMs) {
            rowSink.collect();
            EXPECT_TRUE(rowSink.withText("WATCHDOG=1").empty());
            EXPECT_TRUE(textsStartingWith(log(*service), "Watchdog enabled").empty());
        }
    }
}

TEST_F(ServiceLifecycle, LogFolderThatIsAFileEndsTheStart)
{
    // A plain file where the log folder belongs makes opening the log fail.
    auto service = startService(std::nullopt, &sink, QStringLiteral("touch /var/log/kivanto"));
    ASSERT_TRUE(service->waitForExit());
    EXPECT_FALSE(service->killedBySignal());
    EXPECT_EQ(service->exitCode(), 1);
    const std::string errors = service->standardError().toStdString();
    // Standard error must begin with this message, so nothing was printed before it.
    EXPECT_EQ(errors.rfind("kivanto-service: cannot open log file /var/log/kivanto/service.log: ", 0), 0u) << errors;
    // The first and last occurrence of "service.log" coincide only if the path is named exactly
    // once.
    EXPECT_EQ(errors.find("service.log"), errors.rfind("service.log")) << "the path once: " << errors;
    // One newline means the error takes a single line.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    sink.collect();
    // No datagram at all means the failure came before READY=1.
    EXPECT_TRUE(sink.datagrams().empty());
}

TEST_F(ServiceLifecycle, RunsOnWithoutItsSocketFolder)
{
    // Here a file sits where the socket's folder belongs, so the listen fails while the service
    // keeps running.
    auto service = startService(std::nullopt, &sink, QStringLiteral("touch /run/kivanto"));
    ASSERT_TRUE(sink.waitFor("READY=1")) << service->standardError().toStdString();
    // The listen failure must be logged exactly once.
    EXPECT_EQ(textsStartingWith(log(*service), "ServiceIpcServer: listen failed: ").size(), 1u);
    // After a failed listen, the frame segment is expected not to exist.
    EXPECT_FALSE(fileInfo(service->inside(QStringLiteral("/dev/shm/kivanto_frame"))).exists);
    service->signal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    EXPECT_EQ(service->exitCode(), 0);
}

} // namespace
} // namespace kivanto::test
