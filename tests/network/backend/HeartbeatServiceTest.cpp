/*
 * Tests the STUN Binding Response parser on hand-built datagrams, then HeartbeatService against
 * the local TestBackend. The service sends a heartbeat through the fixture's registered ApiClient
 * when started and then on a timer. It fetches the public address from the backend's echo URL and
 * probes the NAT type by sending one Binding Request to each of two STUN servers from a single UDP
 * socket. The two accepted mappings decide the type, and a timeout gives Unknown. Scripted STUN
 * answers show which malformed or spoofed datagrams do not count.
 */
#include "network/backend/HeartbeatService.h"
#include "network/backend/StunBindingResponse.h"

#include "network/backend/ApiClientFixture.h"
#include "support/QtPrinters.h"
#include "support/TrustTestCa.h"

#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kivanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Stun = StunResponder;

// Two addresses from the ranges set aside for documentation, used as scripted mappings.
const QHostAddress AddressA(QStringLiteral("198.51.100.7"));
const QHostAddress AddressB(QStringLiteral("203.0.113.9"));

// One datagram for a StunResponder script: what kind of reply to send and which mapping to put in
// it.
Stun::Datagram datagram(Stun::Kind kind, const QHostAddress& address, quint16 port)
{
    return Stun::Datagram{kind, address, port};
}

// ---- The response parser on raw datagrams.

QByteArray bytes(std::initializer_list<int> values)
{
    // Each int contributes its low byte, so callers pass values from 0 to 255.
    QByteArray out;
    for (const int value : values) {
        out.append(static_cast<char>(value));
    }
    return out;
}

// Big-endian: 40000 (0x9C40) becomes the bytes 0x9C, 0x40.
QByteArray u16(int value)
{
    return bytes({(value >> 8) & 0xFF, value & 0xFF});
}

// Twelve bytes, the size the header helper appends after the cookie.
const QByteArray TransactionId = QByteArray::fromHex("0102030405060708090a0b0c");

// Twenty bytes: type, the declared message length, the cookie split into two 16-bit halves, and
// the transaction ID.
QByteArray header(int type, int length, quint32 cookie = StunMagicCookie)
{
    return u16(type) + u16(length) + u16(static_cast<int>(cookie >> 16)) + u16(static_cast<int>(cookie & 0xFFFF))
           + TransactionId;
}

// No padding is added, so a caller whose value length is not a multiple of 4 pads the value
// itself, as the odd-length case does with 3 zero bytes.
QByteArray attribute(int type, int length, const QByteArray& value)
{
    return u16(type) + u16(length) + value;
}

// 198.51.100.7:40000 as the value of an address attribute, XORed or plain.
const QByteArray XorValue =
    bytes({0, 1}) + u16(40000 ^ 0x2112) + u16((198 << 8 | 51) ^ 0x2112) + u16((100 << 8 | 7) ^ 0xA442);
// The same mapping without XOR: a zero byte, family 1, the port, then the four address bytes. Like
// XorValue it is 8 bytes, where the port and the high half of the address are XORed with the
// cookie's high half and the low half with its low half.
const QByteArray PlainValue = bytes({0, 1}) + u16(40000) + bytes({198, 51, 100, 7});

