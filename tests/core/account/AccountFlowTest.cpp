// The account flow end to end: the real settings store, REST client, signaling client, heartbeat and
// authentication controller against two local backends (primary and fallback) over verified TLS.

#include "core/MachineFingerprint.h"
#include "core/account/AccountFixture.h"

#include "support/FileMode.h"

#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;

const QString RegisterRoute = QStringLiteral("POST /auth/auto-register");
const QString LoginRoute = QStringLiteral("POST /auth/auto-login");
const QString HeartbeatRoute = QStringLiteral("POST /clients/heartbeat");
const std::string AttemptPrefix = "Authentication failed (attempt ";

std::string failureLine(int attempt, const QString& error)
{
    return AttemptPrefix + std::to_string(attempt) + "): " + error.toStdString() + ". Retrying in 20 seconds...";
}

QString bearerOf(const HttpRequest& request)
{
    return QString::fromUtf8(request.header("Authorization")).remove(QStringLiteral("Bearer "));
}

// The body a registration of this machine carries; `secret` is the device secret it offers, if any.
json registrationBody(const QString& secret = {})
{
    json body = {{"agent_version", "2.7.1-test"}, {"machine_fingerprint", getMachineFingerprint().toStdString()}};
    if (!QSysInfo::machineHostName().isEmpty()) {
        body["client_name"] = QSysInfo::machineHostName().toStdString();
    }
    if (!secret.isEmpty()) {
        body["device_secret"] = secret.toStdString();
    }
    return body;
}

// ---- First start, restart, logout

TEST_F(AccountFixture, FirstStartRegistersStoresCredentialsAndBringsUpSignalingAndHeartbeat)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();
    const auto device = primary.model().client(id);
    ASSERT_TRUE(device);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{9}$")).match(id).hasMatch()) << id.toStdString();

    // One registration with the machine's name, the program's version and the fingerprint; no secret yet.
    const QList<HttpRequest> registrations = primary.requestsTo(RegisterRoute);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].json(), registrationBody());
    EXPECT_TRUE(primary.requestsTo(LoginRoute).isEmpty());
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Auto-registering..."));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Auto-registration successful. Client ID: " + id.toStdString()));

    // The identity is stored, in a file only its owner can read.
    EXPECT_EQ(settings->savedClientId(), id);
    EXPECT_EQ(settings->deviceSecret(), device->deviceSecret);
    EXPECT_EQ(fileMode(sandbox.credentialsPath()), 0600);
    const QSettings onDisk(sandbox.credentialsPath(), QSettings::IniFormat);
    EXPECT_EQ(onDisk.value(QStringLiteral("auth/clientId")).toString(), id);
    EXPECT_EQ(onDisk.value(QStringLiteral("auth/deviceSecret")).toString(), device->deviceSecret);

    // Signaling: AUTH with the token just received, then, once confirmed, the pairing code as a string.
    const QList<SignalingEndpoint::Message> frames = primary.signaling().received();
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(json::parse(frames[0].text.toStdString()),
              json({{"type", "AUTH"}, {"token", api->token().toStdString()}}));
    const json pairing = json::parse(frames[1].text.toStdString());
    EXPECT_EQ(pairing.value("type", ""), "SET_PAIRING_CODE");
    ASSERT_TRUE(pairing.contains("code") && pairing["code"].is_string()) << pairing.dump();
    const QString code = codeOf(pairing);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(code).hasMatch()) << code.toStdString();
    const QList<SignalingEndpoint::Connection> connections = primary.signaling().connections();
    ASSERT_EQ(connections.size(), 1);
    EXPECT_TRUE(connections[0].authenticated);
    EXPECT_EQ(connections[0].clientId, id);

    // The login changes the hash although the code made at construction stays.
    EXPECT_EQ(auth->pairingHash(), expectedHash(id, code));
    EXPECT_EQ(logCount(spdlog::level::info, "Pairing code regenerated"), 1);
    EXPECT_EQ(authSignals->lines(),
              QStringList({QStringLiteral(R"(pairingHashChanged("%1"))").arg(expectedHash(id, code)),
                           QStringLiteral(R"(authenticated("%1", "Kivanto Test Company"))").arg(id)}));

    // Heartbeats reach the backend with the public address and the NAT type of the two STUN answers.
    ASSERT_TRUE(waitFor([&] {
        const auto seen = primary.model().client(id);
        return seen && seen->natType == QStringLiteral("PortRestricted") && !seen->publicIp.isEmpty();
    }));
    EXPECT_EQ(primary.model().client(id)->publicIp, QStringLiteral("127.0.0.1"));
    for (const HttpRequest& beat : primary.requestsTo(HeartbeatRoute)) {
        EXPECT_EQ(bearerOf(beat), api->token());
    }
    EXPECT_TRUE(heartbeat->isRunning());
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat service started (interval: 150 ms)"));
    EXPECT_TRUE(fallback.requests().isEmpty());
}

