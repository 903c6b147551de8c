// The engine's transition table as data: every row, and each event in states where it is ignored. Each case
// brings the engine to its state with real traffic, applies the event, and compares the stateChanged and
// sessionError lines that follow (each change exactly once) and the close requests the backend received.
// Events that real traffic cannot deliver in a state (a second creation reply within one attempt, a transport
// notification after the clean-up) are given through the engine's slots.

#include "session/SessionFixture.h"

#include <QTcpServer>

#include <functional>
#include <ostream>

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;
using Role = ScriptedPeer::Role;

// One case of the transition table. `reach` brings the engine to the state under test, `act`
// applies the event, and `settled` waits until the event has been handled; the three lists are
// then compared exactly against what was recorded after the event. Where `reach` is `nothing`,
// `act` starts the engine itself, so the engine and peer do not exist until the event runs.
struct Row {
    const char* name;
    std::function<void(SessionFixture&)> reach;
    std::function<void(SessionFixture&)> act;
    // Returns false when its wait runs out, which fails the case before the lists are compared.
    std::function<bool(SessionFixture&)> settled;
    QStringList states; // the states entered after the event, in order
    QStringList errors; // sessionError texts after the event
    QStringList closes; // reasons of the close requests the backend received
};

// googletest finds this overload by argument-dependent lookup in the row's namespace and uses it
// when it prints a parameter, so failure messages show the row's name instead of a byte dump of
// the std::function members.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// ---- Events and conditions

void push(SessionFixture& f, const json& message)
{
    // Sends the message to the engine's client ID over the backend's signalling channel, as real
    // traffic from the peer would, so it reaches the engine's usual message handling rather than a
    // slot.
    f.backend.model().signalClient(f.side->clientId(), message);
}

// The Initiating row passes an empty QString here, because no creation reply has given the engine
// a session ID at that point.
json sessionFailed(const QString& sessionId, const char* reason)
{
    return {{"type", "SESSION_FAILED"}, {"session_id", sessionId.toStdString()}, {"reason", reason}};
}

// Waits up to the fixture's default 20 seconds. Reaching the state does not prove the order of
// changes; the row's `states` list checks that.
std::function<bool(SessionFixture&)> stateIs(SessionState state)
{
    return [state](SessionFixture& f) { return f.waitState(state); };
}

// A line logged since the event starts with `prefix`: the message that carries the event has been handled.
std::function<bool(SessionFixture&)> logged(const std::string& prefix)
{
    // `prefix` is captured by value because the returned function outlives this call. Rows for
    // ignored events use this, because no state change or error would show that the message was
    // handled.
    return [prefix](SessionFixture& f) { return waitFor([&] { return f.loggedSinceMark(prefix); }); };
}

// For events that the engine handles inside the call that `act` makes: direct slot calls,
// `endSession` and destruction.
bool immediately(SessionFixture&)
{
    return true;
}

// For rows whose event brings up the engine itself.
void nothing(SessionFixture&) {}

// Makes the engine the Master toward the scripted peer, so the peer must already have been started
// as a Target.
void initiate(SessionFixture& f)
{
    f.engine().initiateSession(f.peer->clientId(), SessionFixture::Password);
}

// A second Master offers a session to the engine; the host accepts it.
void secondOffer(SessionFixture& f)
{
    // `startOtherMaster` defaults to the fixture's password, so the engine can complete the second
    // handshake and reach Connected.
    f.startOtherMaster().offerSession(f.side->clientId());
}

void startTarget(SessionFixture& f)
{
    // Used as `reach` where `act` must set a backend reply before any traffic. The engine is then
    // Idle, with a scripted Target ready.
    f.start(Role::Target);
}

void startMaster(SessionFixture& f)
{
    // As with `startTarget`, but the scripted peer is a Master that offers only when `act` calls
    // `offer`.
    f.start(Role::Master);
}

void offer(SessionFixture& f)
{
    // The scripted Master offers to the engine's client ID, so the engine takes the Target role.
    f.peer->offerSession(f.side->clientId());
}