TEST(StunBindingResponse, ReadsTheFirstUsableIpv4MappingAndNothingOutsideTheDatagram)
{
    struct Case {
        const char* what;
        QByteArray datagram;
        bool found;
    };
    // Four header bytes plus the 8 value bytes make 12, the message length most cases declare. The
    // odd-length case adds 4 + 5 + 3 padding = 12 for 24; the IPv6 case adds 4 + 20 for 36.
    const QByteArray xorAttribute = attribute(0x0020, 8, XorValue);
    // clang-format off
    const Case cases[] = {
        {"XOR-MAPPED-ADDRESS", header(0x0101, 12) + xorAttribute, true},
        {"MAPPED-ADDRESS", header(0x0101, 12) + attribute(0x0001, 8, PlainValue), true},
        {"after an odd-length attribute and its padding",
         header(0x0101, 24) + attribute(0x8022, 5, "kvnto" + bytes({0, 0, 0})) + xorAttribute, true},
        {"after an IPv6 XOR-MAPPED-ADDRESS",
         header(0x0101, 36) + attribute(0x0020, 20, bytes({0, 2}) + u16(1) + QByteArray(16, '\x20'))
             + attribute(0x0001, 8, PlainValue),
         true},
        {"after a too short address attribute",
         header(0x0101, 20) + attribute(0x0020, 4, bytes({0, 1, 0, 0})) + xorAttribute, true},
        {"message length beyond the datagram, attribute inside it", header(0x0101, 0xFFFF) + xorAttribute, true},
        {"longer attribute value, IPv4 in its first 8 bytes",
         header(0x0101, 16) + attribute(0x0020, 12, XorValue + bytes({0, 0, 0, 0})), true},

        {"empty", QByteArray(), false},
        {"header only", header(0x0101, 0), false},
        {"23 bytes", (header(0x0101, 12) + xorAttribute).left(23), false},
        {"message length below 4", header(0x0101, 3) + xorAttribute, false},
        {"Binding Request", header(0x0001, 12) + xorAttribute, false},
        {"Binding Error Response", header(0x0111, 12) + xorAttribute, false},
        {"only an IPv6 address", header(0x0101, 24) + attribute(0x0020, 20, bytes({0, 2}) + u16(1) + QByteArray(16, 0)),
         false},
        {"other attribute types only", header(0x0101, 12) + attribute(0x8020, 8, XorValue), false},
        {"address attribute value cut short", (header(0x0101, 12) + xorAttribute).left(28), false},
        {"mapping beyond the message length", header(0x0101, 8) + attribute(0x8022, 4, "abcd") + xorAttribute, false},
        {"attribute length runs past the end",
         header(0x0101, 0xFFFF) + attribute(0x8022, 0xFFF0, "abcd") + xorAttribute, false},
        {"attribute header cut in half", header(0x0101, 12) + u16(0x0020), false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the datagram's size, so that a read past its end is an error the sanitizer sees.
        const std::unique_ptr<char[]> exact(new char[static_cast<size_t>(c.datagram.size())]);
        std::copy(c.datagram.begin(), c.datagram.end(), exact.get());
        // The parser sees only the view, whose size is the datagram's own, so the declared message
        // and attribute lengths are all that could lead it further.
        const std::optional<StunBindingResponse> parsed =
            StunBindingResponse::parse(QByteArrayView(exact.get(), c.datagram.size()));
        // A found mapping must be the same one in every positive case, whatever came before it.
        ASSERT_EQ(parsed.has_value(), c.found);
        if (parsed) {
            EXPECT_EQ(parsed->mappedIp(), QStringLiteral("198.51.100.7"));
            EXPECT_EQ(parsed->mappedPort, 40000);
            EXPECT_EQ(parsed->transactionId, TransactionId);
            EXPECT_EQ(parsed->magicCookie, StunMagicCookie);
        }
    }
}

// ---- The service against the local backend: heartbeats, the public-IP echo and the STUN servers.

class HeartbeatFixture : public ApiClientFixture {
protected:
    void SetUp() override
    {
        ApiClientFixture::SetUp();
        trustTestCaByDefault();
        // registerDevice asserts inside a helper, where a fatal failure only returns from the
        // helper; this stops SetUp as well.
        ASSERT_NO_FATAL_FAILURE(registerDevice());
        // Built after registration, so the service works with a client that already holds an id
        // and a token.
        service = makeService();
    }

    // The backend's STUN servers and public-IP echo.
    HeartbeatService::Options localOptions(std::chrono::milliseconds stunTimeout = 10s)
    {
        // The default 10 s STUN timeout lets a probe decide by its responses; rows meant to end on
        // the timeout pass Short.
        Stun& stun = backend.stun();
        return {.firstStunServer = {stun.address(Stun::Server::First).toString(), stun.port(Stun::Server::First)},
                .secondStunServer = {stun.address(Stun::Server::Second).toString(), stun.port(Stun::Server::Second)},
                .publicIpUrl = backend.publicIpUrl(),
                .stunTimeout = stunTimeout};
    }

    std::unique_ptr<HeartbeatService> makeService(std::chrono::milliseconds stunTimeout = 10s)
    {
        return makeService(localOptions(stunTimeout));
    }

    std::unique_ptr<HeartbeatService> makeService(const HeartbeatService::Options& options)
    {
        return std::make_unique<HeartbeatService>(client.get(), options);
    }

    // Parses each recorded heartbeat body, in the order the backend received them.
    QList<json> heartbeatBodies()
    {
        QList<json> bodies;
        for (const HttpRequest& request : backend.requestsTo(QStringLiteral("POST /clients/heartbeat"))) {
            bodies.append(json::parse(request.body.toStdString()));
        }
        return bodies;
    }

    // True once the public-IP request went out and its reply was handled.
    bool publicIpFetched(HeartbeatService& heartbeat, qsizetype requestsBefore)
    {
        // Replies leave the service's access manager once they are handled, as in waitIdle.
        auto* network = heartbeat.findChild<QNetworkAccessManager*>();
        return waitFor([&] {
            // Both a new echo request in the log and no reply left, so the result of that request
            // has been applied.
            return backend.requestsTo(TestBackend::PublicIpRoute).size() > requestsBefore
                   && network->findChildren<QNetworkReply*>().isEmpty();
        });
    }

    std::unique_ptr<HeartbeatService> service;
};

// What the design reads as the machine's local address: the first IPv4 address other than 127.0.0.1.
QString expectedLocalIp()
{
    // On a host with only loopback IPv4 this returns empty, and the tests then expect no local_ip
    // field.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() != QLatin1String("127.0.0.1")) {
            return address.toString();
        }
    }
    return {};
}