TEST_F(AccountFixture, RestartLogsInWithTheStoredCredentialsAndKeepsTheChosenPassword)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();
    const QString secret = settings->deviceSecret();
    const QString firstToken = api->token();
    auth->setSessionPassword(QStringLiteral("Kept4Restart"));
    primary.clearRequests();
    primary.signaling().clearReceived();

    restartService();
    ASSERT_TRUE(waitOnline(primary));

    EXPECT_TRUE(primary.requestsTo(RegisterRoute).isEmpty());
    const QList<HttpRequest> logins = primary.requestsTo(LoginRoute);
    ASSERT_EQ(logins.size(), 1);
    json expected = {{"client_id", id.toStdString()}, {"device_secret", secret.toStdString()}};
    if (!QSysInfo::machineHostName().isEmpty()) {
        expected["client_name"] = QSysInfo::machineHostName().toStdString();
    }
    EXPECT_EQ(logins[0].json(), expected);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Auto-login with stored client ID: " + id.toStdString()));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Auto-login successful. Client ID: " + id.toStdString()));

    EXPECT_EQ(auth->clientId(), id);
    EXPECT_EQ(settings->deviceSecret(), secret);
    EXPECT_NE(api->token(), firstToken);
    const QList<json> auths = framesOfType(primary, "AUTH");
    ASSERT_EQ(auths.size(), 1);
    EXPECT_EQ(auths[0].value("token", ""), api->token().toStdString());
    EXPECT_EQ(auth->pairingHash(), expectedHash(id, codeOf(framesOfType(primary, "SET_PAIRING_CODE").last())));

    EXPECT_EQ(auth->sessionPassword(), QStringLiteral("Kept4Restart"));
    EXPECT_EQ(authSignals->count(QStringLiteral("sessionPasswordChanged")), 0);
}

TEST_F(AccountFixture, LogoutStopsHeartbeatAndSignaling)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));

    auth->logout();

    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(heartbeat->isRunning());
    EXPECT_EQ(authSignals->count(QStringLiteral("loggedOut")), 1);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Logged out"));
    ASSERT_TRUE(waitFor([&] {
        const QList<SignalingEndpoint::Connection> connections = primary.signaling().connections();
        return connections.size() == 1 && !connections[0].open;
    }));
    EXPECT_EQ(primary.signaling().connections()[0].closeCode, 1000);
}

TEST_F(AccountFixture, DesignedIntervalsAreTheDefaults)
{
    const AuthController::Options designed;
    EXPECT_EQ(designed.retryInterval, 20000ms);
    EXPECT_EQ(designed.pairingInterval, 300000ms);
    EXPECT_EQ(designed.heartbeatInterval, 30000ms);

    // The designed constructor runs on them.
    shortTimers = false;
    primary.setFault(RegisterRoute, Fault::reply(503, R"({"detail":"Service unavailable"})", 1));
    startService();
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("authenticationFailed")) == 1; }));
    // The next attempt is due in 20 s; run it now to see the heartbeat's interval.
    auth->autoAuth();
    ASSERT_TRUE(waitOnline(primary));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Heartbeat service started (interval: 30000 ms)"));
}

