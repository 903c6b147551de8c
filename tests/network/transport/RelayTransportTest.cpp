/*
 * Runs RelayTransport end to end against TestRelayNode, a TLS relay in the test process whose join
 * check is the fixture's issuedTokens map. Each Peer wraps one transport and counts or records
 * everything it signals. JoinedPeer connects and waits until the node has accepted the join, and
 * two peers joined to the same session are paired by the node. The tests cover exchange in both
 * directions, refused sends and send backpressure, and the exact join message and its logging.
 * They also cover frames the node injects, framing errors, reconnects after drops, explicit
 * disconnects, TLS rejection and, last, the real backend program run as a separate process. Log
 * lines are asserted by their exact text.
 */
#include "network/transport/RelayTransport.h"
#include "network/transport/RelayFrameBytes.h"

#include "network/backend/ApiClient.h"

#include "backend/TestRelayNode.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::randomBytes;
using test::relayFrame;
using test::relayHeader;
using test::TestPki;
using test::TestRelayNode;
using test::waitFor;

// Keeps reconnect tests quick. The logged delays double from here: 10, 20, then 40 ms.
constexpr auto FastReconnect = 10ms;
// In qsizetype so it can size QByteArrays directly. The log text in
// SendRefusesWhatItCannotHandOver pins it at 16777216.
constexpr qsizetype MaxPayload = qsizetype(RelayTransport::MAX_PAYLOAD_SIZE);

struct Message {
    ChannelType channel;
    QByteArray data;
    bool operator==(const Message&) const = default;
};

// Prints only the first 16 bytes in hex, so failures with payloads of several MiB stay readable.
void PrintTo(const Message& m, std::ostream* os)
{
    *os << "{channel " << int(m.channel) << ", " << m.data.size() << " bytes: " << m.data.left(16).toHex().toStdString()
        << (m.data.size() > 16 ? "...}" : "}");
}

// One transport and everything it reported.
struct Peer {
    // Session id and token are set before any connect, because the join sent after connecting
    // carries both.
    Peer(const QString& sessionId, const QString& token,
         const RelayTransport::Options& options = {.reconnectBaseDelay = FastReconnect})
        : transport(options)
    {
        transport.setSessionId(sessionId);
        transport.setRelayToken(token);
        QObject::connect(&transport, &ITransport::connected, [this] { ++connectedCount; });
        QObject::connect(&transport, &ITransport::disconnected, [this] { ++disconnectedCount; });
        QObject::connect(&transport, &ITransport::dataReceived, [this](ChannelType channel, const QByteArray& data) {
            received.push_back({channel, data});
        });
        QObject::connect(&transport, &ITransport::transportError,
                         [this](const QString& error) { errors.append(error); });
    }

    bool send(ChannelType channel, const QByteArray& data)
    {
        // Hands the bytes over as pointer and size and returns whether the transport accepted
        // them.
        return transport.send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()),
                              std::size_t(data.size()));
    }

    RelayTransport transport;
    std::vector<Message> received;
    QStringList errors;
    int connectedCount = 0;
    int disconnectedCount = 0;
};

class RelayTransportTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::trustTestCaByDefault(); }

    // Every test starts with a node presenting the shared server identity. The TLS tests replace
    // it through startNode.
    void SetUp() override { ASSERT_TRUE(startNode(TestPki::shared().server)); }

    bool startNode(const TestPki::Identity& identity)
    {
        // The node admits a join only if issuedTokens has that session id mapped to exactly that
        // token.
        node = std::make_unique<TestRelayNode>([this](const QString& sessionId, const QString& token) {
            const auto it = issuedTokens.find(sessionId);
            return it != issuedTokens.end() && it->second == token;
        });
        return node->listen(QSslCertificate(identity.certificatePem), QSslKey(identity.privateKeyPem, QSsl::Ec));
    }

    std::unique_ptr<Peer> makePeer(const QString& sessionId, const QString& token,
                                   const RelayTransport::Options& options = {.reconnectBaseDelay = FastReconnect})
    {
        // Registers the token before the peer exists. A test that wants a refusal builds its Peer
        // directly instead, so the node expects a different token.
        issuedTokens[sessionId] = token;
        return std::make_unique<Peer>(sessionId, token, options);
    }

    // Connects to the node and waits until the node has accepted the join.
    std::unique_ptr<Peer> joinedPeer(const QString& sessionId, const QString& token,
                                     const RelayTransport::Options& options = {.reconnectBaseDelay = FastReconnect})
    {
        auto peer = makePeer(sessionId, token, options);
        // Counts the attempts before connecting and waits for a new one, then checks that the
        // latest was accepted. EXPECT is used rather than ASSERT because gtest's ASSERT needs a
        // void function.
        const auto joinsBefore = node->joinAttempts().size();
        EXPECT_TRUE(peer->transport.connect("localhost", node->port()));
        EXPECT_TRUE(waitFor([&] { return node->joinAttempts().size() > joinsBefore; }));
        EXPECT_TRUE(node->joinAttempts().size() > joinsBefore && node->joinAttempts().last().accepted);
        return peer;
    }

    std::string nodeAddress() const { return "localhost:" + std::to_string(node->port()); }

    LogCapture logs;
    std::map<QString, QString> issuedTokens;
    std::unique_ptr<TestRelayNode> node;
};