TEST_F(HeartbeatFixture, FirstHeartbeatGoesOutAtOnceAndLaterOnesCarryTheProbedAddressAndNatType)
{
    // Padded with whitespace on both sides to show that the service trims the body.
    backend.setPublicIpAnswer(QByteArray(" 203.0.113.50\r\n"));
    logs.clear();
    // Interval of 50 ms, so later heartbeats follow quickly.
    service->start(50);
    EXPECT_TRUE(service->isRunning());

    // The first heartbeat leaves inside start(), before either probe can have answered.
    ASSERT_TRUE(waitFor([&] { return heartbeatBodies().size() >= 1; }));
    // Only the id and the version set in the fixture's SetUp: neither the public address nor the
    // NAT type is known yet.
    json first = {{"client_id", client->clientId().toStdString()}, {"agent_version", "3.1.4-test"}};
    if (!expectedLocalIp().isEmpty()) {
        first["local_ip"] = expectedLocalIp().toStdString();
    }
    EXPECT_EQ(heartbeatBodies().first(), first);

    ASSERT_TRUE(waitFor([&] { return !service->publicIp().isEmpty() && !service->natType().isEmpty(); }));
    EXPECT_EQ(service->publicIp(), QStringLiteral("203.0.113.50"));
    // PortRestricted because the real responder sees both requests from the same local port, as in
    // the first table row.
    EXPECT_EQ(service->natType(), QStringLiteral("PortRestricted"));

    // The timer keeps sending; a heartbeat after both results carries them.
    json later = first;
    later["public_ip"] = "203.0.113.50";
    later["nat_type"] = "PortRestricted";
    // contains, not last: the timer keeps adding bodies while the test waits.
    EXPECT_TRUE(waitFor([&] { return heartbeatBodies().contains(later); }));

    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat service started (interval: 50 ms)"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Public IP detected: 203.0.113.50"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "NAT type detected: PortRestricted"));

    service->stop();
    EXPECT_FALSE(service->isRunning());
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat service stopped"));
    // Stopping keeps the detected address and NAT type.
    EXPECT_EQ(service->publicIp(), QStringLiteral("203.0.113.50"));
    EXPECT_EQ(service->natType(), QStringLiteral("PortRestricted"));
}

