/*
 * Starts the fake portal script under the distribution's python3 on the session bus and lets tests
 * read back what it was asked. The constructor refuses to start when the temporary directory is
 * missing, the session bus address is unset, or the portal name already has an owner; otherwise it
 * turns Options into command-line flags and polls until the script owns the name or exits. The
 * script appends one JSON object per call to calls.jsonl in the temporary directory, and calls(),
 * count() and waitForCalls() reread that whole file each time.
 */
#include "support/FakePortal.h"
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

namespace kivanto::test {
namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");

bool portalNameOwned()
{
    // Qt's default session-bus connection follows DBUS_SESSION_BUS_ADDRESS, the same variable the
    // constructor requires.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()->isServiceRegistered(PortalService).value();
}

QStringList arguments(const FakePortal::Options& options, const QString& logPath)
{
    // Flags are added only when an option differs from its default, except the stream count and
    // size; default Options give the script, --log and the path, --streams 1 and --stream-size
    // 1920x1080.
    QStringList list{QStringLiteral(KIVANTO_FAKE_PORTAL_SCRIPT), QStringLiteral("--log"), logPath};
    for (auto code = options.codes.cbegin(); code != options.codes.cend(); ++code) {
        // Each entry becomes one NAME=CODE flag, e.g. {"CreateSession": 1} gives --code
        // CreateSession=1; QMap yields the entries in key order.
        list << QStringLiteral("--code") << QStringLiteral("%1=%2").arg(code.key()).arg(code.value());
    }
    for (const QString& step : options.errors) {
        list << QStringLiteral("--error") << step;
    }
    for (const QString& step : options.silent) {
        list << QStringLiteral("--silent") << step;
    }
    for (const QString& member : options.wrongTypes) {
        list << QStringLiteral("--wrong-type") << member;
    }
    // A zero or negative delay passes no flag.
    if (options.startDelayMs > 0) {
        list << QStringLiteral("--start-delay-ms") << QString::number(options.startDelayMs);
    }
    if (options.answerBeforeReply) {
        list << QStringLiteral("--answer-before-reply");
    }
    list << QStringLiteral("--streams") << QString::number(options.streams) << QStringLiteral("--stream-size")
         << options.streamSize;
    if (options.noPosition) {
        list << QStringLiteral("--no-position");
    }
    if (options.noSize) {
        list << QStringLiteral("--no-size");
    }
    if (options.emptySessionHandle) {
        list << QStringLiteral("--empty-session-handle");
    }
    // An engaged optional is passed even when it holds an empty string, so an empty token and no
    // token stay distinct.
    if (options.restoreToken) {
        list << QStringLiteral("--restore-token") << *options.restoreToken;
    }
    if (options.noRemoteDesktop) {
        list << QStringLiteral("--no-remote-desktop");
    }
    // An empty path passes no flag and leaves the script's socket-pair default.
    if (!options.pipewireSocket.isEmpty()) {
        list << QStringLiteral("--pipewire-socket") << options.pipewireSocket;
    }
    if (!options.eisSocket.isEmpty()) {
        list << QStringLiteral("--eis-socket") << options.eisSocket;
    }
    return list;
}

} // namespace

FakePortal::FakePortal()
    : FakePortal(Options{})
{
}

FakePortal::FakePortal(const Options& options)
    : process(std::make_unique<QProcess>())
{
    // On either failure no process starts, so isRunning() stays false and the destructor's stop()
    // does nothing.
    if (!directory.isValid() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        ADD_FAILURE() << "FakePortal: no temporary directory or no DBUS_SESSION_BUS_ADDRESS";
        return;
    }
    // The script could not take a name that is still owned, so the test fails here instead of
    // waiting for the timeout.
    if (portalNameOwned()) {
        ADD_FAILURE() << "FakePortal: another portal still owns the name";
        return;
    }
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The distribution's interpreter: another python3 on PATH may lack the D-Bus modules.
    process->start(QStringLiteral("/usr/bin/python3"),
                   arguments(options, directory.filePath(QStringLiteral("calls.jsonl"))));
    // Waiting ends when the name appears or the script exits; a timeout or an early exit both fail
    // the test, and stop() ends a child that is up without the name.
    if (!waitFor([this] { return process->state() == QProcess::NotRunning || portalNameOwned(); }, StartTimeout)
        || !isRunning()) {
        ADD_FAILURE() << "FakePortal: the portal stand-in did not come up: " << process->errorString().toStdString();
        stop();
    }
}

FakePortal::~FakePortal()
{
    stop();
}

bool FakePortal::isRunning() const
{
    return process->state() == QProcess::Running && portalNameOwned();
}

qint64 FakePortal::processId() const
{
    return process->processId();
}

void FakePortal::stop()
{
    if (process->state() == QProcess::NotRunning) {
        return;
    }
    terminateChild(*process);
    // The bus frees the name when it sees the connection close; the next stand-in must be able to take it.
    if (!waitFor([] { return !portalNameOwned(); }, StartTimeout)) {
        ADD_FAILURE() << "FakePortal: org.freedesktop.portal.Desktop still owned after the stand-in ended";
    }
}

QList<QJsonObject> FakePortal::calls() const
{
    QFile log(directory.filePath(QStringLiteral("calls.jsonl")));
    QList<QJsonObject> entries;
    if (!log.open(QIODevice::ReadOnly)) {
        return entries;
    }
    // Anything that does not parse to a JSON object is skipped, such as the empty piece after the
    // final newline or a line still being written.
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonDocument entry = QJsonDocument::fromJson(line);
        if (entry.isObject()) {
            entries.append(entry.object());
        }
    }
    return entries;
}

QList<QJsonObject> FakePortal::calls(const QString& method) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject& call : calls()) {
        // Matching compares the "method" field exactly, so names are case sensitive.
        if (call.value(QStringLiteral("method")).toString() == method) {
            matching.append(call);
        }
    }
    return matching;
}

int FakePortal::count(const QString& method) const
{
    return static_cast<int>(calls(method).size());
}

bool FakePortal::waitForCalls(const QString& method, int n, std::chrono::milliseconds timeout) const
{
    // n counts all calls of method since the script started, not calls made after this one; each
    // poll rereads the log through count().
    return waitFor([&] { return count(method) >= n; }, timeout);
}

} // namespace kivanto::test
