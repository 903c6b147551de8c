/*
 * Tests the transport manager in three layers: the static relay choice and NAT rule with no
 * network, then live connection attempts against a test relay node started fresh for each fixture
 * test, and finally a peer-to-peer link whose peer drops it. The Manager wrapper records every
 * connectionEstablished, connectionFailed and localDescriptionReady emission, and tests assert on
 * those lists and on captured log lines matched by prefix. Timeouts are short where a timeout is
 * the point, so fallback, failure, reconnection, re-establishment and late offers are each
 * observed within the shared Wait bound.
 */
#include "network/transport/TransportManager.h"

#include "network/transport/RawWebRtcPeer.h"
#include "network/transport/TransportTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::waitFor;

// Upper bound for anything a test expects to happen. Waits expected to time out use their own
// shorter spans.
constexpr auto Wait = 20s;

// The manager and what it reported.
struct Manager {
    // By default, a 5-second peer-to-peer limit over loopback. The handlers below have no context
    // object, so they run directly on emission and the lists are current as soon as a signal
    // returns.
    explicit Manager(std::chrono::milliseconds p2pTimeout = 5000ms, const P2PSettings& p2p = test::loopbackSettings())
        : manager(nullptr, {.p2p = p2p, .p2pTimeout = p2pTimeout})
    {
        QObject::connect(&manager, &TransportManager::connectionEstablished,
                         [this](const QString& method) { established.append(method); });
        QObject::connect(&manager, &TransportManager::connectionFailed,
                         [this](const QString& reason) { failures.append(reason); });
        QObject::connect(&manager, &TransportManager::localDescriptionReady, [this] { ++descriptions; });
    }

    TransportManager manager;
    QStringList established;
    QStringList failures;
    // Counts local descriptions, which shows whether a peer-to-peer negotiation began at all.
    int descriptions = 0;
};

// ---- selectBestRelay

struct RelayChoice {
    const char* name;
    QList<RelayCandidate> candidates;
    int expectedIndex; // -1: none
};

void PrintTo(const RelayChoice& value, std::ostream* os)
{
    *os << value.name;
}

class SelectBestRelayTest : public testing::TestWithParam<RelayChoice> {};

// Compares addresses, so the chosen candidate must be an element of the given list, and with
// duplicate entries the index shows which one was taken.
TEST_P(SelectBestRelayTest, ChoosesByLatencyThenNodeId)
{
    const RelayChoice& c = GetParam();
    const RelayCandidate* chosen = TransportManager::selectBestRelay(c.candidates);
    if (c.expectedIndex < 0) {
        EXPECT_EQ(chosen, nullptr);
    } else {
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen, &c.candidates[c.expectedIndex]) << "chose " << chosen->nodeId.toStdString();
    }
}

// Only the node id and latency vary. A negative latency marks an unmeasured relay in the cases
// below.
RelayCandidate relay(const char* id, int latency)
{
    return RelayCandidate{QString::fromLatin1(id), QStringLiteral("host"), 443, latency};
}

// Taken together, the rows make these rules. A latency of 0 or more counts as measured, and the
// lowest measured latency wins, ties going to the earlier entry. Any measured relay beats every
// unmeasured one, wherever it sits. With none measured, the smallest node id wins, compared
// case-sensitively, so "Node" beats "node"; ties again go to the earlier entry. For example, in
// {a,-1}, {b,-5}, {z,0} only z is measured, so index 2 wins even though -5 is smaller.
INSTANTIATE_TEST_SUITE_P(
    Lists, SelectBestRelayTest,
    testing::ValuesIn(std::vector<RelayChoice>{
        {"Empty", {}, -1},
        {"Single", {relay("a", -1)}, 0},
        {"LowestLatency", {relay("a", 30), relay("b", 10), relay("c", 20)}, 1},
        {"EarlierOfEqualLatencies", {relay("b", 10), relay("a", 10)}, 0},
        {"ZeroBeatsUnmeasuredAnywhere", {relay("a", -1), relay("b", -5), relay("z", 0)}, 2},
        {"MeasuredBeatsUnmeasuredFirst", {relay("a", -1), relay("b", 500)}, 1},
        {"UnmeasuredNeverReplacesMeasured", {relay("z", 100), relay("a", -1)}, 0},
        {"NoLatencySmallestNodeId", {relay("node-b", -1), relay("node-a", -1), relay("node-c", -1)}, 1},
        {"NodeIdsCaseSensitiveUpperFirst", {relay("node", -1), relay("Node", -1)}, 1},
        {"EarlierOfEqualNodeIds", {relay("x", -1), relay("x", -1)}, 0},
    }),
    [](const testing::TestParamInfo<RelayChoice>& info) { return std::string(info.param.name); });