TEST_F(HeartbeatFixture, PublicAddressIsTheEchoBodyAndAFailedQueryKeepsThePreviousOne)
{
    // Without a scripted answer the echo returns the caller's address, as a real one does.
    service->fetchPublicIp();
    ASSERT_TRUE(waitFor([&] { return !service->publicIp().isEmpty(); }));
    // Without a scripted answer the echo returns the test's own loopback address.
    EXPECT_EQ(service->publicIp(), QStringLiteral("127.0.0.1"));
    // The public-IP URL is requested at its root path.
    EXPECT_EQ(backend.requestsTo(TestBackend::PublicIpRoute).first().target, QByteArray("/"));

    struct Case {
        const char* what;
        TestBackend::Fault fault;
    };
    // clang-format off
    const Case cases[] = {
        {"server error with an address as body", TestBackend::Fault::reply(500, "198.51.100.1")},
        {"not found with an address as body", TestBackend::Fault::reply(404, "198.51.100.2")},
        {"connection closed without an answer", TestBackend::Fault::closeConnection()},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend.setFault(TestBackend::PublicIpRoute, c.fault);
        logs.clear();
        const qsizetype before = backend.requestsTo(TestBackend::PublicIpRoute).size();
        service->fetchPublicIp();
        ASSERT_TRUE(publicIpFetched(*service, before));
        // Each failed or refused query leaves the earlier address in place and logs nothing.
        EXPECT_EQ(service->publicIp(), QStringLiteral("127.0.0.1"));
        EXPECT_TRUE(logs.lines().empty());
        // Cleared so that the next case, and the trimming check below, start with a normally
        // answering echo.
        backend.clearFaults();
    }

    // Any body is taken as it is, only trimmed.
    backend.setPublicIpAnswer(QByteArray("\t not-an-address \n"));
    const qsizetype before = backend.requestsTo(TestBackend::PublicIpRoute).size();
    service->fetchPublicIp();
    ASSERT_TRUE(publicIpFetched(*service, before));
    EXPECT_EQ(service->publicIp(), QStringLiteral("not-an-address"));
}

// Each row scripts what the two STUN servers send back for one probe.
struct NatCase {
    const char* what;
    Stun::Answer first;  // what the first server sends back
    Stun::Answer second; // and the second
    // Type the probe must report; Unknown rows end on the timeout.
    const char* natType;
    int accepted; // responses the probe counted
    // Rows that wait for the timeout use Short to keep the test quick.
    std::chrono::milliseconds timeout = 10s;
};

// Lets GoogleTest print a row by its name in failure messages.
void PrintTo(const NatCase& row, std::ostream* out)
{
    *out << row.what;
}

class NatProbe : public HeartbeatFixture, public ::testing::WithParamInterface<NatCase> {};

TEST_P(NatProbe, ClassifiesByTheTwoAcceptedMappings)
{
    const NatCase& row = GetParam();
    Stun& stun = backend.stun();
    stun.script(Stun::Server::First, row.first);
    stun.script(Stun::Server::Second, row.second);
    // A probe of its own, built after scripting, with the row's timeout rather than the fixture's
    // default.
    auto probe = makeService(row.timeout);
    logs.clear();

    probe->detectNatType();
    ASSERT_TRUE(waitFor([&] { return !probe->natType().isEmpty(); }));
    EXPECT_EQ(probe->natType(), QString::fromLatin1(row.natType));
    EXPECT_EQ(probe->stunResponses(), row.accepted);
    // natType is a C string, so it is compared through std::string rather than by pointer.
    if (row.natType == std::string("Unknown")) {
        EXPECT_TRUE(logs.contains(spdlog::level::info, "STUN NAT detection timed out"));
        EXPECT_FALSE(logs.mentions("NAT type detected"));
    } else {
        EXPECT_TRUE(logs.contains(spdlog::level::info, std::string("NAT type detected: ") + row.natType));
    }

    // One request to each server, both from the same local port, each a bare Binding Request of its own.
    const QList<Stun::Request> requests = stun.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_NE(requests[0].server, requests[1].server);
    // Both requests leave from the same local port, which is what lets differing mapped ports mean
    // SymmetricNAT.
    EXPECT_EQ(requests[0].fromPort, requests[1].fromPort);
    EXPECT_NE(requests[0].transactionId, requests[1].transactionId);
    for (const Stun::Request& request : requests) {
        // Binding Request type, zero message length and the magic cookie; with the 12-byte
        // transaction ID that makes 20 bytes, so no attributes are sent.
        EXPECT_EQ(request.datagram.left(8).toHex(), QByteArray("000100002112a442"));
        EXPECT_EQ(request.datagram.size(), 20);
    }
}

