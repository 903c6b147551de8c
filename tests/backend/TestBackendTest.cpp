/*
 * Exercises the test backend two ways: in process, through a fixture whose TestBackend is reached
 * by raw TLS sockets, a WebSocket client and two authenticated Device objects; and as a standalone
 * program started per test with QProcess, whose printed key=value lines give its URL, CA file,
 * relay and STUN addresses. The raw exchanges check HTTP framing, the order of pipelined answers
 * and the hand-over of upgrade requests. The Device pair checks session routing over signaling and
 * per-session faults set through the admin routes. The program tests drive the admin routes with
 * curl, which verifies against the printed CA file, and talk to the relay node and STUN servers
 * over their own sockets.
 */
#include "backend/TestBackend.h"

#include "network/backend/ApiClient.h"
#include "network/backend/SignalingClient.h"
#include "network/backend/StunBindingResponse.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace kivanto::test {
namespace {

using nlohmann::json;

// A relay frame: the channel, the payload's length (32-bit big-endian), the payload.
QByteArray relayFrame(quint8 channel, const QByteArray& payload)
{
    // All five header bytes start as the channel, and bytes 1 to 4 are then overwritten with the
    // length, so only byte 0 keeps it. For channel 1 and "hello" the frame is 01 00 00 00 05
    // followed by the five payload bytes, ten bytes in all.
    QByteArray frame(5, char(channel));
    // qToBigEndian writes the four length bytes straight into the array's buffer, most significant
    // byte first; a 300-byte payload gives 00 00 01 2C.
    qToBigEndian(quint32(payload.size()), frame.data() + 1);
    return frame + payload;
}

// Clients using this configuration accept the backend's server certificate because the shared test
// CA is added to the default CAs; the raw sockets and the WebSocket client below rely on it.
QSslConfiguration trustingTestCa()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(TestPki::shared().caPem));
    return configuration;
}

// Each test gets a freshly started TestBackend, so faults, held answers and recorded requests
// never carry over from one test to the next.
class TestBackendFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestPki& pki = TestPki::shared();
        // Both ports are left at 0, so start() picks free ones and tests can run side by side; a
        // failed start ends the test before anything touches the backend.
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
    }

    // A raw TLS connection that verifies the backend against the test CA.
    std::unique_ptr<QSslSocket> connectRaw()
    {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(trustingTestCa());
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), backend.port());
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void; a socket that never encrypts is still returned, and the caller's later
        // checks fail on it.
        EXPECT_TRUE(waitFor([&] { return socket->isEncrypted(); }));
        return socket;
    }

    // Reads until `count` complete responses (Content-Length framed) or the peer closes.
    static QList<QByteArray> readResponses(QSslSocket& socket, int count)
    {
        // The buffer lives across the repeated calls of the waitFor predicate, so a response split
        // over several reads is joined before it is parsed.
        QByteArray buffer;
        QList<QByteArray> responses;
        waitFor([&] {
            buffer += socket.readAll();
            while (true) {
                // Each pass takes one whole response off the front: the head ends at the first
                // blank line, and the body is as long as Content-Length says, or empty when the
                // header is absent.
                const qsizetype end = buffer.indexOf("\r\n\r\n");
                if (end < 0) {
                    break;
                }
                const QByteArray head = buffer.left(end);
                // The head is lowercased for the search, so the header name matches in any case;
                // 15 is the length of "content-length:", so the value starts right after the colon
                // and runs to the next CR.
                const qsizetype at = head.toLower().indexOf("content-length:");
                const qsizetype length = at < 0 ? 0 : head.mid(at + 15).split('\r').first().trimmed().toLongLong();
                // Worked example: a 40-byte head with Content-Length: 9 needs 40 + 4 + 9 = 53
                // buffered bytes; with fewer, the loop stops and the next call reads more.
                if (buffer.size() < end + 4 + length) {
                    break;
                }
                responses.append(buffer.left(end + 4 + length));
                buffer.remove(0, end + 4 + length);
            }
            // A closed socket also ends the wait, so a case where the server closes returns what
            // arrived instead of waiting out the timeout; fewer responses than `count` then fail
            // the caller's size check.
            return responses.size() >= count || socket.state() == QAbstractSocket::UnconnectedState;
        });
        return responses;
    }

    TestBackend backend;
};

// ---- The HTTP layer: framing, keep-alive, order of pipelined answers, refusal of what it does not speak.

