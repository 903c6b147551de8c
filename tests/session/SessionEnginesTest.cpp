// Two session engines, each on its own registered device, reach Connected on both sides through the backend:
// over the relay (the backend drops their ICE, so both fall back after the shortened peer-to-peer timer) and peer
// to peer (the backend forwards ICE, the transports meet on loopback). Also the local NAT type each NAT text of
// the heartbeat gives the transport manager. These runs start the peer-to-peer stack.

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

} // namespace
} // namespace kivanto::test
