/*
 * Runs an end-to-end fixture for tests. The constructor prepares a temporary folder holding an
 * executable copy of the agent program, the CA file and a run folder, starts the in-process test
 * backend and an Xvfb, and points D-Bus and session variables away from the desktop. startService
 * launches the service with those paths and the backend's relay and STUN endpoints, and startAgent
 * launches agent programs under setpriv, each wrapped in an AgentProcess. AgentProcess writes
 * calls as JSON lines to the agent's stdin and parses the JSON lines it prints into a list that
 * signal lookups and waits scan. The service's stderr is appended to service.log, and log waits
 * count occurrences of a text in it.
 */
#include "support/ServiceAgentHarness.h"

#include "shm/SharedCaptureBuffer.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

namespace kivanto::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// True only when chmod succeeded; encodeName gives the path in the local file name encoding that
// chmod expects.
bool chmodPath(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

AgentProcess::AgentProcess(const QString& program, uid_t uid, const QStringList& arguments)
{
    process.setProgram(QStringLiteral("setpriv"));
    // setpriv's own options from RunAs come first, and "--" ends them, so the program's arguments
    // are never taken as setpriv options.
    process.setArguments(RunAs::userAndGroup(uid, 0).setpriv + QStringList{QStringLiteral("--"), program} + arguments);
    // Output is parsed whenever the event loop delivers it, so signals show up only while the test
    // runs that loop or waits.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    // Read as it comes, so a chatty agent never blocks on a full pipe.
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { errors += process.readAllStandardError(); });
    // The start is not awaited; a program that fails to start shows up as isRunning() being false.
    process.start();
}

AgentProcess::~AgentProcess()
{
    // quit gives the agent 10 s to end on closed input and kills it after that.
    if (isRunning()) {
        quit();
    }
}

void AgentProcess::call(const std::string& name, json args)
{
    // One call per line: call("setSessionPassword", {"pw"}) writes
    // {"args":["pw"],"call":"setSessionPassword"} and a newline, since nlohmann objects order
    // their keys.
    const std::string line = json{{"call", name}, {"args", std::move(args)}}.dump() + "\n";
    process.write(line.data(), static_cast<qint64>(line.size()));
}

std::vector<json> AgentProcess::signalsNamed(const std::string& name) const
{
    std::vector<json> found;
    // Every line received since start is kept and scanned, so the result grows over the run, in
    // arrival order.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const json& line) { return line.value("signal", "") == name; });
    return found;
}

bool AgentProcess::waitForSignal(const std::string& name, std::size_t count, std::chrono::milliseconds timeout)
{
    // The count is cumulative: with one signal already received, waiting for a count of 2 waits
    // for one more.
    return waitFor([&] { return signalsNamed(name).size() >= count; }, timeout);
}

bool AgentProcess::setSessionPassword(const QString& password)
{
    const std::string text = password.toStdString();
    call("setSessionPassword", {text});
    // Only the newest sessionPasswordChanged is compared, so setting the password already in force
    // succeeds at the first poll.
    return waitFor([&] {
        const auto changes = signalsNamed("sessionPasswordChanged");
        return !changes.empty() && changes.back()["args"][0] == text;
    });
}

bool AgentProcess::quit()
{
    // Closing stdin is the agent's end of input; false means it was killed after 10 s.
    process.closeWriteChannel();
    if (process.waitForFinished(10000)) {
        return true;
    }
    process.kill();
    // Waits again after the kill so the process is reaped and isRunning() turns false.
    process.waitForFinished();
    return false;
}

void AgentProcess::kill(int signal)
{
    // setpriv execs the program, so the process id is the agent's.
    ::kill(static_cast<pid_t>(process.processId()), signal);
    // Blocks until the process ends, or Qt's default wait of 30 s runs out.
    process.waitForFinished();
}

QByteArray AgentProcess::log()
{
    // Takes stderr the readyRead handler has not collected yet, since the event loop may not have
    // run since it arrived.
    errors += process.readAllStandardError();
    return errors;
}

void AgentProcess::readOutput()
{
    pending += process.readAllStandardOutput();
    // Each complete line is parsed and removed; a trailing partial line stays in pending until its
    // newline arrives, e.g. {"a":1}\n{"b leaves {"b. Parsing without exceptions turns a malformed
    // line into a discarded value.
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        lines.push_back(json::parse(pending.left(end).toStdString(), nullptr, false));
        pending.remove(0, end + 1);
    }
}

