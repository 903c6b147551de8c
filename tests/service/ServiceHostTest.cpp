// The service's object graph in process, on the test backend: offer routing, the password the engine uses,
// the quality monitor's feed and the order of destruction.

#include "service/ServiceHost.h"

#include "backend/TestBackend.h"
#include "ipc/IpcTestSupport.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/ScriptedPeer.h"
#include "support/SessionEngines.h"
#include "support/SettingsSandbox.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TestUser.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

const QString CloseRoute = QStringLiteral("PATCH /sessions/{id}/close");
const QString AckRoute = QStringLiteral("POST /sessions/{id}/ack");

class ServiceHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        ASSERT_TRUE(socketDir.isValid());
        // The client runs as a test user.
        ASSERT_EQ(::chmod(QFile::encodeName(socketDir.path()).constData(), 0755), 0);
    }

    void TearDown() override
    {
        peer.reset();
        master.reset();
        sessionEvents.reset();
        host.reset();
    }

    ServiceHost::Options options()
    {
        using Stun = StunResponder::Server;
        ServiceHost::Options values;
        values.credentialsPath = sandbox.credentialsPath();
        values.serverUrls = {backend.url(), backend.url()};
        values.extraCaCertificates = QSslCertificate::fromData(TestPki::shared().caPem);
        values.ipc.socketPath = socketDir.filePath(QStringLiteral("service.sock"));
        values.ipc.frameSegmentName = segments.frame;
        values.ipc.captureSegmentName = segments.capture;
        values.session = testSessionOptions(backend, 60s, 60s, 60s);
        values.heartbeat = {
            .firstStunServer = {backend.stun().address(Stun::First).toString(), backend.stun().port(Stun::First)},
            .secondStunServer = {backend.stun().address(Stun::Second).toString(), backend.stun().port(Stun::Second)},
            .publicIpUrl = backend.publicIpUrl()};
        return values;
    }

    // Builds the graph and logs the device in, as the entry does. The NAT probe that follows the login finds a
    // symmetric NAT, so sessions go to the backend's relay node at once, where the scripted Master waits.
    void startHost()
    {
        using Server = StunResponder::Server;
        backend.stun().script(Server::Second,
                              {StunResponder::Datagram{StunResponder::Kind::Success, std::nullopt, quint16(1)}});
        host = std::make_unique<ServiceHost>(options());
        sessionEvents = std::make_unique<SignalRecorder>(host->session());
        host->startAuthentication();
        ASSERT_TRUE(waitFor([&] { return host->auth().isAuthenticated() && host->signaling().isConnected(); }, 20s));
        ASSERT_TRUE(waitFor([&] { return !host->heartbeatService().natType().isEmpty(); }, 20s));
    }

    // A desktop client as `user`, admitted and told the state.
    void admitClient(const TestUser& user)
    {
        peer = std::make_unique<IpcPeer>(programs.client(), options().ipc.socketPath,
                                         RunAs::userAndGroup(user.uid(), 0), QStringList{QStringLiteral("--hold")});
        ASSERT_TRUE(peer->waitForMessages(1)) << peer->errors().toStdString();
        ASSERT_TRUE(host->ipcServer().hasConnectedAgent());
    }

    // A Master that offers a session to the host's device with `password`.
    void offer(const QString& password)
    {
        master = std::make_unique<ScriptedPeer>(backend, ScriptedPeer::Role::Master,
                                                ScriptedPeer::Options{.password = password});
        ASSERT_TRUE(master->start());
        master->offerSession(host->auth().clientId());
        ASSERT_TRUE(waitFor([&] { return !master->sessionId().isEmpty(); }));
    }

    std::size_t statsCount() const
    {
        const std::vector<std::string> types = peer->messageTypes();
        return static_cast<std::size_t>(std::count(types.begin(), types.end(), "STATS"));
    }

    bool waitState(SessionState state)
    {
        return waitFor([&] { return host->session().state() == state; }, 30s);
    }

    SettingsSandbox sandbox;
    TestBackend backend;
    QTemporaryDir socketDir;
    // No login manager: the login monitor says so once, and no test launches anything on this machine.
    ScopedEnvironmentVariable systemBus{"DBUS_SYSTEM_BUS_ADDRESS",
                                        "unix:path=" + QFile::encodeName(socketDir.filePath(QStringLiteral("no-bus")))};
    SegmentNames segments;
    IpcPrograms programs;
    std::unique_ptr<ServiceHost> host;
    std::unique_ptr<SignalRecorder> sessionEvents;
    std::unique_ptr<IpcPeer> peer;
    std::unique_ptr<ScriptedPeer> master;
};

// What the user chose before a restart is what the first session captures with.
TEST_F(ServiceHostTest, TheStoredCaptureSettingsReachTheEngineAtStart)
{
    {
        SettingsController stored(sandbox.credentialsPath(), {backend.url()});
        stored.setDisplayMode(0);
        stored.setCaptureMonitorIndex(2);
        stored.setClipboardSharingEnabled(false);
    }
    host = std::make_unique<ServiceHost>(options());
    const SettingsController& settings = host->settings();
    ASSERT_EQ(settings.displayMode(), 0);
    const SessionManager::CaptureSettings capture = host->session().captureSettings();
    EXPECT_EQ(capture.monitor, 2);
    EXPECT_EQ(capture.targetFps, settings.targetFps());
    EXPECT_EQ(capture.encoderCrf, settings.encoderCrf());
    EXPECT_EQ(capture.encoderPreset, settings.encoderPreset().toStdString());
    EXPECT_EQ(capture.encoderBitrateKbps, settings.encoderBitrateKbps());
    // Not the engine's own defaults: the stored mode differs from them.
    EXPECT_NE(capture.targetFps, SessionManager::CaptureSettings{}.targetFps);
    EXPECT_FALSE(host->session().isClipboardSharingEnabled());
}

