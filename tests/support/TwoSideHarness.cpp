/*
 * Brings up a backend program and two sides, Target and Master, for end-to-end tests.
 * BackendProgram starts the backend and reads the key=value lines it prints into `values`; the
 * other methods read those addresses. Each Side owns a test account, an Xvfb and a runtime folder.
 * Its startService builds an IsolationRunner whose prepare script bind-mounts the credentials, the
 * machine ID, volumes, the hosts file and trust anchors, then waits for the socket and a NAT log
 * line. startServices starts the Target, polls the backend's admin API through curl for its client
 * ID, then starts the Master.
 */
#include "support/TwoSideHarness.h"
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kivanto::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls until a whole line is buffered or the program has ended, then returns that line. A last
// line with no newline is never returned, because canReadLine stays false for it.
std::optional<QByteArray> readLine(QProcess& process, std::chrono::milliseconds timeout)
{
    const bool whole = waitFor(
        [&] {
            // A zero wait only moves pending output into the buffer, so the polling and the
            // deadline stay with waitFor.
            process.waitForReadyRead(0);
            return process.canReadLine() || process.state() == QProcess::NotRunning;
        },
        timeout);
    if (!whole || !process.canReadLine()) {
        return std::nullopt;
    }
    // chopped(1) drops the '\n'; a line ending in "\r\n" keeps its '\r'.
    return process.readLine().chopped(1);
}

BackendProgram::BackendProgram(const QString& program, const QString& pkiDir, const BackendPorts& ports,
                               const QStringList& moreRelayAddresses)
{
    // Only stderr goes to the file; stdout stays a pipe, because the address lines are read from
    // it.
    process.setStandardErrorFile(QDir(pkiDir).filePath(QStringLiteral("backend.log")));
    QStringList arguments{QStringLiteral("--pki-dir"),    pkiDir,
                          QStringLiteral("--port"),       QString::number(ports.api),
                          QStringLiteral("--relay-port"), QString::number(ports.relay),
                          QStringLiteral("--stun-port"),  QString::number(ports.stun)};
    // Each address gets a flag of its own, for example two addresses give two "--relay-address"
    // pairs.
    for (const QString& address : moreRelayAddresses) {
        arguments << QStringLiteral("--relay-address") << address;
    }
    process.start(program, arguments);
    // One write of six lines, "ca=" last.
    while (const auto line = readLine(process, 20s)) {
        const qsizetype equals = line->indexOf('=');
        if (equals > 0) {
            values.insert(QString::fromUtf8(line->left(equals)), QString::fromUtf8(line->mid(equals + 1)));
        }
        if (line->startsWith("ca=")) {
            break;
        }
    }
}

BackendProgram::~BackendProgram()
{
    // A stopped process would keep its SIGTERM pending.
    sendSignal(SIGCONT);
    terminateChild(process);
}

bool BackendProgram::sendSignal(int number)
{
    // processId() is 0 for a process that is not running, so nothing is signalled then and the
    // result is false.
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), number) == 0;
}

json BackendProgram::admin(const QString& path, const json& body) const
{
    // curl's own 10-second limit sits inside the 15-second wait below, so curl normally ends and
    // reports an error before it is abandoned.
    QStringList arguments{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("10"),
                          QStringLiteral("--cacert"), value(QStringLiteral("ca"))};
    if (!body.is_null()) {
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                  << QStringLiteral("--data-binary") << QString::fromStdString(body.dump());
    }
    // The path is appended to the URL as is, for example "/_test/signaling/connections".
    arguments << value(QStringLiteral("url")) + path;
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(15000) || curl.exitCode() != 0) {
        return nullptr;
    }
    // With exceptions off, output that is not JSON parses to a discarded value, not an object, so
    // callers that check is_object() treat it as a failure.
    return json::parse(curl.readAllStandardOutput().toStdString(), nullptr, false);
}