// Symmetric is the only type that rules peer to peer out. Unknown is treated as compatible.
TEST(TransportManagerNatTest, EveryTypeBelowSymmetricAllowsPeerToPeer)
{
    EXPECT_TRUE(TransportManager::isP2PCompatible(NatType::Unknown));
    EXPECT_TRUE(TransportManager::isP2PCompatible(NatType::Open));
    EXPECT_TRUE(TransportManager::isP2PCompatible(NatType::AddressRestricted));
    EXPECT_TRUE(TransportManager::isP2PCompatible(NatType::PortRestricted));
    EXPECT_FALSE(TransportManager::isP2PCompatible(NatType::Symmetric));
}

class TransportManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A new relay node for each test, so connection counts and pairings start at zero. The
        // ASSERT stops the test if the node could not start.
        node = test::startRelayNode();
        ASSERT_NE(node, nullptr);
    }

    LogCapture logs;
    std::unique_ptr<test::TestRelayNode> node;
};

// ---- NAT pairs: which way the manager goes

struct NatPair {
    const char* name;
    NatType local;
    NatType remote;
    // True exactly when neither side is Symmetric.
    bool triesPeerToPeer;
};

void PrintTo(const NatPair& value, std::ostream* os)
{
    *os << value.name;
}

class TransportManagerNatPairTest : public TransportManagerTest, public testing::WithParamInterface<NatPair> {};

TEST_P(TransportManagerNatPairTest, PeerToPeerFirstOnlyWhenBothAllowIt)
{
    const NatPair& pair = GetParam();
    // No peer is wired, so when peer to peer is tried it can only time out after 300 ms, the
    // figure the log check below expects.
    Manager m(300ms); // no peer answers: a peer-to-peer attempt can only time out
    m.manager.establishConnection("session-nat", pair.local, pair.remote, {test::candidateFor(*node)}, true, "token");
    // Right after establishConnection returns nothing is active yet, even when the manager goes
    // straight to the relay.
    EXPECT_EQ(m.manager.activeTransport(), nullptr);
    ASSERT_TRUE(waitFor([&] { return !m.established.isEmpty(); }, Wait));
    EXPECT_EQ(m.established, QStringList{"relay"});
    EXPECT_TRUE(m.failures.isEmpty());
    EXPECT_NE(m.manager.activeTransport(), nullptr);
    EXPECT_TRUE(m.manager.isConnected());
    // NAT types are logged as their integer values.
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: local NAT=" + std::to_string(int(pair.local))
                                         + ", remote NAT=" + std::to_string(int(pair.remote))
                                         + ", relay candidates=1"));
    EXPECT_EQ(logs.hasLineStartingWith("TransportManager: both NATs are P2P-compatible, trying P2P first"),
              pair.triesPeerToPeer);
    EXPECT_EQ(logs.hasLineStartingWith("TransportManager: NAT type(s) incompatible with P2P, going directly to relay"),
              !pair.triesPeerToPeer);
    EXPECT_EQ(
        logs.hasLineStartingWith("TransportManager: P2P connection timed out after 300 ms, falling back to relay"),
        pair.triesPeerToPeer);
    EXPECT_EQ(logs.hasLineStartingWith("P2PTransport: starting as offerer"), pair.triesPeerToPeer);
    // The relay line names the node id and the port that candidateFor takes from the node.
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: connecting to relay node 'node-1' at localhost:"
                                         + std::to_string(node->port())));
}

