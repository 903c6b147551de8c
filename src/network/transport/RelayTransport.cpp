/*
 * Carries a session's control and video channels to a relay node as relay frames over one TLS
 * connection. connect stores the target and starts the handshake; once it is encrypted,
 * onSocketConnected writes the relay_join on the control channel and then emits connected(), and
 * from then on send accepts frames. Incoming bytes collect in receiveBuffer, from which
 * parseFrames cuts whole frames and emits dataReceived. A lost connection is retried after a delay
 * that doubles with each attempt, until MAX_RECONNECT_ATTEMPTS is reached or disconnect() is
 * called; writtenToKernel, counted per connection, lets sendProgress tell how much the relay node
 * has taken.
 */
#include "network/transport/RelayTransport.h"

#include "core/JsonFields.h"
#include "core/QtFormat.h"
#include "network/transport/RelayFrame.h"

#include <QCryptographicHash>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace kivanto {

namespace {

// Enough of the token's digest to tell tokens apart in a log without revealing the token.
QByteArray tokenHashPrefix(const QString& token)
{
    // The first eight hex characters, 32 bits of the SHA-256 digest.
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(8);
}

} // namespace

RelayTransport::RelayTransport(QObject* parent)
    : RelayTransport(Options{}, parent)
{
}

RelayTransport::RelayTransport(const Options& options, QObject* parent)
    : ITransport(parent)
    , options(options)
{
    // Each loss of the connection schedules at most one attempt; the next is scheduled only by the
    // next disconnected().
    reconnectTimer.setSingleShot(true);
    QObject::connect(&socket, &QSslSocket::encrypted, this, &RelayTransport::onSocketConnected);
    QObject::connect(&socket, &QSslSocket::disconnected, this, &RelayTransport::onSocketDisconnected);
    QObject::connect(&socket, &QSslSocket::readyRead, this, &RelayTransport::onSocketReadyRead);
    QObject::connect(&socket, &QSslSocket::errorOccurred, this, &RelayTransport::onSocketError);
    QObject::connect(&socket, &QSslSocket::sslErrors, this, &RelayTransport::onTlsErrors);
    QObject::connect(&reconnectTimer, &QTimer::timeout, this, &RelayTransport::attemptReconnect);
    // Counts encrypted bytes handed to the kernel since the last connect, with a negative count
    // taken as zero; sendProgress subtracts the kernel's queue from it.
    QObject::connect(&socket, &QSslSocket::encryptedBytesWritten, this,
                     [this](qint64 written) { writtenToKernel += std::uint64_t(std::max<qint64>(written, 0)); });
}

RelayTransport::~RelayTransport()
{
    // Set before abort() so that a disconnected() reported during the abort schedules no
    // reconnect.
    disconnectRequested = true;
    reconnectTimer.stop();
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        socket.abort();
    }
    // The socket outlives this body; nothing it reports from here on may reach a half-destroyed object.
    QObject::disconnect(&socket, nullptr, this, nullptr);
}

void RelayTransport::setSessionId(const QString& id)
{
    sessionId = id;
}

void RelayTransport::setRelayToken(const QString& token)
{
    relayToken = token;
}

bool RelayTransport::connect(const std::string& host, std::uint16_t port)
{
    // A second connect while a connection or handshake runs is refused, and the earlier target is
    // kept.
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        spdlog::warn("RelayTransport::connect called while socket is in state {}", static_cast<int>(socket.state()));
        return false;
    }
    relayHost = host;
    relayPort = port;
    // Gives a new connection the full retry budget and re-enables reconnecting after an earlier
    // disconnect().
    reconnectAttempts = 0;
    disconnectRequested = false;

    spdlog::info("RelayTransport: connecting to {}:{} (TLS)", relayHost, relayPort);
    startTlsConnection();
    return true;
}

void RelayTransport::startTlsConnection()
{
    // The default client configuration verifies the relay's chain and its host name.
    socket.connectToHostEncrypted(QString::fromStdString(relayHost), relayPort, QIODevice::ReadWrite,
                                  QAbstractSocket::AnyIPProtocol);
}

// Every reported error aborts the handshake; none is ignored, so encrypted is never emitted for
// this attempt.
void RelayTransport::onTlsErrors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        spdlog::error("RelayTransport: TLS error: {}", error.errorString());
    }
    spdlog::error("RelayTransport: aborting connection due to TLS errors");
    socket.abort();
}