namespace {

// A path inside the service's namespace; serviceLog reads it through service->inside().
const QString ServiceLogFile = QStringLiteral("/var/log/kivanto/service.log");

// A copy of the system's trust anchors with the test CA added: to the bundle for what reads it whole, and under its
// subject hash for OpenSSL's look-up by folder (Qt's sockets use that).
bool makeTrustFolder(const QString& caFile, const QString& folder)
{
    // cp and openssl run at the same time and are both waited for. cp -a creates `folder` as the
    // copy only when `folder` does not exist yet, which the caller checks first.
    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/etc/ssl/certs"), folder});
    QProcess hash;
    hash.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-hash"),
                                           QStringLiteral("-in"), caFile});
    if (!copy.waitForFinished(30000) || copy.exitCode() != 0 || !hash.waitForFinished(10000) || hash.exitCode() != 0) {
        return false;
    }
    QFile ca(caFile);
    QFile bundle(QDir(folder).filePath(QStringLiteral("ca-certificates.crt")));
    // The bundle is opened for appending, so the copied anchors stay and the test CA follows them.
    if (!ca.open(QIODevice::ReadOnly) || !bundle.open(QIODevice::Append)) {
        return false;
    }
    const QByteArray pem = ca.readAll();
    const QString anchor = QDir(folder).filePath(QStringLiteral("kivanto-test-ca.pem"));
    // The leading "\n" keeps the PEM block on a line of its own. The hash link "<hash>.0" has a
    // relative target, so it still resolves after the folder is bound over /etc/ssl/certs.
    return bundle.write("\n" + pem) > 0 && QFile::copy(caFile, anchor)
           && QFile::link(QStringLiteral("kivanto-test-ca.pem"),
                          QDir(folder).filePath(QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + ".0"));
}

// The machine's hosts file with localhost naming `address` alone: every line that names it is left out.
bool writeHostsWithLocalhostAt(const QString& address, const QString& path)
{
    // When /etc/hosts cannot be read, the result holds only the new localhost line.
    QFile system(QStringLiteral("/etc/hosts"));
    QByteArray text;
    if (system.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : system.readAll().split('\n')) {
            const qsizetype comment = line.indexOf('#');
            // Comments are cut, whitespace is collapsed, and the line is split into fields. A
            // comment-only or empty line therefore names no host and is kept.
            const QList<QByteArray> fields = (comment < 0 ? line : line.left(comment)).simplified().split(' ');
            if (!fields.mid(1).contains("localhost")) {
                text += line + '\n';
            }
        }
    }
    text += address.toLatin1() + " localhost\n";
    QFile hosts(path);
    // Success only when the whole text was written.
    return hosts.open(QIODevice::WriteOnly) && hosts.write(text) == text.size();
}

} // namespace

TwoSideHarness::Side::Side(const QString& sideName, const QString& sideFolder, QSize screenSize)
    : name(sideName)
    , folder(sideFolder)
    , desktopUser(std::make_unique<TestUser>())
    , screen(std::make_unique<XvfbServer>(XvfbServer::Options{screenSize.width(), screenSize.height(), 24, {}, {}}))
{
    // The folder is opened to 0755 so the side's desktop user can pass through it to its runtime
    // folder.
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // The desktop's runtime folder, outside the namespace's private /run.
    runtimeDir = QDir(folder).filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtimeDir);
    // The runtime folder must belong to the desktop user with mode 0700. If either step fails,
    // runtimeDir is cleared and XDG_RUNTIME_DIR is later set empty.
    if (desktopUser->available()) {
        const QByteArray path = QFile::encodeName(runtimeDir);
        if (::chown(path.constData(), desktopUser->uid(), desktopUser->gid()) != 0
            || ::chmod(path.constData(), 0700) != 0) {
            runtimeDir.clear();
        }
    }
}

TwoSideHarness::Side::~Side()
{
    // Ends the service's namespace first, before the Xvfb and the test account are destroyed.
    service.reset();
}

