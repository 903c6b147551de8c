// The engine's failure table: for each failure it can meet on real traffic, the one log line, the sessionError
// text, whether the clean-up ran and whether an acknowledgement left. The handshake values come from a scripted
// peer that sends something else than its real ones: nothing, text that does not parse, or a point off the
// curve. (A key pair, SPAKE2 state or cipher that cannot be made, and streaming that cannot start, have no
// trigger on a working machine.)

#include "session/SessionFixture.h"

#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"

#include <functional>
#include <ostream>
#include <string>

namespace kivanto::test {
namespace {

using nlohmann::json;
using Fault = TestBackend::Fault;
using Role = ScriptedPeer::Role;
using Level = spdlog::level::level_enum;

// A real public key with one bit of its point's Y flipped: it parses as text but is not on the curve.
QString offCurveKey()
{
    EcdhKeyExchange ecdh;
    QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(ecdh.publicKeyBase64()));
    der[der.size() - 1] = char(der[der.size() - 1] ^ 1);
    return QString::fromLatin1(der.toBase64());
}

// A real SPAKE2 element with one bit of its Y flipped.
QString offCurveElement()
{
    Spake2 spake(SessionFixture::Password.toStdString(), Spake2::Role::Target);
    std::string hex = spake.ourElementHex();
    hex.back() = hex.back() == '0' ? '1' : '0';
    return QString::fromStdString(hex);
}

struct FailureRow {
    const char* name;
    std::function<void(SessionFixture&)> run; // brings the engine up and makes it fail
    Level level;
    std::string logLine; // exact text
    QString error;
    bool cleanedUp;
    int acknowledgements; // acknowledgements the engine sent; -1 when it plays Master
};

void PrintTo(const FailureRow& row, std::ostream* os)
{
    *os << row.name;
}

// The engine offers; the scripted Target answers with `values`.
std::function<void(SessionFixture&)> masterGetsAck(ScriptedPeer::HandshakeValues values)
{
    return [values](SessionFixture& f) {
        f.start(Role::Target, {.password = SessionFixture::Password, .handshake = values});
        f.engine().initiateSession(f.peer->clientId(), SessionFixture::Password);
    };
}

// The scripted Master offers with `values`; the engine's host accepts.
std::function<void(SessionFixture&)> targetGetsOffer(ScriptedPeer::HandshakeValues values,
                                                     QString sessionPassword = SessionFixture::Password)
{
    return [values, sessionPassword](SessionFixture& f) {
        EngineSide::Setup setup = f.engineSetup();
        setup.sessionPassword = sessionPassword;
        f.start(Role::Master, {.password = SessionFixture::Password, .handshake = values}, setup);
        f.peer->offerSession(f.side->clientId());
    };
}

std::function<void(SessionFixture&)> creationReply(const QByteArray& body)
{
    return [body](SessionFixture& f) {
        f.start(Role::Target);
        f.backend.setFault(SessionFixture::CreateRoute, Fault::reply(200, body));
        f.engine().initiateSession(f.peer->clientId(), SessionFixture::Password);
    };
}

std::function<void(SessionFixture&)> sessionFailed(const char* reason)
{
    return [reason](SessionFixture& f) {
        f.reachMasterHandshaking();
        f.backend.model().signalClient(
            f.side->clientId(),
            {{"type", "SESSION_FAILED"}, {"session_id", f.engine().sessionId().toStdString()}, {"reason", reason}});
    };
}

std::vector<FailureRow> rows()
{
    const QString authentication = QStringLiteral("Authentication failed");
    const QString derivation = QStringLiteral("ECDH key derivation failed");
    const QString invalidData = QStringLiteral("Server returned invalid session data");

    // clang-format off
    return {
        // the creation reply
        {"CreationReplyWithoutSessionId", creationReply(R"({"relay_token":"t"})"), Level::err,
         "Session creation response missing session_id", invalidData, false, -1},
        {"CreationReplySessionIdNotText", creationReply(R"({"session_id":["s"]})"), Level::err,
         "Session creation response missing session_id", invalidData, false, -1},
        {"CreationReplyNotAnObject", creationReply(R"(["session_id"])"), Level::err,
         "Session creation response missing session_id", invalidData, false, -1},

        // the Target's acknowledgement, at the Master
        {"AckWithoutKey", masterGetsAck({.ecdhPublicKey = QString()}), Level::err,
         "Handshake ACK missing target ECDH public key", "Missing target ECDH public key", false, -1},
        {"AckWithoutElement", masterGetsAck({.spake2Element = QString()}), Level::err,
         "Handshake ACK missing target SPAKE2 element", authentication, false, -1},
        {"AckWithMalformedElement", masterGetsAck({.spake2Element = "04zz"}), Level::err,
         "SPAKE2 shared-secret computation failed (Master)", authentication, false, -1},
        {"AckWithOffCurveElement", masterGetsAck({.spake2Element = offCurveElement()}), Level::err,
         "SPAKE2 shared-secret computation failed (Master)", authentication, false, -1},
        {"AckWithMalformedKey", masterGetsAck({.ecdhPublicKey = "not base64 at all"}), Level::err,
         "ECDH key derivation failed", derivation, false, -1},
        {"AckWithOffCurveKey", masterGetsAck({.ecdhPublicKey = offCurveKey()}), Level::err,
         "ECDH key derivation failed", derivation, false, -1},

        // the Master's offer, at the Target: the element is checked before anything is sent, the key after
        {"OfferWithoutElement", targetGetsOffer({.spake2Element = QString()}), Level::err,
         "Session offer carries no SPAKE2 element of the master; refusing it", authentication, false, 0},
        {"OfferWithoutLocalPassword", targetGetsOffer({}, QString()), Level::err,
         "SPAKE2 requested but no local session password is set",
         "Session password not available for authentication", false, 0},
        {"OfferWithMalformedElement", targetGetsOffer({.spake2Element = "not hex"}), Level::err,
         "SPAKE2 shared-secret computation failed (Target)", authentication, false, 0},
        {"OfferWithOffCurveElement", targetGetsOffer({.spake2Element = offCurveElement()}), Level::err,
         "SPAKE2 shared-secret computation failed (Target)", authentication, false, 0},
        {"OfferWithMalformedKey", targetGetsOffer({.ecdhPublicKey = "AAAA"}), Level::err,
         "ECDH key derivation failed (Target side)", derivation, false, 1},
        {"OfferWithOffCurveKey", targetGetsOffer({.ecdhPublicKey = offCurveKey()}), Level::err,
         "ECDH key derivation failed (Target side)", derivation, false, 1},

        // failures that clean up
        {"HandshakeTimeout",
         [](SessionFixture& f) { f.reachMasterHandshaking(SessionFixture::ShortHandshake); }, Level::err,
         "Handshake timeout (30s)", "Connection timed out — remote side did not respond", true, -1},
        {"SessionFailedAgentStarting", sessionFailed("agent_starting"), Level::err, "Session @ failed: agent_starting",
         "Remote side is starting up — please try again in a few seconds", true, -1},
        {"SessionFailedTargetUnavailable", sessionFailed("target_unavailable"), Level::err,
         "Session @ failed: target_unavailable", "Remote side is not available — no user is logged in", true, -1},
        {"SessionFailedOtherReason", sessionFailed("quota\nexceeded"), Level::err, "Session @ failed: quota\\nexceeded",
         "Connection failed: quota\nexceeded", true, -1},
        {"RequestFailed",
         [](SessionFixture& f) {
             f.start(Role::Target);
             f.backend.setFault(SessionFixture::CreateRoute, Fault::reply(503, "Service Unavailable"));
             f.engine().initiateSession(f.peer->clientId(), SessionFixture::Password);
         },
         Level::err, "API error during session setup: Session creation failed", "Session creation failed", true, -1},
        {"TransportFailed",
         [](SessionFixture& f) {
             f.reachConnected();
             f.backend.relay().inject(f.engine().sessionId(), {QByteArray::fromHex("0200000000")});
         },
         Level::err, "Transport failed: All connection methods failed. Last error: Invalid channel type in frame header",
         "Transport failed: All connection methods failed. Last error: Invalid channel type in frame header", true, -1},
    };
    // clang-format on
}

class SessionFailures : public SessionFixture, public testing::WithParamInterface<FailureRow> {};

TEST_P(SessionFailures, LogLineErrorTextAndCleanUpAsTheTableSays)
{
    const FailureRow& row = GetParam();
    row.run(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitState(SessionState::Failed));
    ASSERT_TRUE(waitApiIdle());

    QString error = row.error;
    EXPECT_EQ(errors(), QStringList{QStringLiteral(R"(sessionError("%1"))").arg(error.replace("\n", "\\n"))});
    std::string logLine = row.logLine;
    if (const auto at = logLine.find('@'); at != std::string::npos) {
        ASSERT_EQ(backend.model().sessions().size(), 1);
        logLine.replace(at, 1, backend.model().sessions().first().id.toStdString());
    }
    EXPECT_TRUE(logs.contains(row.level, logLine)) << logLine;
    EXPECT_EQ(logs.countStartingWith(logLine), 1);
    // The clean-up clears the session's values and role; without it they stay for the next attempt to replace.
    EXPECT_EQ(logs.hasLineStartingWith("Session cleanup"), row.cleanedUp);
    EXPECT_EQ(engine().role() == SessionRole::None, row.cleanedUp);
    if (row.acknowledgements >= 0) {
        EXPECT_EQ(backend.requestsTo(AckRoute).size(), row.acknowledgements);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionFailures, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
