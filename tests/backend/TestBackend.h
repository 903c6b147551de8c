#pragma once

#include "backend/BackendModel.h"
#include "backend/HttpServer.h"
#include "backend/SignalingEndpoint.h"
#include "backend/StunResponder.h"
#include "backend/TestRelayNode.h"
#include "backend/WebServers.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>

namespace kivanto::test {

// The local stand-in for the backend: the REST routes over HTTPS on a loopback port, every request recorded,
// and per-route scripted faults; the signaling WebSocket "/ws/clients/{id}" and a public-IP echo ("GET /") on
// the same port; two STUN servers on UDP; a relay node on its own TLS port that admits a session's peers with
// the relay token the model issued for it. Tests in the same process use it directly; a test in another process
// drives the standalone program through the admin routes under AdminPrefix (see README.md next to this file).
class TestBackend : public QObject {
    Q_OBJECT

public:
    static inline const QString AdminPrefix = QStringLiteral("/_test/");
    // The public-IP echo's route key; faults may name it like the model's routes.
    static inline const QString PublicIpRoute = QStringLiteral("GET /");

    // What a route does instead of its normal reply. With neither `status` nor `body` set the model answers
    // (after the delay); with either set the model is bypassed and that status (200 when unset) goes out with
    // exactly those bytes (empty when unset). A held answer is made when the request arrives (the model's state
    // changes then) but goes out only when the test releases it.
    struct Fault {
        enum class Action { Reply, NoAnswer, CloseConnection };
        Action action = Action::Reply;
        std::optional<int> status;
        std::optional<QByteArray> body;
        std::chrono::milliseconds delay{0};
        int times = -1; // how many requests it hits; negative: until cleared
        bool hold = false;

        static Fault reply(int status, const QByteArray& body, int times = -1);
        static Fault noAnswer();
        static Fault closeConnection();
        // The model's answer (or `reply`'s, given as `answer`), held until releaseHeld(); one request.
        static Fault held(std::optional<Fault> answer = std::nullopt);

        // From the admin route's JSON: {"action": "reply"|"no_answer"|"close", "status": int, "body": text,
        // "delay_ms": int, "times": int, "hold": bool}, all optional. Empty when a member has the wrong type.
        static std::optional<Fault> fromJson(const nlohmann::json& json);
    };

    explicit TestBackend(QObject* parent = nullptr);

    // Listens on 127.0.0.1 with the given server certificate and key (port 0 picks a free port), and starts
    // the STUN servers and the relay node (on `relayPort`, 0 picks a free one).
    bool start(const QByteArray& certificatePem, const QByteArray& privateKeyPem, quint16 port = 0,
               quint16 relayPort = 0, QString* error = nullptr);
    QUrl url() const; // "https://127.0.0.1:<port>"
    quint16 port() const { return http.port(); }
    QUrl publicIpUrl() const; // "https://127.0.0.1:<port>/"

    BackendModel& model() { return state; }
    HttpServer& server() { return http; }
    SignalingEndpoint& signaling() { return signalingEndpoint; }
    StunResponder& stun() { return stunResponder; }
    TestRelayNode& relay() { return relayNode; }
    // The update web server and the help desk on the same port.
    WebServers& web() { return webServers; }

    // What the public-IP echo answers (as plain text); by default the caller's address.
    void setPublicIpAnswer(const std::optional<QByteArray>& answer) { publicIpAnswer = answer; }

    // `route` is one of BackendModel::Routes; a later fault on the same route (and session) replaces the earlier
    // one. With a session ID the fault hits only requests on that session ("/sessions/{id}/..."), and it is
    // taken before a fault of the whole route.
    void setFault(const QString& route, const Fault& fault, const QString& sessionId = {});
    void clearFaults();
    // Sends the held answers of the route (every route when empty) and session (every session when empty), in
    // the order their requests came, at most `count` of them (all when negative); returns how many went out.
    // Answers to connections closed meanwhile are dropped and not counted.
    int releaseHeld(const QString& route = {}, const QString& sessionId = {}, int count = -1);
    int heldCount() const { return int(held.size()); }

    // Every request except the admin ones, in arrival order.
    QList<HttpRequest> requests() const { return recorded; }
    QList<HttpRequest> requestsTo(const QString& route) const;
    void clearRequests() { recorded.clear(); }

signals:
    void requestRecorded(const kivanto::test::HttpRequest& request);

private:
    struct HeldAnswer {
        QPointer<HttpConnection> connection;
        QString route;
        QString sessionId;
        HttpResponse response;
    };

    void onRequest(HttpConnection* connection, const HttpRequest& request);
    void serve(HttpConnection* connection, const HttpRequest& request, const std::optional<Fault>& fault);
    HttpResponse publicIp(const HttpRequest& request) const;
    std::optional<Fault> takeFault(const QString& route, const QString& sessionId);
    static QString faultKey(const QString& route, const QString& sessionId);

    HttpServer http;
    BackendModel state;
    SignalingEndpoint signalingEndpoint;
    StunResponder stunResponder;
    TestRelayNode relayNode;
    WebServers webServers;
    std::optional<QByteArray> publicIpAnswer;
    QHash<QString, Fault> faults; // by route and session
    QList<HeldAnswer> held;
    QList<HttpRequest> recorded;
};

} // namespace kivanto::test