QProcessEnvironment TwoSideHarness::Side::desktopEnvironment() const
{
    // The XDG_*_HOME variables are removed below, so desktop programs fall back to paths under the
    // test account's HOME.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(screen->display()));
    environment.insert(QStringLiteral("HOME"), desktopUser->home());
    environment.insert(QStringLiteral("USER"), desktopUser->name());
    environment.insert(QStringLiteral("LOGNAME"), desktopUser->name());
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.remove(QStringLiteral("LC_ALL"));
    // No desktop bus of this machine is reached, and none is spawned.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + QDir(folder).filePath(QStringLiteral("no-bus")));
    // Applied last, so these override everything above. The split is at the first '=', so "A=b=c"
    // sets A to "b=c".
    for (const QString& assignment : desktopVariables) {
        environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    }
    return environment;
}

bool TwoSideHarness::Side::startService(const Programs& programs, const BackendProgram& backend, const QString& caFile,
                                        const QString& password)
{
    IsolationRunner::Options options;
    options.program = programs.service;
    // Network sharing lets loopback inside the namespace reach the backend.
    options.shareNetwork = true;
    options.environment = QProcessEnvironment::systemEnvironment();
    // Points at a socket in the side's folder that is never created, so the service reaches no
    // system bus.
    options.environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                               QStringLiteral("unix:path=") + QDir(folder).filePath(QStringLiteral("no-system-bus")));
    for (const QString& assignment : programs.serviceVariables) {
        options.environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    }
    if (!password.isEmpty()) {
        // A password the user saved earlier; the service takes a valid saved one at start.
        options.environment.insert(QStringLiteral("KIVANTO_E2E_PASSWORD"), password);
        // This assigns instead of appending, so the credentials step opens the prepare script. The
        // password travels in the environment and is unset after the file is written.
        options.prepare = QStringLiteral(
            "printf '[auth]\\nsessionPassword=%s\\n' \"$KIVANTO_E2E_PASSWORD\" >/var/lib/kivanto/credentials.conf\n"
            "unset KIVANTO_E2E_PASSWORD\n");
    }
    // A machine of its own: the backend keeps one client ID per machine fingerprint.
    const QString machineId = QDir(folder).filePath(QStringLiteral("machine-id"));
    // Id128 gives 32 hex digits without braces. Every call writes a fresh ID, so a restarted
    // service looks like a new machine.
    QFile idFile(machineId);
    if (!idFile.open(QIODevice::WriteOnly)
        || idFile.write(QUuid::createUuid().toString(QUuid::Id128).toLatin1() + "\n") <= 0) {
        return false;
    }
    idFile.close();
    options.prepare += QStringLiteral("mount --bind '%1' /etc/machine-id\n").arg(machineId);
    // A path bound onto itself becomes a mount point of its own in the namespace.
    for (const QString& volume : volumes) {
        options.prepare += QStringLiteral("mount --bind '%1' '%1'\n").arg(volume);
    }
    if (!localhostAddress.isEmpty()) {
        const QString hosts = QDir(folder).filePath(QStringLiteral("hosts"));
        if (!writeHostsWithLocalhostAt(localhostAddress, hosts)) {
            failure = name + QStringLiteral(": the hosts file could not be written");
            return false;
        }
        options.prepare += QStringLiteral("mount --bind '%1' /etc/hosts\n").arg(hosts);
    }
    // Only the real service, marked by serviceBuiltFor, logs to a file and gets the trust folder.
    logsToFile = programs.serviceBuiltFor.has_value();
    if (logsToFile) {
        const QString trust = QDir(folder).filePath(QStringLiteral("trust"));
        // The trust folder is made once per side and reused on later starts.
        if (!QFileInfo::exists(trust) && !makeTrustFolder(caFile, trust)) {
            failure = name + QStringLiteral(": the trust anchors with the test CA could not be made");
            return false;
        }
        options.prepare += QStringLiteral("mount --bind '%1' /etc/ssl/certs\n").arg(trust);
    }
    const QString relay = backend.value(QStringLiteral("relay"));
    options.arguments = {QStringLiteral("--backend"),
                         backend.value(QStringLiteral("url")),
                         QStringLiteral("--ca"),
                         caFile,
                         QStringLiteral("--credentials"),
                         QStringLiteral("/var/lib/kivanto/credentials.conf"),
                         QStringLiteral("--socket"),
                         QStringLiteral("/run/kivanto/service.sock"),
                         QStringLiteral("--frame-segment"),
                         QStringLiteral("/kivanto_frame"),
                         QStringLiteral("--capture-segment"),
                         QStringLiteral("/kivanto_capture"),
                         QStringLiteral("--relay-port"),
                         relay.section(QLatin1Char(':'), -1),
                         QStringLiteral("--stun1"),
                         backend.value(QStringLiteral("stun1")),
                         QStringLiteral("--stun2"),
                         backend.value(QStringLiteral("stun2")),
                         QStringLiteral("--public-ip-url"),
                         backend.value(QStringLiteral("public_ip_url"))};
    options.arguments += programs.serviceArguments;
    if (logsToFile) {
        // The real service takes no arguments, so the list, including serviceArguments, is
        // dropped.
        options.arguments.clear();
    }
    // A runner from an earlier start is destroyed when replaced.
    service = std::make_unique<IsolationRunner>(options);
    if (!service->started()) {
        failure = name + QStringLiteral(": the namespace was not set up");
        return false;
    }
    // A loaded machine starts the program slowly; a program that ended is not waited for.
    const auto waitForService = [&](const std::function<bool()>& condition, const QString& what) {
        // Waits up to 90 s for the condition or the program's end, then checks the condition
        // again, because an exit alone is not success.
        if (waitFor([&] { return condition() || !service->running(); }, 90s) && condition()) {
            return true;
        }
        // For example "target: no socket; the service ended with code 1", or "... signal 9".
        failure = name + QStringLiteral(": no ") + what + QStringLiteral("; the service ")
                  + (service->running()
                         ? QStringLiteral("still runs")
                         : QStringLiteral("ended with %1 %2")
                               .arg(service->killedBySignal() ? QStringLiteral("signal") : QStringLiteral("code"))
                               .arg(service->exitCode()));
        return false;
    };
    // The NAT wait runs only after the socket appeared.
    return waitForService(
               [&] { return QFileInfo::exists(service->inside(QStringLiteral("/run/kivanto/service.sock"))); },
               QStringLiteral("socket"))
           && waitForService([&] { return serviceLog().contains("NAT type detected"); }, QStringLiteral("NAT probe"));
}

