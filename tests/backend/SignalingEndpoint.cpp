/*
 * Runs the signaling WebSocket side of the test backend. offer passes upgrade sockets for client
 * paths to a QWebSocketServer in secure mode. onNewConnection then registers each finished
 * connection as a Peer under a rising id and wires its text and disconnect signals. onText records
 * every frame, then acts on AUTH as the current Behaviour says, setting the authenticated flag
 * that push may filter on. Peers are never removed, so connections() also reports closed ones with
 * their close code and reason.
 */
#include "backend/SignalingEndpoint.h"

#include "backend/HttpMessage.h"

#include <QSslSocket>
#include <QWebSocket>

namespace kivanto::test {

namespace {

using nlohmann::json;

const QString ClientsPath = QStringLiteral("/ws/clients/");

// The client ID of a "/ws/clients/{id}" path; empty for any other path.
QString clientIdOf(const QString& path)
{
    if (!path.startsWith(ClientsPath)) {
        return {};
    }
    // "/ws/clients/abc" gives "abc"; "/ws/clients/abc/x" and the bare "/ws/clients/" both give an
    // empty ID, which offer treats as not a client path.
    const QString id = path.mid(ClientsPath.size());
    return id.contains(QLatin1Char('/')) ? QString() : id;
}

} // namespace

// Keys left out keep the defaults and unknown keys are ignored, but one present key with a bad
// value rejects the whole object.
std::optional<SignalingEndpoint::Behaviour> SignalingEndpoint::Behaviour::fromJson(const json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    Behaviour behaviour;
    if (const auto it = json.find("on_auth"); it != json.end()) {
        // A non-string value such as 5 equals none of the three names and so rejects the object.
        if (*it == "verify") {
            behaviour.onAuth = OnAuth::Verify;
        } else if (*it == "ignore") {
            behaviour.onAuth = OnAuth::Ignore;
        } else if (*it == "close") {
            behaviour.onAuth = OnAuth::Close;
        } else {
            return std::nullopt;
        }
    }
    if (const auto it = json.find("close_code"); it != json.end()) {
        const std::optional<QWebSocketProtocol::CloseCode> code = closeCodeFromJson(*it);
        if (!code) {
            return std::nullopt;
        }
        behaviour.closeCode = *code;
    }
    if (const auto it = json.find("refuse_upgrade"); it != json.end()) {
        if (!it->is_boolean()) {
            return std::nullopt;
        }
        behaviour.refuseUpgrade = it->get<bool>();
    }
    return behaviour;
}

std::optional<QWebSocketProtocol::CloseCode> SignalingEndpoint::closeCodeFromJson(const json& json)
{
    // Only integers from 1000 to 1015 pass; 999, 1016 and 1000.5 all give nullopt.
    if (!json.is_number_integer() || json.get<qint64>() < QWebSocketProtocol::CloseCodeNormal
        || json.get<qint64>() > QWebSocketProtocol::CloseCodeTlsHandshakeFailed) {
        return std::nullopt;
    }
    return static_cast<QWebSocketProtocol::CloseCode>(json.get<int>());
}

SignalingEndpoint::SignalingEndpoint(TokenCheck tokenCheck, QObject* parent)
    : QObject(parent)
    , tokenCheck(std::move(tokenCheck))
    , server(QStringLiteral("kivanto-test-backend"), QWebSocketServer::SecureMode)
{
    connect(&server, &QWebSocketServer::newConnection, this, &SignalingEndpoint::onNewConnection);
}

SignalingEndpoint::~SignalingEndpoint()
{
    // Cuts every link from the still-living sockets to this object before its members go, so no
    // late socket signal reaches handlers that read peers.
    for (const Peer& peer : peers) {
        if (peer.socket) {
            QObject::disconnect(peer.socket, nullptr, this, nullptr);
        }
    }
}

bool SignalingEndpoint::offer(const HttpRequest& head, QSslSocket* socket)
{
    // Returning false leaves the socket with the caller.
    if (current.refuseUpgrade || clientIdOf(head.path).isEmpty()) {
        return false;
    }
    // The WebSocket server owns the socket from here and reads the handshake itself.
    server.handleConnection(socket);
    return true;
}

void SignalingEndpoint::onNewConnection()
{
    // Drains every pending connection, since one signal may stand for several.
    while (QWebSocket* socket = server.nextPendingConnection()) {
        // Parenting to the endpoint keeps the socket alive once the server hands it out; the
        // disconnected handler below frees it.
        socket->setParent(this);
        // Ids start at 1 and are never reused, so a stale id simply finds no peer.
        const quint64 id = nextId++;
        Peer entry;
        entry.state.id = id;
        entry.state.clientId = clientIdOf(socket->requestUrl().path());
        entry.socket = socket;
        peers.append(entry);
        connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString& text) { onText(id, text); });
        // The Peer entry stays in the list after the socket is freed; only its open flag, close
        // code and reason change, and its QPointer turns null.
        connect(socket, &QWebSocket::disconnected, this, [this, id, socket] {
            if (Peer* closed = peer(id)) {
                closed->state.open = false;
                closed->state.closeCode = socket->closeCode();
                closed->state.closeReason = socket->closeReason();
                emit connectionClosed(id, closed->state.closeCode);
            }
            socket->deleteLater();
        });
        emit connectionOpened(id, entry.state.clientId);
    }
}