void RelayTransport::onSocketConnected()
{
    spdlog::info("RelayTransport: connected to {}:{}", relayHost, relayPort);
    // The new socket's kernel queue starts empty, so writtenToKernel restarts, and leftover bytes
    // of an earlier connection must not be read as the start of a frame.
    reconnectAttempts = 0;
    writtenToKernel = 0;
    receiveBuffer.clear();
    // Small control messages (input events) must not wait for coalescing.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Written before connected() is emitted, so anything its slots send follows the join.
    sendRelayJoin();
    emit connected();
}

void RelayTransport::sendRelayJoin()
{
    // Without a session ID no join goes out, yet connected() is still emitted.
    if (sessionId.isEmpty()) {
        spdlog::warn("RelayTransport: no session ID set, skipping relay_join");
        return;
    }
    // nlohmann's object keeps its keys sorted, which is exactly the order the relay expects.
    const nlohmann::json join = {
        {"relay_token", relayToken.toStdString()},
        {"session_id", sessionId.toStdString()},
        {"type", "relay_join"},
    };
    const std::string message = compactJson(join);

    spdlog::info("RelayTransport: sending relay_join for session {} (token_hash={}...)", sessionId,
                 tokenHashPrefix(relayToken));
    socket.write(
        buildFrame(ChannelType::Control, reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

QByteArray RelayTransport::buildFrame(ChannelType channel, const std::uint8_t* data, std::size_t size)
{
    return writeRelayFrame(channel, data, size);
}

bool RelayTransport::send(ChannelType channel, const std::uint8_t* data, std::size_t size)
{
    // While the handshake runs the join has not gone out yet; a frame written now would reach the relay
    // ahead of it.
    if (!isConnected() || !socket.isEncrypted()) {
        spdlog::warn("RelayTransport::send: not connected");
        return false;
    }
    // The same bound the reader applies to incoming frames.
    if (size > MAX_PAYLOAD_SIZE) {
        spdlog::error("RelayTransport::send: payload too large ({} > {})", size, MAX_PAYLOAD_SIZE);
        return false;
    }
    // The socket buffers what the network does not take at once, and would do so without end.
    const std::size_t waiting = bytesWaitingToSend(channel);
    const std::size_t frameSize = std::size_t(RelayFrameReader::HeaderSize) + size;
    // Both channels share one socket, so all its waiting bytes count. With 1000 bytes waiting and
    // a 100-byte payload the frame is 105 bytes, and send refuses when 1105 exceeds
    // MaxWaitingBytes.
    if (waiting + frameSize > MaxWaitingBytes) {
        spdlog::warn("RelayTransport::send refused: {} bytes already wait in the socket, {} more would pass {}",
                     waiting, frameSize, MaxWaitingBytes);
        return false;
    }
    const QByteArray frame = buildFrame(channel, data, size);
    const qint64 written = socket.write(frame);
    // A short count is reported as a failure even if part of the frame was buffered.
    if (written != frame.size()) {
        spdlog::error("RelayTransport::send: write failed, wrote {}/{} bytes", written, frame.size());
        return false;
    }
    return true;
}

std::size_t RelayTransport::bytesWaitingToSend(ChannelType /*channel*/) const
{
    // The channel is ignored: plaintext not yet encrypted plus encrypted bytes not yet handed to
    // the kernel, the same for both channels.
    return std::size_t(socket.bytesToWrite() + socket.encryptedBytesToWrite());
}

std::optional<ITransport::SendProgress> RelayTransport::sendProgress() const
{
    if (!isConnected() || !socket.isEncrypted()) {
        return std::nullopt;
    }
    // The kernel's send queue holds what the relay node has not acknowledged, sent or not; of it, what TCP has not
    // sent yet, and the connection's round trip, its TCP_INFO tells. Above it, the socket's own buffers, before and
    // after encryption.
    int inKernel = 0;
    tcp_info info{};
    socklen_t infoSize = sizeof(info);
    const int descriptor = int(socket.socketDescriptor());
    if (descriptor < 0 || ::ioctl(descriptor, SIOCOUTQ, &inKernel) != 0
        || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0) {
        return std::nullopt;
    }
    const auto buffered = std::uint64_t(socket.bytesToWrite() + socket.encryptedBytesToWrite());
    const auto queued = std::uint64_t(std::max(inKernel, 0));
    // Clamped so that inFlight below cannot wrap around when the two kernel readings disagree.
    const std::uint64_t notSent = std::min<std::uint64_t>(info.tcpi_notsent_bytes, queued);
    SendProgress progress;
    // Worked example: 10000 bytes handed to the kernel, 3000 still queued of which 1000 unsent:
    // taken is 7000, inFlight 2000, unsent the socket's buffers plus 1000.
    progress.taken = writtenToKernel > queued ? writtenToKernel - queued : 0;
    progress.inFlight = queued - notSent;
    progress.unsent = buffered + notSent;
    if (info.tcpi_rtt > 0) {
        progress.roundTrip = std::chrono::microseconds(info.tcpi_rtt);
    }
    // The kernel reports all bits set while no least round trip has been measured.
    if (info.tcpi_min_rtt > 0 && info.tcpi_min_rtt != ~0U) {
        progress.leastRoundTrip = std::chrono::microseconds(info.tcpi_min_rtt);
    }
    return progress;
}

void RelayTransport::onSocketReadyRead()
{
    // Everything available is appended in one read; the buffer is then cut back to what was read,
    // so a failed read (-1) leaves it as it was.
    const qint64 available = socket.bytesAvailable();
    if (available > 0) {
        const qsizetype old = receiveBuffer.size();
        receiveBuffer.resize(old + qsizetype(available));
        const qint64 got = socket.read(receiveBuffer.data() + old, available);
        receiveBuffer.resize(old + qsizetype(qMax<qint64>(got, 0)));
    }
    parseFrames();
}

void RelayTransport::parseFrames()
{
    // Frames above MAX_PAYLOAD_SIZE or with a bad channel byte clear the whole buffer and end in
    // transportError; the connection itself stays open.
    RelayFrameReader::parse(
        receiveBuffer, MAX_PAYLOAD_SIZE,
        [this](ChannelType channel, QByteArray payload) { emit dataReceived(channel, payload); },
        [this](RelayFrameReader::Error error, std::uint32_t value) {
            if (error == RelayFrameReader::Error::InvalidChannel) {
                spdlog::error("RelayTransport: invalid channel type {}, resetting buffer", value);
                emit transportError(QStringLiteral("Invalid channel type in frame header"));
            } else {
                spdlog::error("RelayTransport: payload length {} exceeds maximum {}", value, MAX_PAYLOAD_SIZE);
                emit transportError(QStringLiteral("Frame payload exceeds maximum size"));
            }
        });
}

void RelayTransport::onSocketError(QAbstractSocket::SocketError error)
{
    spdlog::error("RelayTransport: socket error ({}): {}", static_cast<int>(error), socket.errorString());
    // A close by the relay is reported through onSocketDisconnected; only other errors become
    // transportError.
    if (error != QAbstractSocket::RemoteHostClosedError) {
        emit transportError(socket.errorString());
    }
}

void RelayTransport::onSocketDisconnected()
{
    spdlog::info("RelayTransport: disconnected from {}:{}", relayHost, relayPort);
    // A partial frame of the lost connection must not be joined to the bytes of the next.
    receiveBuffer.clear();
    emit disconnected();

    if (disconnectRequested || reconnectAttempts >= MAX_RECONNECT_ATTEMPTS) {
        return;
    }
    // Worked example: with a base of 500 ms, the first three retries wait 500, 1000 and 2000 ms.
    const auto delay = options.reconnectBaseDelay * (1 << reconnectAttempts);
    spdlog::info("RelayTransport: reconnecting in {} ms (attempt {}/{})", delay.count(), reconnectAttempts + 1,
                 MAX_RECONNECT_ATTEMPTS);
    reconnectTimer.start(delay);
}

void RelayTransport::attemptReconnect()
{
    // Counted before the attempt, so after MAX_RECONNECT_ATTEMPTS failed attempts
    // onSocketDisconnected schedules no more.
    ++reconnectAttempts;
    // The socket may still be closing from the lost connection; connectToHostEncrypted needs it
    // unconnected.
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        socket.abort();
    }
    spdlog::info("RelayTransport: reconnect attempt {}/{} to {}:{}", reconnectAttempts, MAX_RECONNECT_ATTEMPTS,
                 relayHost, relayPort);
    startTlsConnection();
}

void RelayTransport::disconnect()
{
    // Set before the socket closes, so the disconnected() that follows schedules no reconnect.
    disconnectRequested = true;
    reconnectTimer.stop();
    if (socket.state() == QAbstractSocket::UnconnectedState) {
        return;
    }
    spdlog::info("RelayTransport: disconnecting from {}:{}", relayHost, relayPort);
    socket.disconnectFromHost();
    // disconnectFromHost closes at once only when nothing waits to be written; otherwise abort
    // drops what is still buffered.
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        socket.abort();
    }
}

bool RelayTransport::isConnected() const
{
    // ConnectedState is reached before the TLS handshake ends, which is why send and sendProgress
    // also check isEncrypted.
    return socket.state() == QAbstractSocket::ConnectedState;
}

} // namespace kivanto
