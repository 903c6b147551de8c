/*
 * Drives SignalingClient against an in-process TestBackend over TLS WebSockets and checks what it
 * does: how each incoming JSON frame maps to a signal and to log lines, how AUTH and AUTH_OK gate
 * the connected state, how failed or stalled attempts back off and stop after ten tries, how
 * disconnect() and the connect timeout end attempts, how the server URL becomes the WebSocket URL,
 * and which certificates the socket accepts. Most tests share SignalingFixture, which starts the
 * backend, registers one device with a token and records every client signal and log line. Tests
 * then push frames from the backend or change its Behaviour, and wait on the recorders. Because
 * frames are handled asynchronously, pushAndSettle and outlast turn "it was handled" and "nothing
 * more came" into waits on a later event.
 */
#include "network/backend/SignalingClient.h"

#include "backend/TestBackend.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QMetaMethod>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace kivanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Behaviour = SignalingEndpoint::Behaviour;

// Every signal of a SignalingClient but messageReceived, which the tests read as parsed values instead.
QStringList signalsButMessageReceived()
{
    QStringList names;
    const QMetaObject& meta = SignalingClient::staticMetaObject;
    // Starting at methodOffset skips the methods of the base classes, such as QObject::destroyed,
    // so only signals SignalingClient declares itself are recorded.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() != "messageReceived") {
            names.append(QString::fromLatin1(method.name()));
        }
    }
    return names;
}

// The text lines logged at info level or above, as "level|text".
QStringList importantLines(const LogCapture& logs)
{
    QStringList out;
    for (const LogCapture::Line& line : logs.lines()) {
        // spdlog levels ascend from trace, so this keeps info, warning, error and critical and
        // drops debug and trace lines. The level name comes from spdlog, so warnings read as
        // "warning|…".
        if (line.level >= spdlog::level::info) {
            out.append(QString::fromStdString(std::string(spdlog::level::to_string_view(line.level).data()) + "|"
                                              + line.text));
        }
    }
    return out;
}

// Texts only, without their level, of the captured lines that begin with prefix, in logging order.
// This lets a test compare a sequence such as the back-off steps exactly.
QStringList linesStartingWith(const LogCapture& logs, const std::string& prefix)
{
    QStringList out;
    for (const std::string& text : logs.textsStartingWith(prefix)) {
        out.append(QString::fromStdString(text));
    }
    return out;
}

// A backend with one registered device and a signaling client for it whose back-off is shortened to
// 10 ms doubling up to 300 ms (the default is 1 s up to 30 s).
class SignalingFixture : public ::testing::Test {
protected:
    // A frame of a type the client does not handle: it reaches only messageReceived and logs
    // nothing at info or above. Its arrival marks that everything pushed before it on the same
    // connection was handled.
    static constexpr auto Sentinel = R"({"type":"TEST_SENTINEL"})";

    // The test CA is trusted before any socket is made, and the token is issued for the device
    // just registered. An ASSERT failing here ends SetUp early, and gtest then skips the test
    // body.
    void SetUp() override
    {
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        device = backend.model().addClient(QStringLiteral("box"), QStringLiteral("fp-box"));
        token = backend.model().issueToken(device.id);
        client = makeClient();
        // Two recorders split the signals, so signal lines compare as text while messages compare
        // as parsed JSON. Both refer to *client, which must outlive them.
        signals_ = std::make_unique<SignalRecorder>(*client, signalsButMessageReceived());
        messages = std::make_unique<SignalRecorder>(*client, QStringList{QStringLiteral("messageReceived")});
    }

    // A client with the short back-off.
    static std::unique_ptr<SignalingClient> makeClient()
    {
        // Doubling from 10 ms gives 10, 20, 40, 80, 160 and then 320, which the cap cuts to 300;
        // the reconnect tests expect exactly that sequence. connectTimeout keeps its default.
        return std::make_unique<SignalingClient>(
            SignalingClient::Options{.firstReconnectDelay = 10ms, .maxReconnectDelay = 300ms});
    }

    void connectAuthenticated()
    {
        // The wait is for the connected signal, which comes only after the backend answers
        // AUTH_OK, not when the socket opens. Callers wrap this in ASSERT_NO_FATAL_FAILURE,
        // because an ASSERT inside a helper only returns from the helper.
        client->connectToServer(backend.url(), device.id, token);
        ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));
    }

    // The messages the client emitted through messageReceived since the last clear, as parsed.
    std::vector<json> received() const
    {
        std::vector<json> out;
        // Each recorded emission is a list of arguments; the message is the first, held in a
        // QVariant that qvariant_cast unwraps back into json.
        for (const QVariantList& arguments : messages->arguments(QStringLiteral("messageReceived"))) {
            out.push_back(qvariant_cast<json>(arguments.at(0)));
        }
        return out;
    }

    // Pushes `text`, then a message of unknown type behind it; once that one arrived, `text` was handled.
    bool pushAndSettle(const QString& text)
    {
        // Counting from the current size spares the caller from clearing the recorder. push
        // returns how many connections the text went to; anything but 1 means the device is not
        // connected exactly once, and the wait would prove nothing.
        const auto seen = received().size();
        if (backend.signaling().push(device.id, text) != 1
            || backend.signaling().push(device.id, QString::fromLatin1(Sentinel)) != 1) {
            return false;
        }
        return waitFor([&] {
            const std::vector<json> now = received();
            // The sentinel must be the newest message and the count must have grown. Frames on one
            // WebSocket arrive in order, so by then text was processed, whether or not it produced
            // a message.
            return now.size() > seen && now.back() == json::parse(Sentinel);
        });
    }

    // Runs the event loop until a timer of `span`, started now, has fired. A timer the client started
    // earlier for a shorter delay has fired by then as well, however slow the machine: Qt runs due timers
    // in the order of their due times. So a reconnect that did not come by then was never scheduled.
    static void outlast(std::chrono::milliseconds span)
    {
        bool passed = false;
        // PreciseTimer keeps the timer from firing early, which a coarse timer may do within 5%,
        // so the client's earlier, shorter timers are surely due first.
        QTimer::singleShot(span, Qt::PreciseTimer, [&passed] { passed = true; });
        // The extra 10 s only bounds a stuck event loop; the wait normally ends as soon as the
        // timer fires.
        ASSERT_TRUE(waitFor([&passed] { return passed; }, span + 10s));
    }

    QStringList receivedByBackend()
    {
        QStringList texts;
        // Texts in the order the backend got them, across all connections, so the repeated AUTH
        // frames of reconnects are counted too.
        for (const SignalingEndpoint::Message& message : backend.signaling().received()) {
            texts.append(message.text);
        }
        return texts;
    }

    // The exact AUTH frame the client sends: keys in alphabetical order, as nlohmann::json prints
    // objects by default, with the raw token inserted.
    QString authText() const { return QStringLiteral(R"({"token":"%1","type":"AUTH"})").arg(token); }

    // Declared first, so it is destroyed last. Members go in reverse order: the recorders are
    // destroyed before the client they watch, and the client before the backend, while logs still
    // captures whatever their teardown writes.
    LogCapture logs;
    TestBackend backend;
    BackendModel::Client device;
    QString token;
    std::unique_ptr<SignalingClient> client;
    std::unique_ptr<SignalRecorder> signals_; // all signals but messageReceived
    std::unique_ptr<SignalRecorder> messages;
};