// The pairing rotation runs from construction and repeats; the retry waits for a failure, and a success
// cancels a retry still pending. The rotation, four times faster than the retry, is the clock that shows
// an attempt which did not come.
TEST_F(AccountFixture, OnlyAFailureSchedulesTheNextAttemptAndASuccessCancelsIt)
{
    retryInterval = 800ms;
    pairingInterval = 200ms;
    primary.setFault(RegisterRoute, Fault::reply(503, R"({"detail":"Service unavailable"})", 1));
    startService(false);
    const auto rotations = [&] { return authSignals->count(QStringLiteral("pairingHashChanged")); };
    const auto attempts = [&] {
        return logCount(spdlog::level::info, "Auto-registering...")
               + static_cast<int>(textsSince(0, spdlog::level::info, "Auto-login with stored client ID: ").size());
    };

    // Five rotations outlast a retry interval: without a failure, no attempt ran by itself.
    ASSERT_TRUE(waitFor([&] { return rotations() >= 5; }));
    EXPECT_EQ(attempts(), 0);

    auth->autoAuth();
    ASSERT_TRUE(waitFor([&] { return authSignals->count(QStringLiteral("authenticationFailed")) == 1; }));
    // The retry is now pending; an attempt ahead of it succeeds.
    auth->autoAuth();
    ASSERT_TRUE(waitOnline(primary));
    EXPECT_EQ(attempts(), 2);

    const int online = rotations();
    ASSERT_TRUE(waitFor([&] { return rotations() >= online + 5; }));
    EXPECT_EQ(attempts(), 2);
    EXPECT_EQ(primary.requestsTo(RegisterRoute).size(), 2);
    EXPECT_TRUE(primary.requestsTo(LoginRoute).isEmpty());
    EXPECT_TRUE(auth->isAuthenticated());
}

// ---- Credential errors

struct CredentialCase {
    const char* name;
    enum class Stored { WrongSecret, UnknownClient, ValidPair, IdOnly } stored;
    std::optional<std::pair<QString, Fault>> fault; // route and fault, otherwise the backend's own answer
    QString error;
    bool clears; // the stored client ID is cleared by the failure
};

void PrintTo(const CredentialCase& c, std::ostream* out)
{
    *out << c.name;
}

class CredentialErrors : public AccountFixture, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialErrors, ClearTheStoredClientIdSoTheNextAttemptRegisters)
{
    const CredentialCase& c = GetParam();
    const BackendModel::Client known = primary.model().addClient(QStringLiteral("box"), getMachineFingerprint());
    QString storedSecret;
    switch (c.stored) {
    case CredentialCase::Stored::WrongSecret:
        storedSecret = QStringLiteral("not-the-device-secret");
        storeCredentials(known.id, storedSecret);
        break;
    case CredentialCase::Stored::UnknownClient:
        storedSecret = QStringLiteral("secret-of-a-forgotten-client");
        storeCredentials(QStringLiteral("987654321"), storedSecret);
        break;
    case CredentialCase::Stored::ValidPair:
        storedSecret = known.deviceSecret;
        storeCredentials(known.id, storedSecret);
        break;
    case CredentialCase::Stored::IdOnly:
        storeCredentials(known.id, QString());
        break;
    }
    if (c.fault) {
        primary.setFault(c.fault->first, c.fault->second);
    }

    startService(false);
    const QString storedIdBefore = settings->savedClientId();
    QStringList storedIdAfterFailure;
    QObject::connect(auth.get(), &AuthController::authenticationFailed, auth.get(),
                     [&] { storedIdAfterFailure.append(settings->savedClientId()); });
    auth->autoAuth();
    ASSERT_TRUE(waitOnline(primary));