INSTANTIATE_TEST_SUITE_P(Pairs, TransportManagerNatPairTest,
                         testing::ValuesIn(std::vector<NatPair>{
                             {"BothUnknown", NatType::Unknown, NatType::Unknown, true},
                             {"OpenAndPortRestricted", NatType::Open, NatType::PortRestricted, true},
                             {"AddressRestrictedAndUnknown", NatType::AddressRestricted, NatType::Unknown, true},
                             {"LocalSymmetric", NatType::Symmetric, NatType::Unknown, false},
                             {"RemoteSymmetric", NatType::Open, NatType::Symmetric, false},
                             {"BothSymmetric", NatType::Symmetric, NatType::Symmetric, false},
                         }),
                         [](const testing::TestParamInfo<NatPair>& info) { return std::string(info.param.name); });

TEST_F(TransportManagerTest, TwoPeersConnectPeerToPeerAndNeverTouchTheRelay)
{
    // Long enough that peer to peer wins even on a slow, loaded machine, yet short enough that a fallback timer
    // left running would reach the relay within the wait below.
    constexpr auto P2PTimeout = 15000ms;
    // Times the whole setup, so the check below can wait until just past the moment the offerer's
    // timer would have fired.
    QElapsedTimer sinceStart;
    sinceStart.start();
    Manager offerer(P2PTimeout);
    Manager answerer(P2PTimeout);
    test::wireManagers(offerer.manager, answerer.manager);
    answerer.manager.establishConnection("session-p2p", NatType::Unknown, NatType::Unknown, {test::candidateFor(*node)},
                                         false, "token");
    offerer.manager.establishConnection("session-p2p", NatType::Unknown, NatType::Unknown, {test::candidateFor(*node)},
                                        true, "token");
    ASSERT_TRUE(waitFor([&] { return !offerer.established.isEmpty() && !answerer.established.isEmpty(); }, Wait));
    EXPECT_EQ(offerer.established, QStringList{"p2p"});
    EXPECT_EQ(answerer.established, QStringList{"p2p"});
    ASSERT_NE(offerer.manager.activeTransport(), nullptr);
    EXPECT_NE(qobject_cast<P2PTransport*>(offerer.manager.activeTransport()), nullptr);
    EXPECT_TRUE(offerer.manager.isConnected());
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: P2P connection established"));
    // The timer was stopped: no fallback follows, the relay node never hears from either side.
    const auto pastTheTimeout = P2PTimeout - std::chrono::milliseconds(sinceStart.elapsed()) + 1000ms;
    // ASSERT_FALSE: the wait must run out with the relay never having accepted a connection.
    ASSERT_FALSE(waitFor([&] { return node->acceptedConnections() > 0; }, pastTheTimeout));
    // No fallback establishment was added during the wait.
    EXPECT_EQ(offerer.established.size(), 1);

    // Disconnecting drops the active transport at once, with no event loop turn needed.
    offerer.manager.disconnect();
    EXPECT_EQ(offerer.manager.activeTransport(), nullptr);
    EXPECT_FALSE(offerer.manager.isConnected());
}

TEST_F(TransportManagerTest, NoCandidatesAfterTheTimeoutFails)
{
    // Unknown NATs try peer to peer first, so the missing candidates are only noticed when the 200
    // ms limit ends.
    Manager m(200ms);
    m.manager.establishConnection("session-none", NatType::Unknown, NatType::Unknown, {}, true, "token");
    ASSERT_TRUE(waitFor([&] { return !m.failures.isEmpty(); }, Wait));
    EXPECT_EQ(m.failures, QStringList{"No relay candidates available"});
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: no relay candidates available"));
    EXPECT_TRUE(m.established.isEmpty());
    EXPECT_EQ(m.manager.activeTransport(), nullptr);
}