// ---- Exchange through the relay

TEST_F(RelayTransportTest, ExchangesBothChannelsInBothDirectionsByteExactAndInOrder)
{
    auto a = joinedPeer("session-exchange", "token-a");
    auto b = joinedPeer("session-exchange", "token-a");
    // Pairing is awaited before sending. Until both peers are paired, the test cannot rely on what
    // is sent reaching the other side.
    ASSERT_TRUE(waitFor([&] { return node->isPaired("session-exchange"); }));

    // clang-format off
    const std::vector<Message> messages{
        {ChannelType::Control, {}},
        {ChannelType::Video, {}},
        {ChannelType::Control, randomBytes(1, 1)},
        {ChannelType::Video, randomBytes(65536 + 3, 2)},
        {ChannelType::Video, randomBytes(MaxPayload, 3)},
        {ChannelType::Control, randomBytes(17, 4)},
        {ChannelType::Video, randomBytes(5, 5)},
    };
    // clang-format on
    for (Peer* from : {a.get(), b.get()}) {
        // Each direction runs in turn. The receiver must see every message in the order sent,
        // across both channels, byte for byte.
        Peer* to = from == a.get() ? b.get() : a.get();
        SCOPED_TRACE(from == a.get() ? "first to second" : "second to first");
        for (const Message& message : messages) {
            ASSERT_TRUE(from->send(message.channel, message.data));
        }
        // The long timeout covers the 16 MiB message.
        ASSERT_TRUE(waitFor([&] { return to->received.size() >= messages.size(); }, 60s));
        EXPECT_EQ(to->received, messages);
    }
    EXPECT_TRUE(a->errors.isEmpty());
    EXPECT_TRUE(b->errors.isEmpty());
    // One connected signal each: no reconnect happened during the exchange.
    EXPECT_EQ(a->connectedCount, 1);
    EXPECT_EQ(b->connectedCount, 1);
}

TEST_F(RelayTransportTest, SendRefusesWhatItCannotHandOver)
{
    auto a = makePeer("session-send", "t");
    // A send before any connection is refused with a warning.
    EXPECT_FALSE(a->send(ChannelType::Control, "early"));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "RelayTransport::send: not connected"));

    // Reassigning a destroys the unconnected peer first.
    a = joinedPeer("session-send", "t");
    auto b = joinedPeer("session-send", "t");
    // One byte over the maximum is refused. The log line shows both the size and the limit.
    EXPECT_FALSE(a->send(ChannelType::Video, QByteArray(MaxPayload + 1, 'x')));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "RelayTransport::send: payload too large (16777217 > 16777216)"));

    // Nothing of the refused messages reached the wire: the marker is the first thing the peer sees.
    ASSERT_TRUE(a->send(ChannelType::Control, "marker"));
    ASSERT_TRUE(waitFor([&] { return !b->received.empty(); }));
    EXPECT_EQ(b->received, (std::vector<Message>{{ChannelType::Control, "marker"}}));
}

// What the relay node has not acknowledged waits, wherever it is on this side (the socket's buffers, the kernel's send
// queue); what it acknowledged is taken, all of it once it reads again.
TEST_F(RelayTransportTest, WhatTheRelayNodeHasNotAcknowledgedWaitsAndWhatItHasIsTaken)
{
    auto a = joinedPeer("session-progress", "t");
    auto b = joinedPeer("session-progress", "t");
    ASSERT_TRUE(waitFor([&] { return node->isPaired("session-progress"); }));
    // The baseline already includes the join and whatever went out before this point.
    const std::optional<ITransport::SendProgress> before = a->transport.sendProgress();
    ASSERT_TRUE(before.has_value());

    // With the node stalled, frames pile up on the sending side.
    node->setStalled(true);
    std::uint64_t handed = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const QByteArray data = randomBytes(1024 * 1024, 30 + i);
        ASSERT_TRUE(a->send(ChannelType::Video, data));
        // Each frame is the payload plus its 5-byte header, so handed ends at 8 × (1048576 + 5) =
        // 8388648.
        handed += std::uint64_t(data.size()) + 5;
    }
    // Once the node's own buffers are full, the rest waits here: some of it in the kernel's send queue, beyond what
    // the socket still holds itself.
    ASSERT_TRUE(waitFor([&] {
        const std::optional<ITransport::SendProgress> now = a->transport.sendProgress();
        // Waiting must exceed what the transport itself still holds by more than 64 KiB. The
        // excess can only be sitting in the kernel's send queue.
        return now && now->waiting() > a->transport.bytesWaitingToSend(ChannelType::Video) + 64 * 1024;
    }));
    // While stalled, less than everything handed over has been taken.
    EXPECT_LT(a->transport.sendProgress()->taken - before->taken, handed);

    node->setStalled(false);
    ASSERT_TRUE(waitFor([&] { return b->received.size() == 8; }, 60s));
    ASSERT_TRUE(waitFor([&] { return a->transport.sendProgress()->waiting() == 0; }));
    // Taken counts what went on the wire: the frames and their encryption.
    const ITransport::SendProgress after = *a->transport.sendProgress();
    const std::uint64_t taken = after.taken - before->taken;
    // Taken includes TLS overhead, so it must be at least handed and, here, within 2% above it:
    // handed / 50 is 167772 bytes for 8388648.
    EXPECT_GE(taken, handed);
    EXPECT_LE(taken, handed + handed / 50);
    // The kernel timed the round trip to the node.
    ASSERT_TRUE(after.roundTrip.has_value());
    ASSERT_TRUE(after.leastRoundTrip.has_value());
    EXPECT_LE(*after.leastRoundTrip, *after.roundTrip);
}

