/*
 * Drives one XDG desktop portal screen-cast session over the session D-Bus: CreateSession,
 * SelectSources, optionally SelectDevices, Start, then OpenPipeWireRemote and ConnectToEIS. Each
 * request-style call goes through request(), which subscribes a PortalResponseSink to the Response
 * signal at the predicted request path before sending and then blocks in a nested event loop until
 * the answer or a time-out. start() needs the session handle that createSession() stores, and
 * close() releases both duplicated descriptors and sends Close without waiting. The restore token
 * is read from the user settings at construction and rewritten whenever Start returns a new one.
 */
#include "platform/PortalSession.h"

#include "platform/PortalResponseSink.h"

#include "core/QtFormat.h"
#include "core/SettingsController.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <fcntl.h>

#include <optional>
#include <utility>

namespace kivanto::platform {
namespace {

const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString RemoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString RequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString SessionInterface = QStringLiteral("org.freedesktop.portal.Session");
// Request object paths are this prefix followed by the sender's escaped unique bus name and the
// handle token.
const QString RequestPathPrefix = QStringLiteral("/org/freedesktop/portal/desktop/request/");
// Settings key under which the restore token survives between runs; the constructor reads it and a
// successful Start writes it.
const QString RestoreTokenKey = QStringLiteral("portal/restoreToken");

// Values sent in the portal's option maps: the monitor source type, the embedded cursor mode, the
// persist mode and the device bitmask.
constexpr quint32 SourceTypeMonitor = 1;
constexpr quint32 CursorModeEmbedded = 2; // the cursor is drawn into the stream
// With this persist mode the Start answer may carry a restore_token that a later session sends
// back in SelectSources.
constexpr quint32 PersistUntilRevoked = 2;
constexpr quint32 DeviceKeyboardAndPointer = 3; // keyboard 1 | pointer 2

// Emitted through error() when Start produced no Response within startTimeout, as opposed to a
// refusal.
const QString StartTimedOutText =
    QStringLiteral("Portal Start did not respond — known GNOME/xdg-portal bug on X11 sessions. Please use a "
                   "Wayland session or reinstall on a system with a working portal.");
// Emitted through error() when Start answered with any code other than success.
const QString StartRefusedText = QStringLiteral("Portal session start refused");

// Opened fresh on each use; the constructor reads the token from it and start() writes and syncs
// it.
QSettings userStore()
{
    return {QSettings::NativeFormat, QSettings::UserScope, SettingsController::kOrganisation,
            SettingsController::kUserApplication};
}

// The path at which the portal answers a request with this handle token: the caller's unique bus name
// without ':' and with '.' as '_', then the token.
QString predictedRequestPath(const QDBusConnection& bus, const QString& handleToken)
{
    // For a unique name such as :1.42 the steps below give 1_42, so handle token kivanto2 is
    // expected at the prefix plus 1_42/kivanto2.
    QString sender = bus.baseService();
    if (sender.startsWith(QLatin1Char(':'))) {
        sender.remove(0, 1);
    }
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return RequestPathPrefix + sender + QLatin1Char('/') + handleToken;
}

// Keeps a sink subscribed to the Response signal at one request path while it lives.
class ResponseSubscription {
public:
    // The connect is made in the initializer, so subscribed records whether it succeeded and the
    // destructor only disconnects what was connected.
    ResponseSubscription(QDBusConnection bus, QString path, PortalResponseSink* sink)
        : bus(std::move(bus))
        , path(std::move(path))
        , sink(sink)
        , subscribed(this->bus.connect(PortalService, this->path, RequestInterface, QStringLiteral("Response"), sink,
                                       SLOT(onResponse(quint32, QVariantMap))))
    {
    }
    ~ResponseSubscription()
    {
        if (subscribed) {
            bus.disconnect(PortalService, path, RequestInterface, QStringLiteral("Response"), sink,
                           SLOT(onResponse(quint32, QVariantMap)));
        }
    }
    // Not copyable, so exactly one object disconnects each subscription.
    ResponseSubscription(const ResponseSubscription&) = delete;
    ResponseSubscription& operator=(const ResponseSubscription&) = delete;

private:
    QDBusConnection bus;
    QString path;
    PortalResponseSink* sink;
    bool subscribed;
};

// Runs a nested event loop on the calling thread until the sink has the answer or the time-out has passed.
PortalResponse waitForRequest(const QString& requestPath, std::chrono::milliseconds timeout,
                              const PortalResponseSink& sink)
{
    // If the answer already arrived while the blocking call was in flight, no loop is run at all.
    if (!sink.received()) {
        QEventLoop loop;
        // Both the answer and the timer quit the same loop; afterwards received() tells which of
        // them ended it.
        QObject::connect(&sink, &PortalResponseSink::responseStored, &loop, &QEventLoop::quit);
        // The timer uses the loop as its context, so it is dropped with the loop and cannot fire
        // after an early answer has ended the wait.
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        // The sink's slot runs inside this loop when the Response signal arrives.
        loop.exec();
    }
    if (sink.received()) {
        return {sink.code(), sink.results()};
    }
    spdlog::error("PortalSession: timed out waiting for Response at {} after {}ms (likely portal hang — see "
                  "GNOME/xdg-portal RemoteDesktop bug on X11 sessions)",
                  requestPath, timeout.count());
    // An empty result map with TimedOut lets callers tell a missing answer from a portal failure
    // code.
    return {PortalResponse::TimedOut, {}};
}

// A descriptor of our own for the one in the message argument, or -1. Qt's copy dies with the message.
int duplicateDescriptor(const QVariant& argument)
{
    // Anything that is not a Unix descriptor, such as an absent argument, yields -1.
    if (argument.metaType() != QMetaType::fromType<QDBusUnixFileDescriptor>()) {
        return -1;
    }
    const auto descriptor = argument.value<QDBusUnixFileDescriptor>();
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 0 upward and sets close-on-exec, so
    // spawned child processes do not inherit it; a failing fcntl also gives -1.
    return descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
}

// A "position" or "size" property, (ii); a value of another type counts as absent.
std::optional<std::pair<int, int>> intPair(const QVariant& value)
{
    // Nested D-Bus structures arrive inside the variant as an unmarshalled QDBusArgument, not as a
    // Qt type.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = value.value<QDBusArgument>();
    // The signature check keeps the extraction below from reading a mismatched type; (ii) holding
    // 1920 and 0 gives the pair (1920, 0).
    if (argument.currentSignature() != QLatin1String("(ii)")) {
        return std::nullopt;
    }
    int first = 0;
    int second = 0;
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return std::pair{first, second};
}

// Qt's isValid() only says that the service has an owner; the interface is offered when the object's
// introspection names it as well. Qt keeps an interface's description per connection once it has seen it.
bool interfaceOffered(const QDBusConnection& bus, const QString& interface)
{
    // Construction introspects the object, so both a valid object and no error afterwards are
    // needed for the interface to count as offered.
    const QDBusInterface object(PortalService, PortalPath, interface, bus);
    return object.isValid() && !object.lastError().isValid();
}

QString stringOf(const QVariant& value)
{
    // Any non-string value, including an absent key, becomes an empty string, which callers treat
    // as missing.
    return value.metaType() == QMetaType::fromType<QString>() ? value.toString() : QString();
}

} // namespace

PortalSession::PortalSession(QObject* parent)
    : PortalSession(Options{}, parent)
{
}

// The restore token is loaded once here; an absent or non-string setting leaves it empty, so
// SelectSources sends none.
PortalSession::PortalSession(const Options& options, QObject* parent)
    : QObject(parent)
    , service(PortalService)
    , objectPath(PortalPath)
    , screenCastInterface(ScreenCastInterface)
    , remoteDesktopInterface(RemoteDesktopInterface)
    , options(options)
    , restoreToken(stringOf(userStore().value(RestoreTokenKey)))
{
}

PortalSession::~PortalSession()
{
    // Closes the portal session and releases the descriptors even when the owner never called
    // close().
    close();
}

QString PortalSession::newToken()
{
    // Pre-increment makes the first token kivanto1 and the next kivanto2; the counter is per
    // object, so two sessions issue the same tokens.
    return QStringLiteral("kivanto%1").arg(++tokenCounter);
}

PortalResponse PortalSession::request(const QDBusMessage& call, const QString& handleToken,
                                      std::chrono::milliseconds timeout, QDBusMessage& reply)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    PortalResponseSink sink;
    // Subscribed before the call goes out: a portal may answer before its reply reaches us.
    const QString predictedPath = predictedRequestPath(bus, handleToken);
    // Lives until request() returns, so the sink stays connected through the wait below; its
    // destructor disconnects.
    const ResponseSubscription early(bus, predictedPath, &sink);
    // A blocking call; a ReplyMessage normally carries the request object path as its first
    // argument.
    reply = bus.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // A failed call returns a default PortalResponse, whose code is TimedOut, without waiting;
        // callers check reply.type() before the code.
        return {};
    }
    // If the reply carries no object path, the predicted path is taken as where the Response will
    // come.
    QString requestPath = predictedPath;
    const QVariant first = reply.arguments().value(0);
    if (first.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        requestPath = first.value<QDBusObjectPath>().path();
    }
    // A portal that names another path answers there; only then can an early answer be missed.
    std::optional<ResponseSubscription> late;
    if (requestPath != predictedPath) {
        // The early subscription stays as well, so the sink listens on both paths until the wait
        // ends.
        late.emplace(bus, requestPath, &sink);
    }
    return waitForRequest(requestPath, timeout, sink);
}