bool TwoSideHarness::Side::stopService()
{
    // False when startService never created a runner.
    if (!service) {
        return false;
    }
    service->signal(SIGTERM);
    return service->waitForExit();
}

// Empty when there is no service or the log file cannot be read.
QByteArray TwoSideHarness::Side::serviceLog()
{
    if (!service) {
        return {};
    }
    if (!logsToFile) {
        return service->standardError();
    }
    QFile file(service->inside(ServiceLogFile));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::unique_ptr<QProcess> TwoSideHarness::Side::startClient(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(desktopEnvironment());
    process->setWorkingDirectory(desktopUser->home());
    // service is dereferenced without a check, so this needs a startService that created the
    // runner. The launcher switches to the desktop user's uid with group 0 and no supplementary
    // groups.
    const QString launcher =
        service->launcher(program, {QStringLiteral("--reuid=%1").arg(desktopUser->uid()), QStringLiteral("--regid=0"),
                                    QStringLiteral("--clear-groups")});
    process->start(launcher, arguments);
    // The result of waitForStarted is not returned; callers can check the process state.
    process->waitForStarted();
    return process;
}

std::unique_ptr<QProcess> TwoSideHarness::Side::startOnDisplay(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(desktopEnvironment());
    // This process runs as the test process's user, in the current working folder, with no
    // namespace.
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

TwoSideHarness::TwoSideHarness(const Programs& given, QSize screenSize)
    : programs(given)
{
    // Without a temporary folder nothing is built, and ready() reports that the backend did not
    // come up.
    if (!folder.isValid()) {
        return;
    }
    ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
    const QString pki = folder.filePath(QStringLiteral("pki"));
    QDir().mkpath(pki);
    const QString& relayAddress = programs.targetRelayAddress;
    // The real service has its ports built in, so the backend listens on those same ports;
    // otherwise 0 lets it choose. A Target relay address is also given to the backend to listen
    // on.
    backendProgram =
        std::make_unique<BackendProgram>(programs.backend, pki, programs.serviceBuiltFor.value_or(BackendPorts{}),
                                         relayAddress.isEmpty() ? QStringList() : QStringList{relayAddress});
    masterSide =
        std::make_unique<Side>(QStringLiteral("master"), folder.filePath(QStringLiteral("master")), screenSize);
    targetSide =
        std::make_unique<Side>(QStringLiteral("target"), folder.filePath(QStringLiteral("target")), screenSize);
    if (!relayAddress.isEmpty()) {
        targetSide->resolveLocalhostTo(relayAddress);
    }
}

TwoSideHarness::~TwoSideHarness()
{
    // The Target's screen first: each Xvfb gives DISPLAY back to the one exported before it.
    targetSide.reset();
    // The sides go before the backend, so their services end while it still answers.
    masterSide.reset();
    backendProgram.reset();
}

// `error` is written only on failure and must then be non-null. The backend check comes first, so
// the sides are looked at only when they were built.
bool TwoSideHarness::ready(QString* error) const
{
    if (!backendProgram || !backendProgram->ready()) {
        *error = QStringLiteral("the backend program did not come up");
        return false;
    }
    for (const Side* side : {masterSide.get(), targetSide.get()}) {
        // user() is non-const, hence the casts.
        if (!const_cast<Side*>(side)->user().available()) {
            *error = const_cast<Side*>(side)->user().skipReason();
            return false;
        }
    }
    return true;
}

std::optional<QString> TwoSideHarness::startServices(const QString& targetPassword)
{
    const QString ca = backendProgram->value(QStringLiteral("ca"));
    if (!targetSide->startService(programs, *backendProgram, ca, targetPassword)) {
        failure = targetSide->startError();
        return std::nullopt;
    }
    // The Target is the only client with an authenticated signaling connection so far.
    QString targetId;
    // A failed admin call parses to no object and is simply retried until the 60 s run out. If
    // several connections match, the last one listed is taken.
    waitFor(
        [&] {
            const json answer = backendProgram->admin(QStringLiteral("/_test/signaling/connections"));
            if (!answer.is_object() || !answer.contains("connections")) {
                return false;
            }
            for (const json& connection : answer["connections"]) {
                if (connection.value("authenticated", false) && connection.value("open", false)) {
                    targetId = QString::fromStdString(connection.value("client_id", ""));
                }
            }
            return !targetId.isEmpty();
        },
        60s);
    if (targetId.isEmpty()) {
        failure = QStringLiteral("target: no authenticated signaling connection at the backend");
        return std::nullopt;
    }
    // The Master starts only after the Target's ID is known, so the ID found above cannot belong
    // to the Master.
    if (!masterSide->startService(programs, *backendProgram, ca)) {
        failure = masterSide->startError();
        return std::nullopt;
    }
    return targetId;
}

QString TwoSideHarness::shareProgram(const QString& program, const QString& as)
{
    // `as` may name subfolders under bin/; their parent folder is created.
    const QString shared = folder.filePath(QStringLiteral("bin/") + as);
    QDir().mkpath(QFileInfo(shared).absolutePath());
    ::chmod(QFile::encodeName(folder.filePath(QStringLiteral("bin"))).constData(), 0755);
    // QFile::copy does not overwrite, so an earlier copy is removed first.
    QFile::remove(shared);
    if (!QFile::copy(program, shared)) {
        // An empty string means the copy failed.
        return {};
    }
    ::chmod(QFile::encodeName(shared).constData(), 0755);
    ::chmod(QFile::encodeName(QFileInfo(shared).absolutePath()).constData(), 0755);
    return shared;
}

} // namespace kivanto::test
