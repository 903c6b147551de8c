/*
 * Watches logind on the system bus for graphical sessions and starts the per-user client unit in
 * them. start() checks that login1 has an owner or can be activated, then subscribes to SessionNew
 * and SessionRemoved, undoing a half subscription; stop() drops both. onSessionNew reads the
 * session's Type, State and Active properties, keeps only x11 and wayland sessions, fills user,
 * uid and seat from a fresh ListSessions and emits graphicalSessionStarted. launchAgentForSession
 * runs systemctl as a child QProcess under a kill timer, and reportLaunch logs the result and
 * frees the process. Every D-Bus call blocks up to DBusCallTimeout.
 */
#include "platform/LogindSessionMonitor.h"

#include "core/QtFormat.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <optional>

namespace kivanto::platform {
namespace {

const QString Login1Service = QStringLiteral("org.freedesktop.login1");
const QString ManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString ManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString SessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Matches SessionListEntry field for field: s id, u uid, s user, s seat, o object path.
const QString SessionListSignature = QStringLiteral("a(susso)");

// QDBusConnection::call takes milliseconds, so the timeout's count is passed as such.
constexpr int CallTimeoutMs = static_cast<int>(LogindSessionMonitor::DBusCallTimeout.count());

// One entry of ListSessions: session ID, uid, user name, seat ID, session object.
struct SessionListEntry {
    QString id;
    quint32 uid = 0;
    QString user;
    QString seat;
    QDBusObjectPath path;
};

// qDBusRegisterMetaType needs both directions, although only the reading one is used here.
QDBusArgument& operator<<(QDBusArgument& argument, const SessionListEntry& entry)
{
    argument.beginStructure();
    argument << entry.id << entry.uid << entry.user << entry.seat << entry.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SessionListEntry& entry)
{
    // Fields must be read in the order of a(susso); a different order would misassign them.
    argument.beginStructure();
    argument >> entry.id >> entry.uid >> entry.user >> entry.seat >> entry.path;
    argument.endStructure();
    return argument;
}

bool isGraphical(const QString& type)
{
    // Any other type, tty or unspecified for example, counts as non-graphical.
    return type == QLatin1String("x11") || type == QLatin1String("wayland");
}

QDBusMessage callLogind(const QDBusConnection& bus, QDBusMessage call)
{
    // QDBus::Block waits without running the event loop: the calling thread stalls up to
    // CallTimeoutMs per call.
    return bus.call(call, QDBus::Block, CallTimeoutMs);
}

// Qt 6.4 subscribes to a name nobody owns without complaint (it waits for an owner), so ask the bus first.
bool login1OnBus(const QDBusConnection& bus)
{
    const auto busCall = [](const QString& method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                              QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), method);
    };
    // An error reply or a timeout fails the type or signature check and counts as "not owned";
    // ListActivatableNames then accepts a name the bus can start on demand.
    const QDBusMessage owned = callLogind(bus, busCall(QStringLiteral("NameHasOwner")) << Login1Service);
    if (owned.type() == QDBusMessage::ReplyMessage && owned.signature() == QLatin1String("b")
        && owned.arguments().constFirst().toBool()) {
        return true;
    }
    const QDBusMessage activatable = callLogind(bus, busCall(QStringLiteral("ListActivatableNames")));
    return activatable.type() == QDBusMessage::ReplyMessage && activatable.signature() == QLatin1String("as")
           && activatable.arguments().constFirst().toStringList().contains(Login1Service);
}

std::optional<QList<SessionListEntry>> listSessions(const QDBusConnection& bus)
{
    const QDBusMessage reply =
        callLogind(bus, QDBusMessage::createMethodCall(Login1Service, ManagerPath, ManagerInterface,
                                                       QStringLiteral("ListSessions")));
    // A reply of another shape is no answer: reading it as a(susso) would misread every field.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != SessionListSignature) {
        return std::nullopt;
    }
    // Demarshals through the operator>> registered in the constructor.
    return qdbus_cast<QList<SessionListEntry>>(reply.arguments().constFirst());
}

// The value of one session property, or an invalid QVariant when logind could not give it.
QVariant sessionProperty(const QDBusConnection& bus, const QString& objectPath, const QString& name)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(Login1Service, objectPath, PropertiesInterface, QStringLiteral("Get"));
    call << SessionInterface << name;
    const QDBusMessage reply = callLogind(bus, call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) {
        return {};
    }
    // Get answers with a variant wrapped in QDBusVariant; this unwraps it.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

