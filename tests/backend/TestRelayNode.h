#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QSslSocket;
class QTcpServer;

namespace kivanto::test {

// The relay node of the local test backend: a TLS server on its own port that reads each connection's join
// frame, checks the relay token for the session ID, pairs the two connections of one session and forwards
// every later frame to the partner unchanged and in order (bytes are passed on as they arrive; frames sent
// before the partner joins are held until it does). When a paired connection closes, its partner waits for
// a new one. It keeps a record of what it received, so tests can prove what a client did or did not send,
// and it can inject faults.
//
// Lives on the thread that created it (a benchmark moves it to a thread of its own).
class TestRelayNode : public QObject {
    Q_OBJECT

public:
    // Decides whether a join is allowed: (session ID, relay token) → accepted.
    using TokenValidator = std::function<bool(const QString& sessionId, const QString& relayToken)>;

    static constexpr std::uint64_t MaxPayloadBytes = 16777216;

    // The first frame of a connection, as received, and what the node made of it.
    struct JoinAttempt {
        std::uint8_t channel = 0;
        QByteArray payload;
        QString sessionId;
        QString relayToken;
        bool accepted = false;
    };

    explicit TestRelayNode(TokenValidator validator, QObject* parent = nullptr);
    ~TestRelayNode() override;

    // Serves `certificate` on `address`; port 0 picks a free port.
    bool listen(const QSslCertificate& certificate, const QSslKey& privateKey,
                const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    // Serves on one more address as well, at the port `listen` took.
    bool listenAlso(const QHostAddress& address);
    quint16 port() const;

    QList<JoinAttempt> joinAttempts() const { return joins; }
    int acceptedConnections() const { return accepted; }
    int completedHandshakes() const { return handshakes; }
    int openConnections() const { return int(connections.size()); }
    // Application bytes received after TLS handshakes, over all connections.
    qint64 bytesReceived() const { return received; }
    qint64 framesForwarded() const { return forwarded; }
    bool isPaired(const QString& sessionId) const;

    // ---- Fault injection
    // The first joined connection of the session that has sent `frames` frames is closed right after the
    // last of them was forwarded; anything it sent behind them is dropped. One-shot.
    void closeAfterFrames(const QString& sessionId, int frames);
    // The next `count` accepted connections are closed before their TLS handshake starts.
    void dropBeforeHandshake(int count);
    // While held, accepted connections wait before their TLS handshake; releasing starts the waiting ones.
    void holdHandshakes(bool hold);
    // Stops reading from every connection (the client's writes back up) until cleared.
    void setStalled(bool stalled);
    // Closes every joined connection of the session, as a drop of the relay would.
    void closeSession(const QString& sessionId);
    // Writes raw bytes to every joined connection of the session: one socket write per element, flushed,
    // with the event loop running between two writes. Returns the number of connections written to.
    int inject(const QString& sessionId, const QList<QByteArray>& writes);

private:
    class Server;
    struct Connection;

    void onIncoming(qintptr descriptor);
    void onReadyRead(QSslSocket* socket);
    void readAvailable(Connection& connection);
    void onDisconnected(QSslSocket* socket);
    void readJoin(Connection& connection);
    void forward(Connection& connection);
    void deliver(Connection& from, const QByteArray& bytes);
    void pumpInjections(QSslSocket* socket);
    Connection* find(QSslSocket* socket);
    QList<QSslSocket*> socketsOf(const QString& sessionId, bool includeClosing = true);
    void beginClose(Connection& connection);
    static void closeSocket(QSslSocket* socket);

    TokenValidator validator;
    Server* server;              // child
    QList<Server*> otherServers; // children, one per further address
    QSslCertificate certificate;
    QSslKey privateKey;
    std::map<QSslSocket*, std::unique_ptr<Connection>> connections;
    QList<JoinAttempt> joins;
    int accepted = 0;
    int handshakes = 0;
    qint64 received = 0;
    qint64 forwarded = 0;
    int dropBeforeHandshakeCount = 0;
    bool handshakesHeld = false;
    QList<QSslSocket*> heldHandshakes;
    bool stalled = false;
    QString closeAfterSession;
    int closeAfterFrameCount = 0;
};

} // namespace kivanto::test