TEST_F(TestBackendFixture, RawExchangesAreFramedAndAnsweredAsHttp11)
{
    // A case sends raw bytes on a fresh connection, lists the status lines expected in order, and
    // says whether the server keeps the connection open after answering.
    struct Case {
        const char* what;
        QByteArray sent;
        QList<QByteArray> statusLines;
        bool staysOpen;
    };
    const QByteArray registration = R"({"machine_fingerprint":"raw"})";
    // Content-Length is computed from the body so the registration is framed exactly, which lets
    // the pipelined case append a second request right after it.
    const QByteArray post = "POST /auth/auto-register HTTP/1.1\r\nHost: x\r\nContent-Length: "
                            + QByteArray::number(registration.size()) + "\r\n\r\n" + registration;
    // clang-format off
    const Case cases[] = {
        {"one request, keep-alive", post, {"HTTP/1.1 200 OK"}, true},
        {"two pipelined requests answered in order", post + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}, true},
        {"client asks to close", "GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n", {"HTTP/1.1 404 Not Found"},
         false},
        {"HTTP/1.0 closes by default", "GET /nowhere HTTP/1.0\r\n\r\n", {"HTTP/1.1 404 Not Found"}, false},
        {"garbage request line", "HELLO\r\n\r\n", {"HTTP/1.1 400 Bad Request"}, false},
        {"chunked body refused", "POST /auth/auto-login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"HTTP/1.1 501 Not Implemented"}, false},
        {"non-numeric length", "POST /auth/auto-login HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
         {"HTTP/1.1 400 Bad Request"}, false},
        {"oversized head", "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(HttpConnection::MaxHeadBytes, 'a'),
         {"HTTP/1.1 431 Request Header Fields Too Large"}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection per case keeps a close in one case from affecting the next.
        auto socket = connectRaw();
        socket->write(c.sent);
        const QList<QByteArray> responses = readResponses(*socket, static_cast<int>(c.statusLines.size()));
        ASSERT_EQ(responses.size(), c.statusLines.size());
        for (qsizetype i = 0; i < responses.size(); ++i) {
            // The status line must be followed directly by CRLF, so extra text after the reason
            // phrase fails; on failure the first 80 bytes are printed.
            EXPECT_TRUE(responses[i].startsWith(c.statusLines[i] + "\r\n")) << responses[i].left(80).constData();
        }
        // Closing cases wait for the server to drop the connection; open ones are checked at once,
        // since readResponses has already returned with every expected answer.
        if (!c.staysOpen) {
            EXPECT_TRUE(waitFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        } else {
            EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        }
    }
}

TEST_F(TestBackendFixture, DelayedAnswerStillPrecedesTheNextPipelinedOne)
{
    // Setting only `status` bypasses the model with an empty body; the 100 ms delay holds the
    // first answer back while the second request, already sent, gets parsed.
    TestBackend::Fault slow;
    slow.status = 503;
    slow.delay = std::chrono::milliseconds(100);
    backend.setFault(QStringLiteral("GET /nat/relay-candidates"), slow);

    auto socket = connectRaw();
    // Both requests go out in one write, so the server reads them from one buffer; the 404 for the
    // second must not overtake the delayed 503.
    socket->write("GET /nat/relay-candidates HTTP/1.1\r\n\r\nGET /nowhere HTTP/1.1\r\n\r\n");
    const QList<QByteArray> responses = readResponses(*socket, 2);
    ASSERT_EQ(responses.size(), 2);
    EXPECT_TRUE(responses[0].startsWith("HTTP/1.1 503 "));
    EXPECT_TRUE(responses[1].startsWith("HTTP/1.1 404 "));
    const QList<HttpRequest> recorded = backend.requests();
    ASSERT_EQ(recorded.size(), 2);
    // Equal connection IDs show both requests came over the one socket, so the order check above
    // is about pipelining on a single connection.
    EXPECT_EQ(recorded[0].connectionId, recorded[1].connectionId);
}

// The signaling endpoint shares the REST port: an upgrade request reaches a WebSocket server unread.
TEST_F(TestBackendFixture, UpgradeRequestIsHandedOverWithItsHeadUnread)
{
    // This WebSocket server listens on no port of its own; it only receives the sockets the
    // upgrade handler below passes in.
    QWebSocketServer webSockets(QStringLiteral("test"), QWebSocketServer::SecureMode);
    QList<QWebSocket*> accepted;
    // Each accepted socket echoes text back with the prefix "echo ", so the client's received text
    // proves a full round trip over the handed-over socket.
    QObject::connect(&webSockets, &QWebSocketServer::newConnection, [&] {
        QWebSocket* socket = webSockets.nextPendingConnection();
        accepted.append(socket);
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [socket](const QString& text) { socket->sendTextMessage(QStringLiteral("echo ") + text); });
    });
    // Returning false leaves a request to the HTTP server; returning true means the handler has
    // taken the socket, and the WebSocket server then reads the upgrade request from it.
    backend.server().setUpgradeHandler([&](const HttpRequest& head, QSslSocket* socket) {
        if (!head.path.startsWith(QStringLiteral("/ws/"))) {
            return false;
        }
        webSockets.handleConnection(socket);
        return true;
    });

    QWebSocket client;
    client.setSslConfiguration(trustingTestCa());
    QString echoed;
    // The message is sent only once the handshake completes, so an echo proves the upgrade went
    // through the handler.
    QObject::connect(&client, &QWebSocket::connected, [&] { client.sendTextMessage(QStringLiteral("hi")); });
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& text) { echoed = text; });
    QUrl url = backend.url();
    // The backend's URL is reused with the wss scheme, so the WebSocket reaches the same port as
    // the REST routes.
    url.setScheme(QStringLiteral("wss"));
    url.setPath(QStringLiteral("/ws/clients/123456789"));
    client.open(url);

    ASSERT_TRUE(waitFor([&] { return !echoed.isEmpty(); }));
    EXPECT_EQ(echoed, QStringLiteral("echo hi"));
    ASSERT_EQ(accepted.size(), 1);
    // The WebSocket server sees the client's exact path, which shows the upgrade request reached
    // it intact.
    EXPECT_EQ(accepted.first()->requestUrl().path(), QStringLiteral("/ws/clients/123456789"));
    client.close();
    // Deletes the sockets gathered in `accepted` once the client has closed.
    qDeleteAll(accepted);
}

// ---- Sessions between two clients: routed over signaling, scripted per session over the admin routes.

// A device of the model with its own REST and signaling clients, authenticated.
struct Device {
    // Members are built in declaration order, so `signaling` and `api` exist before the recorders
    // attach to them. The body then adds the client straight to the model, gives the ApiClient a
    // token issued for it, and only then connects signaling with that ID and token.
    Device(TestBackend& backend, const QString& name)
        : api(backend.url(),
              ApiClient::Options{.extraCaCertificates = QSslCertificate::fromData(TestPki::shared().caPem)})
        , heard(signaling, {QStringLiteral("sessionAutoAccept"), QStringLiteral("sessionHandshakeAck"),
                            QStringLiteral("iceOffer"), QStringLiteral("iceCandidate")})
        , replies(api, {QStringLiteral("sessionCreated"), QStringLiteral("sessionUpdated")})
    {
        // The fingerprint is the name with a prefix, so devices with different names get different
        // fingerprints in the model.
        const BackendModel::Client client = backend.model().addClient(name, QStringLiteral("fp-") + name);
        id = client.id;
        api.setToken(backend.model().issueToken(id));
        signaling.connectToServer(backend.url(), id, api.token());
    }

