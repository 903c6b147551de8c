/*
 * Table-driven tests of ApiClient against a local TestBackend. The first table checks what each
 * operation sends: verb, path, bearer token and the exact body. The second table sets one canned
 * fault per route and compares the client's recorded signals and callbacks, in order, with an
 * expected list. Every row follows the same order: set the backend faults, clear the recorded
 * requests or logs, make the call, wait for the request to arrive, then wait until the client is
 * idle before checking. Two further tests cover the JSON nesting limit and the order of state
 * updates against the authSuccess signal.
 */
#include "network/backend/ApiClientFixture.h"

#include <functional>

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;

// ---- What each operation puts on the wire: verb, path, token, and the exact compact body.

struct RequestCase {
    // Label passed to SCOPED_TRACE, so a failing assertion names the row it came from.
    const char* what;
    // Starts one operation on the client; its return is ignored, and the row is judged only by the
    // request the backend recorded.
    std::function<void(ApiClient&)> call;
    // HTTP verb, compared with the recorded request's method.
    QByteArray method;
    // Compared with the decoded request path; the row with "a b?c#d" expects the ID back unescaped
    // here, while the raw target must hold no '?'.
    QString path;
    // The raw body expected byte for byte; "@OWN@" stands for the client's own ID, "@VER@" for the app version.
    QByteArray body;
    // True means Authorization must equal "Bearer " plus the client's token; false means the
    // header must be empty.
    bool authenticated;
};