// ---- Incoming messages: each type to its signal, members read with defaults, bad input logged and dropped.

TEST_F(SignalingFixture, EveryIncomingMessageReachesItsSignalWithMembersReadByDefault)
{
    // One pushed frame and what it must produce: the signal lines as SignalRecorder prints them,
    // the important log lines, and whether the frame itself came out of messageReceived.
    struct Case {
        const char* what;
        QString text;
        QStringList signalLines;
        QStringList logLines; // info and above, "level|text"; a text ending in "…" is a prefix
        bool parsed = true;   // emitted through messageReceived
    };
    // clang-format off
    const Case cases[] = {
        // Every type with all its members.
        {"handshake request", R"({"type":"SESSION_HANDSHAKE_REQUEST","session_id":"s-1","master_client_id":"111222333","purpose":"remote_control"})",
         {R"(sessionHandshakeRequest("s-1", "111222333", "remote_control"))"}, {}},
        {"auto accept", R"({"type":"SESSION_AUTO_ACCEPT","session_id":"s-2","master_client_id":"111222333","master_ecdh_public_key":"ecdh-pub","relay_token":"relay-tok","master_spake2_element":"spake-el"})",
         {R"(sessionAutoAccept("s-2", "111222333", "ecdh-pub", "relay-tok", "spake-el"))"},
         {"info|Session auto-accepted: s-2 from 111222333"}},
        {"handshake ack", R"({"type":"SESSION_HANDSHAKE_ACK","session_id":"s-3","state":"accepted","target_ecdh_public_key":"t-ecdh","target_spake2_element":"t-spake"})",
         {R"(sessionHandshakeAck("s-3", "accepted", "t-ecdh", "t-spake"))"}, {"info|Session handshake ACK: s-3 state=accepted"}},
        {"session failed", R"({"type":"SESSION_FAILED","session_id":"s-4","reason":"target_unavailable"})",
         {R"(sessionFailed("s-4", "target_unavailable"))"}, {"warning|Session failed: s-4 reason=target_unavailable"}},
        {"ice offer", R"({"type":"ICE_OFFER","session_id":"s-5","from_client_id":"444555666","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})",
         {R"(iceOffer("s-5", "444555666", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"))"}, {}},
        {"ice answer", R"({"type":"ICE_ANSWER","session_id":"s-6","from_client_id":"444555666","sdp":"v=0"})",
         {R"(iceAnswer("s-6", "444555666", "v=0"))"}, {}},
        {"ice candidate", R"({"type":"ICE_CANDIDATE","session_id":"s-7","from_client_id":"444555666","candidate":"candidate:1 1 UDP 2122260223 192.0.2.4 50000 typ host","mid":"0"})",
         {R"(iceCandidate("s-7", "444555666", "candidate:1 1 UDP 2122260223 192.0.2.4 50000 typ host", "0"))"}, {}},
        {"non-ASCII text survives", R"({"type":"SESSION_FAILED","session_id":"s-ü","reason":"Zeitüberschreitung ✓"})",
         {R"(sessionFailed("s-ü", "Zeitüberschreitung ✓"))"}, {"warning|Session failed: s-ü reason=Zeitüberschreitung ✓"}},

        // Members absent or of another type read as empty text.
        {"auto accept without relay token, numeric session id", R"({"type":"SESSION_AUTO_ACCEPT","session_id":42,"master_client_id":"111222333","master_ecdh_public_key":"ecdh-pub","master_spake2_element":"spake-el"})",
         {R"(sessionAutoAccept("", "111222333", "ecdh-pub", "", "spake-el"))"}, {"info|Session auto-accepted:  from 111222333"}},
        {"failed with array id and null reason", R"({"type":"SESSION_FAILED","session_id":["s-8"],"reason":null})",
         {R"(sessionFailed("", ""))"}, {"warning|Session failed:  reason="}},
        {"ack with only a type", R"({"type":"SESSION_HANDSHAKE_ACK"})", {R"(sessionHandshakeAck("", "", "", ""))"},
         {"info|Session handshake ACK:  state="}},
        {"answer with object sender and boolean sdp", R"({"type":"ICE_ANSWER","session_id":"s-9","from_client_id":{"id":"1"},"sdp":true})",
         {R"(iceAnswer("s-9", "", ""))"}, {}},
        {"candidate without mid, extra members ignored", R"({"type":"ICE_CANDIDATE","session_id":"s-10","from_client_id":"444555666","candidate":"c","extra":{"x":1}})",
         {R"(iceCandidate("s-10", "444555666", "c", ""))"}, {}},

        // Nothing beyond messageReceived.
        {"unknown type", R"({"type":"SOMETHING_NEW","session_id":"s-11"})", {}, {}},
        {"type compared exactly", R"({"type":"ice_offer","session_id":"s-12","sdp":"v=0"})", {}, {}},
        {"no type", R"({"session_id":"s-13","sdp":"v=0"})", {}, {}},
        {"numeric type", R"({"type":7})", {}, {}},
        {"array", R"(["ICE_OFFER",{"type":"ICE_OFFER"}])", {}, {}},
        {"number", "42", {}, {}},
        {"string", R"("SESSION_FAILED")", {}, {}},

        // Not JSON: a warning, and nothing at all is emitted.
        {"truncated object", R"({"type":"SESSION_FAILED","session_id":)", {},
         {"warning|Failed to parse signaling message: …"}, false},
        {"plain text", "hello", {}, {"warning|Failed to parse signaling message: …"}, false},
        {"empty frame", "", {}, {"warning|Failed to parse signaling message: …"}, false},
        {"two objects", R"({"type":"ICE_OFFER"}{"type":"ICE_ANSWER"})", {},
         {"warning|Failed to parse signaling message: …"}, false},
    };
    // clang-format on

    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    // One connection serves every case. Clearing the recorders and the log first means each
    // comparison sees only that case's frame and its sentinel.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signals_->clear();
        messages->clear();
        logs.clear();
        ASSERT_TRUE(pushAndSettle(c.text));

        EXPECT_EQ(signals_->lines(), c.signalLines);
        const std::vector<json> parsed = received();
        // A parsed frame yields two messages, the frame and the sentinel. A frame that fails to
        // parse yields only the sentinel, showing that the client dropped it and kept reading.
        ASSERT_EQ(parsed.size(), c.parsed ? 2u : 1u);
        if (c.parsed) {
            // Comparing parsed values rather than texts makes whitespace and key order irrelevant.
            // Scalars and arrays count too: the frame 42 must come out as the number 42.
            EXPECT_EQ(parsed.front(), json::parse(c.text.toStdString()));
        }
        const QStringList logged = importantLines(logs);
        // The sizes must match before the indexed loop; on a mismatch, the streamed text shows
        // everything that was logged.
        ASSERT_EQ(logged.size(), c.logLines.size()) << logged.join(QLatin1Char('\n')).toStdString();
        for (qsizetype i = 0; i < logged.size(); ++i) {
            const QString& expected = c.logLines[i];
            // An expected line ending in … is a prefix. The parser's own message follows it, and
            // its wording belongs to the JSON library, so only its presence is checked, by
            // requiring the logged line to be longer than the expected text.
            if (expected.endsWith(QChar(u'…'))) {
                EXPECT_TRUE(logged[i].startsWith(expected.chopped(1))) << logged[i].toStdString();
                EXPECT_GT(logged[i].size(), expected.size()) << "the parser's error text is missing";
            } else {
                EXPECT_EQ(logged[i], expected);
            }
        }
        // The relay token is a credential of the session: it is never written to the log.
        EXPECT_FALSE(logs.mentions("relay-tok"));
        // No frame in the table, not even one that fails to parse, closes the connection.
        EXPECT_TRUE(client->isConnected());
    }
}