    // The admin route's JSON answer; null when it did not come.
    json admin(ApiClient::Method method, const QString& path, const json& body = json::object())
    {
        // The callback stores the reply whatever its status, so an error answer such as a detail
        // message comes back just like a success.
        std::optional<json> answer;
        const auto callback = [&answer](int, const json& reply) { answer = reply; };
        if (method == ApiClient::Method::Get) {
            api.getJson(path, callback, false);
        } else {
            api.postJson(path, body, callback, false);
        }
        // A reply that does not arrive within waitFor's limit yields a null json, which fails any
        // comparison with an expected object.
        return waitFor([&] { return answer.has_value(); }) ? *answer : json();
    }

    QString id;
    // Trusts the test CA as an extra certificate and carries the token issued in the constructor.
    ApiClient api;
    SignalingClient signaling;
    // Records the four signaling signals that carry session offers, acknowledgements and ICE
    // addressed to this device.
    SignalRecorder heard;
    // Records the ApiClient's answers to session creation and to the handshake acknowledgement.
    SignalRecorder replies;
};

TEST_F(TestBackendFixture, SessionsAreRoutedBetweenTwoClientsAndScriptedPerSession)
{
    // The Device hands the test CA only to its ApiClient, so it is also made trusted by default
    // for the signaling connection.
    trustTestCaByDefault();
    Device master(backend, QStringLiteral("master"));
    Device target(backend, QStringLiteral("target"));
    ASSERT_TRUE(waitFor([&] { return master.signaling.isConnected() && target.signaling.isConnected(); }));
    // AUTH_OK: both connections take part in the flows from here on.
    ASSERT_TRUE(waitFor([&] {
        return backend.signaling().connections().size() == 2 && backend.signaling().connections()[0].authenticated
               && backend.signaling().connections()[1].authenticated;
    }));

    // The offer goes to the Target with the Master's values and the issued relay token.
    master.api.createSession(target.id, {}, QStringLiteral("remote_desktop"), QStringLiteral("mk"),
                             QStringLiteral("me"));
    // The Target hears the offer pushed over signaling; its first argument is the new session's
    // ID.
    ASSERT_TRUE(target.heard.wait(QStringLiteral("sessionAutoAccept")));
    const QVariantList offer = target.heard.arguments(QStringLiteral("sessionAutoAccept")).first();
    const QString sessionId = offer[0].toString();
    // The relay token is read back from the model, because the test cannot know it beforehand.
    const BackendModel::Session stored = *backend.model().session(sessionId);
    EXPECT_EQ(offer,
              (QVariantList{sessionId, master.id, QStringLiteral("mk"), stored.relayToken, QStringLiteral("me")}));
    // The Master's own REST reply is awaited too, so the session exists before any fault names it.
    ASSERT_TRUE(master.replies.wait(QStringLiteral("sessionCreated")));

    // The acknowledgement reaches the Master at once while its own reply is held until released.
    EXPECT_EQ(master.admin(ApiClient::Method::Post, QStringLiteral("/_test/faults"),
                           {{"route", "POST /sessions/{id}/handshake-ack"},
                            {"hold", true},
                            {"session_id", sessionId.toStdString()},
                            {"times", 1}}),
              json({{"status", "ok"}}));
    // The held fault lets the backend apply this acknowledgement and push it to the Master at
    // once, but keeps the Target's REST answer back.
    target.api.handshakeAck(sessionId, QStringLiteral("tk"), {}, {}, QStringLiteral("te"), 9);
    ASSERT_TRUE(master.heard.wait(QStringLiteral("sessionHandshakeAck")));
    EXPECT_EQ(master.heard.lines(QStringLiteral("sessionHandshakeAck")),
              QStringList{QStringLiteral(R"(sessionHandshakeAck("%1", "accepted", "tk", "te"))").arg(sessionId)});
    // heldCount reaches 1 once the request has arrived, and at that point no sessionUpdated has
    // reached the Target.
    ASSERT_TRUE(waitFor([&] { return backend.heldCount() == 1; }));
    EXPECT_EQ(target.replies.count(QStringLiteral("sessionUpdated")), 0);
    // A release with a text `count` is refused with a detail message and sends nothing, which the
    // next release's count of 1 confirms.
    EXPECT_EQ(master.admin(ApiClient::Method::Post, QStringLiteral("/_test/faults/release"), {{"count", "one"}}),
              json({{"detail", "route and session_id must be text, count an integer"}}));
    // With only session_id given, held answers of every route on that session go out; one was
    // held, so one is released.
    EXPECT_EQ(master.admin(ApiClient::Method::Post, QStringLiteral("/_test/faults/release"),
                           {{"session_id", sessionId.toStdString()}}),
              json({{"released", 1}}));
    ASSERT_TRUE(target.replies.wait(QStringLiteral("sessionUpdated")));
    // The released answer carries the accepted state, and the 9 passed to handshakeAck comes back
    // as the signal's last argument.
    EXPECT_TRUE(target.replies.lines(QStringLiteral("sessionUpdated")).first().contains(R"("state":"accepted")"));
    EXPECT_TRUE(target.replies.lines(QStringLiteral("sessionUpdated")).first().endsWith(", 9)"));

    // ICE goes to the named client from its real sender; a dropped session's ICE goes nowhere, in order with the
    // rest.
    master.signaling.sendMessage({{"type", "ICE_OFFER"},
                                  {"session_id", sessionId.toStdString()},
                                  {"target_client_id", target.id.toStdString()},
                                  {"from_client_id", "forged"},
                                  {"sdp", "v=0"}});
    ASSERT_TRUE(target.heard.wait(QStringLiteral("iceOffer")));
    EXPECT_EQ(target.heard.lines(QStringLiteral("iceOffer")),
              QStringList{QStringLiteral(R"(iceOffer("%1", "%2", "v=0"))").arg(sessionId, master.id)});
    // From here ICE on this session is dropped, while ICE on any other session is still forwarded.
    EXPECT_EQ(master.admin(ApiClient::Method::Post, QStringLiteral("/_test/sessions/ice"),
                           {{"drop", true}, {"session_id", sessionId.toStdString()}}),
              json({{"status", "ok"}}));
    // The dropped session's candidate goes first and "other" second; since forwarding keeps order,
    // hearing only the second proves the first was dropped and not just late.
    for (const std::string& session : {sessionId.toStdString(), std::string("other")}) {
        master.signaling.sendMessage({{"type", "ICE_CANDIDATE"},
                                      {"session_id", session},
                                      {"target_client_id", target.id.toStdString()},
                                      {"candidate", "c"},
                                      {"mid", "0"}});
    }
    ASSERT_TRUE(target.heard.wait(QStringLiteral("iceCandidate")));
    EXPECT_EQ(target.heard.lines(QStringLiteral("iceCandidate")),
              QStringList{QStringLiteral(R"(iceCandidate("other", "%1", "c", "0"))").arg(master.id)});
    // Two forwards are counted, the offer and the candidate on "other"; the dropped candidate is
    // not.
    EXPECT_EQ(backend.model().iceForwarded(), 2);

    // Heartbeats are recorded; the record and the sessions are readable over the admin routes.
    master.signaling.sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", sessionId.toStdString()}});
    // The heartbeat travels over signaling, so the test polls the model until it is recorded.
    ASSERT_TRUE(waitFor([&] { return backend.model().heartbeats().size() == 1; }));
    const json sessions = master.admin(ApiClient::Method::Get, QStringLiteral("/_test/sessions"));
    // The admin view pairs each heartbeat with the client it came from and the session it named.
    EXPECT_EQ(sessions["heartbeats"],
              json::array({{{"client_id", master.id.toStdString()}, {"session_id", sessionId.toStdString()}}}));
    // Only one session was created, and the released acknowledgement left it accepted.
    ASSERT_EQ(sessions["sessions"].size(), 1u);
    EXPECT_EQ(sessions["sessions"][0]["state"], "accepted");
    EXPECT_EQ(sessions["sessions"][0]["target_client_id"], target.id.toStdString());
}

