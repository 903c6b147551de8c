/*
 * Tests how ApiClient recovers when the backend refuses its token. The fixture registers a device,
 * adds a peer client and then expires the backend's tokens, so the first authenticated request
 * comes back 401, raises tokenExpired and is parked in the client's pending queue. Installing a
 * new token, by setToken or a successful autoLogin, replays the parked requests in parking order
 * with the new bearer header. Ending the re-authentication without a token, by
 * failPendingReplaysOnReAuthError or the guard timer, answers each parked request with a 401
 * instead. The queue limit, an empty token and destroying the client are covered too.
 */
#include "network/backend/ApiClientFixture.h"

namespace kivanto::test {
namespace {

using nlohmann::json;

class ApiClientReAuth : public ApiClientFixture {
protected:
    // Order matters: registration needs a valid token, so tokens are expired only after
    // registerDevice, and the request log is cleared last so each test sees only the requests it
    // makes itself.
    void SetUp() override
    {
        ApiClientFixture::SetUp();
        registerDevice();
        // A second client in the backend model; its id is what the session and client lookups in
        // these tests target.
        peer = backend.model().addClient(QStringLiteral("peer-box"), QStringLiteral("fp-peer"));
        backend.model().expireTokens();
        backend.clearRequests();
    }

    BackendModel::Client peer;
};

// Path and raw Authorization header of a request as the client issued it, read from the reply
// object rather than from the backend.
struct SentRequest {
    QString path;
    QByteArray authorization;
};

// The requests the client has in flight, in the order it created them.
std::vector<SentRequest> inFlight(ApiClient& client)
{
    std::vector<SentRequest> sent;
    auto* network = client.findChild<QNetworkAccessManager*>();
    // Only direct children of the access manager are scanned, and replies that have finished but
    // not yet been deleted are left out by isRunning.
    for (QNetworkReply* reply : network->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly)) {
        if (reply->isRunning()) {
            sent.push_back({reply->request().url().path(), reply->request().rawHeader("Authorization")});
        }
    }
    return sent;
}

// Three refused requests must park once each and, after a login, go out again in the order they
// were issued, each with the new token.
TEST_F(ApiClientReAuth, RefusedRequestsParkOnceAndReplayInOrderWithTheNewToken)
{
    SignalRecorder events(*client);
    const QString oldToken = client->token();

    // One at a time, so the order of parking is the order of issue.
    client->sendHeartbeat(QStringLiteral("10.0.0.2"), {}, {});
    // waitParked returns once the 401 has come back and the request sits in the queue, so the next
    // call can only park behind it.
    ASSERT_TRUE(waitParked(1));
    client->createSession(peer.id, {}, QStringLiteral("remote_desktop"), QStringLiteral("pk"), QStringLiteral("sp"));
    ASSERT_TRUE(waitParked(2));
    client->getClient(peer.id);
    ASSERT_TRUE(waitParked(3));
    // Three refusals but a single tokenExpired: the later refusals park without raising the signal
    // again.
    EXPECT_EQ(events.lines(), QStringList{QStringLiteral("tokenExpired()")});
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Got 401 on /clients/heartbeat — requesting re-authentication"));
    // Kept before the log is cleared, so the bodies of the replays can be compared with these
    // originals.
    const QList<HttpRequest> refused = backend.requests();
    ASSERT_EQ(refused.size(), 3);

    // What the authentication controller does on tokenExpired: log in again. The replay happens inside
    // the token installation, before the login's own signal.
    std::vector<SentRequest> replayed;
    // Read inside the slot because once waitFor returns the replayed replies may already have
    // finished and left the access manager, and inFlight would then find nothing.
    QObject::connect(client.get(), &ApiClient::authSuccess, client.get(), [&] { replayed = inFlight(*client); });
    // Cleared so that afterwards the log holds only the login and the replays.
    backend.clearRequests();
    client->autoLogin(client->clientId(), deviceSecret, QStringLiteral("test-box"));

    // Five lines: the earlier tokenExpired, authSuccess, and one success signal per replayed
    // request (heartbeatSent, sessionCreated, clientInfoReceived).
    ASSERT_TRUE(waitFor([&] { return events.lines().size() == 5; }));
    // Waits until every replayed reply has been handled, so the counts below are final.
    ASSERT_TRUE(waitIdle(*client));
    const QString newToken = client->token();
    ASSERT_NE(newToken, oldToken);
    const QByteArray bearer = "Bearer " + newToken.toUtf8();
    // getClient asks for the peer by id, so its path is /clients/ followed by that id.
    const std::vector<QString> order{QStringLiteral("/clients/heartbeat"), QStringLiteral("/sessions/create"),
                                     QStringLiteral("/clients/") + peer.id};
    ASSERT_EQ(replayed.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(replayed[i].path, order[i]);
        EXPECT_EQ(replayed[i].authorization, bearer);
    }
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Replaying 3 request(s) with refreshed token"));

    // The backend saw each refused request once more, same body, new token; and each got its answer.
    for (const HttpRequest& original : refused) {
        SCOPED_TRACE(original.path.toStdString());
        int replays = 0;
        // requestsTo selects by route; matching the path as well keeps requests to other paths of
        // the same route out of the count.
        for (const HttpRequest& again : backend.requestsTo(original.route)) {
            if (again.path == original.path) {
                ++replays;
                EXPECT_EQ(again.body, original.body);
                EXPECT_EQ(again.header("Authorization"), bearer);
            }
        }
        EXPECT_EQ(replays, 1);
    }
    EXPECT_EQ(events.count(QStringLiteral("tokenExpired")), 1);
    EXPECT_EQ(events.count(QStringLiteral("authSuccess")), 1);
    EXPECT_EQ(events.count(QStringLiteral("heartbeatSent")), 1);
    EXPECT_EQ(events.count(QStringLiteral("sessionCreated")), 1);
    EXPECT_EQ(events.count(QStringLiteral("clientInfoReceived")), 1);
    // Every parked request was replayed, so the queue is empty again.
    EXPECT_EQ(client->pendingRequestCount(), 0);
}

// One more request than the queue holds, all sent together; when the queue is full, the refusal
// that arrives next is not parked but answered at once with the backend's 401 and body.
TEST_F(ApiClientReAuth, SeventeenthRefusedRequestIsNotParked)
{
    SignalRecorder events(*client);
    Replies replies;
    for (int i = 1; i <= ApiClient::MaxPendingRequests + 1; ++i) {
        // Ids 100000001 to 100000017, nine digits like a real client id, which the backend model
        // does not know, so every replay is answered 404.
        const QString path = QStringLiteral("/clients/%1").arg(100000000 + i);
        client->getJson(path, replies.callback(path));
    }
    // Whichever refusal arrives last is dropped, not necessarily the seventeenth issued, so its
    // tag is read from the reply instead of assumed.
    ASSERT_TRUE(waitFor([&] {
        return client->pendingRequestCount() == ApiClient::MaxPendingRequests && replies.received.size() == 1;
    }));
    const Replies::Reply dropped = replies.received.front();
    EXPECT_EQ(dropped.status, 401);
    EXPECT_EQ(dropped.body, json({{"detail", "Token expired"}}));
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "Pending-retry queue full (16), dropping request to " + dropped.tag.toStdString()));
    EXPECT_EQ(events.count(QStringLiteral("tokenExpired")), 1);

    // A valid token for this client replays the sixteen parked requests.
    client->setToken(backend.model().issueToken(client->clientId()));
    // Seventeen replies in all: the dropped one plus sixteen replays.
    ASSERT_TRUE(waitFor([&] { return replies.received.size() == 17; }));
    // Index 0 is the dropped reply; no other reply may carry its tag, and each replay gets the
    // backend's 404 for an unknown client.
    for (size_t i = 1; i < replies.received.size(); ++i) {
        EXPECT_NE(replies.received[i].tag, dropped.tag);
        EXPECT_EQ(replies.received[i].status, 404) << replies.received[i].tag.toStdString();
    }
}