ServiceAgentHarness::ServiceAgentHarness(const Programs& given)
    : programs(given)
{
    // Before anything that has DISPLAY: no desktop session bus of this machine is reached.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(folder.filePath(QStringLiteral("no-bus"))));
    // The agents capture and inject on the Xvfb, whatever session the tests run from.
    qputenv("XDG_SESSION_TYPE", "x11");
    // Child processes inherit this environment, so the service and the agents never pick a Wayland
    // session.
    qunsetenv("WAYLAND_DISPLAY");
    trustTestCaByDefault();
    const TestPki& pki = TestPki::shared();
    // QTemporaryDir creates its folder closed to other users; 0755 lets the test users reach the
    // agent copy and the run folder. Every setup step is folded into backendStarted, and ready
    // reports them as one reason.
    backendStarted = folder.isValid() && chmodPath(folder.path(), 0755)
                     && testBackend.start(pki.server.certificatePem, pki.server.privateKeyPem);
    backendUrl = testBackend.url();
    // The agent runs from this copy inside the opened folder, so the test users can execute it.
    agentCopy = folder.filePath(QStringLiteral("KivantoClient"));
    const bool copied = QFile::copy(programs.agent, agentCopy) && chmodPath(agentCopy, 0755);
    QFile ca(folder.filePath(QStringLiteral("ca.pem")));
    // True only when every byte of the CA was written.
    const bool caWritten = ca.open(QIODevice::WriteOnly) && ca.write(pki.caPem) == pki.caPem.size();
    ca.close();
    // The socket's folder, reachable by the test users; the server keeps a folder that exists.
    const bool runFolder =
        QDir(folder.path()).mkdir(QStringLiteral("run")) && chmodPath(folder.filePath(QStringLiteral("run")), 0755);
    backendStarted = backendStarted && copied && caWritten && runFolder;
    XvfbServer::Options screen;
    screen.width = programs.screenWidth;
    screen.height = programs.screenHeight;
    // The depth is always 24; only width and height come from the caller.
    screen.depth = 24;
    display = std::make_unique<XvfbServer>(screen);
}

ServiceAgentHarness::~ServiceAgentHarness()
{
    // Agents are destroyed first, each ending its program, before the service they talk to is
    // stopped.
    agents.clear();
    if (serviceRunning()) {
        stopService(SIGTERM);
    }
}

bool ServiceAgentHarness::ready(QString* error) const
{
    if (!backendStarted) {
        *error = QStringLiteral("the backend, the CA file, the run folder or the agent copy could not be made");
        return false;
    }
    // A pid of zero or less is taken to mean Xvfb is not running.
    if (display->pid() <= 0) {
        *error = QStringLiteral("Xvfb did not start");
        return false;
    }
    return true;
}

QString ServiceAgentHarness::socketPath() const
{
    return folder.filePath(QStringLiteral("run/service.sock"));
}

void ServiceAgentHarness::stopBackend()
{
    // The port stays known in backendUrl, so resumeBackend can listen on the same one.
    testBackend.server().close();
    backendStopped = true;
}

bool ServiceAgentHarness::resumeBackend()
{
    if (!backendStopped) {
        return true;
    }
    const TestPki& pki = TestPki::shared();
    // When the port cannot be taken again, backendStopped stays true and a later call tries once
    // more.
    backendStopped = !testBackend.server().listen(pki.server.certificatePem, pki.server.privateKeyPem,
                                                  QHostAddress(QHostAddress::LocalHost), quint16(backendUrl.port()));
    return !backendStopped;
}

