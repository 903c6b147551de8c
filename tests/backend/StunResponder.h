#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QQueue>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

class QUdpSocket;

namespace kivanto::test {

// Two STUN servers on loopback (127.0.0.1 and 127.0.0.2, a UDP port each) that answer Binding Requests with
// a Binding Success Response carrying XOR-MAPPED-ADDRESS (RFC 5389): by default the address and port the
// request came from. Each request can be scripted to get other datagrams instead: another mapping, nothing,
// malformed replies, a reply from another port or server, a wrong transaction ID or cookie. Every request is
// recorded.
class StunResponder : public QObject {
    Q_OBJECT

public:
    enum class Server { First = 0, Second = 1 };
    static constexpr int ServerCount = 2;

    enum class Kind {
        Success,            // XOR-MAPPED-ADDRESS, IPv4
        MappedAddress,      // only the plain MAPPED-ADDRESS, IPv4
        Ipv6,               // only an XOR-MAPPED-ADDRESS of the IPv6 family
        Ipv6ThenMapped,     // an IPv6 XOR-MAPPED-ADDRESS, then an IPv4 MAPPED-ADDRESS
        Short,              // a success reply cut to 22 bytes
        BadLength,          // a success reply whose message length says 2
        TruncatedAttribute, // XOR-MAPPED-ADDRESS claims 8 value bytes, the datagram ends after 4
        WrongTransaction,   // a success reply with another transaction ID
        WrongCookie,        // a success reply with another magic cookie
        FromOtherPort,      // a success reply sent from another port of the same address
        FromOtherServer,    // a success reply sent from the other server's address and port
    };

    // One datagram of an answer; the mapping defaults to where the request came from.
    struct Datagram {
        Kind kind = Kind::Success;
        std::optional<QHostAddress> mappedAddress;
        std::optional<quint16> mappedPort;

        // From {"kind": "success"|"mapped_address"|..., "mapped_address": "a.b.c.d", "mapped_port": int}.
        static std::optional<Datagram> fromJson(const nlohmann::json& json);
    };
    // The datagrams that answer one request, in order; empty is silence.
    using Answer = QList<Datagram>;

    struct Request {
        Server server = Server::First;
        QHostAddress from;
        quint16 fromPort = 0;
        QByteArray datagram;
        QByteArray transactionId; // bytes 8..19 of the datagram
    };

    explicit StunResponder(QObject* parent = nullptr);
    ~StunResponder() override;

    // Before start(): both servers answer on `port` (each on its own address); 0 (default) picks free ports.
    void setFixedPort(quint16 port) { fixedPort = port; }
    bool start(QString* error = nullptr);
    QHostAddress address(Server server) const;
    quint16 port(Server server) const;

    // Queues the answer to the next unanswered request to that server; requests beyond the queue get one
    // Success datagram.
    void script(Server server, const Answer& answer);
    void clearScripts();

    QList<Request> requests() const { return received; }
    void clearRequests() { received.clear(); }

    static QByteArray encode(const Datagram& datagram, const QByteArray& request, const QHostAddress& from,
                             quint16 fromPort);
    static QString kindName(Kind kind);

signals:
    void requestReceived(const kivanto::test::StunResponder::Request& request);

private:
    struct Endpoint {
        QUdpSocket* socket = nullptr;    // where requests come in and replies normally leave
        QUdpSocket* otherPort = nullptr; // same address, another port
        QQueue<Answer> scripts;
    };

    void onReadyRead(Server server);

    std::array<Endpoint, ServerCount> endpoints;
    QList<Request> received;
    quint16 fixedPort = 0;
};

} // namespace kivanto::test