TEST_F(SignalingFixture, DebugLineShowsTheMessageWithoutItsRelayToken)
{
    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    logs.clear();
    signals_->clear();
    ASSERT_TRUE(pushAndSettle(
        R"({"type":"SESSION_AUTO_ACCEPT","session_id":"s-1","master_client_id":"111222333","relay_token":"rt-secret-4711","master_ecdh_public_key":"k","master_spake2_element":"e"})"));
    // The dumped JSON is serialised again with keys in alphabetical order and the relay_token
    // member removed. The signal checked below still carries the token, so the removal touches
    // only the logged copy.
    EXPECT_EQ(
        linesStartingWith(logs, "Signaling message: ").first().toStdString(),
        R"(Signaling message: {"master_client_id":"111222333","master_ecdh_public_key":"k","master_spake2_element":"e","session_id":"s-1","type":"SESSION_AUTO_ACCEPT"})");
    EXPECT_FALSE(logs.mentions("rt-secret-4711"));
    EXPECT_EQ(signals_->lines(), QStringList{R"(sessionAutoAccept("s-1", "111222333", "k", "rt-secret-4711", "e"))"});
}

// A message nested deeper than 64 levels is refused before parsing with the parse-failure line; copying a
// parsed tree a million levels deep would overflow the stack.
TEST_F(SignalingFixture, MessageNestedDeeperThan64LevelsIsRefusedBeforeParsing)
{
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
    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signals_->clear();
        messages->clear();
        logs.clear();
        // A message of a known type whose "extra" member holds the rest of the levels as arrays.
        const QString text = QStringLiteral(R"({"type":"SESSION_FAILED","session_id":"s-1","reason":"r","extra":)")
                             + QString(c.levels - 1, u'[') + QString(c.levels - 1, u']') + u'}';
        ASSERT_TRUE(pushAndSettle(text));

        const std::vector<json> parsed = received();
        ASSERT_EQ(parsed.size(), c.parsed ? 2u : 1u);
        if (c.parsed) {
            EXPECT_EQ(parsed.front(), json::parse(text.toStdString()));
            // At the limit, the extra member is ignored and the known type still emits its signal;
            // otherwise only the sentinel arrives.
            EXPECT_EQ(signals_->lines(), QStringList{QStringLiteral(R"(sessionFailed("s-1", "r"))")});
        } else {
            EXPECT_TRUE(signals_->lines().isEmpty());
            // The refusal uses the same prefix as a parse failure but a fixed reason, so the exact
            // text is compared. It is logged once, at warning level.
            EXPECT_EQ(linesStartingWith(logs, "Failed to parse signaling message: "),
                      QStringList{QStringLiteral("Failed to parse signaling message: nested deeper than 64 levels")});
            EXPECT_TRUE(
                logs.contains(spdlog::level::warn, "Failed to parse signaling message: nested deeper than 64 levels"));
        }
        EXPECT_TRUE(client->isConnected());
    }
}

