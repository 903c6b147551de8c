#include "capture/LibeiInputBackend.h"
#include "platform/PortalSession.h"

#include "support/DBusDaemon.h"
#include "support/EisTestServer.h"
#include "support/FakePortal.h"
#include "support/LogCapture.h"
#include "support/SettingsSandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using platform::PortalSession;
using test::EisTestServer;
using test::FakePortal;
using test::LogCapture;
using test::SettingsSandbox;
using Kind = EisTestServer::Event::Kind;

// Qt makes its session bus connection once per process, so the whole program shares one private session bus,
// exported before anything touches D-Bus. Each test brings its own portal stand-in.
class PrivateSessionBus : public testing::Environment {
public:
    void SetUp() override
    {
        daemon = std::make_unique<test::DBusDaemon>(test::DBusDaemon::BusType::Session);
        ASSERT_TRUE(daemon->isRunning());
        qputenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().toUtf8());
    }
    void TearDown() override { daemon.reset(); }

private:
    std::unique_ptr<test::DBusDaemon> daemon;
};

[[maybe_unused]] testing::Environment* const sessionBus = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

const char* const NoEisText = "LibeiInputBackend: portal did not provide an eis fd (compositor lacks ConnectToEIS) — "
                              "input injection via libei is unavailable";

InputEvent centre()
{
    InputEvent event;
    event.type = InputEvent::MouseMove;
    event.mouse_x = 0.5;
    event.mouse_y = 0.5;
    return event;
}

// Lets the backend take what the server sends until emulation has started on both devices.
bool bothEmulating(LibeiInputBackend& backend, const EisTestServer& server)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server.waitForCount(Kind::StartEmulating, 2, 5ms)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        backend.poll();
    }
    return true;
}

// The portal's stream is at the desktop's origin and the device's first region is not: the pointer goes to
// the region at the stream's position.
EisTestServer::Options twoRegions()
{
    EisTestServer::Options options;
    options.regions = {{1920, 0, 2560, 1440}, {0, 0, 1920, 1080}};
    return options;
}

TEST(LibeiPortalTest, OwnSessionGivesTheConnectionAndTheStreamPicksTheRegion)
{
    SettingsSandbox settings;
    LogCapture log;
    EisTestServer server(twoRegions());
    FakePortal::Options portalOptions;
    portalOptions.eisSocket = QString::fromStdString(server.socketPath());
    FakePortal portal(portalOptions);
    {
        LibeiInputBackend backend;
        EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 0) << "the constructor makes no connection";
        ASSERT_TRUE(backend.initialize());
        EXPECT_TRUE(log.contains(spdlog::level::info, "LibeiInputBackend initialized (pointer=true, keyboard=true)"));
        EXPECT_EQ(portal.count(QStringLiteral("Start")), 1);
        EXPECT_EQ(portal.count(QStringLiteral("ConnectToEIS")), 1);
        ASSERT_TRUE(bothEmulating(backend, server));

        ASSERT_TRUE(backend.injectEvent(centre()));
        ASSERT_TRUE(server.waitForCount(Kind::Motion, 1));
        const auto motion = server.events({Kind::Motion}).front();
        EXPECT_EQ(motion.x, 960);
        EXPECT_EQ(motion.y, 540);

        // shutdown leaves the portal session alone, and a new initialize asks nothing of the portal; the EIS
        // connection carried the first context's conversation and takes no second one.
        backend.shutdown();
        log.clear();
        EXPECT_FALSE(backend.initialize());
        EXPECT_TRUE(log.contains(spdlog::level::err, "LibeiInputBackend: ei_setup_backend_fd failed"));
        EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 1);
        EXPECT_EQ(portal.count(QStringLiteral("ConnectToEIS")), 1);
        EXPECT_EQ(portal.count(QStringLiteral("Close")), 0);
    }
    // Destroying the backend closes the session it owns.
    EXPECT_TRUE(portal.waitForCalls(QStringLiteral("Close"), 1));
}

TEST(LibeiPortalTest, FailingPortalGivesNoConnection)
{
    struct Case {
        const char* name;
        FakePortal::Options portal;
        const char* line; // error, or the warning of a missing EIS connection
    };
    FakePortal::Options createRefused;
    createRefused.errors = {QStringLiteral("CreateSession")};
    FakePortal::Options startCancelled;
    startCancelled.codes = {{QStringLiteral("Start"), 1}};
    FakePortal::Options sourcesRefused;
    sourcesRefused.errors = {QStringLiteral("SelectSources")};
    FakePortal::Options noRemoteDesktop;
    noRemoteDesktop.noRemoteDesktop = true;
    FakePortal::Options eisRefused;
    eisRefused.errors = {QStringLiteral("ConnectToEIS")};
    const Case cases[] = {
        {"CreateSessionRefused", createRefused, "LibeiInputBackend: portal session failed"},
        {"StartCancelled", startCancelled, "LibeiInputBackend: portal session failed"},
        {"SelectSourcesRefused", sourcesRefused, "LibeiInputBackend: portal session failed"},
        {"NoRemoteDesktop", noRemoteDesktop, NoEisText},
        {"ConnectToEisRefused", eisRefused, NoEisText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        EisTestServer server;
        FakePortal::Options options = c.portal;
        options.eisSocket = QString::fromStdString(server.socketPath());
        FakePortal portal(options);
        LogCapture log;
        LibeiInputBackend backend;
        EXPECT_FALSE(backend.initialize());
        EXPECT_EQ(log.countStartingWith("LibeiInputBackend"), 1);
        EXPECT_TRUE(log.hasLineStartingWith(c.line));
        EXPECT_FALSE(backend.injectEvent(centre()));
        EXPECT_TRUE(server.events().empty()) << "no client reached the server";

        // One attempt per session: a session that started is not started again.
        const int starts = portal.count(QStringLiteral("Start"));
        EXPECT_FALSE(backend.initialize());
        if (std::string(c.line) == NoEisText) {
            EXPECT_EQ(portal.count(QStringLiteral("Start")), starts);
        }
    }
}

TEST(LibeiPortalTest, BorrowedSessionStaysWithItsOwner)
{
    SettingsSandbox settings;
    EisTestServer server;
    FakePortal::Options portalOptions;
    portalOptions.eisSocket = QString::fromStdString(server.socketPath());
    FakePortal portal(portalOptions);
    PortalSession session;
    ASSERT_TRUE(session.createSession());
    ASSERT_TRUE(session.start());
    {
        LibeiInputBackend backend(&session);
        ASSERT_TRUE(backend.initialize());
        ASSERT_TRUE(bothEmulating(backend, server));
        EXPECT_TRUE(backend.injectEvent(centre()));
        EXPECT_TRUE(server.waitForCount(Kind::Motion, 1));
    }
    EXPECT_TRUE(session.isStarted());
    EXPECT_GE(session.eisFd(), 0) << "the backend handed libei a duplicate";
    EXPECT_EQ(portal.count(QStringLiteral("Close")), 0);
    EXPECT_EQ(portal.count(QStringLiteral("Start")), 1);

    LogCapture log;
    LibeiInputBackend withoutSession(static_cast<PortalSession*>(nullptr));
    EXPECT_FALSE(withoutSession.initialize());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
} // namespace kivanto