// The socket would hold without end what the network does not take at once: past what may wait there a send is
// refused with one warning, what was taken arrives whole, and once the socket has drained it takes more.
TEST_F(RelayTransportTest, SendsPastWhatMayWaitInTheSocketAreRefusedUntilItDrains)
{
    auto a = joinedPeer("session-bound", "t");
    auto b = joinedPeer("session-bound", "t");
    ASSERT_TRUE(waitFor([&] { return node->isPaired("session-bound"); }));
    const std::vector<Message> taken{{ChannelType::Video, randomBytes(MaxPayload, 11)},
                                     {ChannelType::Control, randomBytes(MaxPayload, 12)}};

    // No event runs between these sends: nothing leaves the socket meanwhile.
    for (const Message& message : taken) {
        ASSERT_TRUE(a->send(message.channel, message.data));
    }
    // Both frames count, 2 × (16777216 + 5) = 33554442 bytes, though one went out on Video. The
    // waiting count here covers both channels.
    EXPECT_EQ(a->transport.bytesWaitingToSend(ChannelType::Control), 2 * std::size_t(MaxPayload + 5));
    // A third maximum frame is refused and logged once, however many times the limit is hit.
    EXPECT_FALSE(a->send(ChannelType::Control, randomBytes(MaxPayload, 13)));
    EXPECT_EQ(logs.countStartingWith("RelayTransport::send refused"), 1);
    EXPECT_LE(a->transport.bytesWaitingToSend(ChannelType::Video), ITransport::MaxWaitingBytes);

    ASSERT_TRUE(waitFor([&] { return b->received.size() >= taken.size(); }, 60s));
    EXPECT_EQ(b->received, taken);
    // Once the socket has drained, the next send is accepted again.
    ASSERT_TRUE(waitFor([&] { return a->transport.bytesWaitingToSend(ChannelType::Video) == 0; }));
    ASSERT_TRUE(a->send(ChannelType::Control, "after"));
    ASSERT_TRUE(waitFor([&] { return b->received.size() > taken.size(); }));
    EXPECT_EQ(b->received.back(), (Message{ChannelType::Control, "after"}));
}

// ---- The join message

struct JoinCase {
    const char* name;
    QString sessionId;
    QString token;
    QByteArray expectedPayload;
    // The log shows only this prefix of the token's hash, never the token itself.
    std::string expectedHashPrefix;
};

void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << c.name;
}

class RelayJoinTest : public RelayTransportTest, public testing::WithParamInterface<JoinCase> {};

TEST_P(RelayJoinTest, SendsTheExactCompactJoinAndNeverLogsTheToken)
{
    const JoinCase& c = GetParam();
    auto peer = joinedPeer(c.sessionId, c.token);
    // The fresh node of each test has seen exactly this one join.
    ASSERT_EQ(node->joinAttempts().size(), 1);
    const TestRelayNode::JoinAttempt join = node->joinAttempts().first();
    // The join always goes on the control channel, 0.
    EXPECT_EQ(join.channel, 0);
    // Byte-exact: keys in the order relay_token, session_id, type, with no spaces.
    EXPECT_EQ(join.payload, c.expectedPayload);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: sending relay_join for session "
                                                       + c.sessionId.toStdString()
                                                       + " (token_hash=" + c.expectedHashPrefix + "...)"));
    // Skipped for the empty token, which any log would contain.
    if (!c.token.isEmpty()) {
        EXPECT_FALSE(logs.mentions(c.token.toStdString()));
    }
}