// A receiver that throws (as a transport refusing a remote description does) ends the handling of that one
// message; the connection and the next message are unaffected.
TEST_F(SignalingFixture, ReceiverThatThrowsEndsOnlyItsOwnMessage)
{
    // Both receivers use the client as context object and run in the emitting thread, in the order
    // they were connected, so the throwing one runs first.
    QObject::connect(client.get(), &SignalingClient::sessionFailed, client.get(),
                     [](const QString&, const QString&) { throw std::runtime_error("receiver refused it"); });
    bool laterReceiverRan = false;
    QObject::connect(client.get(), &SignalingClient::sessionFailed, client.get(),
                     [&](const QString&, const QString&) { laterReceiverRan = true; });
    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    logs.clear();

    // Each push settles, so the exception has been dealt with before the second frame is sent, and
    // that frame must still emit iceAnswer.
    ASSERT_TRUE(pushAndSettle(R"({"type":"SESSION_FAILED","session_id":"s-1","reason":"x"})"));
    ASSERT_TRUE(pushAndSettle(R"({"type":"ICE_ANSWER","session_id":"s-1","from_client_id":"2","sdp":"v=0"})"));

    // The exception's message is logged under the parse-failure prefix. The later receiver of the
    // same signal is skipped, because the emission itself was cut off.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to parse signaling message: receiver refused it"));
    EXPECT_FALSE(laterReceiverRan);
    EXPECT_EQ(signals_->count(QStringLiteral("iceAnswer")), 1);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(signals_->count(QStringLiteral("disconnected")), 0);
}

// ---- Authentication.

TEST_F(SignalingFixture, AuthenticatesWithItsTokenAndCountsAsConnectedOnlyOnAuthOk)
{
    // Done by hand rather than through connectAuthenticated, so the log is checked from the very
    // start of the attempt.
    client->connectToServer(backend.url(), device.id, token);
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));

    // The AUTH frame is the only thing sent, and it is sent first. The backend marks the
    // connection authenticated for the device id in the URL.
    EXPECT_EQ(receivedByBackend(), QStringList{authText()});
    const QList<SignalingEndpoint::Connection> connections = backend.signaling().connections();
    ASSERT_EQ(connections.size(), 1);
    EXPECT_EQ(connections.first().clientId, device.id);
    EXPECT_TRUE(connections.first().authenticated);
    // The info-level record of a good connect is exactly these three lines, with https mapped to
    // wss and the device id appended as the path.
    EXPECT_EQ(importantLines(logs),
              (QStringList{QStringLiteral("info|Connecting to signaling server: wss://127.0.0.1:%1/ws/clients/%2")
                               .arg(backend.port())
                               .arg(device.id),
                           QStringLiteral("info|Signaling WebSocket connected, sending auth"),
                           QStringLiteral("info|Signaling auth confirmed")}));
    // The token travels only in the AUTH frame; no captured log line contains it.
    EXPECT_FALSE(logs.mentions(token.toStdString()));
}

// An open socket is not yet a confirmed connection, but what is sent on it goes out.
TEST_F(SignalingFixture, MessageSentAfterTheSocketOpensButBeforeAuthOkGoesOut)
{
    Behaviour silent;
    // With AUTH ignored, the socket opens and the AUTH arrives, but AUTH_OK never does, which
    // leaves the client between open and confirmed.
    silent.onAuth = Behaviour::OnAuth::Ignore;
    backend.signaling().setBehaviour(silent);

    client->connectToServer(backend.url(), device.id, token);
    // One received frame, the AUTH, shows the socket is open.
    ASSERT_TRUE(waitFor([&] { return backend.signaling().received().size() == 1; }));
    // isConnected follows the socket, not the confirmation: it is true here while connected has
    // not been emitted.
    EXPECT_TRUE(client->isConnected());
    client->sendMessage({{"type", "SET_PAIRING_CODE"}, {"code", "042917"}});
    ASSERT_TRUE(waitFor([&] { return backend.signaling().received().size() == 2; }));

    EXPECT_EQ(receivedByBackend(),
              (QStringList{authText(), QStringLiteral(R"({"code":"042917","type":"SET_PAIRING_CODE"})")}));
    EXPECT_EQ(signals_->count(QStringLiteral("connected")), 0);
    EXPECT_FALSE(logs.mentions("Cannot send message"));

    // Pushing AUTH_OK by hand completes the exchange the backend skipped.
    backend.signaling().push(device.id, QStringLiteral(R"({"type":"AUTH_OK"})"));
    EXPECT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));
}

TEST_F(SignalingFixture, RejectedAuthenticationClosesAndNeverReconnects)
{
    // All tokens are made before the cases. expiredToken is issued and then expired; freshToken is
    // issued afterwards for the same device. otherToken belongs to a second device, so it is valid
    // but not for this device's URL.
    const QString otherToken =
        backend.model().issueToken(backend.model().addClient(QStringLiteral("other"), QStringLiteral("fp-other")).id);
    const QString expiredToken = backend.model().issueToken(device.id);
    backend.model().expireTokens(device.id);
    const QString freshToken = backend.model().issueToken(device.id);
    struct Case {
        const char* what;
        QString token;
    };
    // clang-format off
    const Case cases[] = {
        {"unknown token", QStringLiteral("not-a-token")},
        {"expired token", expiredToken},
        {"another device's token", otherToken},
        {"empty token", QString()},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client per case keeps one case's state, such as a pending reconnect, away from
        // the next; the fixture's client stays unused until the end.
        auto rejected = makeClient();
        SignalRecorder seen(*rejected, signalsButMessageReceived());
        logs.clear();
        // Counting connections beforehand lets the test check that exactly one was opened for this
        // case.
        const auto connectionsBefore = backend.signaling().connections().size();

        rejected->connectToServer(backend.url(), device.id, c.token);
        ASSERT_TRUE(waitFor([&] { return seen.count(QStringLiteral("disconnected")) == 1; }));

        EXPECT_TRUE(logs.contains(spdlog::level::err, "Signaling auth rejected by server — not reconnecting"));
        // The close comes first, then the report.
        EXPECT_EQ(seen.lines(),
                  (QStringList{QStringLiteral("disconnected()"),
                               QStringLiteral(R"(connectionError("Authentication rejected by server"))")}));
        EXPECT_FALSE(logs.mentions("Reconnecting in"));
        // Well past the first back-off delay, no attempt came.
        ASSERT_NO_FATAL_FAILURE(outlast(100ms));
        EXPECT_FALSE(logs.mentions("Attempting reconnect"));
        // Ended on purpose: not a cycle that gave up.
        EXPECT_FALSE(rejected->hasGivenUp());
        // The client closed the connection itself, with the normal closure code.
        ASSERT_TRUE(waitFor([&] { return !backend.signaling().connections().last().open; }));
        const QList<SignalingEndpoint::Connection> connections = backend.signaling().connections();
        EXPECT_EQ(connections.size(), connectionsBefore + 1);
        EXPECT_EQ(connections.last().closeCode, 1000);
        // The backend refused the token, so it never marked the connection authenticated.
        EXPECT_FALSE(connections.last().authenticated);
    }

    // The device's valid token still works: the rejection was about the token, not the endpoint.
    client->connectToServer(backend.url(), device.id, freshToken);
    EXPECT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));
}

