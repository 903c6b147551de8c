// Connect to first picture between two real kivanto-service processes on this machine, session after session.
//
//   session_start_bench [--sessions N]        N sessions, 20 when not given
//
// Two machines on this one, as the two-side tests make them: the test backend program on loopback, and on each side
// a private mount namespace with the real kivanto-service as root, an Xvfb and a desktop user. The service is the one
// of the local-session build (build-local-session, configured by scripts/run-local-session.sh for the backend at its
// fixed ports), brought up to date here before the run. The agent program plays the desktop client on both sides:
// on the Target it is the session agent that captures the animated desktop drawn on the Target's Xvfb into the
// capture segment; on the Master it sends CONNECT with the Target's ID and password and reports each FRAME.
//
// Per session: from the moment the Master's client sends CONNECT to its first FRAME (a decoded picture in the frame
// segment), the transport the Master's service took, whether either service's peer-to-peer attempt timed out (and
// the session went over the relay), and from the Master's log the time from its "IPC CONNECT" line to its
// "Transport established via" line. Between sessions the Master sends DISCONNECT and both services are back in Idle.
//
// Needs root (namespaces, users). Runs one at a time with scripts/run-local-session.sh and its test, whose ports and
// lock file it shares.

#include "AnimatedDesktop.h"
#include "BenchStats.h"

#include "support/TwoSideHarness.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using kivanto::bench::percentile;
using kivanto::test::waitFor;

// The addresses scripts/run-local-session.sh configures the local-session build for, and the lock it runs under.
const kivanto::test::BackendPorts LocalSessionPorts{.api = 47443, .relay = 9000, .stun = 19302};
constexpr const char* LockFile = "/run/kivanto-local-session.lock";
const QString LocalSessionBuild = QStringLiteral(KIVANTO_LOCAL_SESSION_BUILD);

const QString Password = QStringLiteral("Bench7Start9Q");
constexpr int ScreenWidth = 1280; // the two-side harness's Xvfb
constexpr int ScreenHeight = 720;
constexpr auto PictureTimeout = 60s;
constexpr auto IdleTimeout = 30s;

// Goals on a quiet machine of eight cores.
constexpr double GoalP50Ms = 500;
constexpr double GoalP95Ms = 1000;
constexpr double GoalMaxMs = 6000;