// The third case shows that a quote and a backslash are escaped while the umlaut and the euro sign
// stay raw UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Joins, RelayJoinTest,
    testing::Values(JoinCase{"WithToken", "session-1", "relay-token-7f3a",
                             R"({"relay_token":"relay-token-7f3a","session_id":"session-1","type":"relay_join"})",
                             "8151c918"},
                    JoinCase{"EmptyToken", "session-2", "",
                             R"({"relay_token":"","session_id":"session-2","type":"relay_join"})", "e3b0c442"},
                    // Quotes and backslashes are escaped; other characters stay UTF-8.
                    JoinCase{"EscapesAndUtf8", QString::fromUtf8("sitzung-\xc3\xbc-\xe2\x82\xac"),
                             QString::fromUtf8("tok\"en\\x-\xc3\xbc"),
                             QByteArray(R"({"relay_token":"tok\"en\\x-)") + "\xc3\xbc" + R"(","session_id":"sitzung-)"
                                 + "\xc3\xbc-\xe2\x82\xac" + R"(","type":"relay_join"})",
                             "50ea9633"}),
    [](const testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST_F(RelayTransportTest, EmptySessionIdConnectsWithoutJoin)
{
    auto peer = makePeer("", "");
    ASSERT_TRUE(peer->transport.connect("localhost", node->port()));
    // With no session id, the transport reports connected without sending any join.
    ASSERT_TRUE(waitFor([&] { return peer->connectedCount == 1; }));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "RelayTransport: no session ID set, skipping relay_join"));

    // The first frame the node gets is this message, so nothing went out before it.
    ASSERT_TRUE(peer->send(ChannelType::Video, "first"));
    // The node records the first frame it gets as a join attempt, so its channel and payload show
    // what went out first.
    ASSERT_TRUE(waitFor([&] { return !node->joinAttempts().isEmpty(); }));
    EXPECT_EQ(node->joinAttempts().first().channel, 1);
    EXPECT_EQ(node->joinAttempts().first().payload, "first");
    peer->transport.disconnect();
}

// The socket counts as connected from the moment TCP is up; a message accepted then would go out ahead of
// the join, and the relay would take it for the join.
TEST_F(RelayTransportTest, NothingIsSentAheadOfTheJoin)
{
    // With handshakes held, TCP is up and isConnected is already true. Send must still refuse
    // until the join has gone out.
    node->holdHandshakes(true);
    auto peer = makePeer("session-early", "t");
    ASSERT_TRUE(peer->transport.connect("localhost", node->port()));
    ASSERT_TRUE(waitFor([&] { return node->acceptedConnections() == 1 && peer->transport.isConnected(); }));
    EXPECT_FALSE(peer->send(ChannelType::Control, "too early"));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "RelayTransport::send: not connected"));

    node->holdHandshakes(false);
    ASSERT_TRUE(waitFor([&] { return peer->connectedCount == 1 && !node->joinAttempts().isEmpty(); }));
    EXPECT_TRUE(node->joinAttempts().first().accepted);
    // Sent before any partner exists. The partner that joins later still receives it, as the last
    // expectation shows.
    ASSERT_TRUE(peer->send(ChannelType::Control, "after"));
    auto partner = joinedPeer("session-early", "t");
    ASSERT_TRUE(waitFor([&] { return !partner->received.empty(); }));
    EXPECT_EQ(partner->received, (std::vector<Message>{{ChannelType::Control, "after"}}));
}

TEST_F(RelayTransportTest, NodeRefusesAJoinWithTheWrongToken)
{
    // The peer is built without makePeer, so the node expects "right" and sees "wrong".
    issuedTokens["session-guarded"] = "right";
    Peer peer("session-guarded", "wrong");
    ASSERT_TRUE(peer.transport.connect("localhost", node->port()));
    // The node closes the connection on the refused join, which the peer sees as a disconnect.
    ASSERT_TRUE(waitFor([&] { return peer.disconnectedCount >= 1; }));
    // Stops any reconnect the drop may have scheduled.
    peer.transport.disconnect();
    ASSERT_FALSE(node->joinAttempts().isEmpty());
    EXPECT_FALSE(node->joinAttempts().first().accepted);
}

// ---- What the relay sends: frame edges

struct EdgeCase {
    const char* name;
    QList<QByteArray> writes; // one socket write of the node each
    std::vector<Message> expected;
    QString expectedError;   // empty: none
    std::string expectedLog; // logged at error level when an error is expected
};

void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class RelayFrameEdgeTest : public RelayTransportTest, public testing::WithParamInterface<EdgeCase> {};

TEST_P(RelayFrameEdgeTest, DeliversCompleteFramesAndSurvivesFramingErrors)
{
    const EdgeCase& c = GetParam();
    auto peer = joinedPeer("session-edge", "t");
    ASSERT_EQ(node->inject("session-edge", c.writes), 1);
    // A case has at most one framing error, reported through transportError.
    const int expectedErrors = c.expectedError.isEmpty() ? 0 : 1;
    ASSERT_TRUE(waitFor(
        [&] { return peer->received.size() >= c.expected.size() && peer->errors.size() >= expectedErrors; }, 30s));

    // The connection stays up and parsing starts afresh with the next bytes.
    const Message tail{ChannelType::Video, "tail"};
    // A frame sent after every case shows that parsing resumed on the same connection.
    node->inject("session-edge", {relayFrame(1, tail.data)});
    ASSERT_TRUE(waitFor([&] { return !peer->received.empty() && peer->received.back() == tail; }));

    std::vector<Message> expected = c.expected;
    expected.push_back(tail);
    EXPECT_EQ(peer->received, expected);
    EXPECT_EQ(peer->errors, expectedErrors ? QStringList{c.expectedError} : QStringList{});
    if (!c.expectedLog.empty()) {
        EXPECT_TRUE(logs.contains(spdlog::level::err, c.expectedLog));
    }
    // Framing errors never drop the connection.
    EXPECT_TRUE(peer->transport.isConnected());
    EXPECT_EQ(peer->disconnectedCount, 0);
}