TEST_F(TransportManagerTest, SymmetricWithoutCandidatesFailsAtOnce)
{
    Manager m;
    // Symmetric skips peer to peer, so the failure is emitted during the call itself and is
    // checked without waiting. No local description shows that no negotiation began.
    m.manager.establishConnection("session-none", NatType::Symmetric, NatType::Unknown, {}, true, "token");
    EXPECT_EQ(m.failures, QStringList{"No relay candidates available"});
    EXPECT_EQ(m.descriptions, 0);
}

TEST_F(TransportManagerTest, RelayErrorsEndInConnectionFailed)
{
    // Gets a free local port and then closes it, so connecting to that port is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    Manager m;
    m.manager.establishConnection("session-refused", NatType::Symmetric, NatType::Unknown,
                                  {RelayCandidate{"gone", "127.0.0.1", port, 1}}, true, "token");
    ASSERT_TRUE(waitFor([&] { return !m.failures.isEmpty(); }, Wait));
    // The final failure carries the socket error text.
    EXPECT_EQ(m.failures, QStringList{"All connection methods failed. Last error: Connection refused"});
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: relay connection failed: Connection refused"));
    EXPECT_EQ(m.manager.activeTransport(), nullptr);
}

TEST_F(TransportManagerTest, RelayReconnectEstablishesAgain)
{
    Manager a;
    Manager b;
    // a offers and b answers. Both are Symmetric, so both go straight to the relay and the node
    // pairs them.
    for (Manager* m : {&a, &b}) {
        m->manager.establishConnection("session-reconnect", NatType::Symmetric, NatType::Unknown,
                                       {test::candidateFor(*node)}, m == &a, "token");
    }
    ASSERT_TRUE(waitFor(
        [&] { return a.established.size() == 1 && b.established.size() == 1 && node->isPaired("session-reconnect"); },
        Wait));
    ITransport* before = a.manager.activeTransport();
    // Closing the session on the node makes both sides reconnect. Each emits established a second
    // time, and a keeps the same transport object.
    node->closeSession("session-reconnect");
    ASSERT_TRUE(waitFor([&] { return a.established.size() == 2 && b.established.size() == 2; }, Wait));
    EXPECT_EQ(a.established, (QStringList{"relay", "relay"}));
    EXPECT_EQ(a.manager.activeTransport(), before) << "the same relay transport reconnected";
    EXPECT_TRUE(a.failures.isEmpty());
}

TEST_F(TransportManagerTest, EstablishingAgainTearsTheOldTransportDown)
{
    Manager m;
    m.manager.establishConnection("session-old", NatType::Symmetric, NatType::Unknown, {test::candidateFor(*node)},
                                  true, "token");
    // The transport counts as up once its join is sent; the node may read it later.
    ASSERT_TRUE(waitFor(
        [&] { return m.established.size() == 1 && node->openConnections() == 1 && node->joinAttempts().size() == 1; },
        Wait));
    // Re-establishing drops the old transport during the call, as the next check shows.
    m.manager.establishConnection("session-new", NatType::Symmetric, NatType::Unknown, {test::candidateFor(*node)},
                                  true, "token");
    EXPECT_EQ(m.manager.activeTransport(), nullptr);
    ASSERT_TRUE(waitFor([&] { return m.established.size() == 2; }, Wait));
    // One open connection after the second establishment means the first was closed and only the
    // new one remains.
    ASSERT_TRUE(waitFor([&] { return node->openConnections() == 1; }, Wait)) << "the first connection was closed";
    EXPECT_TRUE(logs.hasLineStartingWith("TransportManager: establishing connection for session session-new"));
    ASSERT_TRUE(waitFor([&] { return node->joinAttempts().size() == 2; }, Wait));
    // The second join names the new session.
    EXPECT_EQ(node->joinAttempts()[1].sessionId, "session-new");
}

