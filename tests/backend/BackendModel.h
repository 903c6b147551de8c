#pragma once

#include "backend/HttpMessage.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace kivanto::test {

// The backend's REST behaviour, small but believable: devices register by machine fingerprint and get a
// nine-digit client ID, a device secret and a bearer token; login checks ID and secret; tokens can be expired
// on demand; sessions are created, acknowledged by their Target, completed and closed. All clients belong to
// one company. Sessions are routed between their two clients over signaling: creation offers the session to
// the Target (SESSION_AUTO_ACCEPT), the acknowledgement goes to the Master (SESSION_HANDSHAKE_ACK), and ICE
// messages are forwarded to the client they name. Pure state and logic: no sockets, so routes and faults stay
// with the server around it.
class BackendModel {
public:
    struct Client {
        QString id;
        QString deviceSecret;
        QString fingerprint;
        QString name;
        QString agentVersion;
        QString localIp;
        QString publicIp;
        QString natType;
        QDateTime lastHeartbeat; // invalid until the first heartbeat
    };

    struct Session {
        QString id;
        QString masterClientId;
        QString targetClientId;
        QString state; // "pending", "accepted", "connected", "closed"
        QString purpose;
        QString relayToken;
        QString masterEcdhPublicKey;
        QString masterSpake2Element;
        QString targetEcdhPublicKey;
        QString targetSpake2Element;
        QString connectionMethod;
        QString closeReason;
        qint64 transferredBytes = 0;
    };

    // The route keys, "<METHOD> <path pattern>", which faults name too.
    static inline const QStringList Routes{
        QStringLiteral("POST /auth/auto-register"),
        QStringLiteral("POST /auth/auto-login"),
        QStringLiteral("POST /clients/heartbeat"),
        QStringLiteral("POST /sessions/create"),
        QStringLiteral("POST /sessions/{id}/handshake-ack"),
        QStringLiteral("PATCH /sessions/{id}/complete"),
        QStringLiteral("PATCH /sessions/{id}/close"),
        QStringLiteral("GET /clients/company-clients"),
        QStringLiteral("GET /clients/{id}"),
        QStringLiteral("GET /nat/relay-candidates"),
    };

    // The route key a request matches, or empty.
    static QString routeOf(const QByteArray& method, const QString& path);

    HttpResponse handle(const HttpRequest& request);

    // Messages the model sends to a client over signaling go through this sink (the server around the model
    // delivers them to the client's authenticated signaling connections).
    using SignalingSink = std::function<void(const QString& clientId, const nlohmann::json& message)>;
    void setSignalingSink(SignalingSink sink) { signalingSink = std::move(sink); }
    // Sends one signaling message to a client, e.g. a session offer to its Target.
    void signalClient(const QString& clientId, const nlohmann::json& message) const;

    // A SESSION_HEARTBEAT a client sent.
    struct Heartbeat {
        QString clientId;
        QString sessionId;
    };

    // A text message an authenticated signaling connection of `clientId` sent: ICE_OFFER, ICE_ANSWER and
    // ICE_CANDIDATE go to their "target_client_id" with "from_client_id" set to the sender (unless ICE of
    // the session is dropped); SESSION_HEARTBEAT is recorded; anything else is ignored.
    void handleSignaling(const QString& clientId, const nlohmann::json& message);
    // ICE messages of one session (of every session when `sessionId` is empty) are dropped instead of
    // forwarded, or forwarded again; the setting for every session holds besides the per-session ones.
    void dropIce(bool drop, const QString& sessionId = {});
    QList<Heartbeat> heartbeats() const { return sessionHeartbeats; }
    // ICE messages forwarded so far.
    int iceForwarded() const { return forwardedIce; }

    // The client a token was issued to, while it is valid and not expired.
    std::optional<QString> clientForToken(const QString& token) const;

    // Every token issued so far (of one client when `clientId` is set) answers 401 from now on.
    void expireTokens(const QString& clientId = {});
    // Registers a device directly, as a second machine would; returns its client.
    Client addClient(const QString& name, const QString& fingerprint);
    QString issueToken(const QString& clientId);
    // Stores a client exactly as given (replacing one with the same ID), as when two servers of one
    // deployment share their accounts.
    void putClient(const Client& client) { clientsById.insert(client.id, client); }

    std::optional<Client> client(const QString& id) const;
    std::optional<Session> session(const QString& id) const;
    QList<Session> sessions() const { return sessionsById.values(); }
    QString companyName() const { return company; }
    void setCompanyName(const QString& name) { company = name; }

private:
    struct TokenEntry {
        QString clientId;
        bool expired = false;
    };

    // The caller's client ID, or the 401 reply that refuses the request.
    std::optional<QString> authenticate(const HttpRequest& request, HttpResponse* refusal) const;
    HttpResponse autoRegister(const nlohmann::json& body);
    HttpResponse autoLogin(const nlohmann::json& body);
    HttpResponse heartbeat(const QString& caller, const nlohmann::json& body);
    HttpResponse createSession(const QString& caller, const nlohmann::json& body);
    HttpResponse handshakeAck(const QString& caller, const QString& sessionId, const nlohmann::json& body);
    HttpResponse completeSession(const QString& caller, const QString& sessionId, const nlohmann::json& body);
    HttpResponse closeSession(const QString& caller, const QString& sessionId, const nlohmann::json& body);
    HttpResponse getClient(const QString& clientId) const;
    HttpResponse companyClients() const;
    nlohmann::json clientJson(const Client& client) const;
    nlohmann::json sessionJson(const Session& session) const;
    QString newClientId() const;

    QHash<QString, Client> clientsById;
    QHash<QString, TokenEntry> tokens;
    QHash<QString, Session> sessionsById;
    QList<Heartbeat> sessionHeartbeats;
    bool iceDroppedForAll = false;
    QSet<QString> iceDroppedSessions;
    int forwardedIce = 0;
    QString company = QStringLiteral("Kivanto Test Company");
    SignalingSink signalingSink;
};

} // namespace kivanto::test