std::vector<EdgeCase> edgeCases()
{
    const QByteArray big = randomBytes(40000, 9);
    const QByteArray max = randomBytes(MaxPayload, 10);
    // The frame is 40005 bytes. Writes of 1, 2 and 2 bytes cut through the header, then 7000-byte
    // slices start at offset 5. The sixth slice, from 35005, holds the last 5000 bytes, for nine
    // writes in all.
    const QByteArray split = relayFrame(0, big);
    QList<QByteArray> splitWrites{split.left(1), split.mid(1, 2), split.mid(3, 2)};
    for (qsizetype at = 5; at < split.size(); at += 7000) {
        splitWrites.append(split.mid(at, 7000));
    }
    QByteArray manyFrames;
    std::vector<Message> manyMessages;
    for (int i = 0; i < 50; ++i) {
        // Every third frame goes on Video. The payload is i in decimal repeated i times, so frame
        // 0 is empty and frame 12 is 24 bytes.
        const Message m{i % 3 == 0 ? ChannelType::Video : ChannelType::Control, QByteArray::number(i).repeated(i)};
        manyFrames += relayFrame(std::uint8_t(m.channel), m.data);
        manyMessages.push_back(m);
    }
    // These are the exact texts the transport reports through transportError.
    const QString invalidChannel = QStringLiteral("Invalid channel type in frame header");
    const QString tooLarge = QStringLiteral("Frame payload exceeds maximum size");

    return {
        // ---- well-formed
        {"EmptyPayload", {relayFrame(0, {})}, {{ChannelType::Control, {}}}, {}, {}},
        {"ExactlyMaximumPayload", {relayFrame(1, max)}, {{ChannelType::Video, max}}, {}, {}},
        {"OneFrameSplitOverManyWrites", splitWrites, {{ChannelType::Control, big}}, {}, {}},
        {"ManyFramesInOneWrite", {manyFrames}, manyMessages, {}, {}},
        // ---- framing errors: the buffer is dropped, frames behind the fault in the same read are lost
        {"InvalidChannelByte",
         {relayFrame(0, "before") + relayFrame(2, "bad") + relayFrame(1, "lost")},
         {{ChannelType::Control, "before"}},
         invalidChannel,
         "RelayTransport: invalid channel type 2, resetting buffer"},
        {"LengthOneAboveMaximum",
         {relayHeader(1, 16777217) + "xyz"},
         {},
         tooLarge,
         "RelayTransport: payload length 16777217 exceeds maximum 16777216"},
        {"LengthAllOnes",
         {relayHeader(0, 0xffffffffu)},
         {},
         tooLarge,
         "RelayTransport: payload length 4294967295 exceeds maximum 16777216"},
    };
}

INSTANTIATE_TEST_SUITE_P(Edges, RelayFrameEdgeTest, testing::ValuesIn(edgeCases()),
                         [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// ---- Connection life cycle

TEST_F(RelayTransportTest, ConnectWhileConnectingReturnsFalseAndChangesNothing)
{
    QTcpServer elsewhere;
    ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost));
    auto peer = makePeer("session-busy", "t");
    ASSERT_TRUE(peer->transport.connect("localhost", node->port()));
    // The second connect is refused while the first is still under way, and the other server never
    // gets a connection, as checked below.
    EXPECT_FALSE(peer->transport.connect("localhost", elsewhere.serverPort()));
    EXPECT_TRUE(
        logs.hasLineStartingWith(spdlog::level::warn, "RelayTransport::connect called while socket is in state "));

    ASSERT_TRUE(waitFor([&] { return peer->connectedCount == 1; }));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: connected to " + nodeAddress()));
    ASSERT_TRUE(waitFor([&] { return !node->joinAttempts().isEmpty(); }));
    EXPECT_TRUE(node->joinAttempts().first().accepted);
    EXPECT_FALSE(elsewhere.hasPendingConnections());
}