// ---- Reconnecting.

TEST_F(SignalingFixture, ConnectionsClosedBeforeAuthOkBackOffExponentiallyAndStopAfterTenAttempts)
{
    Behaviour closing;
    // The backend closes each socket right after AUTH, so every attempt opens and sends AUTH but
    // is closed before AUTH_OK, and none counts as connected.
    closing.onAuth = Behaviour::OnAuth::Close;
    closing.closeCode = QWebSocketProtocol::CloseCodeBadOperation;
    backend.signaling().setBehaviour(closing);

    client->connectToServer(backend.url(), device.id, token);
    // Eleven disconnects: the first connection plus ten reconnects, the last of which ends the
    // cycle.
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("disconnected")) == 11; }));

    // Doubling from 10 ms reaches 160 at attempt 5. The next step, 320, would exceed
    // maxReconnectDelay, so attempts 6 to 10 wait 300 ms.
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting in "),
              (QStringList{"Reconnecting in 10 ms (attempt 1/10)", "Reconnecting in 20 ms (attempt 2/10)",
                           "Reconnecting in 40 ms (attempt 3/10)", "Reconnecting in 80 ms (attempt 4/10)",
                           "Reconnecting in 160 ms (attempt 5/10)", "Reconnecting in 300 ms (attempt 6/10)",
                           "Reconnecting in 300 ms (attempt 7/10)", "Reconnecting in 300 ms (attempt 8/10)",
                           "Reconnecting in 300 ms (attempt 9/10)", "Reconnecting in 300 ms (attempt 10/10)"}));
    // Well past the longest back-off delay, no eleventh attempt came.
    ASSERT_NO_FATAL_FAILURE(outlast(600ms));
    const QStringList attempts = linesStartingWith(logs, "Attempting reconnect ");
    ASSERT_EQ(attempts.size(), 10);
    EXPECT_EQ(attempts.first(), QStringLiteral("Attempting reconnect 1/10"));
    EXPECT_EQ(attempts.last(), QStringLiteral("Attempting reconnect 10/10"));
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting to signaling server: ").size(), 10);
    EXPECT_EQ(signals_->count(QStringLiteral("connected")), 0);
    // hasGivenUp marks a cycle that ran out of attempts, unlike one ended by a rejection or by
    // disconnect().
    EXPECT_TRUE(client->hasGivenUp());
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Signaling gave up after 10 reconnect attempts"));

    // Every attempt opened a socket and sent the stored token: an open socket did not reset the count.
    const QStringList sent = receivedByBackend();
    // Eleven frames, all AUTH: each attempt sent the token kept from connectToServer.
    EXPECT_EQ(sent.size(), 11);
    EXPECT_EQ(sent.count(authText()), 11);
    EXPECT_EQ(backend.signaling().connections().size(), 11);

    // A later connectToServer starts afresh.
    backend.signaling().setBehaviour(Behaviour{});
    // Behaviour{} restores the default, which answers AUTH with AUTH_OK. The new call clears the
    // given-up state at once, before any connection opens.
    client->connectToServer(backend.url(), device.id, token);
    EXPECT_FALSE(client->hasGivenUp());
    EXPECT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));
}

TEST_F(SignalingFixture, AuthOkAfterFailedAttemptsResetsTheBackOff)
{
    Behaviour closing;
    closing.onAuth = Behaviour::OnAuth::Close;
    backend.signaling().setBehaviour(closing);
    client->connectToServer(backend.url(), device.id, token);
    // After three closes, the client has logged attempt 3 at 40 ms; restoring the default then
    // lets that third reconnect authenticate.
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("disconnected")) == 3; }));
    backend.signaling().setBehaviour(Behaviour{});
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 1; }));
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting in ").last(),
              QStringLiteral("Reconnecting in 40 ms (attempt 3/10)"));

    logs.clear();
    // The backend closes the device's connection with GoingAway; close returns how many
    // connections it closed, which must be the one open.
    ASSERT_EQ(backend.signaling().close(device.id, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restart")),
              1);
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 2; }));
    // After AUTH_OK the count starts over: the next close waits the first delay again, at attempt
    // 1, and the reconnect is logged once with the full URL.
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting in "), QStringList{"Reconnecting in 10 ms (attempt 1/10)"});
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting to signaling server: "),
              QStringList{QStringLiteral("Reconnecting to signaling server: wss://127.0.0.1:%1/ws/clients/%2")
                              .arg(backend.port())
                              .arg(device.id)});
    // Five AUTH frames: the first connection and three reconnects before the first AUTH_OK, then
    // the one reconnect after the restart.
    EXPECT_EQ(receivedByBackend().count(authText()), 5);
}