    ASSERT_EQ(textsOf(QStringLiteral("authenticationFailed")), QStringList{c.error});
    EXPECT_EQ(storedIdAfterFailure, QStringList{c.clears ? QString() : storedIdBefore});
    EXPECT_TRUE(logs.contains(spdlog::level::warn, failureLine(1, c.error)));
    EXPECT_EQ(logCount(spdlog::level::info, "Credential error — clearing client ID, will auto-register on next retry"),
              c.clears ? 1 : 0);

    // The attempt after the failure registers by fingerprint, offering the secret stored until then.
    const QList<HttpRequest> registrations = primary.requestsTo(RegisterRoute);
    ASSERT_FALSE(registrations.isEmpty());
    EXPECT_EQ(registrations.last().json(), registrationBody(storedSecret));
    EXPECT_EQ(primary.requestsTo(LoginRoute).size(), c.stored == CredentialCase::Stored::IdOnly ? 0 : 1);

    // The new identity is stored; a credential error never moves to the other server.
    EXPECT_EQ(settings->savedClientId(), auth->clientId());
    EXPECT_EQ(settings->deviceSecret(), primary.model().client(auth->clientId())->deviceSecret);
    EXPECT_EQ(auth->clientId(), known.id); // the backend knows this machine by its fingerprint
    EXPECT_EQ(api->baseUrl(), primary.url());
    EXPECT_TRUE(fallback.requests().isEmpty());
    EXPECT_EQ(logs.countStartingWith("Server failover"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialErrors,
    ::testing::Values(
        // The backend's own refusals.
        CredentialCase{"wrongSecret", CredentialCase::Stored::WrongSecret, std::nullopt,
                       QStringLiteral("Invalid device credentials"), true},
        CredentialCase{"unknownClient", CredentialCase::Stored::UnknownClient, std::nullopt,
                       QStringLiteral("Client not found"), true},
        // The texts are matched without regard to case, anywhere in the error.
        CredentialCase{"clientNotFoundLowerCase", CredentialCase::Stored::ValidPair,
                       std::pair{LoginRoute, Fault::reply(404, R"({"detail":"client not found"})", 1)},
                       QStringLiteral("client not found"), true},
        CredentialCase{
            "invalidClientIdUpperCase", CredentialCase::Stored::ValidPair,
            std::pair{LoginRoute, Fault::reply(422, R"({"detail":"Rejected: INVALID CLIENT_ID format"})", 1)},
            QStringLiteral("Rejected: INVALID CLIENT_ID format"), true},
        // Without a device secret nothing is cleared: the attempt was a registration already.
        CredentialCase{"idOnlyStored", CredentialCase::Stored::IdOnly,
                       std::pair{RegisterRoute, Fault::reply(404, R"({"detail":"Client not found"})", 1)},
                       QStringLiteral("Client not found"), false}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

TEST_F(AccountFixture, ACredentialErrorCountsTowardsTheServerSwitch)
{
    storeCredentials(QStringLiteral("987654321"), QStringLiteral("secret-of-a-forgotten-client"));
    primary.setFault(RegisterRoute, Fault::reply(503, R"({"detail":"Service unavailable"})"));
    startService();
    ASSERT_TRUE(waitOnline(fallback));

    EXPECT_EQ(textsOf(QStringLiteral("authenticationFailed")),
              QStringList({QStringLiteral("Client not found"), QStringLiteral("Service unavailable")}));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, failureLine(1, QStringLiteral("Client not found"))));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, failureLine(2, QStringLiteral("Service unavailable"))));
    EXPECT_TRUE(
        logs.contains(spdlog::level::info, "Server failover: switched to " + fallback.url().toString().toStdString()));

