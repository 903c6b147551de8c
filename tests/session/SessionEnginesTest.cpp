// Two session engines, each on its own registered device, reach Connected on both sides through the backend:
// over the relay (the backend drops their ICE, so both fall back after the shortened peer-to-peer timer) and peer
// to peer (the backend forwards ICE, the transports meet on loopback). Also the local NAT type each NAT text of
// the heartbeat gives the transport manager, and a Master whose peer to peer came up while its Target took the
// relay. These runs start the peer-to-peer stack.

#include "network/transport/RawWebRtcPeer.h"
#include "session/SessionFixture.h"

#include <ostream>

namespace kivanto::test {
namespace {

struct EngineRun {
    const char* name;
    bool peerToPeer;
};

void PrintTo(const EngineRun& run, std::ostream* os)
{
    *os << run.name;
}

class TwoEngines : public SessionFixture, public testing::WithParamInterface<EngineRun> {};

TEST_P(TwoEngines, BothSidesReachConnectedWithoutASecretInTheLog)
{
    const EngineRun& run = GetParam();
    // Peer to peer must win even on a loaded machine; the relay run falls back quickly.
    const std::chrono::milliseconds p2pTimeout = run.peerToPeer ? 60s : 300ms;
    EngineSide::Setup setup{.session = testSessionOptions(backend, LongTimeout, LongTimeout, p2pTimeout),
                            .sessionPassword = Password};
    backend.model().dropIce(!run.peerToPeer);
    EnginePair pair(backend, setup, setup);
    ASSERT_TRUE(pair.start());

    pair.connect(Password);
    ASSERT_TRUE(pair.waitConnected(60s));

    const QString method = run.peerToPeer ? "p2p" : "relay";
    for (EngineSide* side : {&pair.master, &pair.target}) {
        SCOPED_TRACE(side == &pair.master ? "master" : "target");
        EXPECT_EQ(side->engine().transportMethod(), method);
        EXPECT_TRUE(side->events().lines(QStringLiteral("sessionError")).isEmpty());
    }
    EXPECT_EQ(pair.master.states(), (QStringList{"stateChanged(Initiating)", "stateChanged(Handshaking)",
                                                 "stateChanged(Connecting)", "stateChanged(Connected)"}));
    EXPECT_EQ(pair.target.states(),
              (QStringList{"stateChanged(Handshaking)", "stateChanged(Connecting)", "stateChanged(Connected)"}));
    EXPECT_EQ(pair.master.engine().sessionId(), pair.target.engine().sessionId());
    EXPECT_EQ(pair.master.engine().peerClientId(), pair.target.clientId());
    EXPECT_EQ(pair.target.engine().peerClientId(), pair.master.clientId());
    ASSERT_TRUE(waitRequests(CompleteRoute, 1));
    EXPECT_EQ(backend.model().sessions().first().connectionMethod, method);
    if (run.peerToPeer) {
        EXPECT_GT(backend.model().iceForwarded(), 0);
        EXPECT_EQ(logs.countStartingWith("Received ICE offer via signaling"), 1);
        EXPECT_EQ(logs.countStartingWith("Received ICE answer via signaling"), 1);
    }
    // expectNoSecretInLogs() runs at the end of every test of the fixture.
}

INSTANTIATE_TEST_SUITE_P(Runs, TwoEngines, testing::Values(EngineRun{"Relay", false}, EngineRun{"PeerToPeer", true}),
                         [](const testing::TestParamInfo<EngineRun>& info) { return std::string(info.param.name); });

// ---- The local NAT type from the heartbeat's text

struct NatRow {
    const char* name;
    std::optional<ProbedNat> probe; // unset: no heartbeat service
    int natType;                    // as the transport manager logs it
    bool relayAtOnce;
};

void PrintTo(const NatRow& row, std::ostream* os)
{
    *os << row.name;
}

class LocalNatType : public SessionFixture, public testing::WithParamInterface<NatRow> {};

TEST_P(LocalNatType, HeartbeatTextSelectsTheTransportPath)
{
    const NatRow& row = GetParam();
    EngineSide::Setup setup = engineSetup();
    setup.nat = row.probe;
    // Nothing answers peer to peer here: the scripted peer only joins the relay.
    setup.session.transport.p2pTimeout = 300ms;
    start(ScriptedPeer::Role::Target, {}, setup);
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connected));