// Short STUN wait for rows and tests that end on the timeout.
constexpr auto Short = 300ms;
// A default datagram, for which the responder answers with the request's real source.
const Stun::Datagram Default{};

// A datagram that must not count comes first, carrying the first server's mapping (counted, it would
// make the result "PortRestricted"); the genuine answer behind it makes it "SymmetricNAT".
NatCase ignoredAheadOfTheAnswer(const char* what, Stun::Kind kind)
{
    // The first server's genuine answer and the second's genuine answer differ in port, giving
    // SymmetricNAT and two accepted responses only if the leading bad datagram is ignored.
    return {what,
            {datagram(Stun::Kind::Success, AddressA, 40000)},
            {datagram(kind, AddressA, 40000), datagram(Stun::Kind::Success, AddressA, 40001)},
            "SymmetricNAT",
            2};
}

// clang-format off
const NatCase NatCases[] = {
    // Real mappings: the responder answers with where the request came from.
    {"both servers see the one local port", {Default}, {Default}, "PortRestricted", 2},

    // Scripted mappings.
    {"same address and port", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::Success, AddressA, 40000)}, "PortRestricted", 2},
    {"same address, another port", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::Success, AddressA, 40001)}, "SymmetricNAT", 2},
    {"another address", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::Success, AddressB, 40000)}, "PortRestricted", 2},
    {"plain MAPPED-ADDRESS", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::MappedAddress, AddressA, 40001)}, "SymmetricNAT", 2},
    {"IPv6 XOR-MAPPED-ADDRESS, then an IPv4 MAPPED-ADDRESS", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::Ipv6ThenMapped, AddressA, 40001)}, "SymmetricNAT", 2},

    // Datagrams that must not count.
    ignoredAheadOfTheAnswer("short reply ignored", Stun::Kind::Short),
    ignoredAheadOfTheAnswer("message length below 4 ignored", Stun::Kind::BadLength),
    ignoredAheadOfTheAnswer("truncated attribute ignored", Stun::Kind::TruncatedAttribute),
    ignoredAheadOfTheAnswer("IPv6 only ignored", Stun::Kind::Ipv6),
    ignoredAheadOfTheAnswer("spoofed: wrong transaction ID", Stun::Kind::WrongTransaction),
    ignoredAheadOfTheAnswer("spoofed: wrong magic cookie", Stun::Kind::WrongCookie),
    ignoredAheadOfTheAnswer("spoofed: from another port of the server's address", Stun::Kind::FromOtherPort),
    ignoredAheadOfTheAnswer("spoofed: the other server answering this server's request", Stun::Kind::FromOtherServer),

    // Fewer than two accepted responses: the timeout decides.
    {"second server silent", {datagram(Stun::Kind::Success, AddressA, 40000)}, {}, "Unknown", 1, Short},
    {"both silent", {}, {}, "Unknown", 0, Short},
    {"one server answering twice counts once",
     {datagram(Stun::Kind::Success, AddressA, 40000), datagram(Stun::Kind::Success, AddressA, 40001)}, {}, "Unknown",
     1, Short},
    {"only spoofed answers from the second", {datagram(Stun::Kind::Success, AddressA, 40000)},
     {datagram(Stun::Kind::WrongTransaction, AddressA, 40001), datagram(Stun::Kind::FromOtherPort, AddressA, 40001)},
     "Unknown", 1, Short},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, NatProbe, ::testing::ValuesIn(NatCases));

