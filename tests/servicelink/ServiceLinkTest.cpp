// The service and the desktop client's agent end to end: the service's object graph as a root process, the
// agent program as a test user with group 0 on an Xvfb, a scripted Master on the test backend. The real socket,
// the real segments and the real capture pipeline.

#include "support/ServiceAgentHarness.h"

#include "core/InputEvent.h"
#include "session/SessionManager.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"
#include "support/X11Pointer.h"

#include <QFile>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's event-type macros would hide the input event's.
#undef KeyPress
#undef KeyRelease

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const QString Password = QStringLiteral("Link-Pass-2718");

QByteArray inputBytes(const InputEvent& event)
{
    const std::vector<std::uint8_t> bytes = event.serialize();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The Xvfb as the test sees it: where the pointer is, which buttons and keys are down.
class Screen {
public:
    Screen()
        : display(XOpenDisplay(nullptr))
    {
    }
    ~Screen()
    {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool open() const { return display != nullptr; }
    std::pair<int, int> pointer(unsigned int* mask = nullptr) const { return pointerPosition(display, mask); }
    bool buttonOneDown() const
    {
        unsigned int mask = 0;
        pointer(&mask);
        return (mask & Button1Mask) != 0;
    }
    bool keyADown() const
    {
        const KeyCode a = XKeysymToKeycode(display, XK_a);
        char keys[32] = {};
        XQueryKeymap(display, keys);
        return (keys[a / 8] & (1 << (a % 8))) != 0;
    }

private:
    Display* display;
};

class ServiceLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0) {
            return;
        }
        harness = new ServiceAgentHarness(
            {.service = QStringLiteral(KIVANTO_E2E_SERVICE), .agent = QStringLiteral(KIVANTO_IPC_AGENT)});
        userA = new TestUser;
        userB = new TestUser;
    }

    static void TearDownTestSuite()
    {
        delete harness;
        delete userB;
        delete userA;
        harness = nullptr;
    }

    void SetUp() override
    {
        if (harness == nullptr) {
            GTEST_SKIP() << "needs root: the service runs as root, the agents as test users";
        }
        QString error;
        ASSERT_TRUE(harness->ready(&error)) << error.toStdString();
        ASSERT_TRUE(userA->available()) << userA->skipReason().toStdString();
        ASSERT_TRUE(userB->available()) << userB->skipReason().toStdString();
        if (!harness->serviceRunning()) {
            ASSERT_TRUE(harness->startService()) << harness->serviceLog().toStdString();
        }
    }

    void TearDown() override
    {
        if (harness == nullptr) {
            return;
        }
        masters.clear();
        harness->stopAgents();
        // Each case starts with a service of its own run: no agent, no session, a fresh password.
        if (harness->serviceRunning()) {
            EXPECT_TRUE(harness->stopService(SIGTERM));
        }
    }

    // A started agent that is authenticated and set the session password; `clientId` gets the service's
    // client ID from its `authenticated` line.
    AgentProcess& admittedAgent(const TestUser& user, QString* clientId = nullptr)
    {
        AgentProcess& agent = harness->startAgent(user.uid());
        EXPECT_TRUE(agent.waitForSignal("authenticated")) << agent.log().toStdString();
        if (clientId != nullptr && !agent.signalsNamed("authenticated").empty()) {
            *clientId =
                QString::fromStdString(agent.signalsNamed("authenticated").back()["args"][0].get<std::string>());
        }
        agent.call("setSessionPassword", {Password.toStdString()});
        EXPECT_TRUE(waitFor([&] {
            const auto changes = agent.signalsNamed("sessionPasswordChanged");
            return !changes.empty() && changes.back()["args"][0] == Password.toStdString();
        })) << agent.log().toStdString();
        return agent;
    }

    // A Master that offered a session to `clientId` and joined it.
    ScriptedPeer* offer(const QString& clientId)
    {
        masters.push_back(harness->master(Password));
        ScriptedPeer* master = masters.back().get();
        if (master == nullptr) {
            ADD_FAILURE() << "the Master did not register";
            return nullptr;
        }
        master->offerSession(clientId);
        EXPECT_TRUE(waitFor([&] { return !master->sessionId().isEmpty(); }));
        return master;
    }

    // The Master receives pictures the agent captured: new packets in the capture segment and video messages
    // that open with the Master's cipher.
    static bool streams(ScriptedPeer& master)
    {
        const std::uint64_t sequence = harness->captureSequence();
        const qsizetype pictures = master.opened(ChannelType::Video).size();
        return waitFor([&] { return harness->captureSequence() > sequence + 3; }, 20s)
               && waitFor([&] { return master.opened(ChannelType::Video).size() > pictures + 3; }, 20s);
    }

    static bool controlHas(const ScriptedPeer& master, const QByteArray& text)
    {
        for (const QByteArray& message : master.opened(ChannelType::Control)) {
            if (message.contains(text)) {
                return true;
            }
        }
        return false;
    }

    // The capture segment's sequence stays where it is for two seconds.
    // The stop runs after the link's handler returns, and a packet already in the encoder may still land, so
    // the sequence gets a few chances to settle; a running capture moves it every frame.
    static bool captureStopped()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::uint64_t sequence = harness->captureSequence();
            if (!waitFor([&] { return harness->captureSequence() != sequence; }, 2s)) {
                return true;
            }
        }
        return false;
    }

    void expectNoSecretLogged(const std::vector<AgentProcess*>& agents)
    {
        std::vector<std::string> secrets = {Password.toStdString()};
        for (const auto& master : masters) {
            if (master && !master->relayToken().isEmpty()) {
                secrets.push_back(master->relayToken().toStdString());
            }
        }
        const QByteArray serviceLog = harness->serviceLog();
        for (const std::string& secret : secrets) {
            EXPECT_FALSE(serviceLog.contains(secret.c_str())) << "service log holds " << secret;
            for (AgentProcess* agent : agents) {
                EXPECT_FALSE(agent->log().contains(secret.c_str())) << "agent log holds " << secret;
            }
        }
    }

    static inline ServiceAgentHarness* harness = nullptr;
    static inline TestUser* userA = nullptr;
    static inline TestUser* userB = nullptr;
    TimeLimit limit{240};
    std::vector<std::unique_ptr<ScriptedPeer>> masters;
};

