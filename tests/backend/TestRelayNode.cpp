#include "backend/TestRelayNode.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace kivanto::test {

namespace {

constexpr qsizetype HeaderBytes = 5;      // channel byte + 32-bit big-endian length
constexpr qsizetype MaxJoinBytes = 65536; // a join is a few dozen bytes; anything larger is refused

std::uint32_t lengthAt(const QByteArray& bytes, qsizetype offset)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData() + offset);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

class TestRelayNode::Server : public QTcpServer {
public:
    explicit Server(TestRelayNode* node)
        : QTcpServer(node)
        , node(node)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { node->onIncoming(descriptor); }

private:
    TestRelayNode* node;
};

struct TestRelayNode::Connection {
    QSslSocket* socket = nullptr; // child of the node, deleted later once closed
    QByteArray buffer;            // received, not yet forwarded
    bool joined = false;
    bool closing = false;
    QString sessionId;
    Connection* peer = nullptr;
    QByteArray heldForPeer;        // forwarded before a partner joined
    std::uint64_t payloadLeft = 0; // bytes of the current frame's payload still to pass on
    int framesSent = 0;
    bool forwardQueued = false;
    QList<QByteArray> injections;
    bool pumping = false;
};

TestRelayNode::TestRelayNode(TokenValidator validator, QObject* parent)
    : QObject(parent)
    , validator(std::move(validator))
    , server(new Server(this))
{
}

TestRelayNode::~TestRelayNode()
{
    server->close();
    for (Server* other : otherServers) {
        other->close();
    }
    for (auto& [socket, connection] : connections) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
}

bool TestRelayNode::listen(const QSslCertificate& cert, const QSslKey& key, const QHostAddress& address, quint16 port)
{
    certificate = cert;
    privateKey = key;
    return server->listen(address, port);
}

bool TestRelayNode::listenAlso(const QHostAddress& address)
{
    auto* other = new Server(this);
    otherServers.append(other);
    return server->isListening() && other->listen(address, server->serverPort());
}

quint16 TestRelayNode::port() const
{
    return server->serverPort();
}

bool TestRelayNode::isPaired(const QString& sessionId) const
{
    return std::any_of(connections.begin(), connections.end(), [&](const auto& entry) {
        return entry.second->joined && entry.second->sessionId == sessionId && entry.second->peer != nullptr;
    });
}

void TestRelayNode::closeAfterFrames(const QString& sessionId, int frames)
{
    closeAfterSession = sessionId;
    closeAfterFrameCount = frames;
}

void TestRelayNode::dropBeforeHandshake(int count)
{
    dropBeforeHandshakeCount = count;
}

void TestRelayNode::holdHandshakes(bool hold)
{
    handshakesHeld = hold;
    if (!hold) {
        const auto waiting = std::exchange(heldHandshakes, {});
        for (QSslSocket* socket : waiting) {
            if (find(socket)) {
                socket->startServerEncryption();
            }
        }
    }
}

void TestRelayNode::setStalled(bool stall)
{
    stalled = stall;
    for (auto& [socket, connection] : connections) {
        // A full read buffer makes the socket stop reading, so the kernel buffers fill and the sender stalls.
        socket->setReadBufferSize(stall ? 1 : 0);
        if (!stall) {
            QMetaObject::invokeMethod(
                this,
                [this, guard = QPointer<QSslSocket>(socket)] {
                    if (guard) {
                        onReadyRead(guard);
                    }
                },
                Qt::QueuedConnection);
        }
    }
}

QList<QSslSocket*> TestRelayNode::socketsOf(const QString& sessionId, bool includeClosing)
{
    QList<QSslSocket*> sockets;
    for (auto& [socket, connection] : connections) {
        if (connection->joined && connection->sessionId == sessionId && (includeClosing || !connection->closing)) {
            sockets.append(socket);
        }
    }
    return sockets;
}

void TestRelayNode::closeSession(const QString& sessionId)
{
    const auto sockets = socketsOf(sessionId);
    for (QSslSocket* socket : sockets) {
        if (find(socket)) { // closing the first may have removed the second
            closeSocket(socket);
        }
    }
}