void endByUser(SessionFixture& f)
{
    // This reason is what the close request carries, and the rows list it under `closes` only
    // where the engine has a session ID.
    f.engine().endSession(QStringLiteral("user_disconnect"));
}

void destroy(SessionFixture& f)
{
    // The destruction rows expect "destructor_cleanup" as the close reason wherever a session ID
    // exists.
    f.side->destroyEngine();
}

// An offer whose ECDH key does not parse: the engine acknowledges, then fails to derive.
void reachTargetFailed(SessionFixture& f)
{
    // The offer carries a key that does not parse, so the engine acknowledges first and then
    // fails. The rows built on this expect the states Handshaking then Failed, with "ECDH key
    // derivation failed" as the reported error.
    f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = "not-a-key"}});
    f.peer->offerSession(f.side->clientId());
}

// The engine's relay port, where nothing listens.
quint16 closedPort()
{
    // Port 0 lets the OS pick a free local port. The server is destroyed when this function
    // returns, so no listener remains on the returned port and connecting to it is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Short names for the row lambdas, which capture nothing.
const QString CreateRoute = SessionFixture::CreateRoute;
const QString AckRoute = SessionFixture::AckRoute;
const QString CompleteRoute = SessionFixture::CompleteRoute;

// The lambdas below capture nothing and are copied into each row's std::function. Every list is
// compared exactly, so a row with `{}` asserts that no state change, no error or no close request
// followed the event.
std::vector<Row> rows()
{
    // `engine().initiateSession` reports this text in every state except Idle and Failed, with no
    // state change.
    const QString notIdle = QStringLiteral("Cannot initiate session: not idle");
    const QString timedOut = QStringLiteral("Connection timed out — remote side did not respond");
    auto masterHandshaking = [](SessionFixture& f) { f.reachMasterHandshaking(); };
    auto targetHandshaking = [](SessionFixture& f) { f.reachTargetHandshaking(); };
    auto initiating = [](SessionFixture& f) { f.reachInitiating(); };
    auto connecting = [](SessionFixture& f) { f.reachConnecting(); };
    auto connected = [](SessionFixture& f) { f.reachConnected(); };
    auto failed = [](SessionFixture& f) { f.reachFailed(); };
    // Idle: the engine and a scripted Target are running, and nothing has been initiated.
    auto idle = [](SessionFixture& f) { f.start(Role::Target); };

    // clang-format off
    return {
        // initiateSession: from Idle and Failed only
        {"InitiateInIdle", [](SessionFixture& f) { f.start(Role::Target, {.answerOffers = false}); }, initiate,
         stateIs(SessionState::Handshaking), {"Initiating", "Handshaking"}, {}, {}},
        {"InitiateInFailed", failed, initiate, stateIs(SessionState::Connected),
         {"Initiating", "Handshaking", "Connecting", "Connected"}, {}, {}},
        {"InitiateInInitiating", initiating, initiate, immediately, {}, {notIdle}, {}},
        {"InitiateInHandshaking", masterHandshaking, initiate, immediately, {}, {notIdle}, {}},
        {"InitiateInConnecting", connecting, initiate, immediately, {}, {notIdle}, {}},
        {"InitiateInConnected", connected, initiate, immediately, {}, {notIdle}, {}},

        // creation reply: acted on in Initiating as Master
        {"CreatedInInitiating", initiating, [](SessionFixture& f) { f.backend.releaseHeld(); },
         stateIs(SessionState::Handshaking), {"Handshaking"}, {}, {}},
        {"CreatedWithoutSessionId", idle,
         [](SessionFixture& f) {
             // The session ID is a number, not a string, so the reply gives no usable ID. The
             // engine goes to Failed with "Server returned invalid session data".
             f.backend.setFault(CreateRoute, Fault::reply(200, R"({"session_id":7,"relay_token":"t"})"));
             initiate(f);
         },
         stateIs(SessionState::Failed), {"Initiating", "Failed"}, {"Server returned invalid session data"}, {}},
        {"CreatedInIdle", idle, [](SessionFixture& f) { f.engine().onSessionCreated({{"session_id", "s"}}); },
         immediately, {}, {}, {}},
        {"CreatedInHandshaking", masterHandshaking,
         [](SessionFixture& f) { f.engine().onSessionCreated({{"session_id", "s"}}); }, immediately, {}, {}, {}},
        {"CreatedInConnected", connected,
         [](SessionFixture& f) { f.engine().onSessionCreated({{"session_id", "s"}}); }, immediately, {}, {}, {}},

        // acknowledgement: acted on in Handshaking as Master for the current session only
        {"AckInHandshaking", masterHandshaking, [](SessionFixture& f) { push(f, SessionFixture::targetAck(f.engine().sessionId())); },
         stateIs(SessionState::Connected), {"Connecting", "Connected"}, {}, {}},
        {"AckForAnotherSession", masterHandshaking, [](SessionFixture& f) { push(f, SessionFixture::targetAck("another")); },
         logged("Session handshake ACK: another"), {}, {}, {}},
        {"AckInConnecting", connecting, [](SessionFixture& f) { push(f, SessionFixture::targetAck(f.engine().sessionId())); },
         logged("Session handshake ACK:"), {}, {}, {}},
        {"AckToATarget", targetHandshaking, [](SessionFixture& f) { push(f, SessionFixture::targetAck(f.engine().sessionId())); },
         logged("Session handshake ACK:"), {}, {}, {}},
        {"AckInIdle", idle, [](SessionFixture& f) { push(f, SessionFixture::targetAck(QString())); },
         logged("Session handshake ACK:"), {}, {}, {}},

        // acceptSession: in every state, ending or dropping what runs
        {"AcceptInIdle", startMaster, offer, stateIs(SessionState::Connected),
         {"Handshaking", "Connecting", "Connected"}, {}, {}},
        {"AcceptInInitiating", initiating, secondOffer, stateIs(SessionState::Connected),
         {"Idle", "Handshaking", "Connecting", "Connected"}, {}, {}},
        {"AcceptInHandshaking", masterHandshaking, secondOffer, stateIs(SessionState::Connected),
         {"Idle", "Handshaking", "Connecting", "Connected"}, {}, {}},
        {"AcceptInConnecting", connecting, secondOffer,
         [](SessionFixture& f) { return waitFor([&] { return f.states().size() == 3; }); },
         {"Idle", "Handshaking", "Connecting"}, {}, {}},
        {"AcceptInConnected", connected, secondOffer, stateIs(SessionState::Connected),
         {"Closing", "Idle", "Handshaking", "Connecting", "Connected"}, {}, {"new_session_incoming"}},
        {"AcceptInFailed", failed, secondOffer, stateIs(SessionState::Connected),
         {"Handshaking", "Connecting", "Connected"}, {}, {}},

        // handshake timer: only in Handshaking
        {"TimeoutAsMaster", [](SessionFixture& f) { f.reachMasterHandshaking(SessionFixture::ShortHandshake); },
         nothing, stateIs(SessionState::Failed), {"Failed"}, {timedOut}, {}},
        {"TimeoutAsTarget", [](SessionFixture& f) { f.reachTargetHandshaking(SessionFixture::ShortHandshake); },
         nothing, stateIs(SessionState::Failed), {"Failed"}, {timedOut}, {}},

        // SESSION_FAILED: acted on in Initiating and Handshaking for the current session
        {"SessionFailedInInitiating", initiating, [](SessionFixture& f) { push(f, sessionFailed(QString(), "agent_starting")); },
         stateIs(SessionState::Failed), {"Failed"},
         {"Remote side is starting up — please try again in a few seconds"}, {}},
        {"SessionFailedInHandshaking", masterHandshaking,
         [](SessionFixture& f) { push(f, sessionFailed(f.engine().sessionId(), "target_unavailable")); },
         stateIs(SessionState::Failed), {"Failed"}, {"Remote side is not available — no user is logged in"}, {}},
        {"SessionFailedForAnotherSession", masterHandshaking,
         [](SessionFixture& f) { push(f, sessionFailed("another", "busy")); }, logged("Session failed: another"),
         {}, {}, {}},
        {"SessionFailedInConnecting", connecting,
         [](SessionFixture& f) { push(f, sessionFailed(f.engine().sessionId(), "busy")); }, logged("Session failed:"),
         {}, {}, {}},
        {"SessionFailedInConnected", connected,
         [](SessionFixture& f) { push(f, sessionFailed(f.engine().sessionId(), "busy")); }, logged("Session failed:"),
         {}, {}, {}},

        // request errors: acted on in Initiating, Handshaking, Connecting and Failed
        {"RequestErrorInInitiating", idle,
         [](SessionFixture& f) {
             // The reply's "detail" text becomes the sessionError text, as the row's expected
             // error "Target busy" shows.
             f.backend.setFault(CreateRoute, Fault::reply(409, R"({"detail":"Target busy"})"));
             initiate(f);
         },
         stateIs(SessionState::Failed), {"Initiating", "Failed"}, {"Target busy"}, {}},
        {"RequestErrorInHandshaking", nothing,
         [](SessionFixture& f) {
             // With no ECDH key in the offer, the engine acknowledges and waits in Handshaking, so
             // the error reply to its acknowledgement arrives in that state.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             // The reply is set before the offer, so the first acknowledgement request already
             // receives the 409.
             f.backend.setFault(AckRoute, Fault::reply(409, R"({"detail":"Session is closed"})"));
             offer(f);
         },
         stateIs(SessionState::Failed), {"Handshaking", "Failed"}, {"Session is closed"}, {}},
        {"RequestErrorInConnecting", startMaster,
         [](SessionFixture& f) {
             // The relay holds the TLS handshakes, so the engine is still Connecting when the 500
             // reply to its acknowledgement arrives.
             f.backend.relay().holdHandshakes(true);
             f.backend.setFault(AckRoute, Fault::reply(500, R"({"detail":"Backend down"})"));
             offer(f);
         },
         stateIs(SessionState::Failed), {"Handshaking", "Connecting", "Failed"}, {"Backend down"}, {}},
        // the first error of an attempt is the one reported; a later one is only logged
        {"RequestErrorInFailed", nothing,
         [](SessionFixture& f) {
             // The key derivation fails first and is the reported error. The later 500 on the
             // acknowledgement is only logged, which `settled` waits for.
             f.backend.setFault(AckRoute, Fault::reply(500, R"({"detail":"Backend down"})"));
             reachTargetFailed(f);
         },
         logged("API error during session setup"), {"Handshaking", "Failed"}, {"ECDH key derivation failed"}, {}},
        {"RequestErrorInConnected", startTarget,
         [](SessionFixture& f) {
             // A failed complete request while Connected causes no change. `settled` waits for the
             // request and for its reply to be handled, so that any reaction to it would already
             // be recorded.
             f.backend.setFault(CompleteRoute, Fault::reply(500, R"({"detail":"Backend down"})"));
             initiate(f);
         },
         [](SessionFixture& f) { return f.waitRequests(CompleteRoute, 1) && f.waitApiIdle(); },
         {"Initiating", "Handshaking", "Connecting", "Connected"}, {}, {}},

        // transport established: while a transport manager exists
        {"EstablishedWithoutTransportManager", idle, [](SessionFixture& f) { f.engine().onTransportEstablished("relay"); },
         immediately, {}, {}, {}},
        {"EstablishedInFailed", failed, [](SessionFixture& f) { f.engine().onTransportEstablished("relay"); },
         immediately, {}, {}, {}},

        // transport failed: in every state, the clean-up after the change
        {"TransportFailedInConnecting", nothing,
         [](SessionFixture& f) {
             EngineSide::Setup setup = f.engineSetup();
             // With the relay port closed, every connection attempt is refused, which the expected
             // error text ends with.
             setup.session.relayPort = closedPort();
             f.start(Role::Target, {}, setup);
             initiate(f);
         },
         stateIs(SessionState::Failed), {"Initiating", "Handshaking", "Connecting", "Failed"},
         {"Transport failed: All connection methods failed. Last error: Connection refused"}, {}},
        {"TransportFailedInConnected", connected,
         [](SessionFixture& f) { f.backend.relay().inject(f.engine().sessionId(), {QByteArray::fromHex("0700000001ff")}); },
         stateIs(SessionState::Failed), {"Failed"},
         {"Transport failed: All connection methods failed. Last error: Invalid channel type in frame header"},
         {"remote_transport_closed"}},

        // session updates: "connected" in Connecting only; "closed" and "failed" in every state
        {"UpdateConnectedInConnecting", startMaster,
         [](SessionFixture& f) {
             // The held TLS handshakes keep the transport down, so only the "connected" state in
             // the acknowledgement's reply moves the engine to Connected.
             f.backend.relay().holdHandshakes(true);
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"connected"})"));
             offer(f);
         },
         stateIs(SessionState::Connected), {"Handshaking", "Connecting", "Connected"}, {}, {}},
        {"UpdateConnectedInHandshaking", nothing,
         [](SessionFixture& f) {
             // The same reply that completes Connecting is only logged in Handshaking, so the
             // states list holds just the entry into Handshaking.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"connected"})"));
             offer(f);
         },
         logged("Session updated: state=connected"), {"Handshaking"}, {}, {}},
        {"UpdateClosedInHandshaking", nothing,
         [](SessionFixture& f) {
             // A "closed" update sends the engine straight to Idle. No close request follows.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"closed"})"));
             offer(f);
         },
         stateIs(SessionState::Idle), {"Handshaking", "Idle"}, {}, {}},
        {"UpdateFailedInConnecting", startMaster,
         [](SessionFixture& f) {
             // A "failed" update leads to Failed without any sessionError line.
             f.backend.relay().holdHandshakes(true);
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"failed"})"));
             offer(f);
         },
         stateIs(SessionState::Failed), {"Handshaking", "Connecting", "Failed"}, {}, {}},
        {"UpdateClosedInConnected", startTarget,
         [](SessionFixture& f) {
             // The reply to the complete request arrives after Connected, so "closed" ends an
             // established session. The row expects Idle with no close request.
             f.backend.setFault(CompleteRoute, Fault::reply(200, R"({"state":"closed"})"));
             initiate(f);
         },
         stateIs(SessionState::Idle), {"Initiating", "Handshaking", "Connecting", "Connected", "Idle"}, {}, {}},
        {"UpdateClosedInFailed", nothing,
         [](SessionFixture& f) {
             // The "closed" reply arrives after the derivation failure has already put the engine
             // in Failed, so it also moves a failed engine to Idle.
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"closed"})"));
             reachTargetFailed(f);
         },
         stateIs(SessionState::Idle), {"Handshaking", "Failed", "Idle"}, {"ECDH key derivation failed"}, {}},
        {"UpdateOtherTextInHandshaking", nothing,
         [](SessionFixture& f) {
             // A state text other than the ones the engine acts on is only logged.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":"accepted"})"));
             offer(f);
         },
         logged("Session updated: state=accepted"), {"Handshaking"}, {}, {}},
        {"UpdateStateNotTextInHandshaking", nothing,
         [](SessionFixture& f) {
             // A state that is an array rather than text is only logged. `settled` matches the log
             // prefix however the value is printed.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             f.backend.setFault(AckRoute, Fault::reply(200, R"({"state":["closed"]})"));
             offer(f);
         },
         logged("Session updated: state="), {"Handshaking"}, {}, {}},
        {"UpdateNotAnObjectInHandshaking", nothing,
         [](SessionFixture& f) {
             // A reply body that is a JSON string rather than an object is treated like the rows
             // above: logged, with no change.
             f.start(Role::Master, {.password = SessionFixture::Password, .handshake = {.ecdhPublicKey = QString()}});
             f.backend.setFault(AckRoute, Fault::reply(200, R"("closed")"));
             offer(f);
         },
         logged("Session updated: state="), {"Handshaking"}, {}, {}},

        // the active transport going down: in Connected
        {"TransportDownInConnected", connected,
         [](SessionFixture& f) { f.backend.relay().closeSession(f.engine().sessionId()); },
         stateIs(SessionState::Idle), {"Closing", "Idle"}, {}, {"remote_transport_closed"}},
        // a peer that leaves before its first message opened could not open ours
        {"TransportDownBeforeThePeersFirstMessage", [](SessionFixture& f) { f.reachConnectedUnproven(); },
         [](SessionFixture& f) { f.backend.relay().closeSession(f.engine().sessionId()); },
         stateIs(SessionState::Failed), {"Failed"}, {"Authentication failed"}, {"authentication_failed"}},

        // endSession: in every state but Idle and Failed; a close request only with a session ID
        {"EndInIdle", idle, endByUser, immediately, {}, {}, {}},
        {"EndInInitiating", initiating, endByUser, immediately, {"Closing", "Idle"}, {}, {}},
        {"EndInHandshaking", masterHandshaking, endByUser, immediately, {"Closing", "Idle"}, {}, {"user_disconnect"}},
        {"EndInConnecting", connecting, endByUser, immediately, {"Closing", "Idle"}, {}, {"user_disconnect"}},
        {"EndInConnected", connected, endByUser, immediately, {"Closing", "Idle"}, {}, {"user_disconnect"}},
        {"EndInFailed", failed, endByUser, immediately, {}, {}, {}},

        // destruction: an orderly end unless Idle or Failed
        {"DestroyInIdle", idle, destroy, immediately, {}, {}, {}},
        {"DestroyInInitiating", initiating, destroy, immediately, {"Closing", "Idle"}, {}, {}},
        {"DestroyInHandshaking", targetHandshaking, destroy, immediately, {"Closing", "Idle"}, {}, {"destructor_cleanup"}},
        {"DestroyInConnecting", connecting, destroy, immediately, {"Closing", "Idle"}, {}, {"destructor_cleanup"}},
        {"DestroyInConnected", connected, destroy, immediately, {"Closing", "Idle"}, {}, {"destructor_cleanup"}},
        {"DestroyInFailed", failed, destroy, immediately, {}, {}, {}},
    };
    // clang-format on
}