// The expected bodies show the rules the client keeps: keys in alphabetical order, no whitespace,
// and empty optional strings left out. Some members are sent even when empty (client_id,
// device_secret, target_client_id, connection_method). transferred_bytes is written as a JSON
// integer, e.g. 5000000000, which does not fit in 32 bits.
std::vector<RequestCase> requestCases()
{
    // clang-format off
    return {
        // registration and login go out without the token
        {"registration with every member set, non-ASCII kept as UTF-8",
         [](ApiClient& c) { c.autoRegister(QStringLiteral("Büro-PC"), "2.0", "fp", "s3"); }, "POST",
         "/auth/auto-register",
         R"({"agent_version":"2.0","client_name":"Büro-PC","device_secret":"s3","machine_fingerprint":"fp"})", false},
        {"registration with nothing set sends an empty object",
         [](ApiClient& c) { c.autoRegister({}, {}, {}, {}); }, "POST", "/auth/auto-register", "{}", false},
        {"login without a client name",
         [](ApiClient& c) { c.autoLogin("123456789", "sec", {}); }, "POST", "/auth/auto-login",
         R"({"client_id":"123456789","device_secret":"sec"})", false},
        {"login sends ID and secret even when empty",
         [](ApiClient& c) { c.autoLogin({}, {}, "box"); }, "POST", "/auth/auto-login",
         R"({"client_id":"","client_name":"box","device_secret":""})", false},

        // heartbeat
        {"heartbeat with nothing probed sends only ID and version",
         [](ApiClient& c) { c.sendHeartbeat({}, {}, {}); }, "POST", "/clients/heartbeat",
         R"({"agent_version":"@VER@","client_id":"@OWN@"})", true},
        {"heartbeat with everything probed",
         [](ApiClient& c) { c.sendHeartbeat("192.168.1.5", "203.0.113.7", "PortRestricted"); }, "POST",
         "/clients/heartbeat",
         R"({"agent_version":"@VER@","client_id":"@OWN@","local_ip":"192.168.1.5","nat_type":"PortRestricted","public_ip":"203.0.113.7"})",
         true},

        // sessions
        {"session creation as the session manager sends it: no password",
         [](ApiClient& c) { c.createSession("987654321", {}, "remote_desktop", "pk", "sp"); }, "POST",
         "/sessions/create",
         R"({"master_client_id":"@OWN@","master_ecdh_public_key":"pk","master_spake2_element":"sp","purpose":"remote_desktop","target_client_id":"987654321"})",
         true},
        {"session creation with a password and no key material",
         [](ApiClient& c) { c.createSession("987654321", "Secret7x", {}, {}, {}); }, "POST", "/sessions/create",
         R"({"master_client_id":"@OWN@","session_password":"Secret7x","target_client_id":"987654321"})", true},
        {"session creation keeps both client IDs when empty",
         [](ApiClient& c) { c.createSession({}, {}, {}, {}, {}); }, "POST", "/sessions/create",
         R"({"master_client_id":"@OWN@","target_client_id":""})", true},
        {"handshake acknowledgement without NAT type and relay",
         [](ApiClient& c) { c.handshakeAck("abc-1", "tpk", {}, {}, "tsp"); }, "POST", "/sessions/abc-1/handshake-ack",
         R"({"target_client_id":"@OWN@","target_ecdh_public_key":"tpk","target_spake2_element":"tsp"})", true},
        {"handshake acknowledgement with everything",
         [](ApiClient& c) { c.handshakeAck("abc-1", "tpk", "Open", "relay-2", "tsp"); }, "POST",
         "/sessions/abc-1/handshake-ack",
         R"({"preferred_relay_id":"relay-2","target_client_id":"@OWN@","target_ecdh_public_key":"tpk","target_nat_type":"Open","target_spake2_element":"tsp"})",
         true},
        {"completion without a relay node",
         [](ApiClient& c) { c.completeSession("abc-1", "p2p", {}); }, "PATCH", "/sessions/abc-1/complete",
         R"({"connection_method":"p2p"})", true},
        {"completion always sends the method",
         [](ApiClient& c) { c.completeSession("abc-1", {}, "relay-7"); }, "PATCH", "/sessions/abc-1/complete",
         R"({"connection_method":"","relay_node_id":"relay-7"})", true},
        {"close without a reason: the count alone, as an integer",
         [](ApiClient& c) { c.closeSession("abc-1", {}, 0); }, "PATCH", "/sessions/abc-1/close",
         R"({"transferred_bytes":0})", true},
        {"close with a reason and a count beyond 32 bits",
         [](ApiClient& c) { c.closeSession("abc-1", "target_unavailable", 5000000000LL); }, "PATCH",
         "/sessions/abc-1/close", R"({"reason":"target_unavailable","transferred_bytes":5000000000})", true},
        {"an ID with URL characters stays inside the path",
         [](ApiClient& c) { c.closeSession("a b?c#d", {}, 1); }, "PATCH", "/sessions/a b?c#d/close",
         R"({"transferred_bytes":1})", true},

        // reads
        {"client lookup", [](ApiClient& c) { c.getClient("987654321"); }, "GET", "/clients/987654321", "", true},
        {"company list", [](ApiClient& c) { c.getCompanyClients({}); }, "GET", "/clients/company-clients", "", true},
        {"relay candidates", [](ApiClient& c) { c.getRelayCandidates({}); }, "GET", "/nat/relay-candidates", "", true},
    };
    // clang-format on
}

// Empty subclass that only gives the request rows their own test suite name.
class ApiClientRequests : public ApiClientFixture {};