bool PortalSession::createSession()
{
    // Without a session bus no request can be sent, so this fails before any token is drawn.
    if (!QDBusConnection::sessionBus().isConnected()) {
        spdlog::error("PortalSession: session D-Bus not connected");
        return false;
    }
    // Two separate tokens: session_handle_token names the session object, handle_token names the
    // request whose Response is awaited.
    const QString sessionToken = newToken();
    const QString handleToken = newToken();
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, objectPath, screenCastInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("session_handle_token"), sessionToken},
                        {QStringLiteral("handle_token"), handleToken}};
    QDBusMessage reply;
    const PortalResponse response = request(call, handleToken, options.requestTimeout, reply);
    // The call's own failure is checked first, because request() then reports TimedOut without
    // having waited.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        spdlog::error("PortalSession: CreateSession D-Bus call failed: {}", reply.errorMessage());
        return false;
    }
    if (response.code != PortalResponse::Success) {
        spdlog::error("PortalSession: CreateSession Response code={}", response.code);
        return false;
    }
    // The session handle is the object path that start() wraps as QDBusObjectPath and close()
    // sends Close to.
    const QString handle = stringOf(response.results.value(QStringLiteral("session_handle")));
    if (handle.isEmpty()) {
        spdlog::error("PortalSession: CreateSession returned empty session_handle");
        return false;
    }
    // Set only on full success, so start() refuses to run after any failure above.
    sessionHandle = handle;
    spdlog::info("PortalSession: created session {}", sessionHandle);
    return true;
}

