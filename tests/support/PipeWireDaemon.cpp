/*
 * Starts pipewire and then wireplumber as children sharing one environment, which points their
 * runtime, state and configuration directories into a temporary directory. The constructor waits
 * for each to become usable before it returns. clientEnvironment() is the one source of that
 * environment: both daemons, the readiness probe and the clients a test starts all use it. stop()
 * ends both children, wireplumber before pipewire, and the destructor calls it.
 */
#include "support/PipeWireDaemon.h"
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <stdexcept>

#include <signal.h>
#include <sys/prctl.h>

namespace kivanto::test {
namespace {

constexpr auto ReadyTimeout = std::chrono::seconds(20);

// Starts without waiting; the caller checks waitForStarted and readiness itself.
std::unique_ptr<QProcess> startProgram(const QString& program, const QProcessEnvironment& environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Both print warnings about hardware this machine lacks; only a failure to start matters.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child before exec: the kernel sends it SIGTERM when its parent dies, so a
    // crashed test leaves no daemon running.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, {});
    return process;
}

} // namespace

PipeWireDaemon::PipeWireDaemon()
{
    // The directory must exist and a session bus must be named, since wireplumber joins that bus.
    if (!directory.isValid() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        throw std::runtime_error("PipeWireDaemon: no temporary directory or no DBUS_SESSION_BUS_ADDRESS");
    }
    for (const char* name : {"run", "state", "config"}) {
        QDir(directory.path()).mkpath(QString::fromLatin1(name));
    }
    // The runtime directory is restricted to its owner (0700).
    QFile::setPermissions(runtimeDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    pipewire = startProgram(QStringLiteral("pipewire"), clientEnvironment());
    // The socket file appearing in the runtime directory is the sign that pipewire accepts
    // clients.
    if (!pipewire->waitForStarted() || !waitFor([this] { return QFile::exists(socketPath()); }, ReadyTimeout)) {
        // A constructor that throws does not run the destructor, so the children started so far
        // are stopped here.
        stop();
        throw std::runtime_error("PipeWireDaemon: pipewire did not start");
    }
    wireplumber = startProgram(QStringLiteral("wireplumber"), clientEnvironment());
    // No probe runs while wireplumber is not running. Each probe runs pw-cli against this server
    // and gives it up to 5 s to finish.
    const auto ready = [this] {
        if (wireplumber->state() != QProcess::Running) {
            return false;
        }
        QProcess list;
        list.setProcessEnvironment(clientEnvironment());
        list.start(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Metadata")});
        return list.waitForFinished(5000) && list.readAllStandardOutput().contains("metadata.name = \"default\"");
    };
    if (!wireplumber->waitForStarted() || !waitFor(ready, ReadyTimeout)) {
        stop();
        throw std::runtime_error("PipeWireDaemon: wireplumber did not publish the default metadata");
    }
}

PipeWireDaemon::~PipeWireDaemon()
{
    stop();
}

QString PipeWireDaemon::runtimeDirectory() const
{
    return directory.filePath(QStringLiteral("run"));
}

QString PipeWireDaemon::socketPath() const
{
    return directory.filePath(QStringLiteral("run/pipewire-0"));
}

QProcessEnvironment PipeWireDaemon::clientEnvironment() const
{
    // Starts from the test's own environment, so settings such as the session bus address pass on
    // unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory());
    environment.insert(QStringLiteral("XDG_STATE_HOME"), directory.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), directory.filePath(QStringLiteral("config")));
    // A server on another socket than the one of our runtime directory would be a stranger.
    environment.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    return environment;
}

void PipeWireDaemon::stop()
{
    // wireplumber is a client of pipewire, so it is stopped before its server. The null checks
    // cover a stop() reached before a daemon was started.
    if (wireplumber) {
        terminateChild(*wireplumber);
    }
    if (pipewire) {
        terminateChild(*pipewire);
    }
}

} // namespace kivanto::test
