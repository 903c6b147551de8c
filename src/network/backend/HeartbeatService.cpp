/*
 * Gathers the three network facts a heartbeat carries and sends heartbeats on a timer. start
 * fetches the public IP over HTTP once, runs one STUN probe, starts the periodic timer and sends a
 * first heartbeat at once. Each heartbeat reads the local IPv4 fresh and sends the public IP and
 * NAT type as they currently stand, which are empty until detected. The probe sends one binding
 * request to each of two configured servers from a single UDP socket, records each transaction ID
 * with its destination, and classifies the NAT from the first two matching answers. probeNumber
 * makes DNS results from an older probe send nothing, and either a classification or the timeout
 * closes the socket.
 */
#include "network/backend/HeartbeatService.h"

#include "core/LogText.h"
#include "core/QtFormat.h"
#include "network/backend/ApiClient.h"
#include "network/backend/StunBindingResponse.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

// STUN message type for a Binding request.
constexpr quint16 BindingRequest = 0x0001;

// Big-endian: 0x0001 becomes the bytes 0x00 then 0x01.
void appendU16(QByteArray& bytes, quint16 value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xFF));
}

void appendU32(QByteArray& bytes, quint32 value)
{
    appendU16(bytes, static_cast<quint16>(value >> 16));
    appendU16(bytes, static_cast<quint16>(value & 0xFFFF));
}

// The first IPv4 address of the machine other than 127.0.0.1, in the order the system lists them.
QString firstLocalIpv4()
{
    // Returns an empty string when no such address exists. Any other IPv4 address counts, whatever
    // interface it belongs to.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address != QHostAddress(QHostAddress::LocalHost)) {
            return address.toString();
        }
    }
    return {};
}

} // namespace

HeartbeatService::HeartbeatService(ApiClient* apiClient, QObject* parent)
    : HeartbeatService(apiClient, Options{}, parent)
{
}

HeartbeatService::HeartbeatService(ApiClient* apiClient, const Options& options, QObject* parent)
    : QObject(parent)
    , apiClient(apiClient)
    , heartbeatTimer(new QTimer(this))
    , networkAccessManager(new QNetworkAccessManager(this))
    , stunSocket(new QUdpSocket(this))
    , options(options)
{
    // Later heartbeats come only from this timer; the first one is sent directly by start.
    connect(heartbeatTimer, &QTimer::timeout, this, &HeartbeatService::sendHeartbeat);
}

HeartbeatService::~HeartbeatService() = default;

void HeartbeatService::start(int intervalMs)
{
    spdlog::info("Heartbeat service started (interval: {} ms)", intervalMs);
    // The public IP and NAT type are gathered once per start, not on every heartbeat.
    fetchPublicIp();
    detectNatType();
    heartbeatTimer->start(intervalMs);
    // Sent right away, usually before the asynchronous lookups finish, so the first heartbeat
    // leaves those two fields out.
    sendHeartbeat();
}

void HeartbeatService::stop()
{
    heartbeatTimer->stop();
    // A closed socket makes late lookups send nothing and ends any read loop.
    stunSocket->close();
    spdlog::info("Heartbeat service stopped");
}

bool HeartbeatService::isRunning() const
{
    return heartbeatTimer->isActive();
}

void HeartbeatService::sendHeartbeat()
{
    apiClient->sendHeartbeat(firstLocalIpv4(), detectedPublicIp, detectedNatType);
}

void HeartbeatService::fetchPublicIp()
{
    // Any successful body is taken as the address after trimming. On error, the previous value is
    // kept.
    QNetworkReply* reply = networkAccessManager->get(QNetworkRequest(options.publicIpUrl));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            return;
        }
        detectedPublicIp = QString::fromUtf8(reply->readAll()).trimmed();
        spdlog::info("Public IP detected: {}", escapeForLog(detectedPublicIp.toStdString()));
    });
}

// Writes the type (2 bytes), length 0 with no attributes (2), the cookie (4) and then random
// transaction-ID bytes. The ID therefore starts at offset 8, where sendBindingRequest reads it.
QByteArray HeartbeatService::buildStunBindingRequest(quint32 magicCookie)
{
    QByteArray request;
    request.reserve(StunHeaderBytes);
    appendU16(request, BindingRequest);
    appendU16(request, 0);
    appendU32(request, magicCookie);
    for (qsizetype i = 0; i < StunTransactionIdBytes; ++i) {
        // Takes the top byte of each 32-bit value from the system generator.
        request.append(static_cast<char>(QRandomGenerator::system()->generate() >> 24));
    }
    return request;
}