int TestRelayNode::inject(const QString& sessionId, const QList<QByteArray>& writes)
{
    const auto sockets = socketsOf(sessionId);
    for (QSslSocket* socket : sockets) {
        Connection* connection = find(socket);
        connection->injections += writes;
        if (!connection->pumping) {
            connection->pumping = true;
            pumpInjections(socket);
        }
    }
    return int(sockets.size());
}

void TestRelayNode::pumpInjections(QSslSocket* socket)
{
    Connection* connection = find(socket);
    if (!connection) {
        return;
    }
    if (connection->injections.isEmpty()) {
        connection->pumping = false;
        return;
    }
    socket->write(connection->injections.takeFirst());
    socket->flush();
    // The next write goes out in a later turn of the event loop, so the client gets the chance to read
    // this one on its own.
    QTimer::singleShot(0, this, [this, guard = QPointer<QSslSocket>(socket)] {
        if (guard) {
            pumpInjections(guard);
        }
    });
}

TestRelayNode::Connection* TestRelayNode::find(QSslSocket* socket)
{
    const auto it = connections.find(socket);
    return it == connections.end() ? nullptr : it->second.get();
}

void TestRelayNode::beginClose(Connection& connection)
{
    connection.closing = true;
    connection.buffer.clear();
    // The partner is free for a new connection of the session at once, not only once this one is gone.
    if (connection.peer) {
        connection.peer->peer = nullptr;
        connection.peer = nullptr;
    }
    closeSocket(connection.socket); // may remove the connection: touch nothing after this
}

void TestRelayNode::closeSocket(QSslSocket* socket)
{
    // Everything already queued for this socket still goes out before the close.
    socket->disconnectFromHost();
}

void TestRelayNode::onIncoming(qintptr descriptor)
{
    ++accepted;
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (dropBeforeHandshakeCount > 0) {
        --dropBeforeHandshakeCount;
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return;
    }

    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connections.emplace(socket, std::move(connection));
    if (stalled) {
        socket->setReadBufferSize(1);
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(privateKey);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QSslSocket::encrypted, this, [this] { ++handshakes; });
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    // A failed handshake (the client refused our certificate) ends in an error without a disconnect.
    QObject::connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            onDisconnected(socket);
        }
    });
    if (handshakesHeld) {
        heldHandshakes.append(socket);
    } else {
        socket->startServerEncryption();
    }
}

void TestRelayNode::onDisconnected(QSslSocket* socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end()) {
        return;
    }
    if (Connection* peer = it->second->peer) {
        peer->peer = nullptr; // waits for a new partner
    }
    connections.erase(it);
    socket->deleteLater();
}

void TestRelayNode::readAvailable(Connection& connection)
{
    const qint64 available = connection.socket->bytesAvailable();
    if (available <= 0) {
        return;
    }
    const qsizetype old = connection.buffer.size();
    connection.buffer.resize(old + qsizetype(available));
    const qint64 got = connection.socket->read(connection.buffer.data() + old, available);
    connection.buffer.resize(old + qsizetype(std::max<qint64>(got, 0)));
    received += std::max<qint64>(got, 0);
}

void TestRelayNode::onReadyRead(QSslSocket* socket)
{
    Connection* connection = find(socket);
    // Before the handshake the socket reports the client's TLS bytes as they are: they are no frames.
    if (!connection || connection->closing || stalled || !socket->isEncrypted()) {
        return;
    }
    if (!connection->joined) {
        readAvailable(*connection);
        readJoin(*connection);
        connection = find(socket); // readJoin may have closed and removed the connection
        if (!connection || !connection->joined || connection->closing) {
            return;
        }
    }
    if (connection->forwardQueued) {
        return;
    }
    // The socket reports each 4 KiB it decrypts on its own. Reading and passing on what one turn of the
    // event loop brought in, in one piece, keeps the partner's TLS records full-sized and copies each byte
    // once.
    connection->forwardQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, guard = QPointer<QSslSocket>(socket)] {
            Connection* queued = guard ? find(guard) : nullptr;
            if (!queued) {
                return;
            }
            queued->forwardQueued = false;
            if (!queued->closing && !stalled) {
                readAvailable(*queued);
                forward(*queued);
            }
        },
        Qt::QueuedConnection);
}