// A connection that fails before it opens backs off like any other, and the client comes back once the
// endpoint does.
TEST_F(SignalingFixture, ConnectionsThatNeverOpenAlsoBackOff)
{
    // Each case breaks the endpoint so that attempts fail before the WebSocket opens, then repairs
    // it while the client is backing off.
    struct Case {
        const char* what;
        std::function<void()> breakEndpoint;
        std::function<void()> repairEndpoint;
    };
    const TestPki& pki = TestPki::shared();
    // The URL is taken while the server listens, and the repair listens again on its port, so the
    // client's stored URL reaches the reopened server.
    const QUrl url = backend.url();
    // clang-format off
    const Case cases[] = {
        {"upgrade refused with an HTTP error on a kept-alive connection",
         [&] {
             Behaviour refusing;
             refusing.refuseUpgrade = true;
             backend.signaling().setBehaviour(refusing);
         },
         [&] { backend.signaling().setBehaviour(Behaviour{}); }},
        {"nothing listening", [&] { backend.server().close(); },
         [&] {
             // An ASSERT inside a lambda returns only from the lambda; the caller wraps the call
             // in ASSERT_NO_FATAL_FAILURE, so a failed listen stops the test.
             ASSERT_TRUE(backend.server().listen(pki.server.certificatePem, pki.server.privateKeyPem,
                                                 QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(url.port())));
         }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto failing = makeClient();
        SignalRecorder seen(*failing, signalsButMessageReceived());
        logs.clear();
        c.breakEndpoint();

        failing->connectToServer(url, device.id, token);
        ASSERT_TRUE(waitFor([&] { return seen.count(QStringLiteral("disconnected")) == 3; }));
        EXPECT_EQ(linesStartingWith(logs, "Reconnecting in "),
                  (QStringList{"Reconnecting in 10 ms (attempt 1/10)", "Reconnecting in 20 ms (attempt 2/10)",
                               "Reconnecting in 40 ms (attempt 3/10)"}));
        // Each failed attempt reports connectionError and logs one socket error line: three of
        // each for the three disconnects.
        EXPECT_EQ(seen.count(QStringLiteral("connectionError")), 3);
        EXPECT_EQ(linesStartingWith(logs, "WebSocket error (").size(), 3);

        ASSERT_NO_FATAL_FAILURE(c.repairEndpoint());
        EXPECT_TRUE(waitFor([&] { return seen.count(QStringLiteral("connected")) == 1; }));
        // Stopping this client keeps its reconnects from running into the next case, which breaks
        // the same endpoint again.
        failing->disconnect();
    }
}

TEST_F(SignalingFixture, SocketErrorIsLoggedWithItsCodeAndReported)
{
    const QUrl url = backend.url();
    // With the listening server closed, the TCP connect is refused at once.
    backend.server().close();
    client->connectToServer(url, device.id, token);
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connectionError")) == 1; }));
    // The number in parentheses is the socket error code; QAbstractSocket::ConnectionRefusedError
    // is 0. The signal carries only the error text.
    EXPECT_TRUE(logs.contains(spdlog::level::err, "WebSocket error (0): Connection refused"));
    EXPECT_EQ(signals_->lines(QStringLiteral("connectionError")),
              QStringList{QStringLiteral(R"(connectionError("Connection refused"))")});
    // Ends the back-off the failure started.
    client->disconnect();
}

TEST_F(SignalingFixture, DefaultBackOffStartsAtOneSecond)
{
    // Default-constructed Options must hold the designed values, which the fixture's shortened
    // values hide elsewhere.
    const SignalingClient::Options designed;
    EXPECT_EQ(designed.firstReconnectDelay, 1000ms);
    EXPECT_EQ(designed.maxReconnectDelay, 30000ms);
    EXPECT_EQ(designed.connectTimeout, 30000ms);

    // The designed constructor runs on them.
    auto untuned = std::make_unique<SignalingClient>();
    SignalRecorder seen(*untuned, signalsButMessageReceived());
    const QUrl url = backend.url();
    backend.server().close();
    untuned->connectToServer(url, device.id, token);
    // Only the first failure is awaited. The reconnect it schedules would come after 1 s, and
    // disconnect() stops it, so the test never waits that long.
    ASSERT_TRUE(seen.wait(QStringLiteral("disconnected")));
    EXPECT_EQ(linesStartingWith(logs, "Reconnecting in "), QStringList{"Reconnecting in 1000 ms (attempt 1/10)"});
    untuned->disconnect();
}

TEST_F(SignalingFixture, DisconnectCancelsAWaitingReconnect)
{
    const QUrl url = backend.url();
    backend.server().close();
    client->connectToServer(url, device.id, token);
    ASSERT_TRUE(signals_->wait(QStringLiteral("disconnected")));
    // The client is now waiting 10 ms before attempt 1.
    ASSERT_EQ(linesStartingWith(logs, "Reconnecting in "), QStringList{"Reconnecting in 10 ms (attempt 1/10)"});
    client->disconnect();
    // The waiting reconnect may have been due before the call; none comes after it.
    const qsizetype attempts = linesStartingWith(logs, "Attempting reconnect ").size();
    ASSERT_NO_FATAL_FAILURE(outlast(100ms));
    EXPECT_EQ(linesStartingWith(logs, "Attempting reconnect ").size(), attempts);
    // At most one attempt, the one already due before disconnect() ran; none came after it.
    EXPECT_LE(attempts, 1);
}

// ---- The connect timeout: an attempt not confirmed in time is aborted, and the back-off takes over.

constexpr std::chrono::milliseconds ConnectTimeout = 200ms;

std::unique_ptr<SignalingClient> makeImpatientClient()
{
    // The same short back-off as makeClient, plus a 200 ms connect timeout, so a stalled attempt
    // ends well within the test's waits.
    return std::make_unique<SignalingClient>(SignalingClient::Options{
        .firstReconnectDelay = 10ms, .maxReconnectDelay = 300ms, .connectTimeout = ConnectTimeout});
}

TEST_F(SignalingFixture, AttemptThatStallsIsAbortedAtTheConnectTimeoutAndTheNextAttemptFollows)
{
    // Accepts TCP and never writes: the TLS handshake never completes.
    QTcpServer silent;
    // Sockets taken from nextPendingConnection are children of the server in Qt, so they stay
    // open, unanswered, until the server goes.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    int silentConnections = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (silent.hasPendingConnections()) {
            silent.nextPendingConnection();
            ++silentConnections;
        }
    });
    // Two ways to stall: at the TLS handshake, before the WebSocket opens, and after AUTH, before
    // AUTH_OK. connectionsSeen counts attempts from the server's side.
    struct Case {
        const char* what;
        QUrl url;
        std::function<void()> stall;
        std::function<int()> connectionsSeen; // by the server
    };
    // clang-format off
    const Case cases[] = {
        {"server that accepts and never writes", QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())),
         [] {}, [&] { return silentConnections; }},
        {"AUTH never answered", backend.url(),
         [&] {
             Behaviour silentAuth;
             silentAuth.onAuth = Behaviour::OnAuth::Ignore;
             backend.signaling().setBehaviour(silentAuth);
         },
         [&] { return int(backend.signaling().connections().size()); }},
    };
    // clang-format on
    const std::string timedOut = "Signaling connection attempt timed out after 200 ms";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.stall();
        logs.clear();
        auto stalled = makeImpatientClient();
        SignalRecorder seen(*stalled, signalsButMessageReceived());

        stalled->connectToServer(c.url, device.id, token);
        // A second connection at the server means the first attempt timed out, was closed and was
        // followed by a reconnect.
        ASSERT_TRUE(waitFor([&] { return c.connectionsSeen() == 2; }));
        const QStringList backOff = linesStartingWith(logs, "Reconnecting in ");
        ASSERT_FALSE(backOff.isEmpty());
        EXPECT_EQ(backOff.first(), QStringLiteral("Reconnecting in 10 ms (attempt 1/10)"));
        // One warning per expired attempt, each followed by the close it caused and a step of the back-off.
        const QStringList expiries = linesStartingWith(logs, "Signaling connection attempt timed out");
        // More attempts may have expired by the time the logs are read, so the counts are compared
        // with each other rather than with a fixed number.
        EXPECT_EQ(expiries.size(), backOff.size());
        EXPECT_EQ(expiries.first().toStdString(), timedOut);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, timedOut));
        const QStringList order =
            importantLines(logs).filter(QRegularExpression(QStringLiteral("timed out|disconnected|Reconnecting in")));
        ASSERT_GE(order.size(), 3);
        EXPECT_EQ(order.mid(0, 3), (QStringList{QStringLiteral("warning|") + QString::fromStdString(timedOut),
                                                QStringLiteral("info|Signaling WebSocket disconnected"),
                                                QStringLiteral("info|Reconnecting in 10 ms (attempt 1/10)")}));
        EXPECT_EQ(seen.count(QStringLiteral("disconnected")), backOff.size());
        EXPECT_EQ(seen.count(QStringLiteral("connected")), 0);

        // disconnect() ends the attempt under way, and its timeout with it.
        stalled->disconnect();
        const qsizetype expired = linesStartingWith(logs, "Signaling connection attempt timed out").size();
        // Twice the timeout: if disconnect() had left a timeout running, its warning would have
        // appeared by then.
        ASSERT_NO_FATAL_FAILURE(outlast(2 * ConnectTimeout));
        EXPECT_EQ(linesStartingWith(logs, "Signaling connection attempt timed out").size(), expired);
    }
}

