/*
 * Tests ApiClient's transport with a TestBackend serving the test PKI's certificates. A transfer
 * timeout turns a silent server, or one that answers too late, into status 0 with a null body,
 * after a requestUnanswered signal. TLS accepts only a leaf certificate that verifies for the host
 * against the system CAs plus the added test CA; a refused handshake sends no request. The path of
 * a base URL is replaced by the request path, and a base URL changed while a request is parked
 * applies to its replay.
 */
#include "network/backend/ApiClientFixture.h"

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;

// ---- A server that never answers, or answers too late, ends in status 0 after the transfer timeout.

struct TimeoutCase {
    const char* what;
    Fault fault;
};

void PrintTo(const TimeoutCase& c, std::ostream* out)
{
    *out << c.what;
}

class ApiClientTimeout : public ApiClientFixture, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    void SetUp() override
    {
        // Set before the base SetUp because the client is built there with clientOptions.
        clientOptions.transferTimeout = std::chrono::milliseconds(200);
        ApiClientFixture::SetUp();
    }
};

TEST_P(ApiClientTimeout, SilentServerEndsAsStatusZero)
{
    // Both routes get the same scripted behaviour, so one request with a signal and one with a
    // callback are each checked.
    for (const QString& route :
         {QStringLiteral("POST /sessions/create"), QStringLiteral("GET /clients/company-clients")}) {
        backend.setFault(route, GetParam().fault);
    }
    client->setToken(QStringLiteral("token"));
    SignalRecorder events(*client);
    Replies replies;

    client->createSession(QStringLiteral("987654321"), {}, QStringLiteral("remote_desktop"), QStringLiteral("pk"),
                          QStringLiteral("sp"));
    client->getCompanyClients(replies.callback(QStringLiteral("company")));

    // Each unanswered request is announced before its caller hears of it.
    ASSERT_TRUE(waitFor([&] { return events.lines().size() == 3 && replies.received.size() == 1; }));
    QStringList created = events.lines();
    // The company-clients line may fall anywhere among the session lines, so it is removed before
    // the order is compared.
    created.removeAll(QStringLiteral(R"(requestUnanswered("/clients/company-clients"))"));
    EXPECT_EQ(created,
              (QStringList{QStringLiteral(R"(requestUnanswered("/sessions/create"))"),
                           QStringLiteral(R"(requestError("/sessions/create", 0, "Session creation failed", 0))")}));
    EXPECT_EQ(replies.received[0].status, 0);
    EXPECT_TRUE(replies.received[0].body.is_null());
    EXPECT_TRUE(logs.mentions("Network error on POST https://127.0.0.1:"));
    EXPECT_TRUE(logs.mentions("timed out after 200 ms"));
    // Each request reached the backend exactly once; a timed-out request is not sent again.
    EXPECT_EQ(backend.requests().size(), 2);
}

// A 200 answer held back for 1500 ms, long after the 200 ms transfer timeout has ended the
// request.
Fault lateSuccess()
{
    Fault fault = Fault::reply(200, R"({"session_id":"late"})");
    fault.delay = std::chrono::milliseconds(1500);
    return fault;
}

INSTANTIATE_TEST_SUITE_P(Servers, ApiClientTimeout,
                         testing::Values(TimeoutCase{"neverAnswers", Fault::noAnswer()},
                                         TimeoutCase{"answersTooLate", lateSuccess()}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.what); });

// ---- TLS: only a certificate that verifies for the host, against the system CAs plus the added ones.

enum class Leaf { Localhost, UntrustedCa, WrongName };

// Localhost leaves the switch and falls through to the server identity that the fixtures also use.
const TestPki::Identity& identityOf(Leaf leaf)
{
    const TestPki& pki = TestPki::shared();
    switch (leaf) {
    case Leaf::UntrustedCa:
        return pki.untrustedServer;
    case Leaf::WrongName:
        return pki.wrongName;
    case Leaf::Localhost:
        break;
    }
    return pki.server;
}

struct TlsCase {
    const char* what;
    Leaf leaf;
    bool trustTestCa;
    int expectedStatus;
};

void PrintTo(const TlsCase& c, std::ostream* out)
{
    *out << c.what;
}