bool ServiceAgentHarness::startService(bool waitForLogin)
{
    using Stun = StunResponder::Server;
    // The second server maps to another port: a symmetric NAT, so sessions take the relay node at once.
    testBackend.stun().clearScripts();
    // Scripts left from an earlier start are cleared first, so each start probes against the same
    // two answers.
    testBackend.stun().script(Stun::Second,
                              {StunResponder::Datagram{StunResponder::Kind::Success, std::nullopt, quint16(1)}});
    const auto endpoint = [&](Stun server) {
        return QStringLiteral("%1:%2")
            .arg(testBackend.stun().address(server).toString())
            .arg(testBackend.stun().port(server));
    };
    // The log is appended across runs, so the wait needs one line more than now: after one earlier
    // start, probesBefore is 1 and the wait needs 2.
    const int probesBefore = static_cast<int>(serviceLog().count("NAT type detected"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The service's system bus points at a socket in the folder that is never created.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-system-bus")));
    service.setProcessEnvironment(environment);
    service.setStandardOutputFile(QProcess::nullDevice());
    // Append keeps the log of every earlier run, which serviceLog and the probe count rely on.
    service.setStandardErrorFile(folder.filePath(QStringLiteral("service.log")), QIODevice::Append);
    QUrl publicIpUrl = backendUrl;
    // The public IP address is asked of the backend's root path on the same host and port.
    publicIpUrl.setPath(QStringLiteral("/"));
    service.start(programs.service, {QStringLiteral("--backend"),
                                     backendUrl.toString(),
                                     QStringLiteral("--ca"),
                                     folder.filePath(QStringLiteral("ca.pem")),
                                     QStringLiteral("--credentials"),
                                     folder.filePath(QStringLiteral("credentials.json")),
                                     QStringLiteral("--socket"),
                                     socketPath(),
                                     QStringLiteral("--frame-segment"),
                                     QString::fromStdString(segments.frame),
                                     QStringLiteral("--capture-segment"),
                                     QString::fromStdString(segments.capture),
                                     QStringLiteral("--relay-port"),
                                     QString::number(testBackend.relay().port()),
                                     QStringLiteral("--stun1"),
                                     endpoint(Stun::First),
                                     QStringLiteral("--stun2"),
                                     endpoint(Stun::Second),
                                     QStringLiteral("--public-ip-url"),
                                     publicIpUrl.toString()});
    if (!service.waitForStarted()) {
        return false;
    }
    // The socket file appearing within 20 s counts as the service being up; the NAT line is
    // awaited only after that.
    return waitFor([&] { return QFile::exists(socketPath()); }, 20s)
           && (!waitForLogin || waitForServiceLog("NAT type detected: SymmetricNAT", probesBefore + 1, 30s));
}

bool ServiceAgentHarness::stopService(int signal)
{
    if (!serviceRunning()) {
        return false;
    }
    ::kill(static_cast<pid_t>(service.processId()), signal);
    return service.waitForFinished(30000);
}

QByteArray ServiceAgentHarness::serviceLog() const
{
    QFile file(folder.filePath(QStringLiteral("service.log")));
    // Before the first start there is no file, so counts on the empty result are 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ServiceAgentHarness::waitForServiceLog(const QByteArray& text, int count, std::chrono::milliseconds timeout) const
{
    // Counts occurrences across all runs' output, so pass a count above what earlier runs already
    // logged.
    return waitFor([&] { return serviceLog().count(text) >= count; }, timeout);
}

AgentProcess& ServiceAgentHarness::startAgent(uid_t uid)
{
    // Every agent gets the service's socket and segment names. The object is held by unique_ptr,
    // so the returned reference survives later starts.
    agents.push_back(std::make_unique<AgentProcess>(
        agentCopy, uid,
        QStringList{QStringLiteral("--socket"), socketPath(), QStringLiteral("--frame-segment"),
                    QString::fromStdString(segments.frame), QStringLiteral("--capture-segment"),
                    QString::fromStdString(segments.capture), QStringLiteral("--reconnect-ms"),
                    QStringLiteral("200,1600"), QStringLiteral("--connect")}));
    return *agents.back();
}

QByteArray ServiceAgentHarness::endAgentsAndTakeLogs()
{
    QByteArray logs;
    // Agents are ended in start order, so their logs come back concatenated in that order.
    for (const std::unique_ptr<AgentProcess>& agent : agents) {
        if (agent->isRunning()) {
            agent->quit();
        }
        logs += agent->log();
    }
    agents.clear();
    return logs;
}

std::unique_ptr<ScriptedPeer> ServiceAgentHarness::master(const QString& password)
{
    // The Master opens the session when the Target joins; null when it could not start on the
    // backend.
    auto peer = std::make_unique<ScriptedPeer>(testBackend, ScriptedPeer::Role::Master,
                                               ScriptedPeer::Options{.password = password, .opensOnJoin = true});
    if (!peer->start()) {
        return nullptr;
    }
    return peer;
}

ServiceAgentHarness::CapturedPacket ServiceAgentHarness::capturedPacket() const
{
    // The test opens its own mapping of the segment by name; an empty result means it could not be
    // opened.
    SharedCaptureBuffer buffer;
    if (!buffer.open(segments.capture)) {
        return {};
    }
    const SharedCapturePacketHeader* header = nullptr;
    const std::uint8_t* data = nullptr;
    const std::uint64_t sequence = buffer.readPacket(header, data);
    // A sequence of 0 is taken as no packet written yet.
    if (sequence == 0 || header == nullptr) {
        return {};
    }
    return {sequence, header->width, header->height};
}

} // namespace kivanto::test
