// The messages of the service without a running session: the frame push into the frame segment, the engine's
// signals (emitted here: a real trigger would need a whole session to format one message), STATS, the login
// and the company list from the test backend.

#include "ipc/IpcLink.h"

#include "core/ConnectionQualityMonitor.h"
#include "shm/SharedFrameBuffer.h"
#include "shm/SharedFrameHeader.h"

#include "backend/TestBackend.h"
#include "support/RegisteredClient.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds a decoded picture with the given size and strides and with plane lengths chosen
// independently of them. Y byte i holds 1 + i % 200 and UV byte i holds 201 + i % 50, so Y bytes
// run 1 to 200 and UV bytes 201 to 250. Any byte in the segment therefore shows which plane it
// came from, and its position within that plane. For example, Y byte 39 is 40 and UV byte 0 is
// 201.
std::shared_ptr<DecodedFrame> picture(int width, int height, int yStride, int uvStride, std::size_t yLength,
                                      std::size_t uvLength)
{
    auto frame = std::make_shared<DecodedFrame>();
    frame->width = width;
    frame->height = height;
    frame->yStride = yStride;
    frame->uvStride = uvStride;
    frame->yPlane.resize(yLength);
    frame->uvPlane.resize(uvLength);
    for (std::size_t i = 0; i < yLength; ++i) {
        frame->yPlane[i] = std::uint8_t(1 + i % 200);
    }
    for (std::size_t i = 0; i < uvLength; ++i) {
        frame->uvPlane[i] = std::uint8_t(201 + i % 50);
    }
    return frame;
}

// Runs the service's IPC server in-process against the offline collaborators. It drives the
// engine's signals directly and checks what an admitted peer receives and what lands in the shared
// frame segment. Every test is skipped when the link cannot be built, for example when not running
// as root.
class IpcMessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string reason = link.unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    // Destroys the server first. `with` is declared after `link`, so it is destroyed before it,
    // and the server holds pointers into `with`.
    void TearDown() override { link.server.reset(); }

    // Connects the server to the offline auth, session, settings and API objects. A test calls
    // this before admitting a peer.
    void startOffline() { link.startServer(&with.auth, &with.session, &with.settings, &with.api); }

    // The frame segment as the client sees it.
    SharedFrameBuffer& segment()
    {
        // Opens the segment by its test name on first use, since it may only exist once the server
        // has written a frame.
        if (reader.header() == nullptr) {
            EXPECT_TRUE(reader.open(link.segments.frame));
        }
        return reader;
    }

    // Declared first so it is destroyed last, after every member that logs.
    LogCapture log; // first: outlives everything that logs
    IpcLink link{log};
    OfflineCollaborators with;
    // The test's own reader of the frame segment, separate from the peer's copy.
    SharedFrameBuffer reader;
};

// ---- frames