    const QList<HttpRequest> registrations = fallback.requestsTo(RegisterRoute);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].json(), registrationBody(QStringLiteral("secret-of-a-forgotten-client")));
    EXPECT_EQ(settings->savedClientId(), auth->clientId());
    EXPECT_TRUE(fallback.model().client(auth->clientId()));
}

// ---- Server failover

TEST_F(AccountFixture, TwoOtherFailuresSwitchToTheFallbackAndTwoMoreSwitchBack)
{
    primary.setFault(RegisterRoute, Fault::reply(503, R"({"detail":"Service unavailable"})"));
    startService();
    ASSERT_TRUE(waitOnline(fallback));

    const QString id = auth->clientId();
    EXPECT_EQ(primary.requestsTo(RegisterRoute).size(), 2);
    EXPECT_EQ(textsSince(0, spdlog::level::warn, AttemptPrefix),
              QStringList({QString::fromStdString(failureLine(1, QStringLiteral("Service unavailable"))),
                           QString::fromStdString(failureLine(2, QStringLiteral("Service unavailable")))}));
    EXPECT_EQ(textsSince(0, spdlog::level::info, "Server failover"),
              QStringList{QStringLiteral("Server failover: switched to ") + fallback.url().toString()});
    EXPECT_EQ(api->baseUrl(), fallback.url());
    EXPECT_EQ(fallback.requestsTo(RegisterRoute).size(), 1);
    EXPECT_EQ(framesOfType(fallback, "AUTH").size(), 1);
    EXPECT_TRUE(framesOfType(primary, "AUTH").isEmpty());
    ASSERT_TRUE(waitFor([&] { return !fallback.requestsTo(HeartbeatRoute).isEmpty(); }));

    // Both servers serve one account store; now the fallback fails and its tokens run out.
    primary.model().putClient(*fallback.model().client(id));
    primary.clearFaults();
    fallback.setFault(LoginRoute, Fault::reply(502, "<html><body>Bad gateway</body></html>"));
    const size_t mark = logs.lines().size();
    fallback.model().expireTokens(id);

    ASSERT_TRUE(waitOnline(primary));
    EXPECT_EQ(fallback.requestsTo(LoginRoute).size(), 2);
    const QList<HttpRequest> logins = primary.requestsTo(LoginRoute);
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins[0].json().value("client_id", ""), id.toStdString());
    EXPECT_EQ(textsSince(mark, spdlog::level::warn, AttemptPrefix),
              QStringList({QString::fromStdString(failureLine(1, QStringLiteral("Auto-login failed"))),
                           QString::fromStdString(failureLine(2, QStringLiteral("Auto-login failed")))}));
    EXPECT_EQ(textsSince(mark, spdlog::level::info, "Server failover"),
              QStringList{QStringLiteral("Server failover: switched to ") + primary.url().toString()});
    EXPECT_EQ(api->baseUrl(), primary.url());
    EXPECT_EQ(auth->clientId(), id);
    const QList<json> auths = framesOfType(primary, "AUTH");
    ASSERT_EQ(auths.size(), 1);
    EXPECT_EQ(auths[0].value("token", ""), api->token().toStdString());
    ASSERT_TRUE(waitFor([&] {
        const QList<HttpRequest> beats = primary.requestsTo(HeartbeatRoute);
        return !beats.isEmpty() && bearerOf(beats.last()) == api->token();
    }));
}

// ---- Token expiry