template <typename T>
T valueOf(const QVariant& value)
{
    // Only an exact type match is read: a missing or wrongly typed property gives the default, so
    // an unanswered Active reads as false and an unanswered Type as an empty string.
    return value.metaType() == QMetaType::fromType<T>() ? value.value<T>() : T{};
}

} // namespace

LogindSessionMonitor::LogindSessionMonitor(QObject* parent)
    : LogindSessionMonitor(Options{}, parent)
{
}

LogindSessionMonitor::LogindSessionMonitor(const Options& options, QObject* parent)
    : QObject(parent)
    , options(options)
{
    // Lets LogindSession travel through queued signal connections.
    qRegisterMetaType<LogindSession>();
    // Without these, QDBusConnection::connect refuses the slots and ListSessions cannot be read.
    qRegisterMetaType<QDBusObjectPath>();
    // Both the entry and the list are registered so that qdbus_cast can read the whole array.
    qDBusRegisterMetaType<SessionListEntry>();
    qDBusRegisterMetaType<QList<SessionListEntry>>();
}

LogindSessionMonitor::~LogindSessionMonitor()
{
    // Unsubscribing first keeps logind's signals from reaching a monitor being destroyed.
    stop();
    // A launch still running belongs to this monitor; nothing would report its end once the monitor is gone.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // Disconnected before the kill so that the resulting finished() cannot call reportLaunch
        // on this half-destroyed monitor; waitForFinished then blocks until the process has ended.
        process->disconnect(this);
        process->kill();
        process->waitForFinished();
    }
}

bool LogindSessionMonitor::start()
{
    // A second start() on a subscribed monitor changes nothing.
    if (subscribed) {
        return true;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        spdlog::warn("LogindSessionMonitor: system D-Bus not available");
        return false;
    }
    // The && chain subscribes to SessionRemoved only after login1 is present and SessionNew is
    // subscribed.
    const bool newSubscribed =
        login1OnBus(bus)
        && bus.connect(Login1Service, ManagerPath, ManagerInterface, QStringLiteral("SessionNew"), this,
                       SLOT(onSessionNew(QString, QDBusObjectPath)));
    const bool removedSubscribed =
        newSubscribed
        && bus.connect(Login1Service, ManagerPath, ManagerInterface, QStringLiteral("SessionRemoved"), this,
                       SLOT(onSessionRemoved(QString, QDBusObjectPath)));
    if (newSubscribed && removedSubscribed) {
        subscribed = true;
        spdlog::info("LogindSessionMonitor: subscribed to logind session signals");
        return true;
    }
    // Half a subscription would be made a second time by the next start.
    if (newSubscribed) {
        bus.disconnect(Login1Service, ManagerPath, ManagerInterface, QStringLiteral("SessionNew"), this,
                       SLOT(onSessionNew(QString, QDBusObjectPath)));
    }
    spdlog::warn("LogindSessionMonitor: failed to subscribe to logind signals (login1 may be missing — "
                 "non-systemd distro?)");
    return false;
}

void LogindSessionMonitor::stop()
{
    if (!subscribed) {
        return;
    }
    // systemBus() is the same shared connection start() used, so these disconnects match its
    // connects.
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.disconnect(Login1Service, ManagerPath, ManagerInterface, QStringLiteral("SessionNew"), this,
                   SLOT(onSessionNew(QString, QDBusObjectPath)));
    bus.disconnect(Login1Service, ManagerPath, ManagerInterface, QStringLiteral("SessionRemoved"), this,
                   SLOT(onSessionRemoved(QString, QDBusObjectPath)));
    subscribed = false;
}

bool LogindSessionMonitor::fetchSession(const QString& objectPath, LogindSession& session)
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    // Only type, state and active are filled here; the caller fills id, user, uid and seat. The
    // return value is the graphical check on the fetched type.
    session.type = valueOf<QString>(sessionProperty(bus, objectPath, QStringLiteral("Type")));
    session.state = valueOf<QString>(sessionProperty(bus, objectPath, QStringLiteral("State")));
    session.active = valueOf<bool>(sessionProperty(bus, objectPath, QStringLiteral("Active")));
    return isGraphical(session.type);
}