TEST_F(IpcMessagesTest, FramePush)
{
    startOffline();
    SessionManager& engine = with.session;

    {
        SCOPED_TRACE("no client: the segment changes, nothing is sent");
        // With no client admitted, the frame is still written and the frame id advances, 1 then 2,
        // but no message goes out.
        emit engine.frameDecoded(picture(4, 2, 4, 4, 8, 4));
        EXPECT_EQ(segment().readFrameId(), 1u);
        emit engine.frameDecoded(picture(4, 2, 4, 4, 8, 4));
        EXPECT_EQ(segment().readFrameId(), 2u);
    }
    // Passing true makes the peer copy each announced frame out of the segment and report it as a
    // "frame" event.
    auto peer = link.admit(true);
    {
        SCOPED_TRACE("height 5, strides 8: two UV rows");
        // The Y plane takes yStride * height = 8 * 5 = 40 bytes. The UV plane takes uvStride *
        // (height / 2) = 8 * 2 = 16 bytes, the half row being dropped. That gives dataSize 56.
        emit engine.frameDecoded(picture(6, 5, 8, 8, 40, 16));
        ASSERT_TRUE(peer->waitForEvent("frame"));
        const SharedFrameHeader& header = *segment().header();
        EXPECT_EQ(header.dataSize, 56u);
        EXPECT_EQ(header.width, 6u);
        EXPECT_EQ(header.height, 5u);
        EXPECT_EQ(header.yStride, 8u);
        EXPECT_EQ(header.uvStride, 8u);
        // Byte 39 is the last Y byte (1 + 39 = 40), and byte 40 is the first UV byte (201).
        EXPECT_EQ(segment().data()[39], 40);
        EXPECT_EQ(segment().data()[40], 201);
        const json frame = peer->messages().back();
        // The frame id is 3 because the two pushes made before the client was admitted counted as
        // 1 and 2.
        EXPECT_EQ(frame, (json{{"type", "FRAME"}, {"frame_id", 3}, {"width", 6}, {"height", 5}}));
        const json* copied = peer->firstEvent("frame");
        EXPECT_EQ(copied->at("read"), "Taken");
        EXPECT_EQ(copied->at("copied_id"), 3);
        EXPECT_EQ(copied->at("frame_id"), segment().readFrameId());
        EXPECT_EQ(copied->at("bytes"), 56);
        // The peer's first 16 copied bytes are Y values 1 to 16, shown in hex.
        EXPECT_EQ(copied->at("head"), "0102030405060708090a0b0c0d0e0f10");
    }
    {
        SCOPED_TRACE("planes shorter or longer than their computed size");
        const std::size_t before = peer->messages().size();
        // Computed sizes: Y is 4 * 4 = 16 bytes and UV is 4 * (4 / 2) = 8 bytes. The Y plane
        // supplies 20 bytes and the UV plane only 3.
        emit engine.frameDecoded(picture(4, 4, 4, 4, 20, 3));
        ASSERT_TRUE(peer->waitForMessages(before + 1));
        EXPECT_EQ(segment().header()->dataSize, 24u); // 16 + 8, the computed total
        const std::uint8_t* bytes = segment().data();
        EXPECT_EQ(bytes[15], 16);  // Y bytes beyond 16 not copied
        EXPECT_EQ(bytes[16], 201); // the three UV bytes there are
        EXPECT_EQ(bytes[18], 203);
        for (int i = 19; i < 24; ++i) { // the missing ones are zero
            EXPECT_EQ(bytes[i], 0) << i;
        }
    }
    {
        SCOPED_TRACE("planes both longer than their computed size: written from them, cut to it");
        const std::size_t before = peer->messages().size();
        // Here the UV plane supplies 12 bytes, but only the computed 8 are copied, so the last
        // segment byte is 201 + 7 = 208.
        emit engine.frameDecoded(picture(4, 4, 4, 4, 20, 12));
        ASSERT_TRUE(peer->waitForMessages(before + 1));
        EXPECT_EQ(segment().header()->dataSize, 24u);
        const std::uint8_t* bytes = segment().data();
        EXPECT_EQ(bytes[15], 16);
        EXPECT_EQ(bytes[16], 201);
        EXPECT_EQ(bytes[23], 208);
    }
    {
        SCOPED_TRACE("pictures that are none, and one too large for the segment");
        link.log.clear();
        const std::uint64_t id = segment().readFrameId();
        const std::size_t before = peer->messages().size();
        // Null, zero or negative width, height or strides are all dropped without a warning. Only
        // the two oversize cases below log one.
        emit engine.frameDecoded(nullptr);
        emit engine.frameDecoded(picture(0, 4, 4, 4, 16, 8));
        emit engine.frameDecoded(picture(4, -2, 4, 4, 16, 8));
        emit engine.frameDecoded(picture(4, 4, 0, 4, 16, 8));
        emit engine.frameDecoded(picture(4, 4, 4, -4, 16, 8));
        // Y alone would be 2^30 * 2^30 = 2^60 bytes. The logged size, like the 4096 case's, is 32
        // bytes above the two planes' total.
        emit engine.frameDecoded(picture(1 << 30, 1 << 30, 1 << 30, 1 << 30, 0, 0));
        // The planes total 16777216 + 8388608 = 25165824 bytes, above the 16777216 logged as the
        // limit.
        emit engine.frameDecoded(picture(4096, 4096, 4096, 4096, 16, 8)); // 24 MiB
        // None of the seven pictures was written, so the segment's frame id is unchanged.
        EXPECT_EQ(segment().readFrameId(), id);
        EXPECT_EQ(link.logged(spdlog::level::warn),
                  (std::vector<std::string>{"SharedFrameBuffer: frame too large (1729382256910270496 > 16777216)",
                                            "SharedFrameBuffer: frame too large (25165856 > 16777216)"}));
        // A STATE reply right after the rejected pictures shows the link is still up and no FRAME
        // message preceded it.
        peer->send(R"({"type":"GET_STATE"})");
        ASSERT_TRUE(peer->waitForMessages(before + 1));
        EXPECT_EQ(peer->messages().back().at("type"), "STATE");
    }
}

