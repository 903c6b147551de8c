// The engine's edge cases that the tables do not show: what leaves for the backend and the peer, the ICE relay,
// the session heartbeat, what stays after a session, and replies to an engine that is gone.

#include "session/SessionFixture.h"

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;
using Role = ScriptedPeer::Role;

using SessionEdgeCases = SessionFixture;

// A second initiate while Connecting is refused with a warning and one sessionError. The session
// id, the role and the peer stay as they were.
TEST_F(SessionEdgeCases, InitiateWhileConnectingLeavesStateAndRoleAsTheyWere)
{
    reachConnecting();
    const QString sessionId = engine().sessionId();
    // The events are cleared here, so the only line recorded afterwards is the refusal's
    // sessionError.
    side->events().clear();

    engine().initiateSession(QStringLiteral("123456789"), Password);

    EXPECT_EQ(engine().state(), SessionState::Connecting);
    EXPECT_EQ(engine().role(), SessionRole::Master);
    EXPECT_EQ(engine().sessionId(), sessionId);
    EXPECT_EQ(engine().peerClientId(), peer->clientId());
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "initiateSession called in non-idle state: Connecting"));
    EXPECT_EQ(side->events().lines(), QStringList{R"(sessionError("Cannot initiate session: not idle"))"});
}

// A client's target and reason reach the log escaped and cut: no forged line, no flood.
TEST_F(SessionEdgeCases, ClientTextsInLogLinesAreEscapedAndCut)
{
    reachConnecting();
    const QString sessionId = engine().sessionId();
    engine().endSession(QStringLiteral("bye\r\n[error] forged ") + QString(100'000, QLatin1Char('x')));
    // The input's CR and LF show up as the two-character escapes, and the text is cut after 180
    // 'x's. That is 200 input characters: the 20-character prefix "bye\r\n[error] forged " plus
    // 180 'x's. The suffix reports the full length, 20 + 100000 = 100020.
    const std::string reason = "bye\\r\\n[error] forged " + std::string(180, 'x') + " ... (100020 bytes in all)";
    EXPECT_TRUE(
        logs.contains(spdlog::level::info, "Ending session " + sessionId.toStdString() + " (reason: " + reason + ")"));
    // The next initiate is refused unless the engine is Idle, so the test waits for the end to
    // finish first.
    ASSERT_TRUE(waitState(SessionState::Idle));

    engine().initiateSession(QStringLiteral("123\n[error] forged\\"), Password);
    // The newline in the target is written as "\n" and its trailing backslash is doubled. An
    // escaped newline therefore cannot be mistaken for a literal backslash followed by "n".
    EXPECT_TRUE(logs.contains(spdlog::level::info, R"(Initiating session to target: 123\n[error] forged\\)"));
    // Every captured line is checked. None may hold a raw newline, and those at info or above must
    // stay under 400 characters despite the 100000-character reason.
    for (const LogCapture::Line& line : logs.lines()) {
        EXPECT_EQ(line.text.find('\n'), std::string::npos);
        if (line.level >= spdlog::level::info) { // the service's level
            EXPECT_LT(line.text.size(), 400u) << line.text;
        }
    }
}

// The Master's creation request names the purpose and the target and carries its ECDH key and
// SPAKE2 element at fixed text lengths. It never carries the password.
TEST_F(SessionEdgeCases, PasswordNeverLeavesTheMaster)
{
    start(Role::Target);
    engine().initiateSession(peer->clientId(), Password);
    // The test waits until the request has reached the backend before it reads the body.
    ASSERT_TRUE(waitRequests(CreateRoute, 1));

    const json body = backend.requestsTo(CreateRoute).first().json();
    EXPECT_FALSE(body.contains("session_password"));
    EXPECT_EQ(body.value("purpose", ""), "remote_desktop");
    EXPECT_EQ(body.value("target_client_id", ""), peer->clientId().toStdString());
    EXPECT_EQ(body.value("master_ecdh_public_key", "").size(), 124u);
    EXPECT_EQ(body.value("master_spake2_element", "").size(), 130u);
}

TEST_F(SessionEdgeCases, MasterWithoutPasswordIgnoresTheTargetsElement)
{
    // The scripted Target answers with its element; a Master that used no SPAKE2 derives without it, and so
    // does the Target when the offer carried none.
    start(Role::Target);
    // An empty password means the Master sends no SPAKE2 element and derives its keys without one.
    engine().initiateSession(peer->clientId(), QString());
    ASSERT_TRUE(waitState(SessionState::Connected));

    const json body = backend.requestsTo(CreateRoute).first().json();
    EXPECT_FALSE(body.contains("session_password"));
    EXPECT_FALSE(body.contains("master_spake2_element"));
    // The stored session shows that the Target did answer with an element. Reaching Connected with
    // no error proves the element was ignored.
    EXPECT_FALSE(backend.model().sessions().first().targetSpake2Element.isEmpty());
    EXPECT_TRUE(errors().isEmpty());
}

// The offer carries no Master key. The Target still sends exactly one acknowledgement, then fails
// on its short handshake timer with no close reason recorded.
TEST_F(SessionEdgeCases, TargetAcknowledgesAnOfferWithoutMasterKeyThenTimesOut)
{
    reachTargetHandshaking(ShortHandshake);
    ASSERT_TRUE(waitState(SessionState::Failed));

    EXPECT_EQ(backend.requestsTo(AckRoute).size(), 1);
    EXPECT_EQ(states(), (QStringList{"stateChanged(Handshaking)", "stateChanged(Failed)"}));
    EXPECT_EQ(errors(), QStringList{R"(sessionError("Connection timed out — remote side did not respond"))"});
    EXPECT_TRUE(closeReasons().isEmpty());
}

// The relay holds the handshake, so the engine stays in Connecting. Waiting three times the
// handshake timeout with no state change shows that the handshake timer stopped once the engine
// left Handshaking.
TEST_F(SessionEdgeCases, TimersRunOnlyInTheirStates)
{
    // A handshake that ends before its timer leaves nothing behind: the timer stops on leaving Handshaking.
    backend.relay().holdHandshakes(true);
    start(Role::Target, {}, engineSetup(ShortHandshake));
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connecting));
    // EXPECT_FALSE passes only if the predicate stays false for the whole wait.
    EXPECT_FALSE(waitFor([&] { return engine().state() != SessionState::Connecting; }, 3 * ShortHandshake));
    EXPECT_TRUE(errors().isEmpty());
}

// Both ends are real engines, and the Master has no password. The Target refuses with
// "Authentication failed" and sends no acknowledgement, so the Master fails only through its own
// handshake timer.
TEST_F(SessionEdgeCases, TargetRefusesAMasterWithoutPasswordAndTheMasterTimesOut)
{
    // Only the Master gets the short timer; the Target keeps the default one.
    EngineSide::Setup masterSetup = engineSetup(ShortHandshake);
    EngineSide::Setup targetSetup = engineSetup();
    EnginePair pair(backend, masterSetup, targetSetup);
    ASSERT_TRUE(pair.start());
    pair.connect(QString());

    ASSERT_TRUE(pair.target.waitState(SessionState::Failed));
    ASSERT_TRUE(pair.master.waitState(SessionState::Failed));
    EXPECT_EQ(pair.target.events().lines(QStringLiteral("sessionError")),
              QStringList{R"(sessionError("Authentication failed"))"});
    EXPECT_EQ(pair.master.events().lines(QStringLiteral("sessionError")),
              QStringList{R"(sessionError("Connection timed out — remote side did not respond"))"});
    EXPECT_TRUE(backend.requestsTo(AckRoute).isEmpty());
    const json body = backend.requestsTo(CreateRoute).first().json();
    EXPECT_FALSE(body.contains("session_password"));
    EXPECT_FALSE(body.contains("master_spake2_element"));
}

// ---- ICE over signaling

class SessionIce : public SessionFixture {
public:
    // The helper builds a signaling message from `from` to this engine's client under the given
    // session id. Candidate messages carry a fixed host candidate and a mid; offers and answers
    // carry a minimal sdp.
    void sendIce(ScriptedPeer& from, const char* type, const QString& sessionId)
    {
        json message = {{"type", type},
                        {"session_id", sessionId.toStdString()},
                        {"target_client_id", side->clientId().toStdString()}};
        // The type is wrapped in a QByteArray, so the comparison checks the text rather than the
        // pointers.
        if (QByteArray(type) == "ICE_CANDIDATE") {
            message["candidate"] = "candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host";
            message["mid"] = "0";
        } else {
            message["sdp"] = "v=0";
        }
        from.registered().signaling().sendMessage(message);
    }

    // Waits until the engine's signaling client has handled `count` ICE messages in all.
    bool waitIceHandled(int count)
    {
        // The backend's forward count and the engine's emission count must both reach `count`.
        // Rejected messages are then handled before the log is checked.
        return waitFor([&] { return backend.model().iceForwarded() >= count && iceEmissions >= count; });
    }

    // Each emission of iceOffer, iceAnswer or iceCandidate from the engine's signaling client adds
    // one. The counting starts only once this has been called.
    void countIce()
    {
        SignalingClient& signaling = side->client().signaling();
        for (auto signal : {&SignalingClient::iceOffer, &SignalingClient::iceAnswer}) {
            QObject::connect(&signaling, signal, [this] { ++iceEmissions; });
        }
        QObject::connect(&signaling, &SignalingClient::iceCandidate, [this] { ++iceEmissions; });
    }

    int iceEmissions = 0;
};