TEST_F(SignalingFixture, ConfirmedConnectionOutlivesTheConnectTimeout)
{
    auto confirmed = makeImpatientClient();
    SignalRecorder seen(*confirmed, signalsButMessageReceived());
    confirmed->connectToServer(backend.url(), device.id, token);
    ASSERT_TRUE(seen.wait(QStringLiteral("connected")));

    // AUTH_OK within the timeout must stop it, so the confirmed connection stays open well past
    // 200 ms and no signal follows connected.
    ASSERT_NO_FATAL_FAILURE(outlast(2 * ConnectTimeout));
    EXPECT_FALSE(logs.mentions("timed out"));
    EXPECT_EQ(seen.lines(), QStringList{QStringLiteral("connected()")});
    EXPECT_TRUE(confirmed->isConnected());
    const QList<SignalingEndpoint::Connection> connections = backend.signaling().connections();
    ASSERT_EQ(connections.size(), 1);
    EXPECT_TRUE(connections.first().open);
}

TEST_F(SignalingFixture, DisconnectClosesNormallyStartsNoReconnectAndALaterConnectWorks)
{
    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    logs.clear();
    client->disconnect();
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("disconnected")) == 1; }));
    ASSERT_TRUE(waitFor([&] { return !backend.signaling().connections().first().open; }));

    // 1000 is the WebSocket normal-closure code, taken from the client's close frame.
    EXPECT_EQ(backend.signaling().connections().first().closeCode, 1000);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Signaling WebSocket disconnected"));
    EXPECT_FALSE(logs.mentions("Reconnecting in"));
    EXPECT_FALSE(client->isConnected());
    ASSERT_NO_FATAL_FAILURE(outlast(100ms));
    EXPECT_FALSE(logs.mentions("Attempting reconnect"));
    // Still one connection: no reconnect opened a second.
    EXPECT_EQ(backend.signaling().connections().size(), 1);
    // A deliberate disconnect is not a cycle that gave up.
    EXPECT_FALSE(client->hasGivenUp());

    client->connectToServer(backend.url(), device.id, token);
    EXPECT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 2; }));
}