TEST_F(ApiClientRequests, EveryOperationSendsItsVerbPathTokenAndCompactSortedBody)
{
    // Gives the client an ID and a token, which the authenticated rows need for the bearer header
    // and the @OWN@ substitution.
    registerDevice();
    // Answer everything with a refusal so no reply changes the client's token or ID between rows.
    for (const QString& route : BackendModel::Routes) {
        backend.setFault(route, Fault::reply(418, "{}"));
    }
    // Captured once, before any row runs; this holds only because the 418 refusals leave the token
    // unchanged.
    const QByteArray bearer = "Bearer " + client->token().toUtf8();

    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.what);
        // Clearing first makes "exactly one request" mean exactly this row's request.
        backend.clearRequests();
        c.call(*client);
        // The condition is == 1, so an operation that sends two requests fails the wait instead of
        // passing early.
        ASSERT_TRUE(waitFor([&] { return backend.requests().size() == 1; }));
        // Lets the 418 reply finish processing, so it cannot land while the next row is being
        // checked.
        ASSERT_TRUE(waitIdle(*client));
        const HttpRequest request = backend.requests().first();

        QByteArray expectedBody = c.body;
        // The client ID is known only after registration, so it is filled in here rather than
        // written into the table.
        expectedBody.replace("@OWN@", client->clientId().toUtf8());
        // The fixture's client is expected to report this version string in the agent_version
        // member.
        expectedBody.replace("@VER@", "3.1.4-test");
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        // Together with the path check, this means URL characters in an ID must be percent-encoded
        // on the wire, so that '?' or '#' never starts a query or a fragment.
        EXPECT_FALSE(request.target.contains('?')) << request.target.constData();
        EXPECT_EQ(request.body, expectedBody);
        EXPECT_EQ(request.header("Authorization"), c.authenticated ? bearer : QByteArray());
        // GET carries no body and no Content-Type; every other verb declares JSON, even when the
        // body is just "{}".
        EXPECT_EQ(request.header("Content-Type"), c.method == "GET" ? QByteArray() : QByteArray("application/json"));
    }
}

// ---- How each reply reaches the caller: signals, labels, fixed texts, null bodies.

struct ReplyCase {
    const char* what;
    // Backend route key as "VERB path", with {id} standing for a path segment; it is used both to
    // install the fault and to find the row's requests.
    QString route;
    // The canned answer: a status with a raw body, or a closed connection with no answer at all.
    Fault fault;
    // Also receives the Replies collector, so the callback-style operations can be handed a
    // recording callback.
    std::function<void(ApiClient&, Replies&)> call;
    QStringList expected; // the client's signals and callbacks, in order
    const char* logged;   // a fragment some log line must hold, or null
};