bool PortalSession::start()
{
    if (sessionHandle.isEmpty()) {
        spdlog::error("PortalSession::start called before createSession");
        return false;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Every later call on this session passes the handle as an object path, not as a string.
    const QVariant session = QVariant::fromValue(QDBusObjectPath(sessionHandle));
    QDBusMessage reply;

    {
        const QString token = newToken();
        // Asks for a single monitor with the cursor drawn in and permission kept until revoked.
        QVariantMap sourceOptions{
            {QStringLiteral("handle_token"), token},
            {QStringLiteral("types"), QVariant::fromValue(SourceTypeMonitor)},
            {QStringLiteral("multiple"), false},
            {QStringLiteral("cursor_mode"), QVariant::fromValue(CursorModeEmbedded)},
            {QStringLiteral("persist_mode"), QVariant::fromValue(PersistUntilRevoked)},
        };
        // An empty token is left out of the map entirely rather than sent as an empty string.
        if (!restoreToken.isEmpty()) {
            sourceOptions.insert(QStringLiteral("restore_token"), restoreToken);
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, objectPath, screenCastInterface, QStringLiteral("SelectSources"));
        call << session << sourceOptions;
        const PortalResponse response = request(call, token, options.requestTimeout, reply);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            spdlog::error("PortalSession: SelectSources failed: {}", reply.errorMessage());
            return false;
        }
        if (response.code != PortalResponse::Success) {
            spdlog::error("PortalSession: SelectSources Response code={}", response.code);
            return false;
        }
    }

    // RemoteDesktop's SelectDevices is sent only when the portal object's introspection lists that
    // interface.
    if (remoteDesktopAvailable()) {
        const QString token = newToken();
        QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, remoteDesktopInterface,
                                                           QStringLiteral("SelectDevices"));
        call << session
             << QVariantMap{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("types"), QVariant::fromValue(DeviceKeyboardAndPointer)}};
        // Whatever the answer, capture goes on; only input injection depends on it.
        request(call, token, options.requestTimeout, reply);
        // The Response code and any time-out are ignored here; only a failed call is logged.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            spdlog::warn("PortalSession: SelectDevices failed (input injection will be unavailable): {}",
                         reply.errorMessage());
        }
    }

    {
        const QString token = newToken();
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, objectPath, screenCastInterface, QStringLiteral("Start"));
        // The empty string is Start's parent window argument.
        call << session << QString() << QVariantMap{{QStringLiteral("handle_token"), token}};
        // Uses startTimeout rather than requestTimeout; with the defaults that is 60000 ms instead
        // of 10000 ms.
        const PortalResponse response = request(call, token, options.startTimeout, reply);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            spdlog::error("PortalSession: Start failed: {}", reply.errorMessage());
            return false;
        }
        // A time-out gets its own message; every other non-success code, such as 1 for a cancelled
        // dialog, falls to the refusal below.
        if (response.code == PortalResponse::TimedOut) {
            emit error(StartTimedOutText);
            return false;
        }
        if (response.code != PortalResponse::Success) {
            spdlog::error("PortalSession: Start Response code={} (user cancelled or error)", response.code);
            emit error(StartRefusedText);
            return false;
        }
        // Only a string token replaces the stored one; when Start returns none, the old token
        // stays both in memory and in the settings.
        const QVariant newRestoreToken = response.results.value(QStringLiteral("restore_token"));
        if (newRestoreToken.metaType() == QMetaType::fromType<QString>()) {
            restoreToken = newRestoreToken.toString();
            QSettings store = userStore();
            store.setValue(RestoreTokenKey, restoreToken);
            // Synced at once so the new token is on disk before the session goes on.
            store.sync();
            spdlog::info("PortalSession: persisted restore_token");
        }
        // Appends the streams to monitorList, which close() empties.
        readStreams(response.results);
    }

    // Not a request: the descriptor comes straight back in the method reply, so a plain blocking
    // call suffices.
    QDBusMessage remote =
        QDBusMessage::createMethodCall(service, objectPath, screenCastInterface, QStringLiteral("OpenPipeWireRemote"));
    remote << session << QVariantMap();
    reply = bus.call(remote);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        spdlog::error("PortalSession: OpenPipeWireRemote failed: {}", reply.errorMessage());
        return false;
    }
    // A reply without a usable descriptor still lets start() go on; pipewireFd() then reports
    // none.
    pipewireDescriptor.reset(duplicateDescriptor(reply.arguments().value(0)));

    QDBusMessage eis =
        QDBusMessage::createMethodCall(service, objectPath, remoteDesktopInterface, QStringLiteral("ConnectToEIS"));
    eis << session << QVariantMap();
    reply = bus.call(eis);
    // ConnectToEIS is tried whether or not the RemoteDesktop interface was found; an error reply
    // or missing descriptor just leaves eisFd() at none.
    const int eisDuplicate =
        reply.type() == QDBusMessage::ReplyMessage ? duplicateDescriptor(reply.arguments().value(0)) : -1;
    if (eisDuplicate >= 0) {
        eisDescriptor.reset(eisDuplicate);
        spdlog::info("PortalSession: libei fd acquired");
    } else {
        spdlog::info("PortalSession: ConnectToEIS not supported on this compositor — input injection via portal "
                     "disabled (falling back to XTest if X11)");
    }

    // Reached only after Start succeeded and OpenPipeWireRemote returned a reply; a missing EIS
    // connection does not prevent it.
    startedFlag = true;
    emit started();
    return true;
}