// The machine's load average over the last minute; the goals hold for a quiet machine.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().split(' ').value(0))
                                          : QStringLiteral("?");
}

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The agent program as one side's desktop client: its JSON lines as they come, its log drained so it never blocks.
class Client {
public:
    explicit Client(std::unique_ptr<QProcess> started)
        : process(std::move(started))
    {
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput, [this] { read(); });
        QObject::connect(process.get(), &QProcess::readyReadStandardError,
                         [this] { errors += process->readAllStandardError(); });
    }
    ~Client()
    {
        process->closeWriteChannel();
        if (!kivanto::test::waitFor([&] { return process->state() == QProcess::NotRunning; }, 10s)) {
            process->kill();
            process->waitForFinished();
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void call(const std::string& name, json args = json::array())
    {
        const std::string line = json{{"call", name}, {"args", std::move(args)}}.dump() + "\n";
        process->write(line.data(), static_cast<qint64>(line.size()));
        process->waitForBytesWritten(1000);
    }
    std::vector<json> signalsNamed(const std::string& name) const
    {
        std::vector<json> found;
        for (const json& line : lines) {
            if (line.value("signal", "") == name) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::string state() const
    {
        const std::vector<json> changes = signalsNamed("stateChanged");
        return changes.empty() ? std::string("Idle") : changes.back()["args"][0].get<std::string>();
    }
    bool running() const { return process->state() != QProcess::NotRunning; }
    QByteArray log() const { return errors; }

private:
    void read()
    {
        pending += process->readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            json line = json::parse(pending.left(end).toStdString(), nullptr, false);
            if (line.is_object()) {
                lines.push_back(std::move(line));
            }
            pending.remove(0, end + 1);
        }
    }

    std::unique_ptr<QProcess> process;
    QByteArray pending;
    QByteArray errors;
    std::vector<json> lines;
};

struct LogLine {
    QDateTime at;
    QString text;
};

// The lines of spdlog's default pattern, "[yyyy-MM-dd hh:mm:ss.zzz] [name] [level] text", that contain `what`.
std::vector<LogLine> linesWith(const QByteArray& log, const char* what)
{
    std::vector<LogLine> found;
    for (const QByteArray& line : log.split('\n')) {
        if (!line.contains(what) || line.size() < 25 || line[0] != '[') {
            continue;
        }
        found.push_back(
            {QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
             QString::fromUtf8(line)});
    }
    return found;
}

// The method of the first "Transport established via" line, "-" when there is none.
QString transportOf(const QByteArray& log)
{
    const std::vector<LogLine> established = linesWith(log, "Transport established via ");
    if (established.empty()) {
        return QStringLiteral("-");
    }
    const QString& text = established.front().text;
    return text.mid(text.indexOf(QLatin1String("via ")) + 4).trimmed();
}

struct Session {
    std::optional<double> firstPictureMs;
    QString transport;       // the Master's
    QString targetTransport; // the Target's
    std::optional<double> connectToTransportMs;
    bool p2pTimedOut = false;
    QString problem;
};

// The local-session build's service, built from the current sources (nothing to do when it is up to date).
bool buildService()
{
    if (!QFileInfo::exists(LocalSessionBuild + QStringLiteral("/build.ninja"))) {
        std::fprintf(stderr,
                     "session_start_bench: %s is not configured; run scripts/run-local-session.sh once, which "
                     "configures it for the local backend\n",
                     qPrintable(LocalSessionBuild));
        return false;
    }
    std::printf("building kivanto-service in %s ...\n", qPrintable(LocalSessionBuild));
    std::fflush(stdout);
    QProcess build;
    build.setProcessChannelMode(QProcess::MergedChannels);
    build.start(QStringLiteral("cmake"), {QStringLiteral("--build"), LocalSessionBuild, QStringLiteral("--target"),
                                          QStringLiteral("kivanto-service")});
    if (!build.waitForFinished(-1) || build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0) {
        const QList<QByteArray> output = build.readAll().split('\n');
        for (qsizetype i = std::max<qsizetype>(0, output.size() - 30); i < output.size(); ++i) {
            std::fprintf(stderr, "%s\n", output[i].constData());
        }
        std::fprintf(stderr, "session_start_bench: the build of kivanto-service failed\n");
        return false;
    }
    return true;
}

// The number of sessions asked for; 0 for a command line that is not understood.
int sessionsWanted(const QStringList& arguments)
{
    if (arguments.size() == 1) {
        return 20;
    }
    bool ok = false;
    const int sessions =
        arguments.size() == 3 && arguments[1] == QLatin1String("--sessions") ? arguments[2].toInt(&ok) : 0;
    return ok && sessions > 0 ? sessions : 0;
}

void printSummary(const std::vector<Session>& sessions)
{
    std::vector<double> pictures;
    std::vector<double> toTransport;
    std::vector<double> afterTransport;
    int p2p = 0;
    int relay = 0;
    int timedOut = 0;
    int failed = 0;
    for (const Session& s : sessions) {
        if (s.firstPictureMs) {
            pictures.push_back(*s.firstPictureMs);
            if (s.connectToTransportMs) {
                toTransport.push_back(*s.connectToTransportMs);
                afterTransport.push_back(*s.firstPictureMs - *s.connectToTransportMs);
            }
        } else {
            ++failed;
        }
        p2p += s.transport == QLatin1String("p2p") ? 1 : 0;
        relay += s.transport == QLatin1String("relay") ? 1 : 0;
        timedOut += s.p2pTimedOut ? 1 : 0;
    }
    const double p50 = percentile(pictures, 0.5);
    const double p95 = percentile(pictures, 0.95);
    const double max = percentile(pictures, 1.0);
    std::printf(
        "\nConnect to first picture over %zu sessions (%zu with a picture): p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
        sessions.size(), pictures.size(), p50, p95, max);
    std::printf("  of which CONNECT to transport (Master's log): p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
                percentile(toTransport, 0.5), percentile(toTransport, 0.95), percentile(toTransport, 1.0));
    std::printf("  and transport to first picture:               p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
                percentile(afterTransport, 0.5), percentile(afterTransport, 0.95), percentile(afterTransport, 1.0));
    std::printf("Transports: %d p2p, %d relay, %zu none; fell back to the relay after the P2P time-out: %d\n", p2p,
                relay, sessions.size() - std::size_t(p2p + relay), timedOut);
    const bool met = failed == 0 && p50 < GoalP50Ms && p95 < GoalP95Ms && max <= GoalMaxMs
                     && p2p == static_cast<int>(sessions.size());
    std::printf("Goal (quiet 8-core machine): p50 < %.0f ms, p95 < %.0f ms, none above %.0f ms, peer to peer in every "
                "session: %s\n",
                GoalP50Ms, GoalP95Ms, GoalMaxMs, met ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    const int count = sessionsWanted(QCoreApplication::arguments());
    if (count <= 0) {
        std::fprintf(stderr, "usage: session_start_bench [--sessions N]   (N > 0, 20 when not given)\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "session_start_bench: needs root: it creates mount namespaces and two desktop users\n");
        return 1;
    }
    const int lock = ::open(LockFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "session_start_bench: a local session runs (scripts/run-local-session.sh or its test, "
                             "which use the same ports); wait for it to end\n");
        return 1;
    }
    if (!buildService()) {
        return 1;
    }

    kivanto::test::TwoSideHarness harness(
        {.backend = QStringLiteral(KIVANTO_TEST_BACKEND),
         .service = LocalSessionBuild + QStringLiteral("/src/service/kivanto-service"),
         .serviceBuiltFor = LocalSessionPorts});
    QString error;
    if (!harness.ready(&error)) {
        std::fprintf(stderr, "session_start_bench: %s (are ports %u, %u or %u taken?)\n", qPrintable(error),
                     unsigned(LocalSessionPorts.api), unsigned(LocalSessionPorts.relay),
                     unsigned(LocalSessionPorts.stun));
        return 1;
    }
    const std::optional<QString> targetId = harness.startServices(Password);
    if (!targetId) {
        std::fprintf(stderr, "session_start_bench: %s\n", qPrintable(harness.startError()));
        return 1;
    }
    kivanto::test::TwoSideHarness::Side& master = harness.master();
    kivanto::test::TwoSideHarness::Side& target = harness.target();
    kivanto::bench::AnimatedDesktop desktop(target.display(), ScreenWidth, ScreenHeight);
    const QString agent = harness.shareProgram(QStringLiteral(KIVANTO_IPC_AGENT), QStringLiteral("KivantoClient"));
    Client targetClient(target.startClient(agent, {QStringLiteral("--connect")}));
    Client masterClient(master.startClient(agent, {QStringLiteral("--connect")}));
    for (const Client* client : {&targetClient, &masterClient}) {
        if (!waitFor([&] { return !client->signalsNamed("authenticated").empty() || !client->running(); }, 30s)
            || client->signalsNamed("authenticated").empty()) {
            std::fprintf(stderr, "session_start_bench: a desktop client was not admitted by its service:\n%s\n",
                         client->log().right(2000).constData());
            return 1;
        }
    }
    std::printf("Target %s and Master %s registered, their clients admitted; %d sessions follow\n\n",
                qPrintable(*targetId),
                qPrintable(QString::fromStdString(
                    masterClient.signalsNamed("authenticated").back()["args"][0].get<std::string>())),
                count);
    std::printf("%8s %18s %10s %24s %14s\n", "session", "first picture ms", "transport", "CONNECT to transport ms",
                "P2P timed out");

    const QString loadBefore = loadAverage();
    std::vector<Session> sessions;
    for (int run = 1; run <= count; ++run) {
        Session session;
        const qsizetype masterFrom = master.serviceLog().size();
        const qsizetype targetFrom = target.serviceLog().size();
        const std::size_t framesBefore = masterClient.signalsNamed("frameDecoded").size();
        const std::int64_t connectNs = monotonicNs();
        masterClient.call("initiateSession", {targetId->toStdString(), Password.toStdString()});
        if (waitFor([&] { return masterClient.signalsNamed("frameDecoded").size() > framesBefore; }, PictureTimeout)) {
            const std::int64_t pictureNs =
                masterClient.signalsNamed("frameDecoded")[framesBefore]["t_ns"].get<std::int64_t>();
            session.firstPictureMs = double(pictureNs - connectNs) / 1e6;
        } else {
            session.problem =
                QStringLiteral("no picture within %1 s (Master %2, Target %3)")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(PictureTimeout).count())
                    .arg(QString::fromStdString(masterClient.state()), QString::fromStdString(targetClient.state()));
        }
        masterClient.call("endSession");
        // A failed engine takes the next CONNECT as an idle one does.
        const auto ended = [](const Client& client) {
            const std::string state = client.state();
            return state == "Idle" || state == "Failed";
        };
        if (!waitFor([&] { return ended(masterClient) && ended(targetClient); }, IdleTimeout)) {
            session.problem +=
                QStringLiteral("%1not both Idle within %2 s (Master %3, Target %4)")
                    .arg(session.problem.isEmpty() ? QString() : QStringLiteral("; "))
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(IdleTimeout).count())
                    .arg(QString::fromStdString(masterClient.state()), QString::fromStdString(targetClient.state()));
        }

        const QByteArray masterLog = master.serviceLog().mid(masterFrom);
        const QByteArray targetLog = target.serviceLog().mid(targetFrom);
        // KIVANTO_BENCH_LOGS=<folder>: each session's slice of both services' logs, to see where its time went.
        if (const QString folder = qEnvironmentVariable("KIVANTO_BENCH_LOGS"); !folder.isEmpty()) {
            for (const auto& [name, bytes] : {std::pair{"master", &masterLog}, std::pair{"target", &targetLog}}) {
                QFile file(QStringLiteral("%1/session-%2-%3.log").arg(folder).arg(run).arg(QLatin1String(name)));
                if (file.open(QIODevice::WriteOnly)) {
                    file.write(*bytes);
                }
            }
        }
        session.transport = transportOf(masterLog);
        session.targetTransport = transportOf(targetLog);
        const std::vector<LogLine> connects = linesWith(masterLog, "IPC CONNECT -> target=");
        const std::vector<LogLine> established = linesWith(masterLog, "Transport established via ");
        if (!connects.empty() && !established.empty()) {
            session.connectToTransportMs = double(connects.front().at.msecsTo(established.front().at));
        }
        session.p2pTimedOut = masterLog.contains("TransportManager: P2P connection timed out")
                              || targetLog.contains("TransportManager: P2P connection timed out");

        const QString transport =
            session.transport == session.targetTransport
                ? session.transport
                : session.transport + QStringLiteral(" (Target: ") + session.targetTransport + QStringLiteral(")");
        std::printf(
            "%8d %18s %10s %24s %14s%s%s\n", run,
            session.firstPictureMs ? qPrintable(QString::number(*session.firstPictureMs, 'f', 1)) : "-",
            qPrintable(transport),
            session.connectToTransportMs ? qPrintable(QString::number(*session.connectToTransportMs, 'f', 0)) : "-",
            session.p2pTimedOut ? "yes" : "no", session.problem.isEmpty() ? "" : "   ", qPrintable(session.problem));
        std::fflush(stdout);
        sessions.push_back(session);
    }
    printSummary(sessions);
    std::printf("Load average (1 min) before the sessions %s, after them %s\n", qPrintable(loadBefore),
                qPrintable(loadAverage()));
    return 0;
}