TEST_F(RelayTransportTest, DropIsFollowedByReconnectAndNewJoinButNoRetriedMessages)
{
    auto a = joinedPeer("session-drop", "t");
    auto b = joinedPeer("session-drop", "t");
    // The node closes after two more frames, so m1 and m2 get through and m3-lost does not.
    node->closeAfterFrames("session-drop", 2);

    for (const char* text : {"m1", "m2", "m3-lost"}) {
        ASSERT_TRUE(a->send(ChannelType::Control, text));
    }
    // One drop, then one reconnect: a second connected signal.
    ASSERT_TRUE(waitFor([&] { return a->connectedCount == 2; }));
    EXPECT_EQ(a->disconnectedCount, 1);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: reconnecting in 10 ms (attempt 1/3)"));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: reconnect attempt 1/3 to " + nodeAddress()));

    // The new connection joined again with the same values and is paired with the waiting peer.
    ASSERT_TRUE(waitFor([&] { return node->isPaired("session-drop"); }));
    // The two first joins plus a's rejoin. The rejoin's payload equals the first one, with the
    // same session and token.
    ASSERT_EQ(node->joinAttempts().size(), 3);
    EXPECT_EQ(node->joinAttempts()[2].payload, node->joinAttempts()[0].payload);

    ASSERT_TRUE(a->send(ChannelType::Video, "m4"));
    ASSERT_TRUE(b->send(ChannelType::Control, "n1"));
    ASSERT_TRUE(waitFor([&] { return b->received.size() >= 3 && !a->received.empty(); }));
    // The frame lost in the drop is not sent again after the reconnect.
    EXPECT_EQ(
        b->received,
        (std::vector<Message>{{ChannelType::Control, "m1"}, {ChannelType::Control, "m2"}, {ChannelType::Video, "m4"}}));
    EXPECT_EQ(a->received, (std::vector<Message>{{ChannelType::Control, "n1"}}));
    // A close by the relay is no error.
    EXPECT_TRUE(a->errors.isEmpty());
}

TEST_F(RelayTransportTest, FirstReconnectWaitsOneSecondByDefault)
{
    // Default options: the first reconnect waits 1000 ms.
    auto peer = joinedPeer("session-default-delay", "t", RelayTransport::Options{});
    node->closeSession("session-default-delay");
    ASSERT_TRUE(waitFor([&] { return peer->disconnectedCount == 1; }));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: reconnecting in 1000 ms (attempt 1/3)"));
    // Stops the pending reconnect before the test ends.
    peer->transport.disconnect();
}

TEST_F(RelayTransportTest, EachDropGetsThreeReconnectsThatMustCompleteTheHandshake)
{
    auto peer = joinedPeer("session-limit", "t");
    // A successful reconnect gives the next drop its full three attempts again.
    node->closeSession("session-limit");
    // The first drop is recovered with one reconnect and a second join.
    ASSERT_TRUE(waitFor([&] { return peer->connectedCount == 2 && node->joinAttempts().size() == 2; }));

    // The next 100 connections are dropped before their handshake, more than the reconnects can
    // use.
    node->dropBeforeHandshake(100);
    node->closeSession("session-limit");
    // The second drop and three attempts that reach the node but never complete a handshake.
    ASSERT_TRUE(waitFor([&] { return peer->disconnectedCount == 5; }));
    EXPECT_EQ(node->acceptedConnections(), 5);
    EXPECT_EQ(peer->connectedCount, 2);
    // The delay doubles per attempt, 10, 20 then 40 ms. The 10 ms line appears once per drop. Four
    // reconnects are scheduled in all, one after the first drop and three after the second.
    const std::pair<const char*, int> expected[] = {
        {"RelayTransport: reconnecting in 10 ms (attempt 1/3)", 2},
        {"RelayTransport: reconnecting in 20 ms (attempt 2/3)", 1},
        {"RelayTransport: reconnecting in 40 ms (attempt 3/3)", 1},
        {"RelayTransport: reconnect attempt 3/3 to ", 1},
        // The last disconnect scheduled nothing: a reconnect is only ever started with this line.
        {"RelayTransport: reconnecting in ", 4},
        {"RelayTransport: reconnect attempt ", 4},
    };
    for (const auto& [line, count] : expected) {
        EXPECT_EQ(logs.countStartingWith(line), count) << line;
    }
}

TEST_F(RelayTransportTest, PartialFrameOfADroppedConnectionIsDiscarded)
{
    auto peer = joinedPeer("session-partial", "t");
    // The header announces 10 bytes but only 3 arrive before the drop. If those bytes were kept,
    // the "fresh" frame would be read as the rest of that payload.
    node->inject("session-partial", {relayHeader(1, 10) + "abc"});
    node->closeSession("session-partial");
    ASSERT_TRUE(waitFor([&] { return peer->connectedCount == 2 && node->joinAttempts().size() == 2; }));

    node->inject("session-partial", {relayFrame(0, "fresh")});
    ASSERT_TRUE(waitFor([&] { return !peer->received.empty(); }));
    EXPECT_EQ(peer->received, (std::vector<Message>{{ChannelType::Control, "fresh"}}));
    EXPECT_TRUE(peer->errors.isEmpty());
}

