#pragma once

#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "session/SessionManager.h"

#include "backend/TestBackend.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/ScriptedPeer.h"
#include "support/SessionEngines.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kivanto::test {

using namespace std::chrono_literals;

// One engine under test ("the engine") on the test backend and one scripted peer on the other side. The engine's
// heartbeat probe finds a symmetric NAT unless a test asks otherwise, so its transport goes to the backend's relay
// node at once, where the scripted peer joins. Every test ends with a check that no password and no relay token
// the backend issued reached the log.
//
// Its members are public: the table tests drive it from rows defined outside the class.
class SessionFixture : public ::testing::Test {
public:
    static inline const QString Password = QStringLiteral("Correct-Horse-7");
    static inline const QString OtherPassword = QStringLiteral("Battery-Staple-9");
    static constexpr std::chrono::milliseconds LongTimeout = 60s; // a timer the test does not wait for
    static constexpr std::chrono::milliseconds ShortHandshake = 1000ms;

    void SetUp() override
    {
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
    }

    void TearDown() override
    {
        side.reset();
        peer.reset();
        otherPeer.reset();
        expectNoSecretInLogs();
    }

    EngineSide::Setup engineSetup(std::chrono::milliseconds handshakeTimeout = LongTimeout,
                                  std::chrono::milliseconds heartbeatInterval = LongTimeout)
    {
        return EngineSide::Setup{.session =
                                     testSessionOptions(backend, handshakeTimeout, heartbeatInterval, LongTimeout),
                                 .sessionPassword = Password,
                                 .nat = ProbedNat::Symmetric};
    }

    // The engine, then a scripted peer in `role`.
    void start(ScriptedPeer::Role role, ScriptedPeer::Options peerOptions = {},
               std::optional<EngineSide::Setup> engineOptions = std::nullopt)
    {
        side = std::make_unique<EngineSide>(backend, QStringLiteral("engine"), engineOptions.value_or(engineSetup()));
        ASSERT_TRUE(side->start());
        if (peerOptions.password.isEmpty() && !peerOptions.handshake.spake2Element) {
            peerOptions.password = Password;
        }
        if (role == ScriptedPeer::Role::Target && !peerOptions.answerGate) {
            peerOptions.answerGate = afterCreationReply(side->engine());
        }
        peer = std::make_unique<ScriptedPeer>(backend, role, peerOptions);
        ASSERT_TRUE(peer->start());
    }

    // A second scripted Master, for a second offer to the engine.
    ScriptedPeer& startOtherMaster(ScriptedPeer::Options options = {.password = Password})
    {
        otherPeer = std::make_unique<ScriptedPeer>(backend, ScriptedPeer::Role::Master, options);
        EXPECT_TRUE(otherPeer->start());
        return *otherPeer;
    }

    SessionManager& engine() { return side->engine(); }
    QStringList states() const { return side->states(); }
    QStringList errors() const { return side->events().lines(QStringLiteral("sessionError")); }
    bool waitState(SessionState state, std::chrono::milliseconds timeout = 20s)
    {
        return side->waitState(state, timeout);
    }

    // Lines logged from now on are the ones loggedSinceMark looks at.
    void markLog() { logMark = logs.lines().size(); }
    bool loggedSinceMark(const std::string& prefix) const
    {
        const std::vector<LogCapture::Line> lines = logs.lines();
        return std::any_of(lines.begin() + std::ptrdiff_t(std::min(logMark, lines.size())), lines.end(),
                           [&](const LogCapture::Line& line) { return line.text.starts_with(prefix); });
    }

    // True once none of the engine's backend requests is in flight (a reply leaves its access manager when it
    // has been handled).
    bool waitApiIdle()
    {
        auto* network = side->client().api().findChild<QNetworkAccessManager*>();
        return waitFor([network] { return network->findChildren<QNetworkReply*>().isEmpty(); });
    }

    bool waitRequests(const QString& route, int count)
    {
        return waitFor([&] { return backend.requestsTo(route).size() >= count; });
    }
    // The "reason" of every close request, in order.
    QStringList closeReasons() const
    {
        QStringList reasons;
        for (const HttpRequest& request : backend.requestsTo(CloseRoute)) {
            reasons.append(stringMember(request.json(), "reason").value_or(QString()));
        }
        return reasons;
    }

    // ---- Ways to the states, each with its own peer

    // Master; the creation reply is held at the backend, and the peer leaves the offer unanswered.
    void reachInitiating()
    {
        start(ScriptedPeer::Role::Target, {.answerOffers = false});
        backend.setFault(CreateRoute, TestBackend::Fault::held());
        engine().initiateSession(peer->clientId(), Password);
        ASSERT_TRUE(waitRequests(CreateRoute, 1));
        ASSERT_EQ(engine().state(), SessionState::Initiating);
    }