// ---- The standalone program, driven from this process as another process would: curl with the CA file.

class BackendProgram : public ::testing::Test {
protected:
    // Starts the standalone program with a fresh PKI directory, port 0 and the extra relay address
    // used by the two-address test; no relay or STUN port is given.
    void SetUp() override
    {
        program.setProgram(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM));
        program.setArguments({QStringLiteral("--pki-dir"), pkiDir.path(), QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--relay-address"), OtherRelayAddress});
        program.start();
        ASSERT_TRUE(program.waitForStarted());
        QByteArray output;
        // Output is gathered until "ca=" has appeared and the text ends in a newline, so the last
        // line is complete before it is parsed.
        ASSERT_TRUE(waitFor([&] {
            output += program.readAllStandardOutput();
            return output.contains("ca=") && output.endsWith('\n');
        })) << output.constData();
        // Each line splits at its first '=': url and ca get their own fields, other keys such as
        // relay, stun1, stun2 and public_ip_url go into `printed`, and lines without '=' are
        // skipped.
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("url=")) {
                url = QString::fromUtf8(line.mid(4));
            } else if (line.startsWith("ca=")) {
                caFile = QString::fromUtf8(line.mid(3));
            } else if (line.contains('=')) {
                printed.insert(QString::fromUtf8(line.left(line.indexOf('='))),
                               QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
            }
        }
    }