TEST_F(AccountFixture, TokenExpiryLogsInOnceReplaysParkedRequestsAndReconnectsSignaling)
{
    heartbeatInterval = std::chrono::milliseconds(30000); // no heartbeat of its own in the middle
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString id = auth->clientId();
    const QString oldToken = api->token();
    int tokenExpiredSignals = 0;
    QObject::connect(api.get(), &ApiClient::tokenExpired, api.get(), [&] { ++tokenExpiredSignals; });
    primary.clearRequests();

    // The login is held back a little so that all three refusals are parked before the new token arrives.
    Fault slowLogin;
    slowLogin.delay = std::chrono::milliseconds(200);
    slowLogin.times = 1;
    primary.setFault(LoginRoute, slowLogin);
    primary.model().expireTokens(id);

    QList<int> statuses;
    const auto record = [&statuses](int status, const json&) { statuses.append(status); };
    api->getCompanyClients(record);
    api->getRelayCandidates(record);
    api->getJson(QStringLiteral("/clients/") + id, record);
    ASSERT_TRUE(waitFor([&] { return statuses.size() == 3; }));
    ASSERT_TRUE(waitOnline(primary, 2));

    EXPECT_EQ(statuses, QList<int>({200, 200, 200}));
    EXPECT_EQ(tokenExpiredSignals, 1);
    EXPECT_EQ(primary.requestsTo(LoginRoute).size(), 1);
    EXPECT_EQ(logCount(spdlog::level::warn, "Token expired — re-authenticating..."), 1);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Replaying 3 request(s) with refreshed token"));
    const QString newToken = api->token();
    EXPECT_NE(newToken, oldToken);
    for (const QString& route : {QStringLiteral("GET /clients/company-clients"),
                                 QStringLiteral("GET /nat/relay-candidates"), QStringLiteral("GET /clients/{id}")}) {
        SCOPED_TRACE(route.toStdString());
        const QList<HttpRequest> sent = primary.requestsTo(route);
        ASSERT_EQ(sent.size(), 2);
        EXPECT_EQ(bearerOf(sent[0]), oldToken);
        EXPECT_EQ(bearerOf(sent[1]), newToken);
    }

    // Signaling was closed by the client and opened again with the new token; the code went out again.
    const QList<SignalingEndpoint::Connection> connections = primary.signaling().connections();
    ASSERT_EQ(connections.size(), 2);
    EXPECT_FALSE(connections[0].open);
    EXPECT_EQ(connections[0].closeCode, 1000);
    EXPECT_TRUE(connections[1].authenticated);
    const QList<json> auths = framesOfType(primary, "AUTH");
    ASSERT_EQ(auths.size(), 2);
    EXPECT_EQ(auths[0].value("token", ""), oldToken.toStdString());
    EXPECT_EQ(auths[1].value("token", ""), newToken.toStdString());
    const QList<SignalingEndpoint::Message> frames = primary.signaling().received();
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().connection, connections[1].id);
    EXPECT_EQ(json::parse(frames.last().text.toStdString()).value("type", ""), "SET_PAIRING_CODE");

    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_TRUE(heartbeat->isRunning());
    EXPECT_EQ(authSignals->count(QStringLiteral("authenticated")), 2);
}

TEST_F(AccountFixture, TwoTokenExpiryNotificationsInARowCauseOneReAuthentication)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    primary.clearRequests();

    emit api->tokenExpired();
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(heartbeat->isRunning());
    EXPECT_FALSE(signaling->isConnected()); // the old token's connection is being closed
    emit api->tokenExpired();

    ASSERT_TRUE(waitOnline(primary, 2));
    EXPECT_EQ(primary.requestsTo(LoginRoute).size(), 1);
    EXPECT_EQ(logCount(spdlog::level::warn, "Token expired — re-authenticating..."), 1);
    EXPECT_EQ(authSignals->count(QStringLiteral("authenticated")), 2);

    // Once the re-authentication is over, the next expiry is handled again.
    emit api->tokenExpired();
    ASSERT_TRUE(waitOnline(primary, 3));
    EXPECT_EQ(primary.requestsTo(LoginRoute).size(), 2);
}

// ---- Signaling after an outage