// ---- the engine's signals, with and without a client

TEST_F(IpcMessagesTest, EngineSignalsBecomeMessagesOnlyWithAClient)
{
    startOffline();
    SessionManager& engine = with.session;
    // Every field is set to a non-default value so the INPUT_INJECT message can be checked field
    // by field.
    InputEvent event;
    event.type = 3;
    event.timestamp_ms = 1234567890123;
    event.mouse_x = 0.25;
    event.mouse_y = 0.75;
    event.mouse_button = 2;
    event.wheel_delta = -120;
    event.vk_code = 0x41;
    event.scan_code = 30;
    event.extended = true;
    const auto emitAll = [&] {
        emit engine.inputEventReceived(event);
        emit engine.keyFrameRequested();
        emit engine.monitorSwitchRequested(2);
        emit engine.monitorCountReceived(3);
        emit engine.encodeResolutionRequested(1280, 720);
        emit engine.encoderBitrateLimitRequested(150);
        emit engine.captureResolutionReceived(2560, 1440);
        emit engine.sessionError(QStringLiteral("Session failed"));
        emit engine.captureStartRequested(1, 24, 23, 3000, "8", 640, 480);
        emit engine.captureStopRequested();
        emit engine.sasRequested();
    };

    // Without a client, only the monitor switch and capture start requests leave a warning. The
    // rest are dropped silently.
    link.log.clear();
    emitAll();
    EXPECT_EQ(link.logged(spdlog::level::warn),
              (std::vector<std::string>{"monitorSwitchRequested(2) but no agent connected",
                                        "captureStartRequested but no agent connected"}));

    auto peer = link.admit();
    link.log.clear();
    emitAll();
    // The admission STATE plus the ten expected messages. The eleventh signal, sasRequested, has
    // no message among them.
    ASSERT_TRUE(peer->waitForMessages(11));
    const std::vector<json> messages = peer->messages();
    const std::vector<json> expected = {
        {{"type", "INPUT_INJECT"},
         {"event",
          {{"type", 3},
           {"timestamp_ms", 1234567890123},
           {"mouse_x", 0.25},
           {"mouse_y", 0.75},
           {"mouse_button", 2},
           {"wheel_delta", -120},
           {"vk_code", 0x41},
           {"scan_code", 30},
           {"extended", true}}}},
        {{"type", "REQUEST_KEY_FRAME"}},
        {{"type", "SWITCH_CAPTURE_MONITOR"}, {"monitor_index", 2}},
        {{"type", "REMOTE_MONITOR_COUNT"}, {"count", 3}},
        {{"type", "SET_ENCODE_RESOLUTION"}, {"width", 1280}, {"height", 720}},
        {{"type", "SET_BITRATE_LIMIT"}, {"bitrate_kbps", 150}},
        {{"type", "REMOTE_CAPTURE_RESOLUTION"}, {"width", 2560}, {"height", 1440}},
        {{"type", "ERROR"}, {"message", "Session failed"}},
        {{"type", "START_CAPTURE"},
         {"monitor", 1},
         {"fps", 24},
         {"crf", 23},
         {"bitrate_kbps", 3000},
         {"preset", "8"},
         {"encode_width", 640},
         {"encode_height", 480}},
        {{"type", "STOP_CAPTURE"}},
    };
    // Skips the admission STATE.
    EXPECT_EQ(std::vector<json>(messages.begin() + 1, messages.end()), expected);
    EXPECT_TRUE(link.logged(spdlog::level::warn).empty());
}