    void TearDown() override
    {
        // The program must end normally with exit code 0 when terminated, so a crash or error exit
        // during shutdown fails the test that just ran.
        program.terminate();
        EXPECT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    // `status` stays 0 when no status could be read; `body` is a discarded json when the payload
    // is not JSON; `raw` keeps the payload's exact bytes.
    struct CurlReply {
        int status = 0;
        json body;
        QByteArray raw;
    };

    // curl verifies the server against the CA file the program printed, as any other process would.
    CurlReply curl(const QString& method, const QString& path, const QByteArray& body = {}, const QString& token = {})
    {
        // -w appends a newline and the HTTP status after the body, so the status is always the
        // text after the last newline.
        QStringList arguments{
            QStringLiteral("-sS"), QStringLiteral("--cacert"),      caFile, QStringLiteral("-X"), method,
            QStringLiteral("-w"),  QStringLiteral("\n%{http_code}")};
        // A body is sent only when non-empty, with a JSON content type; --data-binary passes the
        // bytes unchanged.
        if (!body.isEmpty()) {
            arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                      << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        }
        if (!token.isEmpty()) {
            arguments << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + token;
        }
        arguments << url + path;
        QProcess process;
        process.start(QStringLiteral("curl"), arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        const QByteArray output = process.readAllStandardOutput();
        // Example: output {"status":"ok"} then a newline and 200 splits into that body and status
        // 200; a body ending in its own newline keeps it, since only the last newline splits.
        const qsizetype split = output.lastIndexOf('\n');
        CurlReply reply;
        reply.status = output.mid(split + 1).toInt();
        const QByteArray payload = output.left(split);
        // With exceptions off, nlohmann::json::parse returns a discarded value instead of
        // throwing, which the fault test checks for the non-JSON body "down".
        reply.body = json::parse(payload.begin(), payload.end(), nullptr, false);
        reply.raw = payload;
        return reply;
    }

    // A registered device's client ID and token.
    std::pair<QString, QString> registerDevice(const QByteArray& fingerprint)
    {
        // A missing client_id or token becomes an empty string through value()'s default, while
        // the status check flags the failed call.
        const CurlReply reply = curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-register"),
                                     R"({"machine_fingerprint":")" + fingerprint + R"("})");
        EXPECT_EQ(reply.status, 200);
        return {QString::fromStdString(reply.body.value("client_id", "")),
                QString::fromStdString(reply.body.value("token", ""))};
    }

    // A session from a new Master to a new Target: its ID and the join frame both peers send the relay node.
    std::pair<std::string, QByteArray> relaySession(const QByteArray& name)
    {
        // Only the Master's token and the Target's ID are needed: the Master creates the session,
        // and the relay token comes back in its reply.
        const QString masterToken = registerDevice(name + "-master").second;
        const QString targetId = registerDevice(name + "-target").first;
        const CurlReply created =
            curl(QStringLiteral("POST"), QStringLiteral("/sessions/create"),
                 QByteArray::fromStdString(
                     json{{"target_client_id", targetId.toStdString()}, {"purpose", "remote_control"}}.dump()),
                 masterToken);
        EXPECT_EQ(created.status, 200);
        const std::string sessionId = created.body.value("session_id", "");
        const std::string relayToken = created.body.value("relay_token", "");
        EXPECT_FALSE(relayToken.empty());
        // The join travels on channel 0 and names the session and its relay token; both peers send
        // this identical frame.
        return {
            sessionId,
            relayFrame(
                0, QByteArray::fromStdString(
                       json{{"relay_token", relayToken}, {"session_id", sessionId}, {"type", "relay_join"}}.dump()))};
    }

    // A TLS connection to the relay node at `address`, verified against the test CA for the certificate's name.
    std::unique_ptr<QSslSocket> connectRelay(const QString& address = QStringLiteral("127.0.0.1"))
    {
        EXPECT_TRUE(printed.contains(QStringLiteral("relay")));
        // printed["relay"] is host:port, and the port is the text after the colon; the host is not
        // used, so the caller's `address` decides where to connect.
        const auto port = quint16(printed[QStringLiteral("relay")].section(QLatin1Char(':'), 1).toUInt());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(caFile);
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(tls);
        socket->connectToHostEncrypted(address, port, QStringLiteral("localhost"));
        return socket;
    }

    // Passed as --relay-address; the ports test shows the relay does not listen there unless
    // asked.
    static inline const QString OtherRelayAddress = QStringLiteral("127.0.0.3");
    QTemporaryDir pkiDir;
    QProcess program;
    QString url;
    QString caFile;
    QHash<QString, QString> printed; // the program's other key=value lines
};

TEST_F(BackendProgram, RegistersLogsInAndTakesScriptedFaultsFromAnotherProcess)
{
    // The printed URL must be on loopback, and the CA file must lie inside the PKI directory given
    // on the command line.
    ASSERT_TRUE(url.startsWith(QStringLiteral("https://127.0.0.1:")));
    ASSERT_TRUE(caFile.startsWith(pkiDir.path()));

    const CurlReply registered = curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-register"),
                                      R"({"machine_fingerprint":"f00d","client_name":"box"})");
    ASSERT_EQ(registered.status, 200);
    const QString clientId = QString::fromStdString(registered.body.value("client_id", ""));
    const QString secret = QString::fromStdString(registered.body.value("device_secret", ""));
    const QString token = QString::fromStdString(registered.body.value("token", ""));
    // Client IDs must be nine digits with no leading zero.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{8}$")).match(clientId).hasMatch())
        << clientId.toStdString();
    EXPECT_FALSE(secret.isEmpty());
    EXPECT_FALSE(token.isEmpty());

    const QByteArray login =
        QByteArray(R"({"client_id":")") + clientId.toUtf8() + R"(","device_secret":")" + secret.toUtf8() + R"("})";
    const QByteArray badLogin = QByteArray(R"({"client_id":")") + clientId.toUtf8() + R"(","device_secret":"x"})";
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-login"), badLogin).body,
              json({{"detail", "Invalid device credentials"}}));

    // One scripted failure, then the model answers again.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/faults"),
                   R"({"route":"POST /auth/auto-login","status":503,"body":"down","times":1})")
                  .status,
              200);
    // The one-shot fault replaces the model's answer with 503 and body "down", which is not JSON,
    // so the parsed body is discarded.
    const CurlReply faulted = curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-login"), login);
    EXPECT_EQ(faulted.status, 503);
    EXPECT_TRUE(faulted.body.is_discarded());
    // times 1 used the fault up, so the same login now reaches the model and succeeds.
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-login"), login).status, 200);

    // Expired tokens answer 401.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/clients/company-clients"), {}, token).status, 200);
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/tokens/expire"), "{}").status, 200);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/clients/company-clients"), {}, token).status, 401);

    // A fault on an unknown route is refused rather than silently never matching.
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/faults"), R"({"route":"GET /nope"})").status, 422);
    // So is a fault that would hit no request.
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/faults"),
                   R"({"route":"POST /auth/auto-login","status":503,"times":0})")
                  .status,
              422);

    // The record holds the REST requests with their raw bodies and headers, not the admin ones.
    const CurlReply record = curl(QStringLiteral("GET"), QStringLiteral("/_test/requests"));
    ASSERT_EQ(record.status, 200);
    const json& requests = record.body["requests"];
    // Six REST requests: the registration, the bad login, the faulted login, the good login and
    // the two company-clients calls; the admin calls in between are not recorded.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0]["route"], "POST /auth/auto-register");
    EXPECT_EQ(requests[0]["body"], R"({"machine_fingerprint":"f00d","client_name":"box"})");
    // The last record is the company-clients call made after expiry; its headers are [name, value]
    // pairs, and the loop looks for the Bearer header curl sent.
    EXPECT_EQ(requests[5]["route"], "GET /clients/company-clients");
    bool sawBearer = false;
    for (const json& header : requests[5]["headers"]) {
        sawBearer = sawBearer || (header[0] == "Authorization" && header[1] == "Bearer " + token.toStdString());
    }
    EXPECT_TRUE(sawBearer);
}