TEST_F(RelayTransportTest, RefusedConnectionReportsAnErrorAndIsNotRetried)
{
    quint16 closedPort = 0;
    {
        // The server stops listening when probe leaves the block, so nothing is listening on the
        // port and the connect is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    auto peer = makePeer("session-refused", "t");
    ASSERT_TRUE(peer->transport.connect("127.0.0.1", closedPort));
    ASSERT_TRUE(waitFor([&] { return !peer->errors.isEmpty(); }));
    EXPECT_EQ(peer->errors, QStringList{QStringLiteral("Connection refused")});
    EXPECT_TRUE(logs.contains(spdlog::level::err, "RelayTransport: socket error (0): Connection refused"));
    // The transport was never connected, so it sends no disconnected signal and schedules no
    // reconnect.
    EXPECT_EQ(peer->disconnectedCount, 0);
    EXPECT_EQ(logs.countStartingWith("RelayTransport: reconnecting in "), 0);
}

struct DisconnectCase {
    const char* name;
    bool connectFirst;
    bool stallWithUnsentData;
};

void PrintTo(const DisconnectCase& c, std::ostream* os)
{
    *os << c.name;
}

class RelayDisconnectTest : public RelayTransportTest, public testing::WithParamInterface<DisconnectCase> {};

TEST_P(RelayDisconnectTest, EndsTheConnectionAndNeverReconnects)
{
    const DisconnectCase& c = GetParam();
    auto peer = c.connectFirst ? joinedPeer("session-end", "t") : makePeer("session-end", "t");
    // With the node stalled, the 16 MiB frame is still unsent when disconnect runs.
    if (c.stallWithUnsentData) {
        node->setStalled(true);
        ASSERT_TRUE(peer->send(ChannelType::Video, randomBytes(MaxPayload, 11)));
    }
    // Cleared so that only what disconnect logs is checked.
    logs.clear();

    peer->transport.disconnect();
    EXPECT_FALSE(peer->transport.isConnected());
    // Disconnecting a transport that never connected logs nothing and signals nothing.
    if (!c.connectFirst) {
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_EQ(peer->disconnectedCount, 0);
        return;
    }
    EXPECT_TRUE(logs.contains(spdlog::level::info, "RelayTransport: disconnecting from " + nodeAddress()));
    // Checked right after the call: disconnected has already been emitted, exactly once.
    EXPECT_EQ(peer->disconnectedCount, 1);
    // The node sees the close too, and nothing comes back.
    node->setStalled(false);
    ASSERT_TRUE(waitFor([&] { return node->openConnections() == 0; }));
    EXPECT_EQ(logs.countStartingWith("RelayTransport: reconnecting in "), 0);
    // No second connection: disconnect never leads to a reconnect.
    EXPECT_EQ(node->acceptedConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Disconnects, RelayDisconnectTest,
                         testing::Values(DisconnectCase{"NeverConnected", false, false},
                                         DisconnectCase{"Connected", true, false},
                                         DisconnectCase{"StalledRelayWithUnsentData", true, true}),
                         [](const testing::TestParamInfo<DisconnectCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- TLS: a relay that cannot prove who it is never gets the join

struct TlsCase {
    const char* name;
    // Pointer to member: selects which identity the node presents.
    const TestPki::Identity TestPki::*identity;
    std::string expectedTlsError;
};

void PrintTo(const TlsCase& c, std::ostream* os)
{
    *os << c.name;
}

class RelayTlsTest : public RelayTransportTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(RelayTlsTest, AbortsAndNeverSendsTheJoin)
{
    const TlsCase& c = GetParam();
    // Replaces the fixture's node with one presenting the chosen identity.
    ASSERT_TRUE(startNode(TestPki::shared().*c.identity));
    auto peer = makePeer("session-tls", "secret-token");
    ASSERT_TRUE(peer->transport.connect("localhost", node->port()));
    ASSERT_TRUE(waitFor([&] { return !peer->errors.isEmpty(); }));
    peer->transport.disconnect();

    EXPECT_TRUE(logs.contains(spdlog::level::err, "RelayTransport: TLS error: " + c.expectedTlsError));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "RelayTransport: aborting connection due to TLS errors"));
    EXPECT_EQ(peer->connectedCount, 0);
    EXPECT_FALSE(logs.mentions("relay_join"));
    ASSERT_TRUE(waitFor([&] { return node->openConnections() == 0; }));
    // At least one TCP connection reached the node, yet no application byte and no join arrived.
    EXPECT_GE(node->acceptedConnections(), 1);
    EXPECT_EQ(node->bytesReceived(), 0);
    EXPECT_TRUE(node->joinAttempts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RelayTlsTest,
    testing::Values(TlsCase{"UntrustedCa", &TestPki::untrustedServer,
                            "The issuer certificate of a locally looked up certificate could not be found"},
                    TlsCase{"WrongHostName", &TestPki::wrongName,
                            "The host name did not match any of the valid hosts for this certificate"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// ---- The backend program's relay node, in a process of its own, admitting the peers of a session it created

TEST_F(RelayTransportTest, BackendProgramRelaysTheSessionItCreated)
{
    QTemporaryDir pkiDir;
    QProcess backend;
    // The path of the program comes from a build-time macro, and its PKI files go into a temporary
    // directory.
    backend.start(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM), {QStringLiteral("--pki-dir"), pkiDir.path()});
    ASSERT_TRUE(backend.waitForStarted());
    QByteArray banner;
    // Reads standard output until the banner contains "ca=" or the process has exited.
    ASSERT_TRUE(waitFor(
        [&] {
            banner += backend.readAllStandardOutput();
            return banner.contains("ca=") || backend.state() == QProcess::NotRunning;
        },
        30s));
    QMap<QByteArray, QByteArray> values;
    // Keeps only lines of the form key=value with a non-empty key.
    for (const QByteArray& line : banner.split('\n')) {
        const auto eq = line.indexOf('=');
        if (eq > 0) {
            values.insert(line.left(eq), line.mid(eq + 1).trimmed());
        }
    }
    // On failure, prints the banner that was read.
    ASSERT_TRUE(values.contains("url") && values.contains("relay") && values.contains("ca")) << banner.toStdString();
    QFile caFile(QString::fromUtf8(values["ca"]));
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    const QList<QSslCertificate> programCa = QSslCertificate::fromData(caFile.readAll());
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(programCa);
    // The program's CA goes into the default TLS configuration, so the relay's certificate is
    // accepted. The ApiClients get it through their options.
    QSslConfiguration::setDefaultConfiguration(config);

    // Two devices register; the first opens a session to the second and receives its relay token.
    const QUrl url(QString::fromUtf8(values["url"]));
    ApiClient master(url, {.extraCaCertificates = programCa});
    ApiClient target(url, {.extraCaCertificates = programCa});
    QString targetId;
    QObject::connect(
        &target, &ApiClient::autoRegisterSuccess,
        [&](const QString& clientId, const QString&, const QString&, const QString&) { targetId = clientId; });
    // Registering the target comes first, because creating a session needs the target's id.
    target.autoRegister(QStringLiteral("target"), QStringLiteral("1"), QStringLiteral("fp-target"), QString());
    bool masterRegistered = false;
    QObject::connect(&master, &ApiClient::autoRegisterSuccess, [&] { masterRegistered = true; });
    master.autoRegister(QStringLiteral("master"), QStringLiteral("1"), QStringLiteral("fp-master"), QString());
    ASSERT_TRUE(waitFor([&] { return !targetId.isEmpty() && masterRegistered; }, 30s));
    nlohmann::json session;
    QObject::connect(&master, &ApiClient::sessionCreated, [&](const nlohmann::json& data) { session = data; });
    master.createSession(targetId, QStringLiteral("pw"), QStringLiteral("remote_control"), QStringLiteral("k"),
                         QStringLiteral("e"));
    ASSERT_TRUE(waitFor([&] { return session.is_object(); }, 30s));
    // A missing field becomes an empty string, which the next check rejects for the token.
    const QString sessionId = QString::fromStdString(session.value("session_id", ""));
    const QString relayToken = QString::fromStdString(session.value("relay_token", ""));
    ASSERT_FALSE(relayToken.isEmpty());

    // The port is whatever follows the last colon of the relay value: one ending in ":4433" gives
    // 4433.
    const auto relayPort = std::uint16_t(values["relay"].mid(values["relay"].lastIndexOf(':') + 1).toUInt());
    // A peer with the wrong token is turned away before the real pair connects.
    Peer intruder(sessionId, QStringLiteral("not-the-token"));
    Peer a(sessionId, relayToken);
    Peer b(sessionId, relayToken);
    ASSERT_TRUE(intruder.transport.connect("localhost", relayPort));
    ASSERT_TRUE(waitFor([&] { return intruder.disconnectedCount > 0; }, 30s)) << "a wrong token is turned away";
    // Stops any reconnect of the refused peer.
    intruder.transport.disconnect();
    ASSERT_TRUE(a.transport.connect("localhost", relayPort));
    ASSERT_TRUE(b.transport.connect("localhost", relayPort));
    ASSERT_TRUE(waitFor([&] { return a.connectedCount == 1 && b.connectedCount == 1; }));
    ASSERT_TRUE(a.send(ChannelType::Video, "to b"));
    ASSERT_TRUE(b.send(ChannelType::Control, "to a"));
    ASSERT_TRUE(waitFor([&] { return !a.received.empty() && !b.received.empty(); }));
    EXPECT_EQ(b.received, (std::vector<Message>{{ChannelType::Video, "to b"}}));
    EXPECT_EQ(a.received, (std::vector<Message>{{ChannelType::Control, "to a"}}));

    a.transport.disconnect();
    b.transport.disconnect();
    // Ends the program and waits up to 30 seconds for it to exit.
    backend.terminate();
    EXPECT_TRUE(backend.waitForFinished(30000));
}

} // namespace
} // namespace kivanto