// Only the currently attached monitor's statsUpdated becomes a STATS message. Re-attaching drops
// the previous monitor, and attaching null drops all of them.
TEST_F(IpcMessagesTest, StatsFollowTheAttachedMonitor)
{
    startOffline();
    auto peer = link.admit();
    ConnectionQualityMonitor first;
    ConnectionQualityMonitor second;
    // Field order matches the JSON keys below: fps, latency, bandwidth, sent, received, dropped,
    // uptime.
    const ConnectionStats stats{29.5, 12.25, 830.5, 1000000, 2000000, 3, 61};
    link.server->attachQualityMonitor(&first);
    emit first.statsUpdated(stats);
    link.server->attachQualityMonitor(&second);
    emit first.statsUpdated(stats); // detached
    emit second.statsUpdated(stats);
    link.server->attachQualityMonitor(nullptr);
    emit second.statsUpdated(stats);
    // The STATE answer arrives after anything the earlier emits produced, so waiting for four
    // messages also shows that the detached emits sent nothing.
    peer->send(R"({"type":"GET_STATE"})");
    ASSERT_TRUE(peer->waitForMessages(4));
    const json expected{{"type", "STATS"},         {"fps", 29.5},           {"latency_ms", 12.25},
                        {"bandwidth_kbps", 830.5}, {"total_sent", 1000000}, {"total_received", 2000000},
                        {"dropped_frames", 3},     {"uptime_seconds", 61}};
    EXPECT_EQ(IpcLink::types(peer->messages()), (std::vector<std::string>{"STATE", "STATS", "STATS", "STATE"}));
    EXPECT_EQ(peer->messages()[1], expected);
}

// ---- the test backend: login and company list

class IpcBackendTest : public IpcMessagesTest {
protected:
    void SetUp() override
    {
        // The base SetUp may skip the test. Checking IsSkipped avoids starting a backend that
        // would never be used.
        IpcMessagesTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Makes the test CA trusted by default, then starts the TLS test backend with the shared
        // server certificate.
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
    }

    // The service's account objects, logging in at the test backend.
    struct Account {
        // Members are built in declaration order: the sandbox before settings, which reads its
        // credentials path; api before heartbeat, which uses it; and signaling and heartbeat
        // before auth. The heartbeat is pointed at the backend's two STUN responders and its
        // public-IP URL.
        explicit Account(TestBackend& backend, const AuthController::Options& options = {},
                         std::chrono::milliseconds requestTimeout = ApiClient::DefaultTransferTimeout)
            : settings(sandbox.credentialsPath(), {backend.url()})
            , api(backend.url(),
                  ApiClient::Options{.transferTimeout = requestTimeout,
                                     .extraCaCertificates = QSslCertificate::fromData(TestPki::shared().caPem)})
            , heartbeat(&api,
                        HeartbeatService::Options{.firstStunServer = {backend.stun().address(Stun::First).toString(),
                                                                      backend.stun().port(Stun::First)},
                                                  .secondStunServer = {backend.stun().address(Stun::Second).toString(),
                                                                       backend.stun().port(Stun::Second)},
                                                  .publicIpUrl = backend.publicIpUrl()})
            , auth(&api, &signaling, &heartbeat, &settings, options)
        {
        }

        using Stun = StunResponder::Server;
        SettingsSandbox sandbox;
        SettingsController settings;
        ApiClient api;
        SignalingClient signaling;
        HeartbeatService heartbeat;
        AuthController auth;
    };

    TestBackend backend;
};

