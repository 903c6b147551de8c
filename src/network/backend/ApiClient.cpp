/*
 * Implements the backend REST client. Each endpoint operation builds a JSON body, leaving out
 * empty optional fields, and passes it through getJson, postJson or patchJson into send. send
 * builds the HTTPS request, adds the bearer token and a deadline, and routes the finished reply to
 * onReplyFinished. A 401 on an authenticated first attempt is parked by handleUnauthorized, shares
 * one re-auth round (reAuthInProgress, pendingRequests, reAuthTimer) with every other parked
 * request, and is later replayed by setToken or answered with 401 by the guard or
 * failPendingReplaysOnReAuthError. Every other outcome reaches the callback, if one was given, as
 * status plus parsed body.
 */
#include "network/backend/ApiClient.h"

#include "core/JsonFields.h"
#include "core/LogText.h"
#include "core/QtFormat.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kivanto {

namespace {

using nlohmann::json;

// Null for a body that is empty, not JSON or nested too deeply. The parsed value is moved out, never copied.
json parseJson(const QByteArray& bytes)
{
    // An empty reply yields null without calling the bounded parser.
    if (bytes.isEmpty()) {
        return nullptr;
    }
    // Any refusal by the bounded parser arrives as an empty optional and becomes a null value
    // here.
    return parseJsonBounded(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
        .value_or(nullptr);
}

// Prefers the server's own "detail" string. For example, {"detail":"expired"} gives "expired",
// while a null body or one without that string gives the caller's fixed text.
QString errorText(const json& body, const QString& fixedText)
{
    return stringMember(body, "detail").value_or(fixedText);
}

// Empty strings are left out of the body entirely, not sent as "", so optional fields appear only
// when the caller has a value.
void putIfSet(json& body, const char* name, const QString& value)
{
    if (!value.isEmpty()) {
        body[name] = value.toStdString();
    }
}

// Used only for the timeout log line. The final return covers a Method value outside the three
// named ones.
const char* verbOf(ApiClient::Method method)
{
    switch (method) {
    case ApiClient::Method::Post:
        return "POST";
    case ApiClient::Method::Get:
        return "GET";
    case ApiClient::Method::Patch:
        return "PATCH";
    }
    return "GET";
}

} // namespace

// Uses the default Options: a 30 s transfer timeout, a 30 s re-auth guard and no extra CAs.
ApiClient::ApiClient(const QUrl& baseUrl, QObject* parent)
    : ApiClient(baseUrl, Options{}, parent)
{
}

ApiClient::ApiClient(const QUrl& baseUrl, const Options& options, QObject* parent)
    : QObject(parent)
    , base(baseUrl)
    , network(new QNetworkAccessManager(this))
    , tlsConfiguration(QSslConfiguration::defaultConfiguration())
    , reAuthTimer(new QTimer(this))
    , transferTimeout(options.transferTimeout)
{
    // send copies this configuration into every request. With VerifyPeer, a server whose
    // certificate chains to neither list fails the handshake and its reply finishes as a network
    // error.
    tlsConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + options.extraCaCertificates);
    tlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);

    // Single-shot: handleUnauthorized starts it once per re-auth round, and setToken or
    // failPendingReplaysOnReAuthError stops it.
    reAuthTimer->setSingleShot(true);
    reAuthTimer->setInterval(options.reAuthGuardInterval);
    connect(reAuthTimer, &QTimer::timeout, this, &ApiClient::onReAuthGuardExpired);
}

ApiClient::~ApiClient()
{
    // Stopped first so onReAuthGuardExpired cannot fire while the client is being torn down.
    reAuthTimer->stop();
    // Replies still in flight go with the access manager; their callbacks must not run on a dying client.
    for (QNetworkReply* reply : network->findChildren<QNetworkReply*>()) {
        // Only connections into this client are dropped, which removes each reply's finished
        // handler.
        reply->disconnect(this);
    }
    // Deleting the manager here takes its in-flight replies, and with them their deadline timers,
    // while the client's members still exist.
    delete network;
}

