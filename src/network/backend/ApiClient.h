#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kivanto {

// The service's one client of the backend's REST API. Sends compact JSON over HTTPS to one base URL, adds
// the bearer token to authenticated requests and hands every reply to a callback as (HTTP status, JSON body).
// An authenticated request refused with 401 is parked (at most 16); `tokenExpired` asks once for a new login,
// and `setToken` re-sends the parked requests, while a failed login or the guard timer answers them with 401.
// Lives on the service's main thread; every callback, signal and timer runs there.
class ApiClient : public QObject {
    Q_OBJECT

public:
    // Called once per request: the HTTP status (0 when the reply carries none) and the body (null when
    // empty or not JSON; otherwise any JSON value, not necessarily an object).
    using ReplyCallback = std::function<void(int statusCode, const nlohmann::json& body)>;

    enum class Method { Post = 0, Get = 1, Patch = 2 };

    static constexpr int MaxPendingRequests = 16;
    static constexpr std::chrono::milliseconds DefaultReAuthGuard{30000};
    // A request still open after this long completes as a network failure (status 0).
    static constexpr std::chrono::milliseconds DefaultTransferTimeout{30000};

    // Values that deployments and tests inject; the defaults are production's.
    struct Options {
        std::chrono::milliseconds transferTimeout = DefaultTransferTimeout;
        // How long parked requests wait for a new token before they fail with 401.
        std::chrono::milliseconds reAuthGuardInterval = DefaultReAuthGuard;
        // Extra CA certificates appended to the system list; verification stays required. Tests add their
        // run-time CA.
        QList<QSslCertificate> extraCaCertificates{};
    };

    explicit ApiClient(const QUrl& baseUrl, QObject* parent = nullptr);
    ApiClient(const QUrl& baseUrl, const Options& options, QObject* parent = nullptr);
    ~ApiClient() override;

    QUrl baseUrl() const { return base; }
    void setBaseUrl(const QUrl& url);
    QString token() const { return bearerToken; }
    QString clientId() const { return ownClientId; }
    void setToken(const QString& token);
    // Requests parked while waiting for a new token.
    int pendingRequestCount() const { return static_cast<int>(pendingRequests.size()); }

    void getJson(const QString& path, ReplyCallback callback, bool requireAuth = true);
    void postJson(const QString& path, const nlohmann::json& body, ReplyCallback callback, bool requireAuth = true);
    void patchJson(const QString& path, const nlohmann::json& body, ReplyCallback callback, bool requireAuth = true);

    void failPendingReplaysOnReAuthError(const QString& reason);

    void autoRegister(const QString& clientName, const QString& agentVersion, const QString& machineFingerprint,
                      const QString& deviceSecret);
    void autoLogin(const QString& clientId, const QString& deviceSecret, const QString& clientName);
    void sendHeartbeat(const QString& localIp, const QString& publicIp, const QString& natType);
    // The four session operations hand `tag` back as the last argument of the signal their reply emits
    // (sessionCreated, sessionUpdated or requestError), so a caller can tell which of its requests a reply
    // answers. The tag never leaves this machine; 0 when the caller gives none.
    void createSession(const QString& targetClientId, const QString& sessionPassword, const QString& purpose,
                       const QString& masterEcdhPublicKey, const QString& masterSpake2Element, quint64 tag = 0);
    void handshakeAck(const QString& sessionId, const QString& targetEcdhPublicKey, const QString& targetNatType,
                      const QString& preferredRelayId, const QString& targetSpake2Element, quint64 tag = 0);
    void completeSession(const QString& sessionId, const QString& connectionMethod, const QString& relayNodeId,
                         quint64 tag = 0);
    void closeSession(const QString& sessionId, const QString& reason, qint64 transferredBytes, quint64 tag = 0);
    void getClient(const QString& clientId);
    void getCompanyClients(ReplyCallback callback);
    void getRelayCandidates(ReplyCallback callback);

signals:
    void autoRegisterSuccess(const QString& clientId, const QString& deviceSecret, const QString& token,
                             const QString& companyName);
    void authSuccess(const QString& clientId, const QString& token, const QString& companyName);
    void authError(const QString& error);
    void heartbeatSent();
    void heartbeatFailed(int statusCode);
    // A request ended without any answer from the backend (status 0); emitted before its caller hears of it.
    void requestUnanswered(const QString& path);
    void sessionCreated(const nlohmann::json& sessionData, quint64 tag);
    void sessionUpdated(const nlohmann::json& sessionData, quint64 tag);
    void clientInfoReceived(const nlohmann::json& clientData);
    // `tag` is the one the session operation was given; 0 for getClient.
    void requestError(const QString& endpoint, int statusCode, const QString& detail, quint64 tag);
    void tokenExpired();

private:
    struct PendingRequest {
        Method method;
        QString path;
        QByteArray body; // the compact JSON that was sent; empty for GET
        ReplyCallback callback;
    };

    void send(Method method, const QString& path, const QByteArray& body, ReplyCallback callback, bool requireAuth,
              bool isReplay);
    void onReplyFinished(QNetworkReply* reply, Method method, const QString& path, const QByteArray& body,
                         const ReplyCallback& callback, bool requireAuth, bool isReplay, bool timedOut);
    // Returns true when the request was parked; its callback then waits for the replay or the failure.
    bool handleUnauthorized(Method method, const QString& path, const QByteArray& body, const ReplyCallback& callback,
                            bool requireAuth, bool isReplay);
    void replayPendingRequests();
    void onReAuthGuardExpired();
    void handleCredentialsReply(bool registration, int statusCode, const nlohmann::json& body);
    // Runs `success` on 200, else emits `requestError` with the label, the error text and the tag.
    ReplyCallback sessionReply(const QString& label, const QString& fixedError,
                               std::function<void(const nlohmann::json&)> success, quint64 tag);

    QUrl base;
    QNetworkAccessManager* network; // child; replies are its children while in flight
    QSslConfiguration tlsConfiguration;
    QString bearerToken;
    QString ownClientId;
    bool reAuthInProgress = false;
    std::vector<PendingRequest> pendingRequests;
    QTimer* reAuthTimer;
    const std::chrono::milliseconds transferTimeout;
};

} // namespace kivanto