TEST_F(IpcBackendTest, ALoginGivesStateStateAuthStatus)
{
    Account account(backend);
    AuthController& auth = account.auth;
    // No session manager is needed here, since only login messages are under test.
    link.startServer(&auth, nullptr, &account.settings, &account.api);
    auto peer = link.admit();
    auth.autoAuth();
    // Waits for four messages in total: the admission STATE plus what the login sends.
    ASSERT_TRUE(waitFor([&] { return IpcLink::types(peer->messages()).size() >= 4; }, 20s));
    const std::vector<json> messages = peer->messages();
    EXPECT_EQ(IpcLink::types(messages), (std::vector<std::string>{"STATE", "STATE", "STATE", "AUTH_STATUS"}));
    const std::string company = backend.model().companyName().toStdString();
    EXPECT_EQ(messages[1].at("authenticated"), true);
    EXPECT_EQ(messages[2].at("company_name"), company); // set before its STATE
    EXPECT_EQ(messages[3], (json{{"type", "AUTH_STATUS"},
                                 {"authenticated", true},
                                 {"client_id", auth.clientId().toStdString()},
                                 {"company_name", company}}));

    // Now part of a company: the list comes from the backend.
    peer->send(R"({"type":"GET_COMPANY_CLIENTS"})");
    // The fifth message is the reply to GET_COMPANY_CLIENTS.
    ASSERT_TRUE(peer->waitForMessages(5));
    const json reply = peer->messages().back();
    EXPECT_EQ(reply.at("type"), "COMPANY_CLIENTS");
    EXPECT_EQ(reply.at("company_name"), company);
    EXPECT_TRUE(reply.at("clients").is_array());
    // Destroying the server first means every log line it writes is in by the time the log is
    // searched for the session password.
    link.server.reset();
    EXPECT_FALSE(link.log.mentions(auth.sessionPassword().toStdString()));
}

// The backend down: the failure reaches the client linked at the time, and one linked later learns it with its STATE,
// until the next login.
TEST_F(IpcBackendTest, AFailedLoginReachesTheClientAlsoOneAdmittedAfterIt)
{
    // A short retry interval means the login is retried soon after the fault is cleared below.
    Account account(backend, AuthController::Options{.retryInterval = 300ms});
    AuthController& auth = account.auth;
    const QString registerRoute = QStringLiteral("POST /auth/auto-register");
    // Fails auto-registration with a 503 whose detail becomes the AUTH_FAILED error text.
    backend.setFault(registerRoute, TestBackend::Fault::reply(503, R"({"detail":"Service Unavailable"})"));
    link.startServer(&auth, nullptr, &account.settings, &account.api);
    const json failed{{"type", "AUTH_FAILED"}, {"error", "Service Unavailable"}};

    auto linked = link.admit();
    auth.autoAuth();
    ASSERT_TRUE(linked->waitForMessages(2));
    EXPECT_EQ(linked->messages()[1], failed);

    // Counts the server's disconnect log lines, so a test can wait until the previous client is
    // gone before admitting the next one.
    const auto disconnects = [&] { return link.logged(spdlog::level::info, "ServiceIpcServer: agent disconnected"); };
    linked.reset();
    ASSERT_TRUE(waitFor([&] { return disconnects().size() == 1; }));
    auto later = link.admit();
    ASSERT_TRUE(later->waitForMessages(2));
    EXPECT_EQ(later->messages()[0].at("type"), "STATE");
    EXPECT_EQ(later->messages()[0].at("authenticated"), false);
    EXPECT_EQ(later->messages()[1], failed);

    // Back: the next attempt logs in, and a client admitted after that hears of no failure.
    backend.clearFaults();
    // With the fault cleared, a retry succeeds on its own, with no further call to autoAuth().
    ASSERT_TRUE(waitFor([&] { return auth.isAuthenticated(); }, 20s));
    later.reset();
    ASSERT_TRUE(waitFor([&] { return disconnects().size() == 2; }));
    auto afterLogin = link.admit();
    // Only a STATE comes back between the command and the marker: no stale AUTH_FAILED.
    EXPECT_EQ(IpcLink::types(IpcLink::answer(*afterLogin, R"({"type":"GET_STATE"})")),
              std::vector<std::string>{"STATE"});
    // The admission STATE, the GET_STATE answer, and the marker's ERROR. No AUTH_FAILED appears
    // anywhere.
    EXPECT_EQ(afterLogin->messageTypes(), (std::vector<std::string>{"STATE", "STATE", "ERROR"}));
    EXPECT_EQ(afterLogin->messages()[0].at("authenticated"), true);
}