void LogindSessionMonitor::onSessionNew(const QString& sessionId, const QDBusObjectPath& objectPath)
{
    LogindSession session;
    if (!fetchSession(objectPath.path(), session)) {
        return;
    }
    session.id = sessionId;
    // SessionNew carries only the ID and object path; user, uid and seat come from a new
    // ListSessions. When that call fails or lists no such ID, they stay empty and 0, and the
    // session is still emitted.
    if (const auto entries = listSessions(QDBusConnection::systemBus())) {
        for (const SessionListEntry& entry : *entries) {
            if (entry.id == session.id) {
                session.user = entry.user;
                session.uid = entry.uid;
                session.seat = entry.seat;
                break;
            }
        }
    }
    spdlog::info("LogindSessionMonitor: new graphical session id={} type={} user={}", session.id, session.type,
                 session.user);
    // Emitted whether or not the session is active.
    emit graphicalSessionStarted(session);
}

void LogindSessionMonitor::onSessionRemoved(const QString& sessionId, const QDBusObjectPath& /*objectPath*/)
{
    spdlog::info("LogindSessionMonitor: session removed id={}", sessionId);
    // Emitted for every removed session, graphical or not, since its type is no longer read.
    emit sessionEnded(sessionId);
}

bool LogindSessionMonitor::launchAgentForSession(const LogindSession& session)
{
    // An empty name would make "--machine=@.host", the caller's own (root's) service manager.
    if (session.user.isEmpty()) {
        spdlog::warn("LogindSessionMonitor: no user for session {}, not launching kivanto-client", session.id);
        return false;
    }
    // The user's service manager may take seconds to start the unit; the event loop runs on meanwhile.
    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // Parented to the process, so it goes away with it; on expiry kill() makes finished() report a
    // crash exit.
    auto* killTimer = new QTimer(process);
    killTimer->setSingleShot(true);
    connect(killTimer, &QTimer::timeout, process, &QProcess::kill);
    const QString user = session.user;
    connect(process, &QProcess::finished, this, [this, process, user](int exitCode, QProcess::ExitStatus status) {
        // The result is the exit code on a normal exit and -1 on a crash or kill: systemctl
        // exiting with 5 is logged as "returned 5".
        reportLaunch(process, user, status == QProcess::NormalExit ? exitCode : -1);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, user](QProcess::ProcessError error) {
        // Every other error comes with finished().
        if (error == QProcess::FailedToStart) {
            // -2 marks a process that never started.
            reportLaunch(process, user, -2);
        }
    });
    // The limit runs from before the start, so it also covers a start that hangs.
    killTimer->start(options.launchKillLimit);
    process->start(QStringLiteral("systemctl"),
                   {QStringLiteral("--user"), QStringLiteral("--machine=%1@.host").arg(user), QStringLiteral("start"),
                    QStringLiteral("kivanto-client.service")});
    // Even when FailedToStart has already been reported, deleteLater keeps the object alive for
    // this state check, which then returns false.
    return process->state() != QProcess::NotRunning;
}

void LogindSessionMonitor::reportLaunch(QProcess* process, const QString& user, int result)
{
    // Disconnecting first means that errorOccurred and finished for one process can report at most
    // once and free it at most once.
    process->disconnect(this);
    process->deleteLater();
    // Any nonzero result, including -1 and -2, is only logged.
    if (result != 0) {
        spdlog::warn("LogindSessionMonitor: systemctl --user --machine=... start kivanto-client.service returned {}",
                     result);
        return;
    }
    spdlog::info("LogindSessionMonitor: launched kivanto-client for {}", user);
}

QList<LogindSession> LogindSessionMonitor::listActiveGraphicalSessions()
{
    // Blocking: one ListSessions plus three property Gets for each listed session.
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        return {};
    }
    const auto entries = listSessions(bus);
    if (!entries) {
        spdlog::warn("LogindSessionMonitor::listActiveGraphicalSessions: ListSessions failed");
        return {};
    }
    QList<LogindSession> sessions;
    for (const SessionListEntry& entry : *entries) {
        LogindSession session;
        // Non-graphical sessions are skipped before their list fields are copied.
        if (!fetchSession(entry.path.path(), session)) {
            continue;
        }
        session.id = entry.id;
        session.uid = entry.uid;
        session.user = entry.user;
        session.seat = entry.seat;
        // Of the graphical sessions, only those logind reports as active are returned.
        if (session.active && isGraphical(session.type)) {
            sessions.append(session);
        }
    }
    return sessions;
}

} // namespace kivanto::platform