void PortalSession::readStreams(const QVariantMap& results)
{
    // a(ua{sv}): node ID and properties per stream. Another type counts as no streams.
    const QVariant value = results.value(QStringLiteral("streams"));
    // As in intPair, the nested array arrives as a QDBusArgument; a missing key also returns here,
    // leaving monitorList unchanged.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return;
    }
    const auto streams = value.value<QDBusArgument>();
    if (streams.currentSignature() != QLatin1String("a(ua{sv})")) {
        return;
    }
    // Names follow answer order: the first stream is Monitor 1 and the second Monitor 2, whatever
    // their node IDs.
    int position = 0;
    streams.beginArray();
    while (!streams.atEnd()) {
        quint32 nodeId = 0;
        QVariantMap properties;
        streams.beginStructure();
        streams >> nodeId >> properties;
        streams.endStructure();

        PortalMonitor monitor;
        monitor.nodeId = nodeId;
        monitor.name = QStringLiteral("Monitor %1").arg(++position);
        // A stream whose position or size is absent or of another shape keeps 0 in those fields.
        if (const auto topLeft = intPair(properties.value(QStringLiteral("position")))) {
            std::tie(monitor.x, monitor.y) = *topLeft;
        }
        if (const auto size = intPair(properties.value(QStringLiteral("size")))) {
            std::tie(monitor.width, monitor.height) = *size;
        }
        monitorList.push_back(monitor);
    }
    streams.endArray();
}