// The backend out of reach under a logged-in service: stopped (its signaling link is cut) or silent (the heartbeat
// goes unanswered). The client linked then hears it at once, one admitted during it with its STATE, and that one
// hears the end once signaling is confirmed and the heartbeat answered.
TEST_F(IpcBackendTest, ABackendOutageAndItsEndReachTheClientsAlsoOneAdmittedDuringIt)
{
    const QString heartbeatRoute = QStringLiteral("POST /clients/heartbeat");
    struct Row {
        const char* what;
        std::function<void()> begin;
        std::function<void()> end;
    };
    // "stopped" takes the backend server down. "silent" leaves it up, but the heartbeat request is
    // never answered.
    const Row rows[] = {
        {"stopped", [&] { backend.server().goDown(); }, [&] { ASSERT_TRUE(backend.server().goUp()); }},
        {"silent", [&] { backend.setFault(heartbeatRoute, TestBackend::Fault::noAnswer()); },
         [&] { backend.clearFaults(); }},
    };
    const json down{{"type", "BACKEND_STATUS"}, {"reachable", false}};
    const json up{{"type", "BACKEND_STATUS"}, {"reachable", true}};
    const auto statuses = [](const IpcPeer& peer) {
        std::vector<json> found;
        for (const json& message : peer.messages()) {
            if (message.value("type", "") == "BACKEND_STATUS") {
                found.push_back(message);
            }
        }
        return found;
    };
    // A 300 ms heartbeat and a 1500 ms request timeout let an unanswered heartbeat fail well
    // within the waits below.
    Account account(backend, AuthController::Options{.heartbeatInterval = 300ms}, 1500ms);
    link.startServer(&account.auth, nullptr, &account.settings, &account.api);
    auto linked = link.admit();
    account.auth.autoAuth();
    ASSERT_TRUE(waitFor(
        [&] {
            // Starts only once login, at least two heartbeats and a signaling connection are all
            // in, so the backend counts as reachable before it is cut.
            return account.auth.isAuthenticated() && backend.requestsTo(heartbeatRoute).size() >= 2
                   && account.signaling.isConnected();
        },
        20s));
    ASSERT_TRUE(account.auth.isBackendReachable());
    const auto disconnects = [&] { return link.logged(spdlog::level::info, "ServiceIpcServer: agent disconnected"); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t before = statuses(*linked).size();
        row.begin();
        // Exactly one new BACKEND_STATUS, and it must say unreachable.
        ASSERT_TRUE(waitFor([&] { return statuses(*linked).size() == before + 1; }, 10s));
        EXPECT_EQ(statuses(*linked).back(), down);
        EXPECT_FALSE(account.auth.isBackendReachable());

        // One client at a time: the next one comes while the backend is still out of reach.
        const std::size_t gone = disconnects().size();
        linked.reset();
        ASSERT_TRUE(waitFor([&] { return disconnects().size() == gone + 1; }));
        // The new client learns of the outage from the message right after its admission STATE.
        linked = link.admit();
        ASSERT_TRUE(linked->waitForMessages(2));
        EXPECT_EQ(linked->messages()[0].at("type"), "STATE");
        EXPECT_EQ(linked->messages()[1], down);

        row.end();
        // The peer admitted during the outage hears of the recovery as its second BACKEND_STATUS.
        ASSERT_TRUE(waitFor([&] { return statuses(*linked).size() == 2; }, 20s));
        EXPECT_EQ(statuses(*linked), (std::vector<json>{down, up}));
        EXPECT_TRUE(account.auth.isBackendReachable());
    }
}