void ApiClient::setBaseUrl(const QUrl& url)
{
    // Requests already parked store only their path, so a replay after this call goes to the new
    // base.
    base = url;
}

void ApiClient::setToken(const QString& token)
{
    // Read before the token changes. An empty token during a round leaves the requests parked
    // until the guard fires, and a token set outside a round only replaces the header value.
    const bool wasWaiting = reAuthInProgress;
    bearerToken = token;
    if (wasWaiting && !token.isEmpty()) {
        // The round ends before replaying. A replay refused again comes back with isReplay set and
        // reaches its caller with 401, while a fresh request refused later starts a new round.
        reAuthTimer->stop();
        reAuthInProgress = false;
        replayPendingRequests();
    }
}

void ApiClient::getJson(const QString& path, ReplyCallback callback, bool requireAuth)
{
    // A GET sends an empty body and gets no Content-Type header.
    send(Method::Get, path, QByteArray(), std::move(callback), requireAuth, false);
}

void ApiClient::postJson(const QString& path, const json& body, ReplyCallback callback, bool requireAuth)
{
    // The compact bytes are also what a parked request keeps for its replay.
    send(Method::Post, path, QByteArray::fromStdString(compactJson(body)), std::move(callback), requireAuth, false);
}

void ApiClient::patchJson(const QString& path, const json& body, ReplyCallback callback, bool requireAuth)
{
    send(Method::Patch, path, QByteArray::fromStdString(compactJson(body)), std::move(callback), requireAuth, false);
}

void ApiClient::send(Method method, const QString& path, const QByteArray& body, ReplyCallback callback,
                     bool requireAuth, bool isReplay)
{
    QUrl url = base;
    url.setPath(path, QUrl::DecodedMode);
    QNetworkRequest request(url);
    request.setSslConfiguration(tlsConfiguration);
    if (method != Method::Get) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    // An authenticated request sent before any token exists goes out without the header.
    if (requireAuth && !bearerToken.isEmpty()) {
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + bearerToken.toUtf8());
    }

    QNetworkReply* reply = nullptr;
    switch (method) {
    case Method::Get:
        reply = network->get(request);
        break;
    case Method::Post:
        reply = network->post(request, body);
        break;
    case Method::Patch:
        reply = network->sendCustomRequest(request, QByteArrayLiteral("PATCH"), body);
        break;
    }

    // The deadline covers the whole exchange, so a server that accepts and then stays silent cannot hold the
    // request open; the abort finishes the reply like any other network failure.
    auto timedOut = std::make_shared<bool>(false);
    // The flag is shared through a shared_ptr because both the abort lambda and the finished
    // lambda outlive this call. The timer is parented to the reply, so it dies with the reply and
    // never needs stopping.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    // Counts from the moment of sending and covers connect, TLS, upload and download together.
    deadline->start(transferTimeout);

    // Everything needed to park and replay the request is captured by value. With this as the
    // context, the destructor's disconnect removes this handler.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, method, path, body, callback = std::move(callback), requireAuth, isReplay, timedOut] {
                // The flag is read only when the reply finishes, so an abort by the deadline shows
                // here as true.
                onReplyFinished(reply, method, path, body, callback, requireAuth, isReplay, *timedOut);
            });
}

