/*
 * Listens for TLS connections with a PEM certificate and key, and wraps each socket that finishes
 * its handshake in an HttpConnection whose requests are re-emitted from the server. Counters track
 * handshakes started and connections completed. The accepted list keeps guarded pointers to
 * accepted sockets so goDown can stop listening and cut them all, while goUp listens again on the
 * address and port that listen recorded.
 */
#include "backend/HttpServer.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <utility>

namespace kivanto::test {

HttpServer::HttpServer(QObject* parent)
    : QObject(parent)
{
    // Counts every handshake begun, including ones that later fail.
    connect(&server, &QSslServer::startedEncryptionHandshake, this, [this] { ++started; });
    connect(&server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::takePendingConnections);
    // A socket whose handshake failed never becomes a pending connection; free it here.
    connect(&server, &QSslServer::errorOccurred, this, [](QSslSocket* socket, QAbstractSocket::SocketError) {
        // An encrypted socket has passed its handshake and is left to its owner; only unfinished
        // ones are freed here.
        if (!socket->isEncrypted()) {
            socket->deleteLater();
        }
    });
}

bool HttpServer::listen(const QByteArray& certificatePem, const QByteArray& privateKeyPem, const QHostAddress& address,
                        quint16 port, QString* error)
{
    const QSslCertificate certificate(certificatePem, QSsl::Pem);
    // The key type is not known in advance, so EC is tried first and RSA second; any other type
    // fails.
    QSslKey key(privateKeyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        key = QSslKey(privateKeyPem, QSsl::Rsa, QSsl::Pem);
    }
    if (certificate.isNull() || key.isNull()) {
        if (error) {
            *error = QStringLiteral("unusable server certificate or key");
        }
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    server.setSslConfiguration(configuration);
    if (!server.listen(address, port)) {
        if (error) {
            *error = server.errorString();
        }
        return false;
    }
    // The bound address and port are recorded, so a listen on port 0 keeps its chosen port and
    // goUp binds the same one again.
    listenAddress = server.serverAddress();
    listenPort = server.serverPort();
    return true;
}

void HttpServer::goDown()
{
    server.close();
    // The list is emptied before aborting; sockets already deleted show up as null and are
    // skipped.
    const QList<QPointer<QSslSocket>> cut = std::exchange(accepted, {});
    for (const QPointer<QSslSocket>& socket : cut) {
        if (socket) {
            socket->abort();
        }
    }
}

bool HttpServer::goUp(QString* error)
{
    if (server.isListening()) {
        return true;
    }
    // Can fail if another listener took the port meanwhile.
    if (!server.listen(listenAddress, listenPort)) {
        if (error) {
            *error = server.errorString();
        }
        return false;
    }
    return true;
}

void HttpServer::close()
{
    // Unlike goDown, established connections stay open.
    server.close();
}

quint16 HttpServer::port() const
{
    // Reads the live server, so it gives 0 while not listening, unlike the recorded port.
    return server.serverPort();
}

QHostAddress HttpServer::address() const
{
    return server.serverAddress();
}

void HttpServer::setUpgradeHandler(HttpConnection::UpgradeHandler handler)
{
    upgradeHandler = std::move(handler);
}

void HttpServer::takePendingConnections()
{
    while (server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection());
        if (!socket) {
            continue;
        }
        ++completed;
        // Drops entries whose sockets are gone, so the list does not grow with every connection.
        accepted.removeAll(nullptr);
        accepted.append(socket);
        // The handler is copied per connection, so setUpgradeHandler affects only connections
        // accepted afterwards.
        auto* connection = new HttpConnection(socket, nextConnectionId++, upgradeHandler, this);
        connect(connection, &HttpConnection::requestReceived, this, &HttpServer::requestReceived);
    }
}

} // namespace kivanto::test