TEST_F(ServiceLinkTest, WithoutAnAgentTheOfferIsDeclinedAndWithOneItStreams)
{
    QString clientId;
    AgentProcess& first = admittedAgent(*userA, &clientId);
    ASSERT_FALSE(clientId.isEmpty());
    const int disconnects = static_cast<int>(harness->serviceLog().count("ServiceIpcServer: agent disconnected"));
    ASSERT_TRUE(first.quit());
    ASSERT_TRUE(harness->waitForServiceLog("ServiceIpcServer: agent disconnected", disconnects + 1));

    ScriptedPeer* declined = offer(clientId);
    ASSERT_NE(declined, nullptr);
    const QString closeRoute = QStringLiteral("PATCH /sessions/{id}/close");
    ASSERT_TRUE(harness->waitForServiceLog(QByteArrayLiteral("No agent connected; declining session ")
                                           + declined->sessionId().toUtf8()))
        << harness->serviceLog().right(4000).toStdString();
    ASSERT_TRUE(waitFor([&] {
        for (const HttpRequest& close : harness->backend().requestsTo(closeRoute)) {
            if (close.path.contains(declined->sessionId())) {
                return true;
            }
        }
        return false;
    }));
    for (const HttpRequest& close : harness->backend().requestsTo(closeRoute)) {
        if (close.path.contains(declined->sessionId())) {
            EXPECT_EQ(close.json().value("reason", ""), "target_unavailable");
        }
    }

    // The agent started again: the next offer streams.
    AgentProcess& second = admittedAgent(*userA);
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    ASSERT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    EXPECT_TRUE(harness->waitForServiceLog("IPC CAPTURE_INITIALIZED -> 1280x720, 1 monitor(s)"));
    EXPECT_TRUE(waitFor([&] { return controlHas(*master, "capture_resolution:1280x720"); }));
    EXPECT_TRUE(waitFor([&] { return controlHas(*master, "monitor_count:1"); }));
    EXPECT_EQ(harness->capturedPacket().width, 1280u);
    EXPECT_EQ(harness->capturedPacket().height, 720u);

    // Commands from the Master reach the agent's pipeline.
    ASSERT_TRUE(master->sendControl(SessionManager::MSG_KEY_FRAME_REQUEST));
    EXPECT_TRUE(second.waitForSignal("keyFrameRequested"));
    ASSERT_TRUE(master->sendControl(SessionManager::MSG_SESSION_COMMAND, "encode_resolution:640x360"));
    EXPECT_TRUE(waitFor([&] {
        const auto packet = harness->capturedPacket();
        return packet.width == 640 && packet.height == 360;
    })) << harness->capturedPacket().width
        << "x" << harness->capturedPacket().height;

    // Input from the Master reaches the Xvfb through the agent, coordinates over the captured screen.
    Screen screen;
    ASSERT_TRUE(screen.open());
    const auto input = [&](InputEvent event) {
        return master->sendControl(SessionManager::MSG_INPUT_EVENT, inputBytes(event));
    };
    ASSERT_TRUE(input({.type = InputEvent::MouseMove, .mouse_x = 0.25, .mouse_y = 0.75}));
    EXPECT_TRUE(waitFor([&] {
        return screen.pointer() == std::pair{320, 540};
    })) << screen.pointer().first
        << "," << screen.pointer().second;
    ASSERT_TRUE(input({.type = InputEvent::MousePress, .mouse_x = 0.25, .mouse_y = 0.75, .mouse_button = 1}));
    EXPECT_TRUE(waitFor([&] { return screen.buttonOneDown(); }));
    ASSERT_TRUE(input({.type = InputEvent::MouseRelease, .mouse_x = 0.25, .mouse_y = 0.75, .mouse_button = 1}));
    EXPECT_TRUE(waitFor([&] { return !screen.buttonOneDown(); }));
    ASSERT_TRUE(input({.type = InputEvent::KeyPress, .vk_code = 0x41}));
    EXPECT_TRUE(waitFor([&] { return screen.keyADown(); }));
    ASSERT_TRUE(input({.type = InputEvent::KeyRelease, .vk_code = 0x41}));
    EXPECT_TRUE(waitFor([&] { return !screen.keyADown(); }));
    // Out of range and absurd values: both programs stay up and the stream goes on.
    ASSERT_TRUE(input({.type = InputEvent::MouseMove, .mouse_x = -3.5, .mouse_y = 7.0}));
    ASSERT_TRUE(master->sendControl(SessionManager::MSG_SESSION_COMMAND, "encode_resolution:99999x1"));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    EXPECT_TRUE(second.isRunning());
    EXPECT_TRUE(harness->serviceRunning());

    expectNoSecretLogged({&first, &second});
}