// The installed token is already expired, so the replay is refused again; it then reaches its
// callback with the 401 instead of parking a second time, and tokenExpired is not raised again.
TEST_F(ApiClientReAuth, ReplayRefusedAgainReachesItsCallback)
{
    SignalRecorder events(*client);
    Replies replies;
    client->getCompanyClients(replies.callback(QStringLiteral("company")));
    ASSERT_TRUE(waitParked(1));

    // Issued first and then expired with the rest, so it is a well-formed token that the backend
    // refuses.
    const QString alsoExpired = backend.model().issueToken(client->clientId());
    backend.model().expireTokens();
    client->setToken(alsoExpired);

    ASSERT_TRUE(waitFor([&] { return replies.received.size() == 1; }));
    EXPECT_EQ(replies.received[0].status, 401);
    EXPECT_EQ(replies.received[0].body, json({{"detail", "Token expired"}}));
    EXPECT_EQ(events.count(QStringLiteral("tokenExpired")), 1);
    EXPECT_EQ(client->pendingRequestCount(), 0);
}

TEST_F(ApiClientReAuth, EmptyTokenSendsNoHeaderAndDoesNotReplay)
{
    // A second client that never registered, so its first request goes out without any
    // Authorization header.
    auto fresh = makeClient(backend.url());
    SignalRecorder events(*fresh);
    Replies replies;
    fresh->getCompanyClients(replies.callback(QStringLiteral("company")));
    ASSERT_TRUE(waitFor([&] { return fresh->pendingRequestCount() == 1; }));
    ASSERT_EQ(backend.requests().size(), 1);
    EXPECT_FALSE(backend.requests().first().hasHeader("Authorization"));
    EXPECT_EQ(events.lines(), QStringList{QStringLiteral("tokenExpired()")});

    // An empty token does not end the re-authentication: the request stays parked and no callback
    // runs.
    fresh->setToken(QString());
    EXPECT_EQ(fresh->pendingRequestCount(), 1);
    EXPECT_TRUE(replies.received.empty());

    // Issued for the fixture client's id, since the fresh client has none of its own; the replay
    // then lists the company clients.
    fresh->setToken(backend.model().issueToken(client->clientId()));
    ASSERT_TRUE(waitFor([&] { return replies.received.size() == 1; }));
    EXPECT_EQ(replies.received[0].status, 200);
    EXPECT_TRUE(replies.received[0].body.contains("clients"));
}