TEST_F(TransportManagerTest, APeerToPeerWinnerAfterTheTimeoutReachesNothing)
{
    // One side gives up on peer to peer at once; the other keeps trying, and its offer comes late.
    Manager hasty(1ms);
    Manager patient(5000ms);
    test::wireManagers(hasty.manager, patient.manager);
    hasty.manager.establishConnection("session-late", NatType::Unknown, NatType::Unknown, {test::candidateFor(*node)},
                                      false, "token");
    ASSERT_TRUE(
        waitFor([&] { return logs.hasLineStartingWith("TransportManager: no P2P offer arrived within 2 ms"); }, Wait));
    // The patient offerer starts only after the hasty side has given up.
    patient.manager.establishConnection("session-late", NatType::Unknown, NatType::Unknown, {test::candidateFor(*node)},
                                        true, "token");
    ASSERT_TRUE(waitFor([&] { return hasty.established.size() == 1 && patient.established.size() == 1; }, Wait));
    EXPECT_EQ(hasty.established, QStringList{"relay"});
    EXPECT_EQ(patient.established, QStringList{"relay"});
    // The patient side's late offer found the hasty side's closed P2P transport, which only warned.
    // The offer may still be on its way once the relay is up.
    EXPECT_TRUE(waitFor(
        [&] { return logs.hasLineStartingWith("P2PTransport: setRemoteDescription called with no PeerConnection"); },
        Wait));
    // Neither side ever reached peer to peer.
    EXPECT_FALSE(logs.hasLineStartingWith("TransportManager: P2P connection established"));
}

// ---- Each side's limit counts from its own ICE start

TEST_F(TransportManagerTest, TheAnswerersLimitCountsFromTheOffer)
{
    // The offerer hears of the session late: its offer comes after more than the limit has passed on the
    // answerer's side, which still gives peer to peer the whole limit from then on.
    constexpr auto Limit = 5000ms;
    Manager offerer(Limit);
    Manager answerer(Limit);
    test::wireManagers(offerer.manager, answerer.manager);
    answerer.manager.establishConnection("session-late-offer", NatType::Unknown, NatType::Unknown,
                                         {test::candidateFor(*node)}, false, "token");
    // ASSERT_FALSE: the answerer must still be waiting after 6 s, since without an offer it waits
    // twice the 5 s limit.
    ASSERT_FALSE(waitFor([&] { return !answerer.established.isEmpty(); }, Limit + 1000ms))
        << "the answerer gave up before any offer came";
    // The late offer then gets a full limit of peer-to-peer time on both sides.
    offerer.manager.establishConnection("session-late-offer", NatType::Unknown, NatType::Unknown,
                                        {test::candidateFor(*node)}, true, "token");
    ASSERT_TRUE(waitFor([&] { return !offerer.established.isEmpty() && !answerer.established.isEmpty(); }, Wait));
    EXPECT_EQ(offerer.established, QStringList{"p2p"});
    EXPECT_EQ(answerer.established, QStringList{"p2p"});
    // The relay was never contacted.
    EXPECT_EQ(node->acceptedConnections(), 0);
    EXPECT_FALSE(logs.hasLineStartingWith("TransportManager: no P2P offer arrived"));
}

TEST_F(TransportManagerTest, AnAnswererWithoutAnOfferTakesTheRelayAfterTwiceTheLimit)
{
    // A 1 s limit, so the answerer should wait 2000 ms for an offer.
    constexpr auto Limit = 1000ms;
    Manager answerer(Limit);
    QElapsedTimer sinceStart;
    sinceStart.start();
    answerer.manager.establishConnection("session-no-offer", NatType::Unknown, NatType::Unknown,
                                         {test::candidateFor(*node)}, false, "token");
    // At 1.5 s the answerer must neither have established nor contacted the relay.
    ASSERT_FALSE(
        waitFor([&] { return !answerer.established.isEmpty() || node->acceptedConnections() > 0; }, Limit * 3 / 2))
        << "the answerer gave up on an offer that may still come";
    ASSERT_TRUE(waitFor([&] { return !answerer.established.isEmpty(); }, Wait));
    // The relay came no earlier than twice the limit.
    EXPECT_GE(sinceStart.elapsed(), 2 * Limit.count());
    EXPECT_EQ(answerer.established, QStringList{"relay"});
    EXPECT_TRUE(logs.hasLineStartingWith(
        spdlog::level::warn, "TransportManager: no P2P offer arrived within 2000 ms, falling back to relay"));
    // Waiting for an offer ends in its own message, not the connection timeout used once
    // negotiation has started.
    EXPECT_FALSE(logs.hasLineStartingWith("TransportManager: P2P connection timed out"));
    EXPECT_TRUE(answerer.failures.isEmpty());
}