class ServiceStopTest : public ServiceLinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceStopTest, AgentCaptureStopsAndItReconnectsToTheServiceStartedAgain)
{
    QString clientId;
    AgentProcess& agent = admittedAgent(*userA, &clientId);
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    ASSERT_TRUE(streams(*master)) << harness->serviceLog().toStdString();

    ASSERT_TRUE(harness->stopService(GetParam()));
    ASSERT_TRUE(agent.waitForSignal("disconnected"));
    EXPECT_TRUE(captureStopped());
    if (GetParam() == SIGKILL) {
        // Nobody removed it.
        EXPECT_TRUE(QFile::exists(harness->socketPath()));
    }
    EXPECT_EQ(agent.signalsNamed("disconnected").size(), 1u);

    ASSERT_TRUE(harness->startService()) << harness->serviceLog().toStdString();
    // Reconnected within its delay (at most 1.6 s here); the state is announced again.
    ASSERT_TRUE(agent.waitForSignal("connected", 2)) << agent.log().toStdString();
    EXPECT_EQ(agent.signalsNamed("disconnected").size(), 1u);
    // The restarted service made a new password; the agent sets the known one again.
    agent.call("setSessionPassword", {Password.toStdString()});
    ASSERT_TRUE(waitFor([&] {
        const auto changes = agent.signalsNamed("sessionPasswordChanged");
        return !changes.empty() && changes.back()["args"][0] == Password.toStdString();
    }));
    ScriptedPeer* next = offer(clientId);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->waitJoined(20s));
    EXPECT_TRUE(streams(*next)) << harness->serviceLog().toStdString();
    expectNoSecretLogged({&agent});
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStopTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("Sigterm") : std::string("Sigkill");
                         });

TEST_F(ServiceLinkTest, AgentKilledMidSessionLeavesTheSessionUpAndARestartedOneResumesThePictures)
{
    QString clientId;
    AgentProcess& agent = admittedAgent(*userA, &clientId);
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    ASSERT_TRUE(streams(*master));

    const int disconnects = static_cast<int>(harness->serviceLog().count("ServiceIpcServer: agent disconnected"));
    agent.kill(SIGKILL);
    ASSERT_TRUE(harness->waitForServiceLog("ServiceIpcServer: agent disconnected", disconnects + 1));
    EXPECT_TRUE(captureStopped());
    EXPECT_TRUE(master->isJoined());

    AgentProcess& restarted = admittedAgent(*userA);
    EXPECT_TRUE(waitFor([&] {
        const auto states = restarted.signalsNamed("stateChanged");
        return !states.empty() && states.back()["args"][0] == "Connected";
    })) << restarted.log().toStdString();
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
}

TEST_F(ServiceLinkTest, SecondAgentIsRefusedUntilTheFirstExitsThenStreams)
{
    QString clientId;
    AgentProcess& first = admittedAgent(*userA, &clientId);
    const int refusals = static_cast<int>(harness->serviceLog().count("rejecting second agent connection"));
    AgentProcess& second = harness->startAgent(userB->uid());
    // Refused at each attempt while the first is admitted.
    ASSERT_TRUE(harness->waitForServiceLog("rejecting second agent connection", refusals + 3));
    EXPECT_TRUE(second.signalsNamed("authenticated").empty());

    ASSERT_TRUE(first.quit());
    ASSERT_TRUE(second.waitForSignal("authenticated")) << second.log().toStdString();
    second.call("setSessionPassword", {Password.toStdString()});
    ASSERT_TRUE(waitFor([&] {
        const auto changes = second.signalsNamed("sessionPasswordChanged");
        return !changes.empty() && changes.back()["args"][0] == Password.toStdString();
    }));
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    expectNoSecretLogged({&first, &second});
}

} // namespace
} // namespace kivanto::test