// The first probe ends Unknown with the second server silent; a second probe whose mappings differ
// in port, which would otherwise give SymmetricNAT, changes nothing and logs neither a detection
// nor a timeout.
TEST_F(HeartbeatFixture, NatTypeIsDecidedOnceAndALaterProbeLeavesIt)
{
    auto probe = makeService(Short);
    // Only the second server is silenced; the first answers with the real mapping.
    backend.stun().script(Stun::Server::Second, {});
    probe->detectNatType();
    ASSERT_TRUE(waitFor([&] { return !probe->natType().isEmpty(); }));
    ASSERT_EQ(probe->natType(), QStringLiteral("Unknown"));

    logs.clear();
    backend.stun().script(Stun::Server::First, {datagram(Stun::Kind::Success, AddressA, 40000)});
    backend.stun().script(Stun::Server::Second, {datagram(Stun::Kind::Success, AddressA, 40001)});
    probe->detectNatType();
    // Waits until both responses of the second probe have been counted, so the type check below
    // comes after them.
    ASSERT_TRUE(waitFor([&] { return probe->stunResponses() == 2; }));
    EXPECT_EQ(probe->natType(), QStringLiteral("Unknown"));
    EXPECT_FALSE(logs.mentions("NAT type detected"));
    EXPECT_FALSE(logs.mentions("timed out"));
}

TEST_F(HeartbeatFixture, EachProbeTimeoutClosesTheSocketAlsoUnderANewerProbe)
{
    auto probe = makeService(Short);
    // The same socket object is looked up once and watched across both probes.
    auto* socket = probe->findChild<QUdpSocket*>();
    backend.stun().script(Stun::Server::First, {});
    backend.stun().script(Stun::Server::Second, {});
    probe->detectNatType();
    // A newer probe starts half a wait later, so its own timeout is half a wait after the first one's; a
    // quarter of a wait after the first one's, the first one's has closed the socket. Timers due together
    // run in the order of their due times, so a late event loop changes nothing.
    std::optional<QAbstractSocket::SocketState> underNewerProbe;
    std::optional<QAbstractSocket::SocketState> beforeNewerTimeout;
    QString natTypeBeforeNewerTimeout;
    // With Short at 300 ms the newer probe starts at 150 ms, so its timeout falls at 450 ms; the
    // first probe's timeout falls at 300 ms.
    QTimer::singleShot(Short / 2, probe.get(), [&] {
        backend.stun().script(Stun::Server::First, {});
        backend.stun().script(Stun::Server::Second, {});
        probe->detectNatType();
        // Right after the newer probe starts the socket is bound again for it.
        underNewerProbe = socket->state();
    });
    // At 375 ms: after the first timeout at 300 ms and before the newer one at 450 ms.
    QTimer::singleShot(Short * 5 / 4, probe.get(), [&] {
        beforeNewerTimeout = socket->state();
        natTypeBeforeNewerTimeout = probe->natType();
    });
    ASSERT_TRUE(waitFor([&] { return beforeNewerTimeout.has_value(); }));
    // The check below shows the first probe's timeout closed the socket even though the newer
    // probe had bound it.
    EXPECT_EQ(underNewerProbe, QAbstractSocket::BoundState);
    EXPECT_EQ(natTypeBeforeNewerTimeout, QStringLiteral("Unknown"));
    EXPECT_EQ(beforeNewerTimeout, QAbstractSocket::UnconnectedState);
}

TEST_F(HeartbeatFixture, StunHostWithoutAnIpv4AddressGetsNothingAndTheProbeTimesOutToUnknown)
{
    HeartbeatService::Options options = localOptions(Short);
    const Stun& stun = backend.stun();
    // An IPv6 loopback literal for both servers, so the probe has no IPv4 address to send to.
    options.firstStunServer = {QStringLiteral("::1"), stun.port(Stun::Server::First)};
    options.secondStunServer = {QStringLiteral("::1"), stun.port(Stun::Server::Second)};
    auto probe = makeService(options);
    probe->detectNatType();
    ASSERT_TRUE(waitFor([&] { return !probe->natType().isEmpty(); }));
    EXPECT_EQ(probe->natType(), QStringLiteral("Unknown"));
    // Nothing reached either STUN server; Unknown comes from the timeout alone.
    EXPECT_TRUE(backend.stun().requests().isEmpty());
}

} // namespace
} // namespace kivanto::test