// The signaling endpoint, the STUN servers and the public-IP echo, scripted from outside as an end-to-end test
// of real service processes would.
TEST_F(BackendProgram, SignalingStunAndPublicIpAreScriptableFromAnotherProcess)
{
    // The program prints two STUN servers on different loopback addresses, and the public-IP URL
    // as the base URL with a trailing slash.
    ASSERT_TRUE(printed.contains(QStringLiteral("stun1")) && printed.contains(QStringLiteral("stun2")));
    EXPECT_TRUE(printed[QStringLiteral("stun1")].startsWith(QStringLiteral("127.0.0.1:")));
    EXPECT_TRUE(printed[QStringLiteral("stun2")].startsWith(QStringLiteral("127.0.0.2:")));
    EXPECT_EQ(printed[QStringLiteral("public_ip_url")], url + QStringLiteral("/"));

    const CurlReply registered = curl(QStringLiteral("POST"), QStringLiteral("/auth/auto-register"),
                                      R"({"machine_fingerprint":"e2e","client_name":"box"})");
    ASSERT_EQ(registered.status, 200);
    const QString clientId = QString::fromStdString(registered.body.value("client_id", ""));
    const QString token = QString::fromStdString(registered.body.value("token", ""));

    // Public-IP echo: the caller's address, or what the test says.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/")).raw, QByteArray("127.0.0.1"));
    // After this admin call the echo returns the scripted text instead of the caller's address.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/public-ip"), R"({"answer":"203.0.113.77"})").status,
              200);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/")).raw, QByteArray("203.0.113.77"));

    // Signaling: AUTH answered, pushes of any text, the record, a close with a chosen code.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caFile);
    QWebSocket socket;
    socket.setSslConfiguration(tls);
    QStringList heard;
    // AUTH goes out as soon as the socket connects, carrying the REST token; the first message
    // heard must be AUTH_OK.
    QObject::connect(&socket, &QWebSocket::connected,
                     [&] { socket.sendTextMessage(QStringLiteral(R"({"token":"%1","type":"AUTH"})").arg(token)); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) { heard.append(text); });
    QUrl wss(url);
    wss.setScheme(QStringLiteral("wss"));
    wss.setPath(QStringLiteral("/ws/clients/") + clientId);
    socket.open(wss);
    ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.first(), QStringLiteral(R"({"type":"AUTH_OK"})"));

    // The text is delivered as-is although it is not JSON; `delivered` counts the connections it
    // went to.
    const CurlReply pushedText = curl(QStringLiteral("POST"), QStringLiteral("/_test/signaling/push"),
                                      QByteArray(R"({"client_id":")") + clientId.toUtf8() + R"(","text":"{not json"})");
    EXPECT_EQ(pushedText.body, json({{"delivered", 1}}));
    // A pushed message is serialized with its keys sorted, so "sdp" comes before "type" in what
    // the client hears.
    curl(QStringLiteral("POST"), QStringLiteral("/_test/signaling/push"),
         QByteArray(R"({"client_id":")") + clientId.toUtf8() + R"(","message":{"type":"ICE_OFFER","sdp":5}})");
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard[1], QStringLiteral("{not json"));
    EXPECT_EQ(heard[2], QStringLiteral(R"({"sdp":5,"type":"ICE_OFFER"})"));

    // The client itself sent only AUTH, so the record holds exactly that message with its client
    // ID.
    const CurlReply received = curl(QStringLiteral("GET"), QStringLiteral("/_test/signaling/received"));
    ASSERT_EQ(received.body["messages"].size(), 1u);
    EXPECT_EQ(received.body["messages"][0]["client_id"], clientId.toStdString());
    EXPECT_EQ(received.body["messages"][0]["text"], R"({"token":")" + token.toStdString() + R"(","type":"AUTH"})");

    // Code 1011 reaches the client as CloseCodeBadOperation with the given reason; `closed` counts
    // the connections closed.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/signaling/close"),
                   QByteArray(R"({"client_id":")") + clientId.toUtf8() + R"(","code":1011,"reason":"bye"})")
                  .body,
              json({{"closed", 1}}));
    ASSERT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(socket.closeCode(), QWebSocketProtocol::CloseCodeBadOperation);
    EXPECT_EQ(socket.closeReason(), QStringLiteral("bye"));

    // Behaviour: close on AUTH with a chosen code.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/signaling/behaviour"),
                   R"({"on_auth":"close","close_code":1008})")
                  .status,
              200);
    // Each malformed body must answer 422; the behaviour set before them stays in force, as the
    // reconnect below shows.
    for (const char* malformed : {R"({"on_auth":"maybe"})", R"({"close_code":4002})", R"({"refuse_upgrade":1})"}) {
        EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/signaling/behaviour"), malformed).status, 422)
            << malformed;
    }
    heard.clear();
    // Reconnecting sends AUTH again on connect; the behaviour closes the socket with 1008, which
    // Qt reports as CloseCodePolicyViolated, before any message is heard.
    socket.open(wss);
    ASSERT_TRUE(waitFor([&] {
        return socket.state() == QAbstractSocket::UnconnectedState
               && socket.closeCode() == QWebSocketProtocol::CloseCodePolicyViolated;
    }));
    EXPECT_TRUE(heard.isEmpty());
    const json connections =
        curl(QStringLiteral("GET"), QStringLiteral("/_test/signaling/connections")).body["connections"];
    // The endpoint keeps closed connections in its list: the first one, authenticated earlier, and
    // this one, closed at AUTH without authenticating.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0]["authenticated"], true);
    EXPECT_EQ(connections[1]["authenticated"], false);

    // STUN: a scripted mapping for the second server, the request recorded with its transaction ID.
    ASSERT_EQ(
        curl(QStringLiteral("POST"), QStringLiteral("/_test/stun/script"),
             R"({"server":2,"datagrams":[{"kind":"success","mapped_address":"198.51.100.7","mapped_port":40000}]})")
            .status,
        200);
    // An unknown datagram kind is refused, and the script set just before it stays, as the reply
    // below shows.
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/stun/script"),
                   R"({"server":2,"datagrams":[{"kind":"sideways"}]})")
                  .status,
              422);
    // stun2 is printed as address:port, and both parts give the datagram's destination.
    const QString stun2 = printed[QStringLiteral("stun2")];
    QUdpSocket udp;
    // Binding first fixes the local port, which the STUN record must report as from_port.
    ASSERT_TRUE(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray transactionId = QByteArray::fromHex("a1a2a3a4a5a6a7a8a9aaabac");
    // The request is a fixed header followed by the 12-byte transaction ID, which the reply must
    // echo.
    udp.writeDatagram(QByteArray::fromHex("000100002112a442") + transactionId,
                      QHostAddress(stun2.section(QLatin1Char(':'), 0, 0)),
                      static_cast<quint16>(stun2.section(QLatin1Char(':'), 1).toUInt()));
    ASSERT_TRUE(waitFor([&] { return udp.hasPendingDatagrams(); }));
    const QNetworkDatagram reply = udp.receiveDatagram();
    EXPECT_EQ(reply.senderAddress(), QHostAddress(QStringLiteral("127.0.0.2")));
    const std::optional<StunBindingResponse> parsed = StunBindingResponse::parse(reply.data());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->transactionId, transactionId);
    EXPECT_EQ(parsed->mappedIp(), QStringLiteral("198.51.100.7"));
    EXPECT_EQ(parsed->mappedPort, 40000);
    const json requests = curl(QStringLiteral("GET"), QStringLiteral("/_test/stun/requests")).body["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["server"], 2);
    // The transaction ID is recorded as lowercase hex of the bytes sent.
    EXPECT_EQ(requests[0]["transaction_id"], "a1a2a3a4a5a6a7a8a9aaabac");
    EXPECT_EQ(requests[0]["from_port"], udp.localPort());
}

