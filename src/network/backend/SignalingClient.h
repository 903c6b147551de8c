#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>

class QTimer;
class QWebSocket;

namespace kivanto {

// The service's WebSocket connection to the backend's signaling endpoint. Authenticates with the REST bearer
// token (AUTH, answered by AUTH_OK or AUTH_FAIL), turns each incoming JSON message into a signal, and after a
// lost connection reconnects by itself with an exponential back-off of at most MAX_RECONNECT_ATTEMPTS attempts.
// Messages sent while the socket is not open are dropped, never queued. An attempt that has not been confirmed by
// AUTH_OK within the connect timeout is aborted and counts as lost. Lives on the service's main thread.
class SignalingClient : public QObject {
    Q_OBJECT

public:
    static constexpr int MAX_RECONNECT_ATTEMPTS = 10;
    static constexpr std::chrono::milliseconds DefaultFirstReconnectDelay{1000}; // doubled per failed attempt
    static constexpr std::chrono::milliseconds DefaultMaxReconnectDelay{30000};
    static constexpr std::chrono::milliseconds DefaultConnectTimeout{30000};

    // Values that deployments and tests inject; the defaults are production's.
    struct Options {
        // The back-off: the first delay, doubled per failed attempt, capped at the maximum.
        std::chrono::milliseconds firstReconnectDelay = DefaultFirstReconnectDelay;
        std::chrono::milliseconds maxReconnectDelay = DefaultMaxReconnectDelay;
        // From opening the socket to AUTH_OK. A server that accepts and then stalls (TLS, upgrade or AUTH)
        // reports nothing, so without it the back-off would never run again.
        std::chrono::milliseconds connectTimeout = DefaultConnectTimeout;
        // Extra CA certificates appended to the system list, as the API client takes them; verification stays
        // required. None: the socket keeps the default TLS configuration.
        QList<QSslCertificate> extraCaCertificates{};
    };

    explicit SignalingClient(QObject* parent = nullptr);
    explicit SignalingClient(const Options& options, QObject* parent = nullptr);
    ~SignalingClient() override;

    void connectToServer(const QUrl& serverUrl, const QString& clientId, const QString& token);
    // Closes the connection (1000, normal closure) and ends the reconnect cycle until the next connectToServer.
    void disconnect();
    // True while the socket is open, also before AUTH_OK.
    bool isConnected() const;
    // True once the tenth reconnect attempt has failed: nothing reconnects until the next connectToServer. Not
    // after AUTH_FAIL or disconnect(), which end the cycle on purpose.
    bool hasGivenUp() const { return gaveUp; }
    void sendMessage(const nlohmann::json& message);

signals:
    void connected();
    void disconnected();
    void messageReceived(const nlohmann::json& message);
    void sessionHandshakeRequest(const QString& sessionId, const QString& masterClientId, const QString& purpose);
    void sessionAutoAccept(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                           const QString& relayToken, const QString& masterSpake2Element);
    void sessionHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                             const QString& targetSpake2Element);
    void sessionFailed(const QString& sessionId, const QString& reason);
    void connectionError(const QString& error);
    void iceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void iceAnswer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void iceCandidate(const QString& sessionId, const QString& fromClientId, const QString& candidate,
                      const QString& mid);

private slots:
    void onConnected();
    void onDisconnected();
    void onTextMessageReceived(const QString& message);
    void onError(QAbstractSocket::SocketError error);
    void attemptReconnect();

private:
    QUrl signalingUrl() const;
    void openSocket(const QUrl& target);
    void onConnectTimeout();
    void dispatch(const nlohmann::json& message);

    QWebSocket* socket;
    QTimer* reconnectTimer;
    QTimer* connectTimer; // runs from each open to AUTH_OK or the close
    QUrl serverUrl;
    QString clientId;
    QString token;
    int reconnectAttempts = 0;
    bool stoppedOnPurpose = false; // AUTH_FAIL or disconnect() ended the cycle
    bool gaveUp = false;
    const Options options;
};

} // namespace kivanto