// Down for longer than signaling's ten reconnect attempts (10 ms doubling to 300 ms here): the heartbeat keeps
// trying, and the first one the backend answers again starts a new cycle with the stored values and the token in
// hand, no new login.
TEST_F(AccountFixture, SignalingThatGaveUpStartsAgainAtTheFirstHeartbeatAnswered)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    const QString token = api->token();
    const qsizetype logins = primary.requestsTo(RegisterRoute).size() + primary.requestsTo(LoginRoute).size();

    primary.server().goDown();
    // The tenth and last attempt lost, and two heartbeats failed after it.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<LogCapture::Line> lines = logs.lines();
            const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const LogCapture::Line& line) {
                return line.text == "Attempting reconnect 10/10";
            });
            if (last == lines.rend()) {
                return false;
            }
            const std::vector<LogCapture::Line> after(last.base(), lines.end());
            const auto count = [&](const std::string& text) {
                return std::count_if(after.begin(), after.end(),
                                     [&](const LogCapture::Line& line) { return line.text == text; });
            };
            return count("Signaling WebSocket disconnected") == 1 && count("Heartbeat failed with status 0") >= 2;
        },
        20s));
    EXPECT_TRUE(signaling->hasGivenUp());
    EXPECT_TRUE(heartbeat->isRunning());
    EXPECT_FALSE(auth->isBackendReachable());
    const qsizetype connections = primary.signaling().connections().size();

    ASSERT_TRUE(primary.server().goUp());
    ASSERT_TRUE(waitFor([&] { return signaling->isConnected() && auth->isBackendReachable(); }, 10s));
    EXPECT_EQ(logCount(spdlog::level::info, "Backend answers again; signaling starts a new reconnect cycle"), 1);
    EXPECT_FALSE(signaling->hasGivenUp());
    ASSERT_EQ(primary.signaling().connections().size(), connections + 1);
    EXPECT_TRUE(primary.signaling().connections().last().authenticated);
    EXPECT_EQ(framesOfType(primary, "AUTH").last().value("token", ""), token.toStdString());
    EXPECT_EQ(primary.requestsTo(RegisterRoute).size() + primary.requestsTo(LoginRoute).size(), logins);
    // The pairing code goes out on the new link as on any confirmed one.
    ASSERT_TRUE(waitFor([&] {
        const QList<SignalingEndpoint::Message> frames = primary.signaling().received();
        return frames.last().connection == primary.signaling().connections().last().id
               && json::parse(frames.last().text.toStdString()).value("type", "") == "SET_PAIRING_CODE";
    }));
}

// A rejection ends signaling on purpose: heartbeats that go through do not try the rejected token again.
TEST_F(AccountFixture, SignalingRejectedByTheBackendIsNotTriedAgainOnHeartbeats)
{
    startService();
    ASSERT_TRUE(waitOnline(primary));
    primary.signaling().push(auth->clientId(), QStringLiteral(R"({"type":"AUTH_FAIL"})"));
    ASSERT_TRUE(waitFor([&] { return !signaling->isConnected(); }));
    const qsizetype heartbeats = primary.requestsTo(HeartbeatRoute).size();

    ASSERT_TRUE(waitFor([&] { return primary.requestsTo(HeartbeatRoute).size() >= heartbeats + 3; }));
    EXPECT_FALSE(signaling->hasGivenUp());
    EXPECT_EQ(primary.signaling().connections().size(), 1);
    EXPECT_FALSE(logs.mentions("signaling starts a new reconnect cycle"));
}

// ---- A backend that misbehaves: every failure waits for the retry timer; the servers alternate in pairs.

struct BadBackendCase {
    const char* name;
    std::optional<Fault> fault; // on registration at both servers; none: both addresses refuse connections
    QString error;
};

void PrintTo(const BadBackendCase& c, std::ostream* out)
{
    *out << c.name;
}

class BadBackend : public AccountFixture, public ::testing::WithParamInterface<BadBackendCase> {};