// ---- A peer-to-peer connection the peer gave up on

// The manager under test has its peer to peer up; the other side is a bare webrtcbin peer that, like a
// manager whose timer expired a moment earlier, closes its end without a word and joins the relay.
struct Abandonment {
    const char* name;
    bool peerOffers; // else the manager under test makes the offer
    bool peerSpoke;  // the peer sent a ping before it vanished: it had taken the connection up
};

void PrintTo(const Abandonment& value, std::ostream* os)
{
    *os << value.name;
}

class TransportManagerAbandonedP2PTest : public TransportManagerTest,
                                         public testing::WithParamInterface<Abandonment> {};

TEST_P(TransportManagerAbandonedP2PTest, FollowsAPeerThatNeverUsedPeerToPeerToTheRelay)
{
    const Abandonment& c = GetParam();
    // Pings every 100 ms and a 1 s silence limit, so the peer's disappearance is noticed within
    // about a second.
    P2PSettings quickLoss = test::loopbackSettings();
    quickLoss.pingInterval = 100ms;
    quickLoss.peerTimeout = 1000ms;
    // A 600 s limit keeps the manager's own fallback timer out of the outcome.
    Manager stayed(600s, quickLoss); // its own timer never decides here
    auto peer = std::make_unique<test::RawWebRtcPeer>();
    int control = -1;
    // The test drives the manager directly, with the raw peer in place of a second manager.
    TransportManager& m = stayed.manager;
    // An offering peer creates the control and video channels itself. The control index is kept
    // for the ping sent later.
    if (c.peerOffers) {
        control = peer->createChannel("control");
        peer->createChannel("video");
        QObject::connect(peer.get(), &test::RawWebRtcPeer::offerReady, &m,
                         [&m](const QString& sdp) { m.setRemoteDescription(sdp, "offer"); });
        QObject::connect(&m, &TransportManager::localDescriptionReady, peer.get(),
                         [p = peer.get()](const QString& sdp, const QString&) { p->setAnswer(sdp); });
    } else {
        QObject::connect(&m, &TransportManager::localDescriptionReady, peer.get(),
                         [p = peer.get()](const QString& sdp, const QString&) { p->takeOffer(sdp); });
        QObject::connect(peer.get(), &test::RawWebRtcPeer::answerReady, &m,
                         [&m](const QString& sdp) { m.setRemoteDescription(sdp, "answer"); });
    }
    // Candidates flow both ways between the raw peer and the manager.
    QObject::connect(peer.get(), &test::RawWebRtcPeer::candidateReady, &m, &TransportManager::addRemoteCandidate);
    QObject::connect(&m, &TransportManager::localCandidateReady, peer.get(), &test::RawWebRtcPeer::addCandidate);
    // The manager offers only when the peer does not.
    m.establishConnection("session-split", NatType::Unknown, NatType::Unknown, {test::candidateFor(*node)},
                          !c.peerOffers, "token");
    if (c.peerOffers) {
        // The offer is made only after establishConnection, so the manager is ready to take it.
        peer->makeOffer();
    }
    ASSERT_TRUE(waitFor([&] { return stayed.established == QStringList{"p2p"}; }, Wait));
    ITransport* p2p = m.activeTransport();
    int p2pLost = 0;
    // Counts disconnects of the peer-to-peer transport, which should happen exactly once.
    QObject::connect(p2p, &ITransport::disconnected, [&] { ++p2pLost; });
    if (c.peerSpoke) {
        ASSERT_TRUE(waitFor([&] { return peer->isOpen(control); }, Wait));
        // This one-byte message on control is what peerSpoke calls a ping. The wait below confirms
        // the transport counted it as hearing from its peer.
        ASSERT_TRUE(peer->sendBinary(control, QByteArray(1, '\x02')));
        auto* transport = qobject_cast<P2PTransport*>(p2p);
        ASSERT_NE(transport, nullptr);
        ASSERT_TRUE(waitFor([&] { return transport->hasHeardFromPeer(); }, Wait));
    } else {
        // Without any message, the transport has never heard from its peer.
        EXPECT_FALSE(qobject_cast<P2PTransport*>(p2p)->hasHeardFromPeer());
    }

    // The peer's side after its fallback: its webrtcbin is gone, its relay transport has joined.
    peer.reset();
    // A bare relay transport stands in for the peer after its fallback, joining the same session
    // with the same token.
    RelayTransport peerRelay;
    std::vector<test::ReceivedMessage> atPeer;
    QObject::connect(&peerRelay, &ITransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
        atPeer.push_back({channel, data});
    });
    peerRelay.setSessionId("session-split");
    peerRelay.setRelayToken("token");
    ASSERT_TRUE(peerRelay.connect("localhost", node->port()));

    // The quick-loss settings make the peer-to-peer transport report the loss.
    ASSERT_TRUE(waitFor([&] { return p2pLost == 1; }, Wait));
    if (c.peerSpoke) {
        // A peer that used the connection and left is a lost session, for the session engine to end.
        ASSERT_FALSE(waitFor([&] { return node->isPaired("session-split"); }, 2s));
        EXPECT_EQ(stayed.established, QStringList{"p2p"});
        EXPECT_EQ(m.activeTransport(), p2p);
        EXPECT_FALSE(logs.hasLineStartingWith("TransportManager: the peer never used the P2P connection"));
        return;
    }
    // A silent peer is followed: established gains "relay", and the node pairs the manager's join
    // with the peer's.
    ASSERT_TRUE(waitFor(
        [&] {
            return stayed.established == QStringList{"p2p", "relay"} && node->isPaired("session-split");
        },
        Wait));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "TransportManager: the peer never used the P2P connection, following it to "
                                         "the relay"));
    EXPECT_TRUE(stayed.failures.isEmpty());
    // The active transport is now the relay transport.
    ITransport* relay = m.activeTransport();
    ASSERT_NE(qobject_cast<RelayTransport*>(relay), nullptr);
    std::vector<test::ReceivedMessage> atStayed;
    QObject::connect(relay, &ITransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
        atStayed.push_back({channel, data});
    });

    // Both ways now meet on one transport.
    const QByteArray input("input event");
    const QByteArray picture("video packet");
    // Control goes from the manager to the peer and video the other way, so both directions and
    // both channels are checked.
    ASSERT_TRUE(relay->send(ChannelType::Control, reinterpret_cast<const std::uint8_t*>(input.constData()),
                            std::size_t(input.size())));
    ASSERT_TRUE(peerRelay.send(ChannelType::Video, reinterpret_cast<const std::uint8_t*>(picture.constData()),
                               std::size_t(picture.size())));
    ASSERT_TRUE(waitFor([&] { return !atPeer.empty() && !atStayed.empty(); }, Wait));
    EXPECT_EQ(atPeer, (std::vector<test::ReceivedMessage>{{ChannelType::Control, input}}));
    EXPECT_EQ(atStayed, (std::vector<test::ReceivedMessage>{{ChannelType::Video, picture}}));
}

// Three cases: the peer answering or offering without a word, and the peer offering, speaking and
// then vanishing.
INSTANTIATE_TEST_SUITE_P(Sides, TransportManagerAbandonedP2PTest,
                         testing::Values(Abandonment{"PeerAnsweredSilently", false, false},
                                         Abandonment{"PeerOfferedSilently", true, false},
                                         Abandonment{"PeerOfferedSpokeThenVanished", true, true}),
                         [](const testing::TestParamInfo<Abandonment>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto
