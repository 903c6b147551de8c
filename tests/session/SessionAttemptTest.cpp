// Late replies and notifications belong to the attempt that caused them: a reply to a request of an earlier
// attempt, or a queued transport notification of a replaced transport manager, changes nothing in the attempt
// that runs now. Each test shows one that, acted on, would have changed the state.

#include "session/SessionFixture.h"

#include "network/transport/TransportManager.h"

#include <functional>
#include <string>

namespace kivanto::test {
namespace {

using Fault = TestBackend::Fault;
using Role = ScriptedPeer::Role;

class SessionAttempts : public SessionFixture {
public:
    // The late event has been dropped as one of an earlier attempt.
    bool waitIgnored(const std::string& what)
    {
        return waitFor([&] { return loggedSinceMark("Ignoring " + what + " of an earlier session attempt"); });
    }

    void replaceAfterQueuedNotification(const std::function<void(TransportManager&)>& notify, const std::string& what);
};

TEST_F(SessionAttempts, ClosedReplyForTheReplacedSessionLeavesTheNewOneConnected)
{
    reachConnected();
    const QString replaced = engine().sessionId();
    backend.setFault(CloseRoute, Fault::held(), replaced);

    // A second offer ends the running session (its close reply held) and takes its place.
    startOtherMaster().offerSession(side->clientId());
    ASSERT_TRUE(
        waitFor([&] { return engine().state() == SessionState::Connected && engine().sessionId() != replaced; }));
    // The close request travels on its own connection and can reach the backend after the new session is up.
    ASSERT_TRUE(waitRequests(CloseRoute, 1));
    ASSERT_EQ(closeReasons(), QStringList{"new_session_incoming"});
    side->events().clear();
    markLog();

    ASSERT_EQ(backend.releaseHeld(CloseRoute, replaced), 1);
    ASSERT_TRUE(waitIgnored("session update"));
    EXPECT_TRUE(waitApiIdle());
    EXPECT_EQ(engine().state(), SessionState::Connected);
    EXPECT_TRUE(side->events().lines().isEmpty());
    EXPECT_EQ(backend.model().session(replaced)->state, "closed");
}

TEST_F(SessionAttempts, ClosedReplyAfterADisconnectLeavesTheReconnectedSessionAlone)
{
    reachConnected();
    const QString first = engine().sessionId();
    backend.setFault(CloseRoute, Fault::held(), first);

    engine().endSession(QStringLiteral("user_disconnect"));
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connected));
    side->events().clear();
    markLog();

    ASSERT_EQ(backend.releaseHeld(CloseRoute, first), 1);
    ASSERT_TRUE(waitIgnored("session update"));
    EXPECT_EQ(engine().state(), SessionState::Connected);
    EXPECT_TRUE(side->events().lines().isEmpty());
}

TEST_F(SessionAttempts, CreationReplyOfAnEndedAttemptIsIgnored)
{
    start(Role::Target, {.answerOffers = false});
    backend.setFault(CreateRoute, Fault::held());
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitRequests(CreateRoute, 1));
    const QString ended = backend.model().sessions().first().id;
    engine().endSession(QStringLiteral("user_disconnect"));

    backend.setFault(CreateRoute, Fault::held());
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitRequests(CreateRoute, 2));
    side->events().clear();
    markLog();

    // The first attempt's reply would move the new attempt to Handshaking on the ended session.
    ASSERT_EQ(backend.releaseHeld(CreateRoute, {}, 1), 1);
    ASSERT_TRUE(waitIgnored("session creation reply"));
    EXPECT_EQ(engine().state(), SessionState::Initiating);
    EXPECT_TRUE(engine().sessionId().isEmpty());

    // Its own reply still counts.
    ASSERT_EQ(backend.releaseHeld(), 1);
    ASSERT_TRUE(waitState(SessionState::Handshaking));
    EXPECT_NE(engine().sessionId(), ended);
    backend.model().signalClient(side->clientId(), targetAck(engine().sessionId()));
    ASSERT_TRUE(waitState(SessionState::Connected));
    // At Connected the Master opens with its key-frame request.
    EXPECT_EQ(side->events().lines(), (QStringList{"stateChanged(Handshaking)", "stateChanged(Connecting)",
                                                   "stateChanged(Connected)", "bytesSent(25)"}));
}

TEST_F(SessionAttempts, RequestErrorOfAnEndedAttemptIsIgnored)
{
    start(Role::Target, {.answerOffers = false});
    backend.setFault(CreateRoute, Fault::held(Fault::reply(500, R"({"detail":"Backend down"})")));
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitRequests(CreateRoute, 1));
    engine().endSession(QStringLiteral("user_disconnect"));

    backend.setFault(CreateRoute, Fault::held());
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitRequests(CreateRoute, 2));
    side->events().clear();
    markLog();

    // Acted on, it would clean up and fail the new attempt with "Backend down".
    ASSERT_EQ(backend.releaseHeld(CreateRoute, {}, 1), 1);
    ASSERT_TRUE(waitIgnored("request error"));
    EXPECT_EQ(engine().state(), SessionState::Initiating);
    EXPECT_TRUE(side->events().lines().isEmpty());
}

// The transport manager of a Connecting attempt emits `notify`, queued for the engine; before it runs, a new
// offer replaces the attempt, which reaches Connecting with a transport manager of its own at once. Acted on,
// the failure would fail the new attempt and the establishment would declare it connected by "p2p".
void SessionAttempts::replaceAfterQueuedNotification(const std::function<void(TransportManager&)>& notify,
                                                     const std::string& what)
{
    EngineSide::Setup setup = engineSetup();
    setup.hostAcceptsOffers = false;
    backend.relay().holdHandshakes(true);
    start(Role::Target, {}, setup);
    SignalRecorder offers(side->client().signaling(), {QStringLiteral("sessionAutoAccept")});
    startOtherMaster().offerSession(side->clientId());
    ASSERT_TRUE(offers.wait(QStringLiteral("sessionAutoAccept")));
    const QVariantList offer = offers.arguments(QStringLiteral("sessionAutoAccept")).first();
    engine().initiateSession(peer->clientId(), Password);
    ASSERT_TRUE(waitState(SessionState::Connecting));
    auto* manager = engine().findChild<TransportManager*>();
    ASSERT_NE(manager, nullptr);

    notify(*manager);
    engine().acceptSession(offer[0].toString(), offer[1].toString(), offer[2].toString(), offer[3].toString(),
                           offer[4].toString());
    ASSERT_EQ(engine().state(), SessionState::Connecting);
    side->events().clear();
    markLog();

    ASSERT_TRUE(waitIgnored(what));
    EXPECT_EQ(engine().state(), SessionState::Connecting);
    EXPECT_EQ(engine().role(), SessionRole::Target);
    EXPECT_TRUE(side->events().lines().isEmpty());
    EXPECT_TRUE(engine().transportMethod().isEmpty());
}

TEST_F(SessionAttempts, QueuedTransportFailureOfAReplacedManagerIsIgnored)
{
    replaceAfterQueuedNotification(
        [](TransportManager& manager) {
            emit manager.connectionFailed(QStringLiteral("All connection methods failed. Last error: late"));
        },
        "transport failure");
}

TEST_F(SessionAttempts, QueuedTransportEstablishmentOfAReplacedManagerIsIgnored)
{
    replaceAfterQueuedNotification(
        [](TransportManager& manager) { emit manager.connectionEstablished(QStringLiteral("p2p")); },
        "transport establishment");
}

} // namespace
} // namespace kivanto::test