// Four messages are sent. The stranger's offer and candidate, sent under the current session id,
// are rejected with warnings that name the expected peer. The peer's answer under another session
// id is dropped without a "Received" line. Only the peer's offer under the current id is logged as
// received.
TEST_F(SessionIce, OnlyThePeerOfTheCurrentSessionReachesTheTransportManager)
{
    reachConnected();
    ScriptedPeer& stranger = startOtherMaster();
    countIce();
    const QString sessionId = engine().sessionId();
    markLog();

    sendIce(stranger, "ICE_OFFER", sessionId);
    sendIce(stranger, "ICE_CANDIDATE", sessionId);
    sendIce(*peer, "ICE_ANSWER", QStringLiteral("another-session"));
    sendIce(*peer, "ICE_OFFER", sessionId);
    ASSERT_TRUE(waitIceHandled(4));

    const std::string expected = "(expected '" + peer->clientId().toStdString() + "')";
    const std::string from = "'" + stranger.clientId().toStdString() + "' ";
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Rejecting ICE offer from " + from + expected));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Rejecting ICE candidate from " + from + expected));
    EXPECT_FALSE(logs.mentions("Received ICE answer"));
    EXPECT_EQ(logs.countStartingWith("Received ICE offer via signaling"), 1);
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

// In a second session on the same engine, each ICE message must be logged exactly once. A message
// handled twice would make the counts 2.
TEST_F(SessionIce, EachMessageIsHandledOnceFromTheSecondSessionOn)
{
    reachConnected();
    engine().endSession(QStringLiteral("user_disconnect"));
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connected));
    countIce();

    sendIce(*peer, "ICE_OFFER", engine().sessionId());
    sendIce(*peer, "ICE_ANSWER", engine().sessionId());
    ASSERT_TRUE(waitIceHandled(2));

    EXPECT_EQ(logs.countStartingWith("Received ICE offer via signaling"), 1);
    EXPECT_EQ(logs.countStartingWith("Received ICE answer via signaling"), 1);
}

// ---- Session heartbeat

TEST_F(SessionEdgeCases, HeartbeatGoesOutWhileConnectedOnly)
{
    // Heartbeats go out every 200 ms here, so a stray one would show up within the wait below.
    constexpr auto Interval = 200ms;
    start(Role::Target, {}, engineSetup(LongTimeout, Interval));
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connected));
    const QString sessionId = engine().sessionId();

    // The test waits for at least two heartbeats. Each must carry this side's client id and the
    // current session id.
    ASSERT_TRUE(waitFor([&] { return backend.model().heartbeats().size() >= 2; }));
    for (const BackendModel::Heartbeat& heartbeat : backend.model().heartbeats()) {
        EXPECT_EQ(heartbeat.clientId, side->clientId());
        EXPECT_EQ(heartbeat.sessionId, sessionId);
    }

    engine().endSession(QStringLiteral("user_disconnect"));
    // Whatever was on its way is in once the close has been answered.
    ASSERT_TRUE(waitRequests(CloseRoute, 1) && waitApiIdle());
    // The heartbeat count is taken once the close has been answered and no request is in flight.
    // It must not grow over three intervals (600 ms) of waiting on a predicate that never holds.
    const qsizetype sent = backend.model().heartbeats().size();
    waitFor([] { return false; }, 3 * Interval);
    EXPECT_EQ(backend.model().heartbeats().size(), sent);
}

// ---- After the session

TEST_F(SessionEdgeCases, TransportMethodStaysAfterTheEnd)
{
    // After the end, the session id, the peer and the role are reset, but the transport method
    // stays "relay".
    reachConnected();
    EXPECT_EQ(engine().transportMethod(), "relay");
    // The completion request reports the transport to the backend as its connection method.
    ASSERT_TRUE(waitRequests(CompleteRoute, 1));
    EXPECT_EQ(backend.model().sessions().first().connectionMethod, "relay");

    engine().endSession(QStringLiteral("user_disconnect"));
    EXPECT_EQ(engine().state(), SessionState::Idle);
    EXPECT_EQ(engine().transportMethod(), "relay");
    EXPECT_TRUE(engine().sessionId().isEmpty());
    EXPECT_TRUE(engine().peerClientId().isEmpty());
    EXPECT_EQ(engine().role(), SessionRole::None);
}

// The engine is destroyed while its creation reply is held. It still passes through Closing to
// Idle. Releasing the one held reply afterwards must reach nothing.
TEST_F(SessionEdgeCases, RepliesAfterTheEngineIsGoneReachNothing)
{
    reachInitiating();
    // Destroyed while its creation reply is held: it ends without a close request, and the reply finds no one.
    side->destroyEngine();
    EXPECT_EQ(backend.releaseHeld(), 1);
    EXPECT_TRUE(waitApiIdle());
    EXPECT_EQ(states(), (QStringList{"stateChanged(Initiating)", "stateChanged(Closing)", "stateChanged(Idle)"}));
}

TEST_F(SessionEdgeCases, CloseReplyAfterTheEngineIsGoneReachesNothing)
{
    reachConnected();
    // The close request for this session is held. Destroying the engine sends it with the reason
    // "destructor_cleanup", and releasing it later finds no engine.
    backend.setFault(CloseRoute, Fault::held(), engine().sessionId());
    side->destroyEngine();
    ASSERT_TRUE(waitFor([&] { return backend.heldCount() == 1; }));
    EXPECT_EQ(closeReasons(), QStringList{"destructor_cleanup"});
    EXPECT_EQ(backend.releaseHeld(), 1);
    EXPECT_TRUE(waitApiIdle());
}

} // namespace
} // namespace kivanto::test