// ---- Ending a re-authentication without a token: every parked request answers 401 with the reason.

struct FailureCase {
    const char* what;
    bool byGuard; // the guard timer expires; otherwise the controller reports a failed login
    // Passed to failPendingReplaysOnReAuthError in the login case; in the guard case it is the
    // reason the client itself reports.
    std::string reason;
    // Warnings expected in the log, each checked with logs.contains.
    std::vector<std::string> logged;
};

// Lets GoogleTest print a case by its name in failure messages.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.what;
}

class ApiClientReAuthFailure : public ApiClientReAuth, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override
    {
        // Shortened so the guard expires within the wait; set before the base SetUp because
        // makeClient reads clientOptions there.
        if (GetParam().byGuard) {
            clientOptions.reAuthGuardInterval = std::chrono::milliseconds(100);
        }
        ApiClientReAuth::SetUp();
    }
};

TEST_P(ApiClientReAuthFailure, ParkedRequestsFailInOrderAndTheNextRefusalStartsAgain)
{
    const FailureCase& c = GetParam();
    SignalRecorder events(*client);
    // Parked requests keep the tags their callers gave.
    client->createSession(peer.id, {}, QStringLiteral("remote_desktop"), QStringLiteral("pk"), QStringLiteral("sp"), 5);
    ASSERT_TRUE(waitParked(1));
    client->completeSession(QStringLiteral("s-1"), QStringLiteral("relay"), {}, 6);
    ASSERT_TRUE(waitParked(2));

    // In the guard case nothing is called here: the 100 ms guard timer ends the re-authentication
    // by itself.
    if (!c.byGuard) {
        client->failPendingReplaysOnReAuthError(QString::fromStdString(c.reason));
    }
    // Three lines: the single tokenExpired and one requestError per parked request, in parking
    // order.
    ASSERT_TRUE(waitFor([&] { return events.lines().size() == 3; }));
    const QString reason = QString::fromStdString(c.reason);
    EXPECT_EQ(events.lines(),
              (QStringList{QStringLiteral("tokenExpired()"),
                           QStringLiteral(R"(requestError("/sessions/create", 401, "%1", 5))").arg(reason),
                           QStringLiteral(R"(requestError("/sessions/.../complete", 401, "%1", 6))").arg(reason)}));
    for (const std::string& line : c.logged) {
        EXPECT_TRUE(logs.contains(spdlog::level::warn, line)) << line;
    }
    EXPECT_EQ(client->pendingRequestCount(), 0);

    // The re-authentication is over: the next refusal asks again.
    client->getClient(peer.id);
    ASSERT_TRUE(waitParked(1));
    EXPECT_EQ(events.count(QStringLiteral("tokenExpired")), 2);
}

INSTANTIATE_TEST_SUITE_P(Endings, ApiClientReAuthFailure,
                         testing::Values(FailureCase{"guard",
                                                     true,
                                                     "re-auth timeout",
                                                     {"Re-authentication timed out; failing 2 queued request(s)",
                                                      "Failing 2 queued request(s): re-auth timeout"}},
                                         FailureCase{"failedLogin",
                                                     false,
                                                     "Invalid device credentials",
                                                     {"Failing 2 queued request(s): Invalid device credentials"}}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

// No request has been refused yet, so nothing is parked: the call must log no Failing line and
// emit no signal.
TEST_F(ApiClientReAuth, FailingWithNothingParkedOnlyEndsTheReAuthentication)
{
    SignalRecorder events(*client);
    client->failPendingReplaysOnReAuthError(QStringLiteral("nothing to fail"));
    EXPECT_FALSE(logs.mentions("Failing"));
    EXPECT_TRUE(events.lines().isEmpty());
}

TEST_F(ApiClientReAuth, DestroyedClientCallsNoCallback)
{
    // The backend takes the relay-candidates request but never answers it, so that request stays
    // in flight.
    backend.setFault(QStringLiteral("GET /nat/relay-candidates"), TestBackend::Fault::noAnswer());
    Replies replies;
    client->getCompanyClients(replies.callback(QStringLiteral("parked")));
    ASSERT_TRUE(waitParked(1));
    client->getRelayCandidates(replies.callback(QStringLiteral("in flight")));
    // Waits until the backend has received the request, so that it is really in flight when the
    // client is destroyed.
    ASSERT_TRUE(waitFor([&] { return backend.requestsTo(QStringLiteral("GET /nat/relay-candidates")).size() == 1; }));

    client.reset();
    // Delivers any events queued by the destroyed client's replies; none may reach a callback.
    QCoreApplication::processEvents();
    EXPECT_TRUE(replies.received.empty());
}

} // namespace
} // namespace kivanto::test
