/*
 * Implements the signaling client's connection cycle: connectToServer stores the URL, id and token
 * and opens the socket, onConnected sends AUTH, and AUTH_OK in dispatch stops the connect timer
 * and resets the attempt count. Every close passes through onDisconnected, which either schedules
 * attemptReconnect after a doubling delay or, once the attempt count has reached the maximum, only
 * emits disconnected. Incoming text is parsed with a depth bound, emitted whole through
 * messageReceived, then routed by its "type" member to a typed signal. reconnectAttempts,
 * stoppedOnPurpose and gaveUp are shared by these paths and decide whether a close leads to
 * another attempt.
 */
#include "network/backend/SignalingClient.h"

#include "core/JsonFields.h"
#include "core/LogText.h"
#include "core/QtFormat.h"

#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace kivanto {

namespace {

using nlohmann::json;

// Where stringMember gives no value, the result is an empty QString, so every dispatched signal
// receives a string argument even when the member is absent.
QString qstrField(const json& value, const char* name)
{
    return stringMember(value, name).value_or(QString());
}

// The message as compact JSON with its "relay_token" member left out, written member by member rather than
// from a copy of the message.
std::string withoutRelayToken(const json& message)
{
    // Non-objects and objects without the member are written unchanged by compactJson.
    if (!message.is_object() || !message.contains("relay_token")) {
        return compactJson(message);
    }
    std::string text = "{";
    for (auto member = message.begin(); member != message.end(); ++member) {
        if (member.key() == "relay_token") {
            continue;
        }
        // A size above 1 means a member already follows the "{", so a comma goes only between
        // members: {"type":"X","relay_token":"t","a":1} becomes {"type":"X","a":1}.
        if (text.size() > 1) {
            text += ',';
        }
        // Keys also pass through compactJson, so they come out quoted and escaped as JSON strings.
        text += compactJson(member.key()) + ':' + compactJson(member.value());
    }
    return text + '}';
}

} // namespace

// Default Options: production back-off and connect timeout, and no extra CA certificates.
SignalingClient::SignalingClient(QObject* parent)
    : SignalingClient(Options{}, parent)
{
}

SignalingClient::SignalingClient(const Options& options, QObject* parent)
    : QObject(parent)
    , socket(new QWebSocket(QString(), QWebSocketProtocol::Version13, this))
    , reconnectTimer(new QTimer(this))
    , connectTimer(new QTimer(this))
    , options(options)
{
    // Both timers fire once: onDisconnected schedules each reconnect anew, and openSocket restarts
    // the connect timer for each open.
    reconnectTimer->setSingleShot(true);
    connectTimer->setSingleShot(true);
    // The socket's TLS configuration is replaced only when extra certificates are given; the CA
    // list is the system list plus the extras, with peer verification kept on.
    if (!options.extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + options.extraCaCertificates);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(tls);
    }
    connect(socket, &QWebSocket::connected, this, &SignalingClient::onConnected);
    connect(socket, &QWebSocket::disconnected, this, &SignalingClient::onDisconnected);
    connect(socket, &QWebSocket::textMessageReceived, this, &SignalingClient::onTextMessageReceived);
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &SignalingClient::onError);
    connect(reconnectTimer, &QTimer::timeout, this, &SignalingClient::attemptReconnect);
    connect(connectTimer, &QTimer::timeout, this, &SignalingClient::onConnectTimeout);
}

SignalingClient::~SignalingClient()
{
    // The socket may still report its closing; nothing of this object may react to it any more.
    QObject::disconnect(socket, nullptr, this, nullptr);
}

QUrl SignalingClient::signalingUrl() const
{
    QUrl url = serverUrl;
    url.setScheme(QStringLiteral("wss"));
    url.setPath(QStringLiteral("/ws/clients/") + clientId, QUrl::DecodedMode);
    return url;
}

void SignalingClient::connectToServer(const QUrl& url, const QString& id, const QString& bearerToken)
{
    serverUrl = url;
    clientId = id;
    token = bearerToken;
    // A new call resets the whole cycle, so a client that gave up, was rejected or was
    // disconnected can be started again.
    reconnectAttempts = 0;
    stoppedOnPurpose = false;
    gaveUp = false;
    reconnectTimer->stop();
    const QUrl target = signalingUrl();
    spdlog::info("Connecting to signaling server: {}", target);
    openSocket(target);
}