void PortalSession::close()
{
    // Resetting descriptors that are already empty does nothing, which lets the destructor call
    // close() after an explicit close().
    pipewireDescriptor.reset();
    eisDescriptor.reset();
    if (!sessionHandle.isEmpty()) {
        // Not waited for: the portal ends the session whether or not we read its reply.
        QDBusConnection::sessionBus().send(
            QDBusMessage::createMethodCall(service, sessionHandle, SessionInterface, QStringLiteral("Close")));
        // Clearing the handle makes a second close() skip the message and makes start() refuse
        // until createSession() runs again.
        sessionHandle.clear();
    }
    monitorList.clear();
    startedFlag = false;
}

bool PortalSession::remoteDesktopAvailable() const
{
    // Checked on the session bus each time start() runs; the result is not stored in the object.
    return interfaceOffered(QDBusConnection::sessionBus(), remoteDesktopInterface);
}

bool PortalSession::isAvailable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // A disconnected bus answers false without any introspection.
    return bus.isConnected() && interfaceOffered(bus, ScreenCastInterface);
}

std::vector<PortalMonitor> PortalSession::queryMonitors()
{
    return queryMonitors(Options{});
}

std::vector<PortalMonitor> PortalSession::queryMonitors(const Options& options)
{
    // A temporary session with its own token counter; it reads the stored restore token like any
    // other and writes back a new one if Start returns it.
    PortalSession session(options);
    std::vector<PortalMonitor> monitors;
    // start() runs only if createSession() succeeded; on either failure the destructor still
    // closes whatever was created.
    if (session.createSession() && session.start()) {
        // Copied out before close(), which clears the list.
        monitors = session.monitors();
        session.close();
    }
    return monitors;
}

} // namespace kivanto::platform