    EXPECT_TRUE(logs.contains(spdlog::level::info, "TransportManager: local NAT=" + std::to_string(row.natType)
                                                       + ", remote NAT=0, relay candidates=1"));
    EXPECT_EQ(logs.hasLineStartingWith("TransportManager: NAT type(s) incompatible with P2P, going directly to relay"),
              row.relayAtOnce);
    EXPECT_EQ(logs.hasLineStartingWith("TransportManager: both NATs are P2P-compatible, trying P2P first"),
              !row.relayAtOnce);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "TransportManager: connecting to relay node 'local-relay' at "
                                                   "localhost:"
                                                       + std::to_string(backend.relay().port())));
    EXPECT_EQ(engine().transportMethod(), "relay");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LocalNatType,
                         testing::Values(NatRow{"SymmetricNAT", ProbedNat::Symmetric, 4, true},
                                         NatRow{"PortRestricted", ProbedNat::PortRestricted, 3, false},
                                         NatRow{"UnknownText", ProbedNat::Unknown, 0, false},
                                         NatRow{"EmptyText", ProbedNat::NotProbed, 0, false},
                                         NatRow{"NoHeartbeatService", std::nullopt, 0, false}),
                         [](const testing::TestParamInfo<NatRow>& info) { return std::string(info.param.name); });
// clang-format on

// ---- Peer to peer up on one side only

// The Master's peer to peer comes up against a bare webrtcbin peer speaking in the scripted Target's name,
// while the scripted Target itself, like a Target whose own timer expired first, has joined the relay. The raw
// peer then vanishes without a word: the Master must meet the Target on the relay, not end or hang.
TEST_F(SessionFixture, AMasterWhoseTargetTookTheRelayFollowsItThere)
{
    EngineSide::Setup setup = engineSetup();
    setup.nat = std::nullopt; // NAT Unknown: peer to peer first
    setup.session.transport.p2pTimeout = 600s;
    setup.session.transport.p2p.pingInterval = 100ms;
    setup.session.transport.p2p.peerTimeout = 1000ms;
    backend.model().dropIce(false);
    start(ScriptedPeer::Role::Target, {}, setup);

    auto raw = std::make_unique<RawWebRtcPeer>();
    SignalingClient& signaling = peer->registered().signaling();
    const auto toEngine = [&](nlohmann::json message) {
        message["session_id"] = engine().sessionId().toStdString();
        message["target_client_id"] = side->clientId().toStdString();
        signaling.sendMessage(message);
    };
    QObject::connect(&signaling, &SignalingClient::iceOffer, raw.get(),
                     [r = raw.get()](const QString&, const QString&, const QString& sdp) { r->takeOffer(sdp); });
    QObject::connect(&signaling, &SignalingClient::iceCandidate, raw.get(),
                     [r = raw.get()](const QString&, const QString&, const QString& candidate, const QString& mid) {
                         r->addCandidate(candidate, mid);
                     });
    QObject::connect(raw.get(), &RawWebRtcPeer::answerReady, [&](const QString& sdp) {
        toEngine({{"type", "ICE_ANSWER"}, {"sdp", sdp.toStdString()}});
    });
    QObject::connect(raw.get(), &RawWebRtcPeer::candidateReady, [&](const QString& candidate, const QString& mid) {
        toEngine({{"type", "ICE_CANDIDATE"}, {"candidate", candidate.toStdString()}, {"mid", mid.toStdString()}});
    });

    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connected, 60s));
    EXPECT_EQ(engine().transportMethod(), "p2p");
    ASSERT_TRUE(peer->waitJoined());

    raw.reset();
    ASSERT_TRUE(waitFor(
        [&] { return engine().transportMethod() == "relay" && backend.relay().isPaired(engine().sessionId()); }, 20s));
    EXPECT_EQ(engine().state(), SessionState::Connected);
    EXPECT_FALSE(logs.hasLineStartingWith("Transport disconnected by remote side"));

    // Both ways over the relay now.
    engine().requestSendSas();
    ASSERT_TRUE(peer->waitReceived(1));
    EXPECT_EQ(peer->opened(ChannelType::Control), QList<QByteArray>{QByteArray("\x03send_sas")});
    ASSERT_TRUE(peer->sendControl(3, "monitor_count:2"));
    EXPECT_TRUE(waitFor([&] { return logs.hasLineStartingWith("Target has 2 monitor(s)"); }));
    EXPECT_EQ(states(), (QStringList{"stateChanged(Initiating)", "stateChanged(Handshaking)",
                                     "stateChanged(Connecting)", "stateChanged(Connected)"}));
    EXPECT_TRUE(errors().isEmpty());
    // The Master reported each transport as it came up; the backend ends with the one in use.
    ASSERT_TRUE(waitRequests(CompleteRoute, 2));
    EXPECT_EQ(backend.model().sessions().first().connectionMethod, "relay");
}

} // namespace
} // namespace kivanto::test