void ApiClient::onReplyFinished(QNetworkReply* reply, Method method, const QString& path, const QByteArray& body,
                                const ReplyCallback& callback, bool requireAuth, bool isReplay, bool timedOut)
{
    // Deferred deletion keeps the reply valid for the reads below.
    reply->deleteLater();

    if (timedOut) {
        spdlog::warn("Request {} {} timed out after {} ms", verbOf(method), path, transferTimeout.count());
    }
    // Only POST network errors get their own error line; failures of other verbs show up through
    // status 0 alone.
    if (method == Method::Post && reply->error() != QNetworkReply::NoError) {
        spdlog::error("Network error on POST {}: {} ({})", reply->request().url(), reply->errorString(),
                      static_cast<int>(reply->error()));
    }

    // A reply cut off by the deadline counts as no reply at all, even when a status line had arrived.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply without a status attribute, such as a refused connection or a TLS failure, also
    // gives 0.
    const int status = timedOut || !statusAttribute.isValid() ? 0 : statusAttribute.toInt();

    // When handleUnauthorized declines (no auth required, already a replay, or the queue is full),
    // the 401 falls through to the callback like any other status.
    if (status == 401 && handleUnauthorized(method, path, body, callback, requireAuth, isReplay)) {
        return;
    }

    if (status == 0) {
        // Covers timeouts as well as connection and TLS failures.
        emit requestUnanswered(path);
    }
    // An aborted reply may hold a partial body, so none is read.
    const json replyBody = timedOut ? json(nullptr) : parseJson(reply->readAll());
    if (callback) {
        callback(status, replyBody);
    }
}

bool ApiClient::handleUnauthorized(Method method, const QString& path, const QByteArray& body,
                                   const ReplyCallback& callback, bool requireAuth, bool isReplay)
{
    // Login requests and second attempts are never parked, so a replay that is refused again
    // cannot loop.
    if (!requireAuth || isReplay) {
        return false;
    }
    // For example, with 16 parked, a 17th 401 reaches its caller directly as 401.
    if (pendingRequests.size() >= static_cast<size_t>(MaxPendingRequests)) {
        spdlog::warn("Pending-retry queue full ({}), dropping request to {}", MaxPendingRequests, path);
        return false;
    }
    pendingRequests.push_back(PendingRequest{method, path, body, callback});
    // Only the first 401 of a round starts the guard and emits tokenExpired; later ones just join
    // the queue.
    if (reAuthInProgress) {
        return true;
    }
    reAuthInProgress = true;
    reAuthTimer->start();
    spdlog::warn("Got 401 on {} — requesting re-authentication", path);
    emit tokenExpired();
    return true;
}

void ApiClient::onReAuthGuardExpired()
{
    // A round already ended by setToken or by a failure call leaves nothing to do.
    if (!reAuthInProgress) {
        return;
    }
    spdlog::warn("Re-authentication timed out; failing {} queued request(s)", pendingRequests.size());
    failPendingReplaysOnReAuthError(QStringLiteral("re-auth timeout"));
}

void ApiClient::failPendingReplaysOnReAuthError(const QString& reason)
{
    // Clearing the round here means the next 401 starts a new one and emits tokenExpired again.
    reAuthTimer->stop();
    reAuthInProgress = false;
    if (pendingRequests.empty()) {
        return;
    }
    spdlog::warn("Failing {} queued request(s): {}", pendingRequests.size(), reason);
    // Callbacks may start new requests, which may park again: work on the taken list only.
    const std::vector<PendingRequest> failed = std::exchange(pendingRequests, {});
    // Shaped like a server error, so errorText in sessionReply yields the reason. A guard timeout,
    // for example, gives callback(401, {"detail":"re-auth timeout"}).
    const json body = {{"detail", reason.toStdString()}};
    for (const PendingRequest& request : failed) {
        if (request.callback) {
            request.callback(401, body);
        }
    }
}

void ApiClient::replayPendingRequests()
{
    if (pendingRequests.empty()) {
        return;
    }
    spdlog::info("Replaying {} request(s) with refreshed token", pendingRequests.size());
    // Taking the whole list first means a request that parks during the loop lands in a fresh
    // queue rather than in the one being walked.
    std::vector<PendingRequest> replays = std::exchange(pendingRequests, {});
    for (PendingRequest& request : replays) {
        // The parked bytes are the compact body that went out the first time.
        send(request.method, request.path, request.body, std::move(request.callback), true, true);
    }
}

// ---- Endpoint operations

void ApiClient::autoRegister(const QString& clientName, const QString& agentVersion, const QString& machineFingerprint,
                             const QString& deviceSecret)
{
    // Started as an object so that, with all four fields empty, the body is {}; a default json is
    // null and would be sent as null.
    json body = json::object();
    putIfSet(body, "client_name", clientName);
    putIfSet(body, "agent_version", agentVersion);
    putIfSet(body, "machine_fingerprint", machineFingerprint);
    putIfSet(body, "device_secret", deviceSecret);
    // Login calls go without the token and are never parked, so a 401 here reaches
    // handleCredentialsReply.
    postJson(
        QStringLiteral("/auth/auto-register"), body,
        [this](int status, const json& reply) { handleCredentialsReply(true, status, reply); }, false);
}

void ApiClient::autoLogin(const QString& clientId, const QString& deviceSecret, const QString& clientName)
{
    json body = {{"client_id", clientId.toStdString()}, {"device_secret", deviceSecret.toStdString()}};
    putIfSet(body, "client_name", clientName);
    postJson(
        QStringLiteral("/auth/auto-login"), body,
        [this](int status, const json& reply) { handleCredentialsReply(false, status, reply); }, false);
}

// Any status other than 200 fails, and so does a 200 missing fields. Registration also needs
// device_secret: a 200 with client_id and token but no secret counts as a failure.
void ApiClient::handleCredentialsReply(bool registration, int status, const json& body)
{
    const std::optional<QString> clientId = stringMember(body, "client_id");
    const std::optional<QString> token = stringMember(body, "token");
    const std::optional<QString> deviceSecret = stringMember(body, "device_secret");
    const bool complete = clientId && token && (!registration || deviceSecret);

    if (status != 200 || !complete) {
        const QString error = errorText(body, registration ? QStringLiteral("Auto-registration failed")
                                                           : QStringLiteral("Auto-login failed"));
        if (registration) {
            // Server-supplied text is escaped before it reaches the log.
            spdlog::warn("Auto-register failed: {}", escapeForLog(error.toStdString()));
        } else {
            spdlog::warn("Auto-login failed: {}", escapeForLog(error.toStdString()));
        }
        // A failed login only emits authError; requests parked in the current round wait for the
        // guard or for failPendingReplaysOnReAuthError.
        emit authError(error);
        return;
    }

    ownClientId = *clientId;
    // Through setToken, this also ends a pending re-auth round and replays the parked requests.
    setToken(*token);
    // company_name is optional and becomes an empty string when absent.
    const QString companyName = stringMember(body, "company_name").value_or(QString());
    if (registration) {
        spdlog::info("Auto-registered as client {}", escapeForLog(clientId->toStdString()));
        // *deviceSecret is present here, because a registration reply is complete only when it
        // includes one.
        emit autoRegisterSuccess(*clientId, *deviceSecret, *token, companyName);
    } else {
        spdlog::info("Auto-login successful for client {}", escapeForLog(clientId->toStdString()));
        emit authSuccess(*clientId, *token, companyName);
    }
}

void ApiClient::sendHeartbeat(const QString& localIp, const QString& publicIp, const QString& natType)
{
    // ownClientId is empty until a login succeeds. The heartbeat requires auth, so a 401 parks it
    // like any other request.
    json body = {{"client_id", ownClientId.toStdString()},
                 {"agent_version", QCoreApplication::applicationVersion().toStdString()}};
    putIfSet(body, "local_ip", localIp);
    putIfSet(body, "public_ip", publicIp);
    putIfSet(body, "nat_type", natType);
    // The reply body is ignored; a timeout arrives as heartbeatFailed(0).
    postJson(QStringLiteral("/clients/heartbeat"), body, [this](int status, const json&) {
        if (status == 200) {
            emit heartbeatSent();
        } else {
            spdlog::warn("Heartbeat failed with status {}", status);
            emit heartbeatFailed(status);
        }
    });
}

// Only exactly 200 counts as success, so a 201 or 204 is reported through requestError.
ApiClient::ReplyCallback ApiClient::sessionReply(const QString& label, const QString& fixedError,
                                                 std::function<void(const json&)> success, quint64 tag)
{
    return [this, label, fixedError, success = std::move(success), tag](int status, const json& body) {
        if (status == 200) {
            success(body);
        } else {
            emit requestError(label, status, errorText(body, fixedError), tag);
        }
    };
}

void ApiClient::createSession(const QString& targetClientId, const QString& sessionPassword, const QString& purpose,
                              const QString& masterEcdhPublicKey, const QString& masterSpake2Element, quint64 tag)
{
    // The master is always this client, taken from the id the last successful login returned.
    json body = {{"master_client_id", ownClientId.toStdString()}, {"target_client_id", targetClientId.toStdString()}};
    putIfSet(body, "session_password", sessionPassword);
    putIfSet(body, "purpose", purpose);
    putIfSet(body, "master_ecdh_public_key", masterEcdhPublicKey);
    putIfSet(body, "master_spake2_element", masterSpake2Element);
    postJson(QStringLiteral("/sessions/create"), body,
             sessionReply(
                 QStringLiteral("/sessions/create"), QStringLiteral("Session creation failed"),
                 [this, tag](const json& reply) { emit sessionCreated(reply, tag); }, tag));
}

void ApiClient::handshakeAck(const QString& sessionId, const QString& targetEcdhPublicKey, const QString& targetNatType,
                             const QString& preferredRelayId, const QString& targetSpake2Element, quint64 tag)
{
    json body = {{"target_client_id", ownClientId.toStdString()}};
    putIfSet(body, "target_ecdh_public_key", targetEcdhPublicKey);
    putIfSet(body, "target_nat_type", targetNatType);
    putIfSet(body, "preferred_relay_id", preferredRelayId);
    putIfSet(body, "target_spake2_element", targetSpake2Element);
    // The session id goes into the path as given. The label carries a literal "..." in its place,
    // so requestError never includes the id.
    postJson(QStringLiteral("/sessions/") + sessionId + QStringLiteral("/handshake-ack"), body,
             sessionReply(
                 QStringLiteral("/sessions/.../handshake-ack"), QStringLiteral("Handshake ACK failed"),
                 [this, tag](const json& reply) { emit sessionUpdated(reply, tag); }, tag));
}

void ApiClient::completeSession(const QString& sessionId, const QString& connectionMethod, const QString& relayNodeId,
                                quint64 tag)
{
    json body = {{"connection_method", connectionMethod.toStdString()}};
    putIfSet(body, "relay_node_id", relayNodeId);
    patchJson(QStringLiteral("/sessions/") + sessionId + QStringLiteral("/complete"), body,
              sessionReply(
                  QStringLiteral("/sessions/.../complete"), QStringLiteral("Session complete failed"),
                  [this, tag](const json& reply) { emit sessionUpdated(reply, tag); }, tag));
}

void ApiClient::closeSession(const QString& sessionId, const QString& reason, qint64 transferredBytes, quint64 tag)
{
    // The byte count is sent as a signed 64-bit JSON number.
    json body = {{"transferred_bytes", static_cast<std::int64_t>(transferredBytes)}};
    putIfSet(body, "reason", reason);
    patchJson(QStringLiteral("/sessions/") + sessionId + QStringLiteral("/close"), body,
              sessionReply(
                  QStringLiteral("/sessions/.../close"), QStringLiteral("Session close failed"),
                  [this, tag](const json& reply) { emit sessionUpdated(reply, tag); }, tag));
}

void ApiClient::getClient(const QString& clientId)
{
    // Uses sessionReply with tag 0, matching requestError's documented tag for getClient.
    getJson(QStringLiteral("/clients/") + clientId,
            sessionReply(
                QStringLiteral("/clients/..."), QStringLiteral("Get client failed"),
                [this](const json& reply) { emit clientInfoReceived(reply); }, 0));
}

void ApiClient::getCompanyClients(ReplyCallback callback)
{
    // The caller's callback gets the raw status and body; no signal is emitted.
    getJson(QStringLiteral("/clients/company-clients"), std::move(callback));
}

void ApiClient::getRelayCandidates(ReplyCallback callback)
{
    getJson(QStringLiteral("/nat/relay-candidates"), std::move(callback));
}

} // namespace kivanto
