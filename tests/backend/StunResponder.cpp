/*
 * Simulates two STUN servers for tests. start binds, per server, a listening socket and a second
 * socket on the same address that only sends. onReadyRead records every incoming datagram, answers
 * only Binding Requests, and takes the next queued Answer for that server or else one default
 * Success datagram. encode builds each reply from the request's transaction ID and the sender's
 * address, then bends it as its Kind says; the Kind also picks the sending socket. KindNames ties
 * each Kind to the name Datagram::fromJson accepts and kindName returns.
 */
#include "backend/StunResponder.h"

#include "backend/HttpMessage.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace kivanto::test {

namespace {

using nlohmann::json;

// The fixed cookie written into every reply header and XORed into XOR-MAPPED-ADDRESS values.
constexpr quint32 MagicCookie = 0x2112A442;

struct KindName {
    StunResponder::Kind kind;
    const char* name;
};

// clang-format off
constexpr KindName KindNames[] = {
    {StunResponder::Kind::Success, "success"},
    {StunResponder::Kind::MappedAddress, "mapped_address"},
    {StunResponder::Kind::Ipv6, "ipv6"},
    {StunResponder::Kind::Ipv6ThenMapped, "ipv6_then_mapped"},
    {StunResponder::Kind::Short, "short"},
    {StunResponder::Kind::BadLength, "bad_length"},
    {StunResponder::Kind::TruncatedAttribute, "truncated_attribute"},
    {StunResponder::Kind::WrongTransaction, "wrong_transaction"},
    {StunResponder::Kind::WrongCookie, "wrong_cookie"},
    {StunResponder::Kind::FromOtherPort, "from_other_port"},
    {StunResponder::Kind::FromOtherServer, "from_other_server"},
};
// clang-format on

void putU16(QByteArray& bytes, quint16 value)
{
    // Writes big-endian: 0x0101 becomes the bytes 0x01, 0x01.
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xFF));
}

void putU32(QByteArray& bytes, quint32 value)
{
    // High half first, so a 32-bit value also lands in network order.
    putU16(bytes, static_cast<quint16>(value >> 16));
    putU16(bytes, static_cast<quint16>(value & 0xFFFF));
}

// Type 0x0001 (MAPPED-ADDRESS) or 0x0020 (XOR-MAPPED-ADDRESS) for an IPv4 address.
QByteArray ipv4Attribute(quint16 type, quint32 address, quint16 port)
{
    const bool xored = type == 0x0020;
    QByteArray attribute;
    putU16(attribute, type);
    // Value length 8: a reserved zero byte, family 0x01 for IPv4, two port bytes and four address
    // bytes, so the attribute is 12 bytes in all.
    putU16(attribute, 8);
    attribute.append('\0');
    attribute.append('\x01');
    putU16(attribute, xored ? static_cast<quint16>(port ^ (MagicCookie >> 16)) : port);
    putU32(attribute, xored ? address ^ MagicCookie : address);
    return attribute;
}

QByteArray ipv6Attribute(quint16 port)
{
    QByteArray attribute;
    putU16(attribute, 0x0020);
    // Value length 20: reserved byte, family 0x02 for IPv6, two port bytes and a 16-byte address;
    // the attribute is 24 bytes.
    putU16(attribute, 20);
    attribute.append('\0');
    attribute.append('\x02');
    putU16(attribute, static_cast<quint16>(port ^ (MagicCookie >> 16)));
    // 2001:db8::1, XORed with nothing in particular: a reader that takes it for IPv4 gets a foreign address.
    attribute.append(QByteArray::fromHex("20010db8000000000000000000000001"));
    return attribute;
}

} // namespace

std::optional<StunResponder::Datagram> StunResponder::Datagram::fromJson(const json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    Datagram datagram;
    // Every key is optional; a missing "kind" keeps Success and missing mapping fields leave the
    // mapping to the request's sender.
    if (const auto it = json.find("kind"); it != json.end()) {
        const KindName* found = nullptr;
        for (const KindName& entry : KindNames) {
            // A non-string kind matches no entry and so rejects the object.
            if (it->is_string() && it->get<std::string>() == entry.name) {
                found = &entry;
            }
        }
        if (!found) {
            return std::nullopt;
        }
        datagram.kind = found->kind;
    }
    if (const auto it = json.find("mapped_address"); it != json.end()) {
        // Only IPv4 text passes; "::1" or an unparsable string rejects the object.
        const QHostAddress address(stringMember(json, "mapped_address").value_or(QString()));
        if (address.protocol() != QAbstractSocket::IPv4Protocol) {
            return std::nullopt;
        }
        datagram.mappedAddress = address;
    }
    if (const auto it = json.find("mapped_port"); it != json.end()) {
        // Non-integers and ports outside 0 to 65535 reject the object.
        if (!it->is_number_integer() || it->get<qint64>() < 0 || it->get<qint64>() > 65535) {
            return std::nullopt;
        }
        datagram.mappedPort = static_cast<quint16>(it->get<int>());
    }
    return datagram;
}

QString StunResponder::kindName(Kind kind)
{
    for (const KindName& entry : KindNames) {
        if (entry.kind == kind) {
            return QString::fromLatin1(entry.name);
        }
    }
    // Reached only for a Kind absent from KindNames.
    return {};
}

StunResponder::StunResponder(QObject* parent)
    : QObject(parent)
{
}

StunResponder::~StunResponder() = default;