void SignalingClient::openSocket(const QUrl& target)
{
    // Started first: an open that fails at once reports its close inside the call, and that stops it.
    connectTimer->start(options.connectTimeout);
    socket->open(target);
}

void SignalingClient::onConnectTimeout()
{
    // The timer runs until AUTH_OK, so it also ends a socket that opened but was never
    // authenticated.
    spdlog::warn("Signaling connection attempt timed out after {} ms", options.connectTimeout.count());
    // The abort reports the close, and the back-off takes over from there.
    socket->abort();
}

void SignalingClient::disconnect()
{
    reconnectTimer->stop();
    connectTimer->stop();
    // With the count at the maximum, the close this causes takes onDisconnected's stopping branch;
    // stoppedOnPurpose keeps it from logging a give-up, and gaveUp stays false.
    reconnectAttempts = MAX_RECONNECT_ATTEMPTS;
    stoppedOnPurpose = true;
    gaveUp = false;
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

bool SignalingClient::isConnected() const
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

void SignalingClient::sendMessage(const json& message)
{
    // The message is dropped; the caller learns of it only through the log.
    if (!isConnected()) {
        spdlog::warn("Cannot send message: not connected");
        return;
    }
    socket->sendTextMessage(QString::fromStdString(compactJson(message)));
}

void SignalingClient::onConnected()
{
    spdlog::info("Signaling WebSocket connected, sending auth");
    // AUTH goes out as soon as the socket opens; the connect timer keeps running until dispatch
    // sees AUTH_OK.
    socket->sendTextMessage(QString::fromStdString(compactJson({{"type", "AUTH"}, {"token", token.toStdString()}})));
}

void SignalingClient::onTextMessageReceived(const QString& message)
{
    // One guarded block: a malformed message, or a receiver of one of the signals that throws, ends the
    // handling of this message only; the connection and the next message are unaffected.
    try {
        std::string refusal;
        // Depth is bounded by MaxJsonDepth; on refusal the reason is written into refusal.
        const std::optional<json> parsed = parseJsonBounded(message.toStdString(), MaxJsonDepth, &refusal);
        if (!parsed) {
            spdlog::warn("Failed to parse signaling message: {}", refusal);
            return;
        }
        // The level is checked first so the redacted copy is built only when debug output is on,
        // and the relay token never reaches the log.
        if (spdlog::should_log(spdlog::level::debug)) {
            spdlog::debug("Signaling message: {}", withoutRelayToken(*parsed));
        }
        // Every parsed message, of any type, goes out through messageReceived before its typed
        // signal.
        emit messageReceived(*parsed);
        dispatch(*parsed);
    } catch (const std::exception& error) {
        spdlog::warn("Failed to parse signaling message: {}", error.what());
    }
}

void SignalingClient::dispatch(const json& message)
{
    // An unknown or missing type produces no signal beyond messageReceived.
    const QString type = qstrField(message, "type");
    if (type == "AUTH_OK") {
        spdlog::info("Signaling auth confirmed");
        connectTimer->stop();
        // A later loss then starts the back-off again from the first delay.
        reconnectAttempts = 0;
        emit connected();
    } else if (type == "AUTH_FAIL") {
        spdlog::error("Signaling auth rejected by server — not reconnecting");
        // The count at the maximum and stoppedOnPurpose make the coming close end in
        // onDisconnected without a reconnect and without marking a give-up.
        reconnectAttempts = MAX_RECONNECT_ATTEMPTS;
        stoppedOnPurpose = true;
        socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        emit connectionError(QStringLiteral("Authentication rejected by server"));
    } else if (type == "SESSION_HANDSHAKE_REQUEST") {
        emit sessionHandshakeRequest(qstrField(message, "session_id"), qstrField(message, "master_client_id"),
                                     qstrField(message, "purpose"));
    } else if (type == "SESSION_AUTO_ACCEPT") {
        const QString sessionId = qstrField(message, "session_id");
        const QString masterClientId = qstrField(message, "master_client_id");
        // The ids come from the server, so they are escaped before logging.
        spdlog::info("Session auto-accepted: {} from {}", escapeForLog(sessionId.toStdString()),
                     escapeForLog(masterClientId.toStdString()));
        // The relay token is passed on but never logged.
        emit sessionAutoAccept(sessionId, masterClientId, qstrField(message, "master_ecdh_public_key"),
                               qstrField(message, "relay_token"), qstrField(message, "master_spake2_element"));
    } else if (type == "SESSION_HANDSHAKE_ACK") {
        const QString sessionId = qstrField(message, "session_id");
        const QString state = qstrField(message, "state");
        spdlog::info("Session handshake ACK: {} state={}", escapeForLog(sessionId.toStdString()),
                     escapeForLog(state.toStdString()));
        emit sessionHandshakeAck(sessionId, state, qstrField(message, "target_ecdh_public_key"),
                                 qstrField(message, "target_spake2_element"));
    } else if (type == "SESSION_FAILED") {
        const QString sessionId = qstrField(message, "session_id");
        const QString reason = qstrField(message, "reason");
        spdlog::warn("Session failed: {} reason={}", escapeForLog(sessionId.toStdString()),
                     escapeForLog(reason.toStdString()));
        emit sessionFailed(sessionId, reason);
    } else if (type == "ICE_OFFER") {
        emit iceOffer(qstrField(message, "session_id"), qstrField(message, "from_client_id"),
                      qstrField(message, "sdp"));
    } else if (type == "ICE_ANSWER") {
        emit iceAnswer(qstrField(message, "session_id"), qstrField(message, "from_client_id"),
                       qstrField(message, "sdp"));
    } else if (type == "ICE_CANDIDATE") {
        emit iceCandidate(qstrField(message, "session_id"), qstrField(message, "from_client_id"),
                          qstrField(message, "candidate"), qstrField(message, "mid"));
    }
}

void SignalingClient::onError(QAbstractSocket::SocketError error)
{
    const QString text = socket->errorString();
    spdlog::error("WebSocket error ({}): {}", static_cast<int>(error), text);
    // Emitted for every socket error, including ones after which the back-off reconnects.
    emit connectionError(text);
    // A connection that fails before it opens (a refused upgrade, a failed TLS handshake) can leave the
    // socket waiting with no disconnected notification to come, and the reconnect cycle would stall there.
    // Ending it here produces that notification, exactly once.
    const QAbstractSocket::SocketState state = socket->state();
    // Only a connection still being set up is aborted; an open one is left to report its own
    // close.
    if (state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState) {
        socket->abort();
    }
}

void SignalingClient::onDisconnected()
{
    // Stopped on every close, so a timeout left from this attempt cannot abort the next one.
    connectTimer->stop();
    spdlog::info("Signaling WebSocket disconnected");
    // Reached after the tenth reconnect attempt fails, and after AUTH_FAIL or disconnect(); gaveUp
    // makes the warning appear once per cycle.
    if (reconnectAttempts >= MAX_RECONNECT_ATTEMPTS) {
        if (!stoppedOnPurpose && !gaveUp) {
            gaveUp = true;
            spdlog::warn("Signaling gave up after {} reconnect attempts", MAX_RECONNECT_ATTEMPTS);
        }
        emit disconnected();
        return;
    }
    emit disconnected();
    // Delay is firstReconnectDelay times 2 to the attempt count, capped: with defaults, 0 gives
    // 1000 ms, 4 gives 16000 ms, 5 gives 32000 capped to 30000. The count is at most 9 here.
    const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
        options.firstReconnectDelay * (1LL << reconnectAttempts), options.maxReconnectDelay);
    spdlog::info("Reconnecting in {} ms (attempt {}/{})", delay.count(), reconnectAttempts + 1, MAX_RECONNECT_ATTEMPTS);
    reconnectTimer->start(delay);
}

void SignalingClient::attemptReconnect()
{
    // Counted before opening, so this attempt's close sees its own number: after attempt 10 fails
    // the count is 10 and meets the limit.
    ++reconnectAttempts;
    spdlog::info("Attempting reconnect {}/{}", reconnectAttempts, MAX_RECONNECT_ATTEMPTS);
    const QUrl target = signalingUrl();
    spdlog::info("Reconnecting to signaling server: {}", target);
    openSocket(target);
}

} // namespace kivanto