TEST_F(ServiceHostTest, OfferWithoutClientIsDeclinedAtTheBackend)
{
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(offer(host->auth().sessionPassword()));

    ASSERT_TRUE(waitFor([&] { return !backend.requestsTo(CloseRoute).isEmpty(); }));
    const QList<HttpRequest> closes = backend.requestsTo(CloseRoute);
    ASSERT_EQ(closes.size(), 1);
    EXPECT_EQ(closes.front().path, QStringLiteral("/sessions/%1/close").arg(master->sessionId()));
    const nlohmann::json body = closes.front().json();
    EXPECT_EQ(body.value("reason", ""), "target_unavailable");
    EXPECT_EQ(body.value("transferred_bytes", -1), 0);
    EXPECT_EQ(log.textsStartingWith("No agent connected; declining session"),
              std::vector<std::string>{"No agent connected; declining session " + master->sessionId().toStdString()});
    // The engine never heard of it.
    EXPECT_EQ(host->session().state(), SessionState::Idle);
    EXPECT_TRUE(sessionEvents->lines().isEmpty());
    EXPECT_TRUE(backend.requestsTo(AckRoute).isEmpty());
}

TEST_F(ServiceHostTest, AdmittedClientLetsTheEngineAcceptAndFeedsTheMonitor)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(admitClient(user));
    ASSERT_NO_FATAL_FAILURE(offer(host->auth().sessionPassword()));

    ASSERT_TRUE(waitState(SessionState::Connected));
    EXPECT_EQ(host->session().sessionId(), master->sessionId());
    EXPECT_TRUE(log.textsStartingWith("No agent connected").empty());
    EXPECT_EQ(log.countStartingWith("Connection quality monitor started"), 1);
    // The monitor's ticks reach the client as STATS while the session is Connected.
    ASSERT_TRUE(waitFor([&] { return statsCount() > 0; }));

    host->session().endSession(QStringLiteral("user_disconnect"));
    ASSERT_TRUE(waitState(SessionState::Idle));
    EXPECT_EQ(log.countStartingWith("Connection quality monitor stopped"), 2); // Closing, then Idle
    const std::size_t stats = statsCount();
    // Two ticks' time without another.
    EXPECT_FALSE(waitFor([&] { return statsCount() > stats; }, 2500ms));
}

TEST_F(ServiceHostTest, PasswordSetOverIpcIsTheOneTheNextSessionUses)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(admitClient(user));
    const QString oldPassword = host->auth().sessionPassword();
    const QString newPassword = QStringLiteral("Fresh-Pass-42");
    ASSERT_NE(oldPassword, newPassword);

    const std::size_t before = peer->messages().size();
    peer->send(R"({"type":"SET_SECURE_PASSWORD","password":"Fresh-Pass-42"})");
    ASSERT_TRUE(peer->waitForMessages(before + 1));
    EXPECT_EQ(peer->messages().back().value("type", ""), "STATE");
    EXPECT_EQ(host->auth().sessionPassword(), newPassword);

    // A Master with the old password gets a transport but nothing it sends decrypts, and the first message
    // ends the session. Its relay link may still be completing when the engine is Connected: it sends until
    // a send goes out.
    ASSERT_NO_FATAL_FAILURE(offer(oldPassword));
    ASSERT_TRUE(waitState(SessionState::Connected));
    int sent = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (host->session().state() == SessionState::Failed) {
                return true;
            }
            if (sent < 50 && master->sendControl(SessionManager::MSG_KEY_FRAME_REQUEST)) {
                ++sent;
            }
            return false;
        },
        30s));
    EXPECT_GE(sent, 1);
    EXPECT_EQ(sessionEvents->lines(QStringLiteral("sessionError")),
              QStringList{R"(sessionError("Authentication failed"))"});
    EXPECT_EQ(sessionEvents->count(QStringLiteral("keyFrameRequested")), 0);

    // With the new one its request is understood (before the first picture, that picture answers it).
    ASSERT_NO_FATAL_FAILURE(offer(newPassword));
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(waitFor(
        [&] {
            if (host->session().isPeerAuthenticated()) {
                return true;
            }
            master->sendControl(SessionManager::MSG_KEY_FRAME_REQUEST);
            return false;
        },
        30s));
    EXPECT_EQ(host->session().state(), SessionState::Connected);
}

TEST_F(ServiceHostTest, DestroyedDuringASessionTouchesNothingFreed)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(admitClient(user));
    ASSERT_NO_FATAL_FAILURE(offer(host->auth().sessionPassword()));
    ASSERT_TRUE(waitState(SessionState::Connected));

    // The engine's destructor ends the session and emits while the IPC server and the monitor are gone.
    LogCapture log;
    sessionEvents.reset();
    host.reset();
    EXPECT_EQ(log.countStartingWith("Ending session " + master->sessionId().toStdString()), 1);
    // Events still queued for the gone objects run now.
    ASSERT_TRUE(peer->waitForEvent("closed"));
}

} // namespace
} // namespace kivanto::test