// Nothing is queued: what is sent while the socket is closed is gone, with a warning.
TEST_F(SignalingFixture, MessagesSentWhileClosedAreDroppedWithAWarning)
{
    // Before any connectToServer there is no socket, so the message is dropped with only a
    // warning.
    client->sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", "before"}});
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Cannot send message: not connected"));

    ASSERT_NO_FATAL_FAILURE(connectAuthenticated());
    client->sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", "while-open"}});
    client->disconnect();
    logs.clear();
    // Sent straight after disconnect() and before disconnected fires, this message is already
    // refused: sending stops as soon as disconnect() returns.
    client->sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", "after"}});
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Cannot send message: not connected"));
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("disconnected")) == 1; }));

    // A new connection does not bring the dropped messages along.
    client->connectToServer(backend.url(), device.id, token);
    ASSERT_TRUE(waitFor([&] { return signals_->count(QStringLiteral("connected")) == 2; }));
    client->sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", "again"}});
    // Four frames: the AUTH and the heartbeat of each connection. The before and after messages
    // never reach the backend.
    ASSERT_TRUE(waitFor([&] { return backend.signaling().received().size() == 4; }));
    EXPECT_EQ(receivedByBackend(),
              (QStringList{authText(), QStringLiteral(R"({"session_id":"while-open","type":"SESSION_HEARTBEAT"})"),
                           authText(), QStringLiteral(R"({"session_id":"again","type":"SESSION_HEARTBEAT"})")}));
}

TEST(SignalingUrl, IsTheServerUrlWithSchemeWssAndTheClientPath)
{
    struct Case {
        const char* serverUrl;
        const char* clientId;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {"https://127.0.0.1:443", "123456789", "wss://127.0.0.1:443/ws/clients/123456789"},
        {"https://127.0.0.1", "123456789", "wss://127.0.0.1/ws/clients/123456789"},
        {"https://127.0.0.1:8443/api/v1/", "123456789", "wss://127.0.0.1:8443/ws/clients/123456789"},
        {"http://127.0.0.1:8080", "123456789", "wss://127.0.0.1:8080/ws/clients/123456789"},
        {"https://127.0.0.1:443", "12 3?#", "wss://127.0.0.1:443/ws/clients/12 3%3F%23"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverUrl);
        LogCapture logs;
        // No backend is needed: the Connecting line is logged during the call, so the test reads
        // it and disconnects without waiting for the attempt.
        SignalingClient client;
        client.connectToServer(QUrl(QString::fromLatin1(c.serverUrl)), QString::fromUtf8(c.clientId),
                               QStringLiteral("t"));
        // The server URL's path is dropped, and http becomes wss just as https does. The client id
        // is percent-encoded where ? and # would end the path, while the space stays as it is in
        // the logged text.
        EXPECT_EQ(linesStartingWith(logs, "Connecting to signaling server: "),
                  QStringList{QStringLiteral("Connecting to signaling server: ") + QString::fromLatin1(c.expected)});
        client.disconnect();
    }
}

// ---- TLS: the socket trusts the system CAs plus the added ones, and still checks the certificate. The test CA
// is not in this process's default TLS configuration, so only the added list can make the backend trusted.

enum class Leaf { Localhost, UntrustedCa, WrongName };

// authenticates is whether the client must reach connected; otherwise it must report
// connectionError, with the backend finishing no TLS handshake.
struct TlsCase {
    const char* what;
    Leaf leaf;
    bool addTestCa;
    bool authenticates;
};

// gtest prints a parameter through PrintTo, so failure messages name the case by its label instead
// of a byte dump.
void PrintTo(const TlsCase& c, std::ostream* out)
{
    *out << c.what;
}

class SignalingTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(SignalingTls, AddedCaIsTrustedAndVerificationStaysOn)
{
    const TlsCase& c = GetParam();
    const TestPki& pki = TestPki::shared();
    // value(0) takes the first certificate parsed from the PEM.
    const QSslCertificate testCa = QSslCertificate::fromData(pki.caPem).value(0);
    ASSERT_FALSE(QSslConfiguration::defaultConfiguration().caCertificates().contains(testCa))
        << "another test in this process trusted the test CA by default";
    const TestPki::Identity& identity =
        c.leaf == Leaf::UntrustedCa ? pki.untrustedServer : (c.leaf == Leaf::WrongName ? pki.wrongName : pki.server);
    TestBackend backend;
    ASSERT_TRUE(backend.start(identity.certificatePem, identity.privateKeyPem));
    const BackendModel::Client device = backend.model().addClient(QStringLiteral("box"), QStringLiteral("fp-box"));
    // A 10 s back-off keeps a failed case from retrying within the test, so exactly one attempt is
    // observed.
    SignalingClient::Options options{.firstReconnectDelay = 10s, .maxReconnectDelay = 10s};
    if (c.addTestCa) {
        options.extraCaCertificates = {testCa};
    }
    SignalingClient client(options);
    SignalRecorder recorded(client, {QStringLiteral("connected"), QStringLiteral("connectionError")});

    client.connectToServer(backend.url(), device.id, backend.model().issueToken(device.id));
    // Either outcome ends the wait; a refused certificate surfaces as connectionError.
    ASSERT_TRUE(waitFor([&] {
        return recorded.count(QStringLiteral("connected")) + recorded.count(QStringLiteral("connectionError")) > 0;
    }));
    EXPECT_EQ(recorded.count(QStringLiteral("connected")), c.authenticates ? 1 : 0);
    if (c.authenticates) {
        EXPECT_TRUE(client.isConnected());
    } else {
        // The server completed no TLS handshake and received nothing, so not even AUTH got
        // through.
        EXPECT_EQ(backend.server().handshakesCompleted(), 0);
        EXPECT_TRUE(backend.signaling().received().isEmpty());
    }
    client.disconnect();
}

// The name generator uses each what label, which must hold only letters, digits and underscores to
// form a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Certificates, SignalingTls,
                         testing::Values(TlsCase{"addedCa", Leaf::Localhost, true, true},
                                         TlsCase{"caNotAdded", Leaf::Localhost, false, false},
                                         TlsCase{"untrustedCa", Leaf::UntrustedCa, true, false},
                                         TlsCase{"wrongHostName", Leaf::WrongName, true, false}),
                         [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.what); });

} // namespace
} // namespace kivanto::test