// In requestError the session ID is masked as "..." in the path (e.g. "/sessions/.../close"),
// while requestUnanswered carries the real path "/sessions/s-1/complete". Only status 200 counts
// as success, so a 201 becomes an error with the fixed text. A body that is not strict JSON
// arrives as null, and an array body arrives as is.
std::vector<ReplyCase> replyCases()
{
    // Route key shared by every session-creation row.
    const QString create = QStringLiteral("POST /sessions/create");
    // The session operations hand the caller's tag back as the last argument; without one it is 0.
    auto createSession = [](ApiClient& c, Replies&) {
        // Tag 41 should come back as the last argument of sessionCreated or requestError.
        c.createSession("987654321", {}, "remote_desktop", "pk", "sp", 41);
    };
    // Used in the closed-connection row to show that the default tag 0 reaches requestError.
    auto createUntagged = [](ApiClient& c, Replies&) {
        c.createSession("987654321", {}, "remote_desktop", "pk", "sp");
    };
    auto login = [](ApiClient& c, Replies&) { c.autoLogin("111222333", "sec", "box"); };
    auto registration = [](ApiClient& c, Replies&) { c.autoRegister("box", "1.0", "fp", {}); };
    // Empty probe results, so only the client ID and version go out.
    auto heartbeat = [](ApiClient& c, Replies&) { c.sendHeartbeat({}, {}, {}); };

    // clang-format off
    return {
        // session operations: only 200 succeeds; "detail" only when it is a string in an object
        {"error with an array body", create, Fault::reply(500, "[]"), createSession,
         {R"(requestError("/sessions/create", 500, "Session creation failed", 41))"}, nullptr},
        {"error whose detail is a number", create, Fault::reply(500, R"({"detail":5})"), createSession,
         {R"(requestError("/sessions/create", 500, "Session creation failed", 41))"}, nullptr},
        {"error with a detail text", create, Fault::reply(409, R"({"detail":"Target busy"})"), createSession,
         {R"(requestError("/sessions/create", 409, "Target busy", 41))"}, nullptr},
        {"another 2xx is no success", create, Fault::reply(201, R"({"session_id":"s"})"), createSession,
         {R"(requestError("/sessions/create", 201, "Session creation failed", 41))"}, nullptr},
        {"success with an empty body", create, Fault::reply(200, ""), createSession, {"sessionCreated(null, 41)"}, nullptr},
        {"success with a body that is not JSON", create, Fault::reply(200, "<html>ok</html>"), createSession,
         {"sessionCreated(null, 41)"}, nullptr},
        {"success with a JSON comment is not strict JSON", create, Fault::reply(200, R"({"a":1} // note)"),
         createSession, {"sessionCreated(null, 41)"}, nullptr},
        {"success with an array body passes it on", create, Fault::reply(200, "[1,2]"), createSession,
         {"sessionCreated([1,2], 41)"}, nullptr},
        {"connection closed without an answer", create, Fault::closeConnection(), createUntagged,
         {R"(requestUnanswered("/sessions/create"))", R"(requestError("/sessions/create", 0, "Session creation failed", 0))"},
         "Network error on POST https://127.0.0.1:"},
        {"handshake acknowledgement refused", QStringLiteral("POST /sessions/{id}/handshake-ack"),
         Fault::reply(502, "Bad Gateway"), [](ApiClient& c, Replies&) { c.handshakeAck("s-1", "k", {}, {}, "e", 42); },
         {R"(requestError("/sessions/.../handshake-ack", 502, "Handshake ACK failed", 42))"}, nullptr},
        {"handshake acknowledgement accepted", QStringLiteral("POST /sessions/{id}/handshake-ack"),
         Fault::reply(200, R"({"state":"accepted"})"),
         [](ApiClient& c, Replies&) { c.handshakeAck("s-1", "k", {}, {}, "e", 42); },
         {R"(sessionUpdated({"state":"accepted"}, 42))"}, nullptr},
        {"completion cut off", QStringLiteral("PATCH /sessions/{id}/complete"), Fault::closeConnection(),
         [](ApiClient& c, Replies&) { c.completeSession("s-1", "relay", {}, 43); },
         {R"(requestUnanswered("/sessions/s-1/complete"))",
          R"(requestError("/sessions/.../complete", 0, "Session complete failed", 43))"}, nullptr},
        {"close of an unknown session", QStringLiteral("PATCH /sessions/{id}/close"),
         Fault::reply(404, R"({"detail":"Session not found"})"),
         [](ApiClient& c, Replies&) { c.closeSession("s-1", {}, 0, 44); },
         {R"(requestError("/sessions/.../close", 404, "Session not found", 44))"}, nullptr},
        {"client lookup found", QStringLiteral("GET /clients/{id}"), Fault::reply(200, R"({"id":"1"})"),
         [](ApiClient& c, Replies&) { c.getClient("1"); }, {R"(clientInfoReceived({"id":"1"}))"}, nullptr},
        {"client lookup with a null detail", QStringLiteral("GET /clients/{id}"),
         Fault::reply(500, R"({"detail":null})"), [](ApiClient& c, Replies&) { c.getClient("1"); },
         {R"(requestError("/clients/...", 500, "Get client failed", 0))"}, nullptr},

        // heartbeat: a signal on success, a warning and another signal otherwise
        {"heartbeat accepted", QStringLiteral("POST /clients/heartbeat"), Fault::reply(200, "not json"), heartbeat,
         {"heartbeatSent()"}, nullptr},
        {"heartbeat refused", QStringLiteral("POST /clients/heartbeat"), Fault::reply(503, "{}"), heartbeat,
         {"heartbeatFailed(503)"}, "Heartbeat failed with status 503"},
        {"heartbeat cut off", QStringLiteral("POST /clients/heartbeat"), Fault::closeConnection(), heartbeat,
         {R"(requestUnanswered("/clients/heartbeat"))", "heartbeatFailed(0)"}, "Heartbeat failed with status 0"},

        // callback operations get status and body exactly as delivered
        {"company list that is not JSON", QStringLiteral("GET /clients/company-clients"), Fault::reply(200, "x"),
         [](ApiClient& c, Replies& r) { c.getCompanyClients(r.callback("companyClients")); },
         {R"(callback("companyClients", 200, null))"}, nullptr},
        {"relay candidates refused", QStringLiteral("GET /nat/relay-candidates"),
         Fault::reply(500, R"({"detail":"x"})"),
         [](ApiClient& c, Replies& r) { c.getRelayCandidates(r.callback("relayCandidates")); },
         {R"(callback("relayCandidates", 500, {"detail":"x"}))"}, nullptr},

        // login and registration
        {"login reply without a token", QStringLiteral("POST /auth/auto-login"),
         Fault::reply(200, R"({"client_id":"111222333"})"), login, {R"(authError("Auto-login failed"))"},
         "Auto-login failed: Auto-login failed"},
        {"login reply without a token but with a detail", QStringLiteral("POST /auth/auto-login"),
         Fault::reply(200, R"({"client_id":"111222333","detail":"no token for you"})"), login,
         {R"(authError("no token for you"))"}, "Auto-login failed: no token for you"},
        {"login refused with 401 is not parked", QStringLiteral("POST /auth/auto-login"),
         Fault::reply(401, R"({"detail":"Invalid device credentials"})"), login,
         {R"(authError("Invalid device credentials"))"}, nullptr},
        {"login accepted", QStringLiteral("POST /auth/auto-login"),
         Fault::reply(200, R"({"client_id":"111222333","token":"t-1","company_name":"Acme"})"), login,
         {R"(authSuccess("111222333", "t-1", "Acme"))"}, "Auto-login successful for client 111222333"},
        {"registration accepted with a null company name", QStringLiteral("POST /auth/auto-register"),
         Fault::reply(200, R"({"client_id":"444555666","device_secret":"new-secret","token":"t-2","company_name":null})"),
         registration, {R"(autoRegisterSuccess("444555666", "new-secret", "t-2", ""))"}, "Auto-registered as client 444555666"},
        {"registration reply without a device secret", QStringLiteral("POST /auth/auto-register"),
         Fault::reply(200, R"({"client_id":"444555666","token":"t-2"})"), registration,
         {R"(authError("Auto-registration failed"))"}, "Auto-register failed: Auto-registration failed"},
        {"registration reply with a numeric client ID", QStringLiteral("POST /auth/auto-register"),
         Fault::reply(200, R"({"client_id":444555666,"device_secret":"s","token":"t-2"})"), registration,
         {R"(authError("Auto-registration failed"))"}, nullptr},
        {"registration cut off", QStringLiteral("POST /auth/auto-register"), Fault::closeConnection(), registration,
         {R"(requestUnanswered("/auth/auto-register"))", R"(authError("Auto-registration failed"))"},
         "Network error on POST https://127.0.0.1:"},
    };
    // clang-format on
}