bool StunResponder::start(QString* error)
{
    const QHostAddress addresses[ServerCount] = {QHostAddress(QStringLiteral("127.0.0.1")),
                                                 QHostAddress(QStringLiteral("127.0.0.2"))};
    for (int i = 0; i < ServerCount; ++i) {
        Endpoint& endpoint = endpoints[static_cast<size_t>(i)];
        // Both sockets are children of the responder and are freed with it.
        endpoint.socket = new QUdpSocket(this);
        endpoint.otherPort = new QUdpSocket(this);
        for (QUdpSocket* socket : {endpoint.socket, endpoint.otherPort}) {
            // Only the listening socket takes fixedPort; the sending socket always gets a free
            // port. With a fixed port both servers share that number on their two addresses.
            if (!socket->bind(addresses[i], socket == endpoint.socket ? fixedPort : quint16(0))) {
                if (error) {
                    *error =
                        QStringLiteral("cannot bind UDP on %1: %2").arg(addresses[i].toString(), socket->errorString());
                }
                return false;
            }
        }
        const Server server = static_cast<Server>(i);
        // Only the listening socket is read; nothing arriving at the sending socket is handled.
        connect(endpoint.socket, &QUdpSocket::readyRead, this, [this, server] { onReadyRead(server); });
    }
    return true;
}

QHostAddress StunResponder::address(Server server) const
{
    const QUdpSocket* socket = endpoints[static_cast<size_t>(server)].socket;
    // Before start() there is no socket, so this gives a null address, as port() gives 0.
    return socket ? socket->localAddress() : QHostAddress();
}

quint16 StunResponder::port(Server server) const
{
    const QUdpSocket* socket = endpoints[static_cast<size_t>(server)].socket;
    return socket ? socket->localPort() : 0;
}

void StunResponder::script(Server server, const Answer& answer)
{
    // Answers queue per server in order; each Binding Request dequeues exactly one.
    endpoints[static_cast<size_t>(server)].scripts.enqueue(answer);
}

void StunResponder::clearScripts()
{
    for (Endpoint& endpoint : endpoints) {
        endpoint.scripts.clear();
    }
}

QByteArray StunResponder::encode(const Datagram& datagram, const QByteArray& request, const QHostAddress& from,
                                 quint16 fromPort)
{
    // The override address is used when given, else the sender's address.
    const quint32 address = datagram.mappedAddress.value_or(from).toIPv4Address();
    const quint16 port = datagram.mappedPort.value_or(fromPort);

    QByteArray attributes;
    switch (datagram.kind) {
    case Kind::MappedAddress:
        attributes = ipv4Attribute(0x0001, address, port);
        break;
    case Kind::Ipv6:
        attributes = ipv6Attribute(port);
        break;
    case Kind::Ipv6ThenMapped:
        attributes = ipv6Attribute(port) + ipv4Attribute(0x0001, address, port);
        break;
    default:
        attributes = ipv4Attribute(0x0020, address, port);
        break;
    }

    QByteArray reply;
    putU16(reply, 0x0101);
    // The header length counts attribute bytes only: 12 for the default reply, making a 32-byte
    // datagram.
    putU16(reply, static_cast<quint16>(attributes.size()));
    putU32(reply, datagram.kind == Kind::WrongCookie ? MagicCookie + 1 : MagicCookie);
    // Bytes 8 to 19 of the request are its transaction ID, echoed so the client can pair reply and
    // request.
    QByteArray transactionId = request.mid(8, 12);
    if (datagram.kind == Kind::WrongTransaction) {
        for (char& byte : transactionId) {
            // Inverting every bit yields an ID that differs in each byte.
            byte = static_cast<char>(~byte);
        }
    }
    reply += transactionId;
    reply += attributes;

    switch (datagram.kind) {
    case Kind::Short:
        // 22 bytes leave the 20-byte header and just 2 attribute bytes while the header still
        // claims 12.
        reply.truncate(22);
        break;
    case Kind::BadLength:
        // Rewrites the length field to 2 while 12 attribute bytes follow.
        reply[2] = 0;
        reply[3] = 2;
        break;
    case Kind::TruncatedAttribute:
        // Header (20), attribute type and length (4), and four of its eight value bytes.
        reply.truncate(20 + 4 + 4);
        break;
    default:
        break;
    }
    return reply;
}

void StunResponder::onReadyRead(Server server)
{
    Endpoint& endpoint = endpoints[static_cast<size_t>(server)];
    while (endpoint.socket->hasPendingDatagrams()) {
        const QNetworkDatagram incoming = endpoint.socket->receiveDatagram();
        Request request;
        request.server = server;
        request.from = incoming.senderAddress();
        request.fromPort = static_cast<quint16>(incoming.senderPort());
        request.datagram = incoming.data();
        // For datagrams under 20 bytes this holds fewer than 12 bytes, or none.
        request.transactionId = request.datagram.mid(8, 12);
        // Recording and the signal come before the type check, so malformed and non-request
        // datagrams also appear in requests().
        received.append(request);
        emit requestReceived(request);

        // Only Binding Requests (type 0x0001, full header) are answered, as a STUN server would.
        if (request.datagram.size() < 20 || request.datagram[0] != 0 || request.datagram[1] != 1) {
            continue;
        }
        // An empty Answer sends nothing; an empty queue falls back to one Success datagram.
        const Answer answer = endpoint.scripts.isEmpty() ? Answer{Datagram{}} : endpoint.scripts.dequeue();
        for (const Datagram& datagram : answer) {
            QUdpSocket* sender = endpoint.socket;
            if (datagram.kind == Kind::FromOtherPort) {
                sender = endpoint.otherPort;
            } else if (datagram.kind == Kind::FromOtherServer) {
                // The reply leaves from the other server's listening socket, still addressed to
                // the original sender.
                sender = endpoints[server == Server::First ? 1 : 0].socket;
            }
            sender->writeDatagram(encode(datagram, request.datagram, request.from, request.fromPort), request.from,
                                  request.fromPort);
        }
    }
}

} // namespace kivanto::test
