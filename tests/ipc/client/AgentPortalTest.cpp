// The client as session agent in a Wayland session: input through libei to an EIS server behind the portal's
// stand-in, and a capture start whose portal dialog holds Start while the service sends on.

#include "ipc/client/ServiceIpcClient.h"

#include "support/EisTestServer.h"
#include "support/FakeIpcService.h"
#include "support/FakePortal.h"
#include "support/LogCapture.h"
#include "support/PipeWireTestSource.h"
#include "support/PortalEnvironment.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/SettingsSandbox.h"
#include "support/WaitFor.h"

#include "RecordingInputBackend.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using Kind = EisTestServer::Event::Kind;

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PortalEnvironment);

ServiceIpcClient::Options optionsFor(const FakeIpcService& fake)
{
    ServiceIpcClient::Options options;
    options.socketPath = fake.socketPath();
    options.frameSegmentName = fake.frameSegmentName();
    options.captureSegmentName = fake.captureSegmentName();
    options.serviceUid = ::geteuid();
    return options;
}

json inject(int type, double x, double y, int index)
{
    return {{"type", "INPUT_INJECT"},
            {"event", {{"type", type}, {"mouse_x", x}, {"mouse_y", y}, {"timestamp_ms", index}, {"vk_code", 0x41}}}};
}

TEST(AgentPortalTest, InputGoesThroughLibeiOncePerPeriod)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    LogCapture log;
    EisTestServer server;
    FakePortal::Options portalOptions;
    portalOptions.eisSocket = QString::fromStdString(server.socketPath());
    FakePortal portal(portalOptions);
    FakeIpcService fake;
    ServiceIpcClient client(optionsFor(fake));
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());

    fake.send({{"type", "STATE"}, {"session_state", "Connected"}});
    fake.send(inject(1, 0.5, 0.5, 0));
    fake.send(inject(5, 0, 0, 1));
    // The server is only looked at: the client needs the event loop to handle the messages.
    ASSERT_TRUE(waitFor([&] { return server.waitForCount(Kind::Key, 1, std::chrono::milliseconds(0)); }));
    ASSERT_TRUE(server.waitForCount(Kind::Motion, 1, std::chrono::milliseconds(0)));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: using libei input backend"));
    const auto motion = server.events({Kind::Motion}).front();
    EXPECT_EQ(motion.x, 960);
    EXPECT_EQ(motion.y, 540);
    EXPECT_EQ(portal.count(QStringLiteral("ConnectToEIS")), 1);
}

// The portal's consent dialog holds Start for a second inside START_CAPTURE; what the service sends meanwhile is
// handled after it, in order, without another set-up.
TEST(AgentPortalTest, MessagesDuringAHeldPortalStartWaitTheirTurn)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "wayland");
    SettingsSandbox settings;
    LogCapture log;
    FakePortal::Options portalOptions = PortalEnvironment::portalOptions();
    portalOptions.startDelayMs = 1000;
    FakePortal portal(portalOptions);
    PipeWireTestSource source(PortalEnvironment::pipewire().clientEnvironment(), {});
    FakeIpcService fake;
    ASSERT_TRUE(fake.captureSegment().create(1024 * 1024));
    auto input = std::make_shared<RecordingInputBackend::Log>();
    int inputBackends = 0;
    ServiceIpcClient::Options options = optionsFor(fake);
    options.makeLibeiBackend = [&] {
        ++inputBackends;
        return std::make_unique<RecordingInputBackend>(input);
    };
    ServiceIpcClient client(options);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());

    fake.send({{"type", "START_CAPTURE"}});
    fake.send({{"type", "STATE"}, {"session_state", "Connected"}});
    for (int i = 0; i < 20; ++i) {
        fake.send(inject(5, 0, 0, i));
    }
    fake.send({{"type", "STOP_CAPTURE"}});
    fake.send({{"type", "STATE"}, {"session_state", "Idle"}});
    ASSERT_TRUE(waitFor([&] { return input->injectedAtShutdown.has_value(); }, std::chrono::seconds(20)));

    // One set-up: the backend's session and the one its monitor list opens of its own, nothing for the messages
    // that came meanwhile.
    EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 2);
    EXPECT_EQ(portal.count(QStringLiteral("Start")), 2);
    EXPECT_EQ(portal.count(QStringLiteral("OpenPipeWireRemote")), 2);
    EXPECT_EQ(inputBackends, 1);
    ASSERT_EQ(input->injected.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(input->injected[std::size_t(i)].event.timestamp_ms, i);
    }
    EXPECT_EQ(input->injectedAtShutdown, 20u);
    EXPECT_TRUE(log.hasLineStartingWith("AgentCapturePipeline: capture started"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: stopping"));
    ASSERT_TRUE(fake.waitForCommands(1));
    EXPECT_EQ(
        fake.commands(),
        (std::vector<json>{{{"type", "CAPTURE_INITIALIZED"}, {"width", 64}, {"height", 48}, {"monitor_count", 1}}}));
}

} // namespace
} // namespace kivanto::test
