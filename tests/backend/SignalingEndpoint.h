#pragma once

#include "backend/HttpMessage.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocketServer>

#include <functional>
#include <optional>

class QSslSocket;
class QWebSocket;

namespace kivanto::test {

// The backend's signaling endpoint "/ws/clients/{id}" on the REST port: every upgrade request for that path
// is handed here with its head unread. AUTH {"token"} is checked against the issued tokens and answered
// {"type":"AUTH_OK"} or {"type":"AUTH_FAIL"}. Everything a client sends is recorded. Tests push any text
// (valid or not) to a client and close its connection with any code; the behaviour can also make the endpoint
// ignore AUTH, close on AUTH or refuse the upgrade.
class SignalingEndpoint : public QObject {
    Q_OBJECT

public:
    struct Behaviour {
        enum class OnAuth { Verify, Ignore, Close };
        OnAuth onAuth = OnAuth::Verify;
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodePolicyViolated; // with OnAuth::Close
        bool refuseUpgrade = false; // the upgrade request is answered like any REST request (404)

        // From {"on_auth": "verify"|"ignore"|"close", "close_code": int, "refuse_upgrade": bool}, all optional.
        // The close code is one of Qt's, 1000 to 1015 (Qt's close code type holds no others).
        static std::optional<Behaviour> fromJson(const nlohmann::json& json);
    };

    struct Connection {
        quint64 id = 0;
        QString clientId;
        bool authenticated = false;
        bool open = true;
        int closeCode = 0; // what the client's close frame said, once closed
        QString closeReason;
    };

    struct Message {
        quint64 connection = 0;
        QString clientId;
        QString text;
        bool authenticated = false; // the connection had proved its token when it sent this
    };

    // The client ID a valid, unexpired token was issued to; empty for any other token.
    using TokenCheck = std::function<std::optional<QString>(const QString& token)>;

    explicit SignalingEndpoint(TokenCheck tokenCheck, QObject* parent = nullptr);
    ~SignalingEndpoint() override;

    // The upgrade handler of the HTTP server: takes the socket of a "/ws/clients/{id}" request.
    bool offer(const HttpRequest& head, QSslSocket* socket);

    void setBehaviour(const Behaviour& behaviour) { current = behaviour; }
    Behaviour behaviour() const { return current; }

    // Sends `text` as one text frame to every open connection of the client (only the authenticated ones
    // when asked); returns how many got it.
    int push(const QString& clientId, const QString& text, bool authenticatedOnly = false);
    // Closes every open connection of the client with that code and reason; returns how many.
    int close(const QString& clientId, QWebSocketProtocol::CloseCode code, const QString& reason = {});
    // A close code the admin routes may name: 1000 to 1015.
    static std::optional<QWebSocketProtocol::CloseCode> closeCodeFromJson(const nlohmann::json& json);

    QList<Connection> connections() const;
    QList<Message> received() const { return messages; }
    void clearReceived() { messages.clear(); }

signals:
    void connectionOpened(quint64 id, const QString& clientId);
    void messageReceived(const kivanto::test::SignalingEndpoint::Message& message);
    void connectionClosed(quint64 id, int closeCode);

private:
    struct Peer {
        Connection state;
        QPointer<QWebSocket> socket;
    };

    void onNewConnection();
    void onText(quint64 id, const QString& text);
    Peer* peer(quint64 id);

    TokenCheck tokenCheck;
    QWebSocketServer server;
    Behaviour current;
    QList<Peer> peers;
    QList<Message> messages;
    quint64 nextId = 1;
};

} // namespace kivanto::test