TEST_F(IpcBackendTest, CompanyClientsTable)
{
    // A client registered at the backend under a company. Its ApiClient is the one the server uses
    // for the company list.
    RegisteredClient device(backend, QStringLiteral("company"));
    ASSERT_TRUE(device.start());
    link.startServer(&with.auth, &with.session, &with.settings, &device.api());
    auto peer = link.admit();
    // Emitting authenticated directly marks the offline service as logged in to a company. The
    // wait covers the admission STATE and two more messages.
    emit with.auth.authenticated(QStringLiteral("111222333"), QStringLiteral("Acme"));
    ASSERT_TRUE(peer->waitForMessages(3));

    struct Row {
        const char* what;
        TestBackend::Fault fault;
        json reply; // without "type"
    };
    const QString route = QStringLiteral("GET /clients/company-clients");
    const json failed{{"error", "Failed to load company clients"}};
    std::string large = R"({"company_name":"Acme","clients":[)";
    // 12000 entries of about 115 bytes each come to roughly 1.4 MB, more than one IPC frame may
    // carry.
    for (int i = 0; i < 12000; ++i) {
        large += (i ? "," : "") + std::string(R"({"client_id":"123456789","name":")") + std::string(80, 'n') + "\"}";
    }
    large += "]}";
    // 100000 levels of nesting, both as the whole body and under "clients". Both must end as the
    // generic failure.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    const QByteArray deepClients = R"({"clients":)" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    // clang-format off
    const Row rows[] = {
        {"clients, no company name",    TestBackend::Fault::reply(200, R"({"clients":[{"id":1}]})"),
                                        {{"company_name", ""}, {"clients", json::parse(R"([{"id":1}])")}}},
        {"clients of any type",         TestBackend::Fault::reply(200, R"({"company_name":"X","clients":"text"})"),
                                        {{"company_name", "X"}, {"clients", "text"}}},
        {"clients null",                TestBackend::Fault::reply(200, R"({"company_name":7,"clients":null})"),
                                        {{"company_name", ""}, {"clients", nullptr}}},
        {"no clients, a detail",        TestBackend::Fault::reply(200, R"({"detail":"Not allowed"})"),
                                        {{"error", "Not allowed"}}},
        {"an error status, a detail",   TestBackend::Fault::reply(403, R"({"detail":"Forbidden","clients":[]})"),
                                        {{"error", "Forbidden"}}},
        {"a detail that is no string",  TestBackend::Fault::reply(500, R"({"detail":{"a":1}})"), failed},
        {"no status",                   TestBackend::Fault::closeConnection(), failed},
        {"an array body",               TestBackend::Fault::reply(200, R"([{"clients":[]}])"), failed},
        {"an empty body",               TestBackend::Fault::reply(200, ""), failed},
        {"not JSON",                    TestBackend::Fault::reply(200, "<html>"), failed},
        {"nested 100000 deep",          TestBackend::Fault::reply(200, deep), failed},
        {"clients nested 100000 deep",  TestBackend::Fault::reply(200, deepClients), failed},
        {"a list over the link's limit", TestBackend::Fault::reply(200, QByteArray::fromStdString(large)), failed},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Replaces the backend's answer to the company-clients route with this row's reply.
        backend.setFault(route, row.fault);
        const std::size_t before = peer->messages().size();
        peer->send(R"({"type":"GET_COMPANY_CLIENTS"})");
        ASSERT_TRUE(peer->waitForMessages(before + 1));
        // The reply is forwarded as the row expects. A non-string company name becomes "", and
        // "clients" is passed on whatever its type.
        json expected = row.reply;
        expected["type"] = "COMPANY_CLIENTS";
        EXPECT_EQ(peer->messages().back(), expected);
        // An oversized or failed list must become the generic error, not a frame the peer rejects
        // as too large, and the peer must stay connected.
        EXPECT_FALSE(peer->hasEvent("too_large"));
        EXPECT_TRUE(link.server->hasConnectedAgent());
    }

    {
        SCOPED_TRACE("a reply after the server is gone");
        // The backend holds the request unanswered until releaseHeld(), so the server can be
        // destroyed while the request is in flight.
        backend.setFault(route, TestBackend::Fault::held(TestBackend::Fault::reply(200, R"({"clients":[]})")));
        peer->send(R"({"type":"GET_COMPANY_CLIENTS"})");
        ASSERT_TRUE(waitFor([&] { return backend.heldCount() == 1; }));
        link.server.reset();
        ASSERT_TRUE(peer->waitForEvent("closed"));
        const std::size_t requestsBefore = backend.requestsTo(route).size();
        EXPECT_EQ(backend.releaseHeld(route), 1);
        QNetworkAccessManager* network = device.api().findChild<QNetworkAccessManager*>();
        // Waits until the API's network manager has no replies left, so the released reply has
        // been fully handled.
        ASSERT_TRUE(waitFor([&] { return network->findChildren<QNetworkReply*>().isEmpty(); }));
        // The late reply triggered no new request to the route.
        EXPECT_EQ(backend.requestsTo(route).size(), requestsBefore);
    }
}

} // namespace
} // namespace kivanto::test