// Empty subclass that gives the reply rows their own test suite name.
class ApiClientReplies : public ApiClientFixture {};

TEST_F(ApiClientReplies, EveryReplyReachesTheCallerAsTheContractSays)
{
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.what);
        // Only this row's route is faulted; faults left over from earlier rows would change the
        // other routes.
        backend.clearFaults();
        backend.setFault(c.route, c.fault);
        // Cleared so that logs.mentions sees only the lines this row produced.
        logs.clear();
        // A new client for each row starts with no ID, no recorded signals and no pending
        // requests, so rows cannot leak into one another.
        auto fresh = makeClient(backend.url());
        // A token is set without registering, so authenticated calls go out with a header while
        // clientId stays empty.
        fresh->setToken(QStringLiteral("valid-looking-token"));
        // Connected before the call, so the first signal is not missed.
        SignalRecorder events(*fresh);
        Replies replies;

        c.call(*fresh, replies);
        // Waiting for the request on the row's own route avoids matching requests sent to other
        // routes.
        ASSERT_TRUE(waitFor([&] { return !backend.requestsTo(c.route).isEmpty(); }));
        // Ensures the reply has been fully handled and every signal has been emitted before the
        // outcome is read.
        ASSERT_TRUE(waitIdle(*fresh));

        // Signals come first and callbacks are appended after them, so expected lists are written
        // in that order.
        QStringList outcome = events.lines();
        for (const Replies::Reply& r : replies.received) {
            // The body is dumped as compact JSON, so an unparsable body shows as null and an array
            // as [1,2].
            outcome.append(QStringLiteral(R"(callback("%1", %2, %3))")
                               .arg(r.tag)
                               .arg(r.status)
                               .arg(QString::fromStdString(r.body.dump())));
        }
        EXPECT_EQ(outcome, c.expected);
        if (c.logged) {
            EXPECT_TRUE(logs.mentions(c.logged));
        }
        // A failed login or registration leaves the stored ID and token as they were.
        if (events.count(QStringLiteral("authError")) > 0) {
            // Still empty because the fresh client never registered; a failed login must not store
            // the ID from the reply.
            EXPECT_TRUE(fresh->clientId().isEmpty());
            EXPECT_EQ(fresh->token(), QStringLiteral("valid-looking-token"));
        }
        // Every request, whether answered, refused or cut off, must be removed from the pending
        // set.
        EXPECT_EQ(fresh->pendingRequestCount(), 0);
    }
}