// No fixture: each case starts its own backend with the certificate its row names.
class ApiClientTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(ApiClientTls, RefusedCertificateSendsNothing)
{
    const TlsCase& c = GetParam();
    LogCapture logs;
    TestBackend backend;
    const TestPki::Identity& identity = identityOf(c.leaf);
    ASSERT_TRUE(backend.start(identity.certificatePem, identity.privateKeyPem));
    // With trustTestCa false the client has only the system CAs, so the test CA's leaf does not
    // verify.
    const std::unique_ptr<ApiClient> client = makeClient(backend.url(), c.trustTestCa);
    Replies replies;
    client->postJson(QStringLiteral("/auth/auto-register"), {{"machine_fingerprint", "fp-tls"}},
                     replies.callback(QStringLiteral("register")), false);

    ASSERT_TRUE(waitFor([&] { return replies.received.size() == 1; }));
    EXPECT_EQ(replies.received[0].status, c.expectedStatus);
    // Every case starts a handshake, which shows that the client did reach the server before any
    // refusal.
    EXPECT_GE(backend.server().handshakesStarted(), 1);
    if (c.expectedStatus == 0) {
        EXPECT_TRUE(replies.received[0].body.is_null());
        // No completed handshake and an empty request log: nothing was sent before the certificate
        // was refused.
        EXPECT_EQ(backend.server().handshakesCompleted(), 0);
        EXPECT_TRUE(backend.requests().isEmpty());
        EXPECT_TRUE(logs.mentions("Network error on POST"));
    } else {
        EXPECT_EQ(backend.requests().size(), 1);
    }
}

// caNotAdded serves the good leaf to a client without the test CA; untrustedCa serves a leaf from
// another CA; wrongHostName serves a leaf whose name is not the host's.
INSTANTIATE_TEST_SUITE_P(Certificates, ApiClientTls,
                         testing::Values(TlsCase{"trustedLocalhost", Leaf::Localhost, true, 200},
                                         TlsCase{"caNotAdded", Leaf::Localhost, false, 0},
                                         TlsCase{"untrustedCa", Leaf::UntrustedCa, true, 0},
                                         TlsCase{"wrongHostName", Leaf::WrongName, true, 0}),
                         [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.what); });

// ---- Base URL: its path is replaced; a new one takes later requests and replays, not those in flight.

class ApiClientBaseUrl : public ApiClientFixture {};

TEST_F(ApiClientBaseUrl, RequestPathReplacesTheBasePathAndReplaysFollowANewBase)
{
    QUrl withPath = backend.url();
    // A base URL with a path of its own, which the requests must not keep.
    withPath.setPath(QStringLiteral("/api/v2"));
    client->setBaseUrl(withPath);
    registerDevice();
    ASSERT_EQ(backend.requests().size(), 1);
    // The registration went to /auth/auto-register, not /api/v2/auth/auto-register.
    EXPECT_EQ(backend.requests().first().target, QByteArray("/auth/auto-register"));

    // Park a request at the first backend, then move to a second one before the new token arrives.
    backend.model().expireTokens();
    Replies replies;
    client->getRelayCandidates(replies.callback(QStringLiteral("relays")));
    ASSERT_TRUE(waitParked(1));

    // A second backend with the same certificate, which the client already trusts.
    TestBackend second;
    ASSERT_TRUE(second.start(TestPki::shared().server.certificatePem, TestPki::shared().server.privateKeyPem));
    // A client in the second backend's model, so that a token valid there can be issued.
    const BackendModel::Client there = second.model().addClient(QStringLiteral("test-box"), QStringLiteral("fp"));
    // The base URL is switched before the token arrives, so the replay goes to the second backend.
    client->setBaseUrl(second.url());
    client->setToken(second.model().issueToken(there.id));

    ASSERT_TRUE(waitFor([&] { return replies.received.size() == 1; }));
    EXPECT_EQ(replies.received[0].status, 200);
    // The second backend saw only the replay; the first saw only the single refused request.
    ASSERT_EQ(second.requests().size(), 1);
    EXPECT_EQ(second.requests().first().path, QStringLiteral("/nat/relay-candidates"));
    EXPECT_EQ(backend.requestsTo(QStringLiteral("GET /nat/relay-candidates")).size(), 1);
}

} // namespace
} // namespace kivanto::test