    // Master; the peer never answers the offer.
    void reachMasterHandshaking(std::chrono::milliseconds handshakeTimeout = LongTimeout)
    {
        start(ScriptedPeer::Role::Target, {.answerOffers = false}, engineSetup(handshakeTimeout));
        engine().initiateSession(peer->clientId(), Password);
        ASSERT_TRUE(waitState(SessionState::Handshaking));
    }

    // Target; the offer carries no ECDH key of the Master, so the engine acknowledges and waits.
    void reachTargetHandshaking(std::chrono::milliseconds handshakeTimeout = LongTimeout)
    {
        start(ScriptedPeer::Role::Master, {.handshake = {.ecdhPublicKey = QString()}}, engineSetup(handshakeTimeout));
        peer->offerSession(side->clientId());
        ASSERT_TRUE(waitState(SessionState::Handshaking));
        ASSERT_TRUE(waitRequests(AckRoute, 1));
    }

    // Master; the relay node holds the TLS handshakes, so the transport never comes up.
    void reachConnecting()
    {
        backend.relay().holdHandshakes(true);
        start(ScriptedPeer::Role::Target);
        engine().initiateSession(peer->clientId(), Password);
        ASSERT_TRUE(waitState(SessionState::Connecting));
    }

    // Target in Connecting; the relay node holds the TLS handshakes and the acknowledgement's reply is
    // `ackReply` (held when unset).
    void reachTargetConnecting(std::optional<TestBackend::Fault> ackReply = std::nullopt)
    {
        backend.relay().holdHandshakes(true);
        backend.setFault(AckRoute, ackReply.value_or(TestBackend::Fault::held()));
        start(ScriptedPeer::Role::Master);
        peer->offerSession(side->clientId());
        ASSERT_TRUE(waitState(SessionState::Connecting));
    }

    void reachConnected(SessionRole role = SessionRole::Master)
    {
        reachConnectedUnproven(role);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(peer->sendOpeningMessage());
        ASSERT_TRUE(waitFor([&] { return engine().isPeerAuthenticated(); }));
    }

    // Connected, the engine's opening message at the peer, and nothing of the peer's sent yet.
    void reachConnectedUnproven(SessionRole role = SessionRole::Master)
    {
        if (role == SessionRole::Master) {
            start(ScriptedPeer::Role::Target);
            engine().initiateSession(peer->clientId(), Password);
        } else {
            start(ScriptedPeer::Role::Master);
            peer->offerSession(side->clientId());
        }
        ASSERT_TRUE(waitState(SessionState::Connected));
        ASSERT_TRUE(peer->waitJoined());
        ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(engine().sessionId()); }));
        ASSERT_TRUE(peer->waitReceived(1));
    }

    // Master; the creation reply carries no session ID.
    void reachFailed()
    {
        start(ScriptedPeer::Role::Target);
        backend.setFault(CreateRoute, TestBackend::Fault::reply(200, R"({"relay_token":"t"})", 1));
        engine().initiateSession(peer->clientId(), Password);
        ASSERT_TRUE(waitState(SessionState::Failed));
    }

    // A Target's SESSION_HANDSHAKE_ACK with real values for the engine's session and password.
    static nlohmann::json targetAck(const QString& sessionId)
    {
        EcdhKeyExchange ecdh;
        Spake2 spake(Password.toStdString(), Spake2::Role::Target);
        return {{"type", "SESSION_HANDSHAKE_ACK"},
                {"session_id", sessionId.toStdString()},
                {"state", "accepted"},
                {"target_ecdh_public_key", ecdh.publicKeyBase64()},
                {"target_spake2_element", spake.ourElementHex()}};
    }

    void expectNoSecretInLogs()
    {
        QStringList secrets{Password, OtherPassword};
        for (const BackendModel::Session& session : backend.model().sessions()) {
            secrets.append(session.relayToken);
        }
        for (const QString& secret : secrets) {
            EXPECT_FALSE(logs.mentions(secret.toStdString())) << "a secret reached the log";
        }
    }

    static inline const QString CreateRoute = QStringLiteral("POST /sessions/create");
    static inline const QString AckRoute = QStringLiteral("POST /sessions/{id}/handshake-ack");
    static inline const QString CompleteRoute = QStringLiteral("PATCH /sessions/{id}/complete");
    static inline const QString CloseRoute = QStringLiteral("PATCH /sessions/{id}/close");

    LogCapture logs; // first: outlives everything that logs
    TestBackend backend;
    std::unique_ptr<EngineSide> side;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<ScriptedPeer> otherPeer;
    std::size_t logMark = 0;
};

} // namespace kivanto::test