// A body nested deeper than 64 levels is refused before parsing and reaches the caller as a null body, like
// one that is not JSON; copying a parsed tree a million levels deep would overflow the stack.
TEST_F(ApiClientReplies, BodyNestedDeeperThan64LevelsIsANullBody)
{
    // Set once for all cases, since getCompanyClients goes out authenticated.
    client->setToken(QStringLiteral("valid-looking-token"));
    struct Case {
        const char* what;
        int levels;
        bool parsed;
    };
    // clang-format off
    const Case cases[] = {
        {"64 levels", 64, true},
        {"65 levels", 65, false},
        {"a million levels", 1'000'000, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An object whose "clients" member holds the rest of the levels as arrays.
        const QByteArray body = R"({"clients":)" + QByteArray(c.levels - 1, '[') + QByteArray(c.levels - 1, ']') + '}';
        // Replaces the previous case's fault on the same route.
        backend.setFault(QStringLiteral("GET /clients/company-clients"), Fault::reply(200, body));
        // A new collector for each case, so size() == 1 refers to this case's single reply.
        Replies replies;
        client->getCompanyClients(replies.callback(QStringLiteral("company")));
        ASSERT_TRUE(waitFor([&] { return replies.received.size() == 1; }));
        EXPECT_EQ(replies.received[0].status, 200);
        // json() is the null value, the same result a body that is not JSON produces; the status
        // is still passed through as 200.
        EXPECT_EQ(replies.received[0].body, c.parsed ? json::parse(body.toStdString()) : json());
    }
}

TEST_F(ApiClientReplies, SuccessfulLoginStoresIdAndTokenBeforeItsSignal)
{
    // Provides the ID, the first token and deviceSecret that the second login reuses.
    registerDevice();
    const QString firstToken = client->token();
    QString idAtSignal;
    QString tokenAtSignal;
    // The lambda reads the client's state at the moment the signal fires, not after the reply
    // handler returns.
    QObject::connect(client.get(), &ApiClient::authSuccess, client.get(),
                     [&](const QString&, const QString&, const QString&) {
                         idAtSignal = client->clientId();
                         tokenAtSignal = client->token();
                     });
    const QString id = client->clientId();
    // Logs in again with the same ID, so the check is that the token changes while the ID stays
    // the same.
    client->autoLogin(id, deviceSecret, QStringLiteral("test-box"));
    // tokenAtSignal becomes non-empty only when authSuccess fires, so this waits for the signal
    // itself.
    ASSERT_TRUE(waitFor([&] { return !tokenAtSignal.isEmpty(); }));
    EXPECT_EQ(idAtSignal, id);
    // A different token shows the new token was stored before the signal was emitted, not
    // afterwards.
    EXPECT_NE(tokenAtSignal, firstToken);
    // Nothing after the signal changes the token again.
    EXPECT_EQ(tokenAtSignal, client->token());
}

} // namespace
} // namespace kivanto::test