void SignalingEndpoint::onText(quint64 id, const QString& text)
{
    Peer* from = peer(id);
    if (!from) {
        return;
    }
    // The message is recorded with the flag as it stood before this frame, so an AUTH frame itself
    // is stored unauthenticated even when it succeeds.
    const Message message{id, from->state.clientId, text, from->state.authenticated};
    messages.append(message);
    emit messageReceived(message);

    // Parsing without exceptions: text that is not JSON yields a non-object and is only recorded.
    const json parsed = json::parse(text.toStdString(), nullptr, false);
    if (!parsed.is_object() || parsed.value("type", json()) != "AUTH") {
        return;
    }
    // The receivers above may have closed or dropped the connection.
    from = peer(id);
    if (!from || !from->socket) {
        return;
    }
    switch (current.onAuth) {
    case Behaviour::OnAuth::Ignore:
        return;
    case Behaviour::OnAuth::Close:
        // Closes without any AUTH reply, using the behaviour's code.
        from->socket->close(current.closeCode);
        return;
    case Behaviour::OnAuth::Verify:
        break;
    }
    const std::optional<QString> token = stringMember(parsed, "token");
    // With no token member no check runs; a token issued to another client also fails, because the
    // owner must equal this connection's client ID.
    const std::optional<QString> owner = token ? tokenCheck(*token) : std::nullopt;
    // A later AUTH that fails clears a flag set earlier.
    from->state.authenticated = owner && *owner == from->state.clientId;
    from->socket->sendTextMessage(from->state.authenticated ? QStringLiteral(R"({"type":"AUTH_OK"})")
                                                            : QStringLiteral(R"({"type":"AUTH_FAIL"})"));
}

// Linear search over all peers, closed ones included; the pointer holds only until peers changes.
SignalingEndpoint::Peer* SignalingEndpoint::peer(quint64 id)
{
    for (Peer& candidate : peers) {
        if (candidate.state.id == id) {
            return &candidate;
        }
    }
    return nullptr;
}

int SignalingEndpoint::push(const QString& clientId, const QString& text, bool authenticatedOnly)
{
    int delivered = 0;
    // Example: client "a" has two open connections, one authenticated; push("a", t, true) sends
    // once and returns 1, push("a", t) returns 2.
    for (Peer& target : peers) {
        if (target.state.open && target.socket && target.state.clientId == clientId
            && (!authenticatedOnly || target.state.authenticated)) {
            target.socket->sendTextMessage(text);
            ++delivered;
        }
    }
    return delivered;
}

int SignalingEndpoint::close(const QString& clientId, QWebSocketProtocol::CloseCode code, const QString& reason)
{
    int closed = 0;
    // Closing may report the disconnection at once, which touches the list: walk a copy of the sockets.
    QList<QPointer<QWebSocket>> sockets;
    for (const Peer& target : peers) {
        if (target.state.open && target.socket && target.state.clientId == clientId) {
            sockets.append(target.socket);
        }
    }
    for (const QPointer<QWebSocket>& socket : sockets) {
        // A socket freed meanwhile is skipped and not counted.
        if (socket) {
            socket->close(code, reason);
            ++closed;
        }
    }
    return closed;
}

QList<SignalingEndpoint::Connection> SignalingEndpoint::connections() const
{
    QList<Connection> all;
    for (const Peer& peer : peers) {
        all.append(peer.state);
    }
    return all;
}

} // namespace kivanto::test