TEST_P(BadBackend, TheControllerKeepsRetryingOnItsScheduleAndAlternatesServersInPairs)
{
    const BadBackendCase& c = GetParam();
    if (c.fault) {
        primary.setFault(RegisterRoute, *c.fault);
        fallback.setFault(RegisterRoute, *c.fault);
    } else {
        // Two ports that were free a moment ago: both listeners are held until both ports are known, so the
        // two addresses differ, and then closed.
        QTcpServer first;
        QTcpServer second;
        ASSERT_TRUE(first.listen(QHostAddress::LocalHost) && second.listen(QHostAddress::LocalHost));
        serverUrls = {QUrl(QStringLiteral("https://127.0.0.1:%1").arg(first.serverPort())),
                      QUrl(QStringLiteral("https://127.0.0.1:%1").arg(second.serverPort()))};
        first.close();
        second.close();
    }
    transferTimeout = std::chrono::milliseconds(300);
    startService(false);

    constexpr int Failures = 6;
    QStringList errors;
    QList<QUrl> serverAfterFailure;
    QList<int> attemptsAtFailure;
    // Connected after the controller's own handler, so each check sees the state that handler left.
    QObject::connect(api.get(), &ApiClient::authError, api.get(), [&](const QString& error) {
        errors.append(error);
        serverAfterFailure.append(api->baseUrl());
        attemptsAtFailure.append(logCount(spdlog::level::info, "Auto-registering..."));
    });
    auth->autoAuth();
    ASSERT_TRUE(waitFor([&] { return errors.size() >= Failures; }));
    // Each failure is followed by exactly one attempt: the counts below show it up to failure 6, this one after it.
    ASSERT_TRUE(waitFor([&] { return logCount(spdlog::level::info, "Auto-registering...") > Failures; }));

    for (int k = 1; k <= Failures; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(errors[k - 1], c.error);
        // Attempts 1 and 2 on the first server, 3 and 4 on the other, then back.
        EXPECT_EQ(serverAfterFailure[k - 1], serverUrls[(k / 2) % 2]);
        EXPECT_EQ(attemptsAtFailure[k - 1], k);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, failureLine(k % 2 == 1 ? 1 : 2, c.error)));
    }
    EXPECT_FALSE(auth->isAuthenticated());
    EXPECT_FALSE(heartbeat->isRunning());
    EXPECT_FALSE(signaling->isConnected());
    EXPECT_TRUE(settings->savedClientId().isEmpty());
    EXPECT_TRUE(primary.signaling().connections().isEmpty());
    EXPECT_TRUE(fallback.signaling().connections().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadBackend,
    ::testing::Values(
        // Answers that are not a registration.
        BadBackendCase{"notJson", Fault::reply(200, "<html>maintenance</html>"),
                       QStringLiteral("Auto-registration failed")},
        BadBackendCase{"emptyBody", Fault::reply(200, ""), QStringLiteral("Auto-registration failed")},
        BadBackendCase{"array", Fault::reply(200, R"([{"client_id":"123456789"}])"),
                       QStringLiteral("Auto-registration failed")},
        BadBackendCase{"noToken", Fault::reply(200, R"({"client_id":"123456789","device_secret":"s"})"),
                       QStringLiteral("Auto-registration failed")},
        BadBackendCase{"numericClientId",
                       Fault::reply(200, R"({"client_id":123456789,"device_secret":"s","token":"t"})"),
                       QStringLiteral("Auto-registration failed")},
        BadBackendCase{"detailOfWrongType", Fault::reply(500, R"({"detail":["no"]})"),
                       QStringLiteral("Auto-registration failed")},
        BadBackendCase{"serverError", Fault::reply(503, R"({"detail":"Service unavailable"})"),
                       QStringLiteral("Service unavailable")},
        // Connections that end without an answer, or never answer.
        BadBackendCase{"closesConnection", Fault::closeConnection(), QStringLiteral("Auto-registration failed")},
        BadBackendCase{"neverAnswers", Fault::noAnswer(), QStringLiteral("Auto-registration failed")},
        BadBackendCase{"refusesConnections", std::nullopt, QStringLiteral("Auto-registration failed")}),
    [](const ::testing::TestParamInfo<BadBackendCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