// The relay node's faults, scripted over the admin routes while the two peers of a session the program created
// are joined, as an end-to-end test of real service processes would.
TEST_F(BackendProgram, RelayFaultsAreScriptableFromAnotherProcess)
{
    // The session is created through the program's REST routes; both peers join with the same
    // frame.
    const auto [sessionId, join] = relaySession("relay");
    auto a = connectRelay();
    auto b = connectRelay();
    ASSERT_TRUE(waitFor([&] { return a->isEncrypted() && b->isEncrypted(); }));
    a->write(join);
    b->write(join);
    // A's data follows its join at once, on a different socket from B's join, and must still reach
    // B byte for byte, channel and length included.
    a->write(relayFrame(1, "hello"));
    QByteArray atA;
    QByteArray atB;
    ASSERT_TRUE(waitFor([&] {
        atB += b->readAll();
        return atB.size() >= relayFrame(1, "hello").size();
    }));
    EXPECT_EQ(atB, relayFrame(1, "hello"));

    // Malformed scripts are refused and change nothing.
    const std::pair<const char*, const char*> refused[] = {
        {"relay/close-after-frames", R"({"session_id":"s","frames":0})"},
        {"relay/close-after-frames", R"({"frames":1})"},
        {"relay/drop-before-handshake", R"({"count":-1})"},
        {"relay/hold-handshakes", R"({"hold":1})"},
        {"relay/stall", R"({})"},
        {"relay/close-session", R"({"session_id":5})"},
        {"relay/inject", R"({"session_id":"s","writes":["0g"]})"},
        {"relay/inject", R"({"session_id":"s","writes":["abc"]})"},
        {"relay/inject", R"({"session_id":"s","writes":[]})"},
    };
    // Each malformed script must answer 422, and the steps after it rely on nothing having
    // changed.
    for (const auto& [path, body] : refused) {
        EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/") + QLatin1String(path), body).status, 422)
            << path << " " << body;
    }
    // The stall route takes only POST, so a GET is refused with 405.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/_test/relay/stall")).status, 405);

    // Raw bytes to both peers.
    const QByteArray injected = relayFrame(1, "from the relay");
    EXPECT_EQ(
        curl(QStringLiteral("POST"), QStringLiteral("/_test/relay/inject"),
             QByteArray::fromStdString(
                 json{{"session_id", sessionId}, {"writes", json::array({injected.toHex().toStdString()})}}.dump()))
            .body,
        json({{"connections", 2}}));
    atB.clear();
    ASSERT_TRUE(waitFor([&] {
        atA += a->readAll();
        atB += b->readAll();
        return atA.size() >= injected.size() && atB.size() >= injected.size();
    }));
    EXPECT_EQ(atA, injected);
    EXPECT_EQ(atB, injected);

    // A closed after its second frame: the frame is passed on, what follows it is not.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/relay/close-after-frames"),
                   QByteArray::fromStdString(json{{"session_id", sessionId}, {"frames", 2}}.dump()))
                  .status,
              200);
    // Both frames go in one write; B must get "last" and not "dropped", and A's socket must end up
    // closed.
    a->write(relayFrame(1, "last") + relayFrame(1, "dropped"));
    atB.clear();
    ASSERT_TRUE(waitFor([&] {
        atB += b->readAll();
        return a->state() == QAbstractSocket::UnconnectedState && atB.size() >= relayFrame(1, "last").size();
    }));
    EXPECT_EQ(atB, relayFrame(1, "last"));

    // B's connection closed as a drop of the relay would.
    ASSERT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/_test/relay/close-session"),
                   QByteArray::fromStdString(json{{"session_id", sessionId}}.dump()))
                  .status,
              200);
    // close-session must leave B's socket unconnected.
    EXPECT_TRUE(waitFor([&] { return b->state() == QAbstractSocket::UnconnectedState; }));

    // The next connection is closed before its TLS handshake; the one after it is served again.
    ASSERT_EQ(
        curl(QStringLiteral("POST"), QStringLiteral("/_test/relay/drop-before-handshake"), R"({"count":1})").status,
        200);
    // With count 1 only one connection is dropped: this one never gets encrypted, and the next is
    // served as usual.
    auto dropped = connectRelay();
    ASSERT_TRUE(waitFor([&] { return dropped->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_FALSE(dropped->isEncrypted());
    auto served = connectRelay();
    EXPECT_TRUE(waitFor([&] { return served->isEncrypted(); }));
}

// The relay node reached at another address of this machine as well (a bench's shaped link reaches it so): the two
// peers of one session are paired whichever address each came by.
TEST_F(BackendProgram, RelayPairsPeersWhicheverOfItsAddressesTheyCameBy)
{
    const auto [sessionId, join] = relaySession("two-addresses");
    auto a = connectRelay();
    auto b = connectRelay(OtherRelayAddress);
    ASSERT_TRUE(waitFor([&] { return a->isEncrypted() && b->isEncrypted(); }));
    // Each peer writes its join and its data together; each must receive only the other's data
    // frame, so joins are not passed between peers.
    a->write(join + relayFrame(1, "to b"));
    b->write(join + relayFrame(1, "to a"));
    QByteArray atA;
    QByteArray atB;
    ASSERT_TRUE(waitFor([&] {
        atA += a->readAll();
        atB += b->readAll();
        return atA.size() >= relayFrame(1, "to a").size() && atB.size() >= relayFrame(1, "to b").size();
    }));
    EXPECT_EQ(atA, relayFrame(1, "to a"));
    EXPECT_EQ(atB, relayFrame(1, "to b"));
}

// Fixed ports, as a deployment's configured addresses need them; a taken port ends the second program at once.
TEST(BackendProgramPorts, FixedPortsArePrintedAndATakenOneIsRefused)
{
    const auto freePort = [](auto& socket) {
        EXPECT_TRUE(socket.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        const quint16 port = socket.localPort();
        socket.close();
        return QString::number(port);
    };
    QTcpServer tcp;
    // The HTTPS and relay ports are found the same way, by listening on port 0 on loopback and
    // closing again.
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(tcp.serverPort());
    tcp.close();
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));
    const QString relayPort = QString::number(tcp.serverPort());
    tcp.close();
    QUdpSocket udp;
    const QString stunPort = freePort(udp);

    QTemporaryDir pkiDir;
    // The later programs reuse these ports; only the PKI directory changes, except for the last
    // program.
    const QStringList arguments{QStringLiteral("--pki-dir"),    pkiDir.path(), QStringLiteral("--port"),      port,
                                QStringLiteral("--relay-port"), relayPort,     QStringLiteral("--stun-port"), stunPort};
    QProcess first;
    first.start(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM), arguments);
    QByteArray output;
    ASSERT_TRUE(waitFor([&] {
        output += first.readAllStandardOutput();
        return output.contains("ca=") && output.endsWith('\n');
    })) << output.constData();
    // The fixed ports are printed back exactly as given, each on a line of its own.
    EXPECT_TRUE(output.contains("url=https://127.0.0.1:" + port.toUtf8() + "\n")) << output.constData();
    EXPECT_TRUE(output.contains("relay=127.0.0.1:" + relayPort.toUtf8() + "\n")) << output.constData();
    EXPECT_TRUE(output.contains("stun1=127.0.0.1:" + stunPort.toUtf8() + "\n")) << output.constData();
    EXPECT_TRUE(output.contains("stun2=127.0.0.2:" + stunPort.toUtf8() + "\n")) << output.constData();
    // Asked for no other address, the relay node serves loopback's first one alone.
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QStringLiteral("127.0.0.3"), relayPort.toUShort());
    EXPECT_FALSE(elsewhere.waitForConnected(10000));

    QTemporaryDir secondPki;
    QStringList again = arguments;
    // Index 1 holds the PKI directory, so the second program differs only there and meets ports
    // the first still holds.
    again[1] = secondPki.path();
    QProcess second;
    second.start(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM), again);
    // It must exit on its own with code 1 and say on stderr that it cannot listen.
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("cannot listen"));

    // Only the STUN port taken: refused as well, naming the address it could not bind.
    first.terminate();
    // Stopping the first program leaves only the squatter's UDP socket holding a port, the STUN
    // port on 127.0.0.2.
    ASSERT_TRUE(first.waitForFinished(10000));
    QUdpSocket squatter;
    ASSERT_TRUE(squatter.bind(QHostAddress(QStringLiteral("127.0.0.2")), stunPort.toUShort()));
    QProcess third;
    third.start(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM), again);
    ASSERT_TRUE(third.waitForFinished(20000));
    EXPECT_EQ(third.exitCode(), 1);
    EXPECT_TRUE(third.readAllStandardError().contains("127.0.0.2"));

    // A relay address that is none is refused before anything listens.
    QProcess fourth;
    // A host name given instead of an address must end the program with exit code 2 and a message
    // naming the flag.
    fourth.start(QStringLiteral(KIVANTO_TEST_BACKEND_PROGRAM),
                 {QStringLiteral("--pki-dir"), secondPki.path(), QStringLiteral("--relay-address"),
                  QStringLiteral("relay.example")});
    ASSERT_TRUE(fourth.waitForFinished(20000));
    EXPECT_EQ(fourth.exitCode(), 2);
    EXPECT_TRUE(fourth.readAllStandardError().contains("--relay-address"));
}

} // namespace
} // namespace kivanto::test