void TestRelayNode::readJoin(Connection& connection)
{
    QByteArray& buffer = connection.buffer;
    if (buffer.size() < HeaderBytes) {
        return;
    }
    const std::uint32_t length = lengthAt(buffer, 1);
    const bool oversize = length > std::uint32_t(MaxJoinBytes);
    if (!oversize && buffer.size() < HeaderBytes + qsizetype(length)) {
        return;
    }

    JoinAttempt attempt;
    attempt.channel = std::uint8_t(buffer[0]);
    if (!oversize) {
        attempt.payload = buffer.mid(HeaderBytes, qsizetype(length));
        buffer.remove(0, HeaderBytes + qsizetype(length));
        const QJsonObject join = QJsonDocument::fromJson(attempt.payload).object();
        attempt.sessionId = join.value(QStringLiteral("session_id")).toString();
        attempt.relayToken = join.value(QStringLiteral("relay_token")).toString();
        const bool wellFormed = attempt.channel == 0 && join.size() == 3
                                && join.value(QStringLiteral("type")).toString() == QStringLiteral("relay_join")
                                && join.value(QStringLiteral("relay_token")).isString() && !attempt.sessionId.isEmpty();
        const bool sessionFull = socketsOf(attempt.sessionId, false).size() >= 2;
        attempt.accepted = wellFormed && !sessionFull && validator && validator(attempt.sessionId, attempt.relayToken);
    }
    joins.append(attempt);

    if (!attempt.accepted) {
        beginClose(connection); // may remove the connection: touch nothing after this
        return;
    }
    connection.joined = true;
    connection.sessionId = attempt.sessionId;
    for (auto& [socket, other] : connections) {
        if (other.get() != &connection && other->joined && !other->closing && other->peer == nullptr
            && other->sessionId == connection.sessionId) {
            connection.peer = other.get();
            other->peer = &connection;
            // Each side's held frames go to the new partner, in order, before anything newer.
            if (!other->heldForPeer.isEmpty()) {
                connection.socket->write(other->heldForPeer);
                other->heldForPeer.clear();
            }
            break;
        }
    }
}

void TestRelayNode::forward(Connection& connection)
{
    QByteArray& buffer = connection.buffer;
    qsizetype position = 0;
    bool closeAfter = false;
    bool invalid = false;

    auto frameDone = [&] {
        ++connection.framesSent;
        ++forwarded;
        if (closeAfterFrameCount > 0 && connection.sessionId == closeAfterSession
            && connection.framesSent >= closeAfterFrameCount) {
            closeAfterFrameCount = 0;
            closeAfter = true;
        }
    };

    // Passes bytes on as they arrive, keeping track of frame boundaries only to count frames.
    while (position < buffer.size() && !closeAfter) {
        if (connection.payloadLeft > 0) {
            const qsizetype take =
                qsizetype(std::min<std::uint64_t>(connection.payloadLeft, std::uint64_t(buffer.size() - position)));
            position += take;
            connection.payloadLeft -= std::uint64_t(take);
            if (connection.payloadLeft == 0) {
                frameDone();
            }
            continue;
        }
        if (buffer.size() - position < HeaderBytes) {
            break;
        }
        const auto channel = std::uint8_t(buffer[position]);
        const std::uint32_t length = lengthAt(buffer, position + 1);
        if (channel > 1 || length > MaxPayloadBytes) {
            invalid = true;
            break;
        }
        position += HeaderBytes;
        connection.payloadLeft = length;
        if (length == 0) {
            frameDone();
        }
    }

    if (position == buffer.size()) {
        deliver(connection, buffer);
        buffer.clear();
    } else if (position > 0) {
        deliver(connection, buffer.left(position));
        buffer.remove(0, position);
    }
    if (closeAfter || invalid) {
        beginClose(connection); // may remove the connection: touch nothing after this
    }
}

void TestRelayNode::deliver(Connection& from, const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        return;
    }
    if (from.peer) {
        from.peer->socket->write(bytes);
    } else {
        from.heldForPeer += bytes;
    }
}

} // namespace kivanto::test