void HeartbeatService::detectNatType()
{
    // detectedNatType is not reset. Once a value is set, neither a later probe's second answer nor
    // its timeout overwrites it.
    acceptedResponses = 0;
    firstMappedIp.clear();
    firstMappedPort = 0;
    transactions.clear();
    // Bumping the number makes lookups still pending from an earlier probe send nothing.
    const quint64 probe = ++probeNumber;

    stunSocket->close();
    // Port 0 lets the system choose. Both requests share this source port, so their mappings can
    // be compared.
    stunSocket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    // Drops the previous probe's readyRead connection so each datagram is handled once.
    QObject::disconnect(stunSocket, nullptr, this, nullptr);
    connect(stunSocket, &QUdpSocket::readyRead, this, &HeartbeatService::onStunResponse);

    // Both requests leave from the one socket, each to its own server.
    for (const StunServer& server : {options.firstStunServer, options.secondStunServer}) {
        // Built per server, so each request has its own transaction ID.
        const QByteArray request = buildStunBindingRequest(StunMagicCookie);
        // An address needs no lookup (the resolver would only look its name up in reverse).
        if (const QHostAddress literal(server.host); !literal.isNull()) {
            QHostInfo resolved;
            resolved.setAddresses({literal});
            sendBindingRequest(probe, request, server, resolved);
            continue;
        }
        QHostInfo::lookupHost(server.host, this, [this, probe, request, server](const QHostInfo& resolved) {
            sendBindingRequest(probe, request, server, resolved);
        });
    }
    // A single deadline covers both servers, whether or not either answered.
    QTimer::singleShot(options.stunTimeout, Qt::CoarseTimer, this, &HeartbeatService::onStunTimeout);
}

void HeartbeatService::sendBindingRequest(quint64 probe, const QByteArray& request, const StunServer& server,
                                          const QHostInfo& resolved)
{
    // A lookup that ends after its probe was replaced, timed out or stopped sends nothing.
    if (probe != probeNumber || stunSocket->state() != QAbstractSocket::BoundState) {
        return;
    }
    // Only the first IPv4 address is used. A host with none sends nothing and records no
    // transaction.
    for (const QHostAddress& address : resolved.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            transactions.insert(request.mid(8, StunTransactionIdBytes), Transaction{address, server.port});
            stunSocket->writeDatagram(request, address, server.port);
            return;
        }
    }
}

void HeartbeatService::onStunResponse()
{
    // Re-checks the state each turn, because a classification closes the socket partway through
    // the queue.
    while (stunSocket->state() == QAbstractSocket::BoundState && stunSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = stunSocket->receiveDatagram();
        const std::optional<StunBindingResponse> response = StunBindingResponse::parse(datagram.data());
        // Unparseable datagrams and replies with a foreign cookie are skipped silently.
        if (!response || response->magicCookie != StunMagicCookie) {
            continue;
        }
        // Counted only from the server that was asked, with that request's transaction ID, and only once.
        const auto transaction = transactions.find(response->transactionId);
        // A reply is rejected if its ID is unknown, already answered, or comes from any address or
        // port other than where the request went.
        if (transaction == transactions.end() || transaction->answered
            || !transaction->address.isEqual(datagram.senderAddress(), QHostAddress::ConvertV4MappedToIPv4)
            || transaction->port != datagram.senderPort()) {
            continue;
        }
        transaction->answered = true;

        ++acceptedResponses;
        if (acceptedResponses == 1) {
            // The first accepted answer becomes the reference mapping for the second.
            firstMappedIp = response->mappedIp();
            firstMappedPort = response->mappedPort;
        } else if (acceptedResponses == 2 && detectedNatType.isEmpty()) {
            // The same public address behind two different ports for two destinations: the mapping
            // depends on the destination.
            const bool symmetric = response->mappedIp() == firstMappedIp && response->mappedPort != firstMappedPort;
            detectedNatType = symmetric ? QStringLiteral("SymmetricNAT") : QStringLiteral("PortRestricted");
            spdlog::info("NAT type detected: {}", detectedNatType);
            // Ends the probe; the pending timeout will only close the socket again.
            stunSocket->close();
        }
    }
}

void HeartbeatService::onStunTimeout()
{
    // Reached with zero or one accepted answer in this probe, unless an earlier probe already set
    // a type.
    if (detectedNatType.isEmpty()) {
        spdlog::info("STUN NAT detection timed out");
        detectedNatType = QStringLiteral("Unknown");
    }
    stunSocket->close();
}

} // namespace kivanto
