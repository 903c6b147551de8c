#pragma once

#include "backend/HttpMessage.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QSslSocket;

namespace kivanto::test {

// Serves one accepted TLS connection: reads HTTP/1.1 requests with Content-Length bodies, one at a time
// (a pipelined request waits until the one before it is answered), and writes the answers it is given.
// Keep-alive unless the client asks to close. The request head is only peeked until it is complete, so an
// upgrade request can be handed on with its bytes still unread (a WebSocket server reads them itself).
// Owns its socket until a hand-over; deletes itself when the socket closes.
class HttpConnection : public QObject {
    Q_OBJECT

public:
    // Offered every request that carries an "Upgrade" header before any of its bytes are consumed. Returns
    // true when it took ownership of the socket (and then reads the head itself); false leaves the socket
    // untouched and the request is served like any other.
    using UpgradeHandler = std::function<bool(const HttpRequest& head, QSslSocket* socket)>;

    static constexpr qsizetype MaxHeadBytes = 64 * 1024;
    static constexpr qint64 MaxBodyBytes = 16 * 1024 * 1024;

    HttpConnection(QSslSocket* socket, quint64 id, UpgradeHandler upgradeHandler, QObject* parent);
    ~HttpConnection() override;

    quint64 id() const { return connectionId; }
    // Answers the request in progress; the next buffered request is read afterwards.
    void respond(const HttpResponse& response);
    // Closes the connection without answering.
    void closeConnection();

signals:
    void requestReceived(kivanto::test::HttpConnection* connection, const kivanto::test::HttpRequest& request);

private:
    void attach(QSslSocket* socket);
    void processBuffered();
    bool readHead();
    void reject(int status, const QString& detail);

    QPointer<QSslSocket> socket;
    quint64 connectionId;
    UpgradeHandler upgradeHandler;
    std::optional<HttpRequest> head; // the head read so far, waiting for its body
    qint64 bodyLength = 0;
    bool keepAlive = true;
    bool busy = false;    // a request was handed out and is not answered yet
    bool closing = false; // nothing more is read or written; the socket is on its way out
};

} // namespace kivanto::test
