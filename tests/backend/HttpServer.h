#pragma once

#include "backend/HttpConnection.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslServer>

namespace kivanto::test {

// A TLS listener that turns each connection whose handshake completed into an HttpConnection and passes its
// requests on. Counts handshakes, so a test can tell "the client refused our certificate" (started, never
// completed) from "the client never came".
class HttpServer : public QObject {
    Q_OBJECT

public:
    explicit HttpServer(QObject* parent = nullptr);

    // Listens with the given leaf certificate and key (PEM); port 0 picks a free port.
    bool listen(const QByteArray& certificatePem, const QByteArray& privateKeyPem, const QHostAddress& address,
                quint16 port, QString* error = nullptr);
    void close();
    // Down: the port refuses connections and every connection accepted so far is cut (also those handed to the
    // upgrade handler), as when the backend stops. Up: listening again on the same address and port.
    void goDown();
    bool goUp(QString* error = nullptr);
    quint16 port() const;
    QHostAddress address() const;

    void setUpgradeHandler(HttpConnection::UpgradeHandler handler);

    int handshakesStarted() const { return started; }
    int handshakesCompleted() const { return completed; }

signals:
    void requestReceived(kivanto::test::HttpConnection* connection, const kivanto::test::HttpRequest& request);

private:
    void takePendingConnections();

    QSslServer server;
    QHostAddress listenAddress;
    quint16 listenPort = 0;
    QList<QPointer<QSslSocket>> accepted;
    HttpConnection::UpgradeHandler upgradeHandler;
    quint64 nextConnectionId = 1;
    int started = 0;
    int completed = 0;
};

} // namespace kivanto::test
