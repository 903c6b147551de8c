/*
 * Parses HTTP/1.x requests from one TLS socket and writes the answers back. processBuffered loops:
 * readHead peeks until the blank line ends the head, checks the request line and headers, and
 * offers an upgrade request to the handler before consuming anything. Only then does it skip the
 * head and record the body length. Once the whole body is buffered the request is emitted, and
 * busy stops further reads until respond writes the reply, clears busy and either closes or queues
 * the next buffered request. reject answers with an error and always closes.
 */
#include "backend/HttpConnection.h"

#include <QSslSocket>
#include <QUrl>

namespace kivanto::test {

namespace {

// True only for non-empty text with no space or control byte; where char is signed, bytes above
// 127 compare negative and fail the first test, otherwise the second catches them (127 included).
bool isToken(const QByteArray& text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c >= 127) {
            return false;
        }
    }
    return true;
}

// Accepts only decimal digits after trimming, at most 12 of them, so the value stays at or below
// 999999999999 and cannot overflow; "-1", "1e3", "0x10" or blank text give nullopt.
std::optional<qint64> parseLength(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 12) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const char c : trimmed) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

HttpConnection::HttpConnection(QSslSocket* socket, quint64 id, UpgradeHandler upgradeHandler, QObject* parent)
    : QObject(parent)
    , socket(socket)
    , connectionId(id)
    , upgradeHandler(std::move(upgradeHandler))
{
    attach(socket);
    // Bytes may have arrived with the handshake, before anyone listened.
    QMetaObject::invokeMethod(this, &HttpConnection::processBuffered, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

// The socket becomes a child, so it dies with the connection, and a disconnect schedules deletion
// of the whole connection; also used to take the socket back after a declined upgrade.
void HttpConnection::attach(QSslSocket* socket)
{
    socket->setParent(this);
    connect(socket, &QSslSocket::readyRead, this, &HttpConnection::processBuffered);
    connect(socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
}

void HttpConnection::processBuffered()
{
    // While busy, a pipelined second request stays in the socket buffer until respond clears busy.
    while (socket && !busy && !closing) {
        // A parsed head is kept across calls while its body is still arriving, so readHead runs
        // once per request.
        if (!head && !readHead()) {
            return;
        }
        // Waits for the whole body; the next readyRead calls this again.
        if (!head || socket->bytesAvailable() < bodyLength) {
            return;
        }
        HttpRequest request = std::move(*head);
        head.reset();
        request.body = socket->read(bodyLength);
        busy = true;
        emit requestReceived(this, request);
    }
}

// Reads one request head when it is complete; false when more bytes are needed or the connection is gone.
bool HttpConnection::readHead()
{
    // Peeking four bytes past the limit lets a head of exactly 65536 bytes still show its
    // terminator; only a longer one without it gets 431.
    const QByteArray peeked = socket->peek(MaxHeadBytes + 4);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    if (end < 0) {
        if (peeked.size() > MaxHeadBytes) {
            reject(431, QStringLiteral("Request head too large"));
        }
        return false;
    }

    const QList<QByteArray> lines = peeked.left(end).split('\n');
    // Exactly three parts are required, so a doubled space yields an empty part, four parts, and a
    // 400.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/')
        || (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) {
        reject(400, QStringLiteral("Malformed request line"));
        return false;
    }

    HttpRequest request;
    request.connectionId = connectionId;
    request.peerAddress = socket->peerAddress().toString();
    request.method = requestLine[0];
    request.target = requestLine[1];
    request.version = requestLine[2];
    // The dummy scheme and host let QUrl split off the query and decode the path, e.g.
    // "/sessions/abc/close?x=1" gives "/sessions/abc/close".
    request.path = QUrl(QStringLiteral("https://backend") + QString::fromLatin1(request.target)).path();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // A colon at position 0, no colon, or a name with spaces or control bytes is refused.
        if (colon <= 0 || !isToken(line.left(colon))) {
            reject(400, QStringLiteral("Malformed header line"));
            return false;
        }
        request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    if (request.hasHeader("Upgrade") && upgradeHandler) {
        // Let go before offering: the taker may emit readyRead at once for the bytes already buffered.
        QSslSocket* offered = socket;
        // Cuts every signal from the socket to this connection and drops parenthood, so readyRead
        // and disconnected reach only the taker.
        disconnect(offered, nullptr, this, nullptr);
        offered->setParent(nullptr);
        if (upgradeHandler(request, offered)) {
            // The taker owns the socket now and reads the head itself; nothing of it was consumed here.
            socket = nullptr;
            deleteLater();
            return false;
        }
        // Declined: the socket is adopted again and the request continues as an ordinary one.
        attach(offered);
    }

    // The body end is found only through Content-Length, so any Transfer-Encoding is refused.
    if (request.hasHeader("Transfer-Encoding")) {
        reject(501, QStringLiteral("Only Content-Length bodies are supported"));
        return false;
    }
    qint64 length = 0;
    int lengthHeaders = 0;
    for (const auto& [name, value] : request.headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            const std::optional<qint64> parsed = parseLength(value);
            // Repeated Content-Length headers must agree: "5" and "5" pass, "5" and "6" give 400;
            // with none the body is empty.
            if (!parsed || (lengthHeaders > 0 && *parsed != length)) {
                reject(400, QStringLiteral("Bad Content-Length"));
                return false;
            }
            length = *parsed;
            ++lengthHeaders;
        }
    }
    if (length > MaxBodyBytes) {
        reject(413, QStringLiteral("Body too large"));
        return false;
    }

    const QByteArray connectionHeader = request.header("Connection").toLower();
    // Recomputed per request: HTTP/1.1 stays open unless "close" is sent, HTTP/1.0 closes unless
    // "keep-alive" is sent.
    keepAlive =
        request.version == "HTTP/1.1" ? !connectionHeader.contains("close") : connectionHeader.contains("keep-alive");
    // The head is consumed only after every check and the upgrade offer; a rejected head stays
    // unread because the connection closes anyway.
    socket->skip(end + 4);
    bodyLength = length;
    head = std::move(request);
    return true;
}

void HttpConnection::respond(const HttpResponse& response)
{
    // A late answer after a reject or a disconnect writes nothing.
    if (!socket || closing) {
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // Content-Length is always sent, 0 for an empty body, so the client can find where each reply
    // ends on a kept-alive connection.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    busy = false;
    if (!keepAlive) {
        closeConnection();
        return;
    }
    // Queued so the next request is read after respond returns rather than inside the caller's
    // handler.
    QMetaObject::invokeMethod(this, &HttpConnection::processBuffered, Qt::QueuedConnection);
}

void HttpConnection::closeConnection()
{
    closing = true;
    if (socket) {
        socket->disconnectFromHost();
    }
}

void HttpConnection::reject(int status, const QString& detail)
{
    keepAlive = false;
    // Setting busy first stops processBuffered from emitting anything further; respond then clears
    // it, but the closing flag set through closeConnection keeps the loop stopped.
    busy = true;
    respond(HttpResponse::detail(status, detail));
}

} // namespace kivanto::test