// The fixture, with a `Row` as its parameter. Each row gets a fresh fixture, backend and log
// capture.
class SessionTransitions : public SessionFixture, public testing::WithParamInterface<Row> {};

TEST_P(SessionTransitions, EventChangesStateAsTheTableSays)
{
    const Row& row = GetParam();
    // An ASSERT inside a fixture helper only returns from that helper, so the fatal failure is
    // checked here before acting.
    row.reach(*this);
    ASSERT_FALSE(HasFatalFailure());
    // `side` is null when `reach` is `nothing`. Clearing the events leaves only lines from the
    // event onward. Where `act` starts the engine, its early states are part of the expected list,
    // such as "Initiating" or "Handshaking".
    if (side) {
        side->events().clear();
    }
    // Lines logged while reaching the state must not satisfy a `logged` condition.
    markLog();
    row.act(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(row.settled(*this));
    // Waits until at least as many lines as expected have arrived. The exact comparisons below
    // then catch any extra lines that arrived by this point.
    ASSERT_TRUE(waitFor([&] { return states().size() >= row.states.size() && errors().size() >= row.errors.size(); }));
    // What a close request would do at the backend has happened once its reply is in.
    ASSERT_TRUE(waitFor([&] { return backend.requestsTo(CloseRoute).size() >= row.closes.size(); }));

    // The lines are built in the form the recorder writes them, for example stateChanged(Failed)
    // and sessionError("Target busy").
    QStringList expectedStates;
    for (const QString& state : row.states) {
        expectedStates.append(QStringLiteral("stateChanged(%1)").arg(state));
    }
    QStringList expectedErrors;
    for (const QString& error : row.errors) {
        expectedErrors.append(QStringLiteral(R"(sessionError("%1"))").arg(error));
    }
    EXPECT_EQ(states(), expectedStates);
    EXPECT_EQ(errors(), expectedErrors);
    // The reasons come in request order, so a row with two closes checks their sequence as well.
    EXPECT_EQ(closeReasons(), row.closes);
}

// The row's name becomes the test name suffix, so each name must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SessionTransitions, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
