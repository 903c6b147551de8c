// The service and the desktop client's agent end to end: the service's object graph as a root process, the
// agent program as a test user with group 0 on an Xvfb, a scripted Master on the test backend. The real socket,
// the real segments and the real capture pipeline.

#include "support/ServiceAgentHarness.h"

#include "capture/X11TestScreen.h"
#include "codec/AV1Decoder.h"
#include "codec/FrameConverter.h"
#include "core/InputEvent.h"
#include "session/SessionManager.h"
#include "support/ChildProcess.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"
#include "support/X11Pointer.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's event-type macros would hide the input event's.
namespace {
constexpr int XlibKeyPress = KeyPress;
constexpr int XlibKeyRelease = KeyRelease;
} // namespace
#undef KeyPress
#undef KeyRelease

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// A window over the whole screen that shows nothing (InputOnly, so the drawn picture stays as it is) and
// records the buttons and keys that reach it, as an application under the pointer and with the focus would.
class EventWindow {
public:
    struct Event {
        int type;          // ButtonPress, ButtonRelease, XlibKeyPress or XlibKeyRelease
        unsigned int code; // the button or the keycode
        bool operator==(const Event&) const = default;
    };

    EventWindow()
        : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr) {
            return;
        }
        const Window root = DefaultRootWindow(display);
        XWindowAttributes size{};
        XGetWindowAttributes(display, root, &size);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
        window = XCreateWindow(display, root, 0, 0, unsigned(size.width), unsigned(size.height), 0, CopyFromParent,
                               InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    ~EventWindow()
    {
        if (display != nullptr) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }
    EventWindow(const EventWindow&) = delete;
    EventWindow& operator=(const EventWindow&) = delete;

    bool open() const { return display != nullptr; }
    unsigned int keycodeOf(unsigned long keysym) const { return XKeysymToKeycode(display, keysym); }

    // Everything that arrived so far, in order.
    const std::vector<Event>& events()
    {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == ButtonPress || event.type == ButtonRelease) {
                recorded.push_back({event.type, event.xbutton.button});
            } else if (event.type == XlibKeyPress || event.type == XlibKeyRelease) {
                recorded.push_back({event.type, event.xkey.keycode});
            }
        }
        return recorded;
    }

private:
    Display* display;
    Window window = 0;
    std::vector<Event> recorded;
};

// The luma of the drawing helper's test pattern over a width x height screen, as the agent's converter
// makes it from the captured pixels.
std::vector<std::uint8_t> patternLuma(int width, int height)
{
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb colour = patternColour(x, y, width, height);
            std::uint8_t* pixel = bgra.data() + (std::size_t(y) * width + x) * 4;
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
            pixel[3] = 255;
        }
    }
    std::vector<std::uint8_t> nv12 = FrameConverter::allocateNv12Buffer(width, height);
    FrameConverter().convert(bgra.data(), width, height, width * 4, nv12.data(), nv12.size());
    nv12.resize(std::size_t(width) * height);
    return nv12;
}

double lumaPsnr(const std::vector<std::uint8_t>& expected, const DecodedFrame& picture)
{
    double squares = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const double difference = double(expected[std::size_t(y) * picture.width + x])
                                      - picture.yPlane[std::size_t(y) * picture.yStride + x];
            squares += difference * difference;
        }
    }
    const double mse = squares / (double(picture.width) * picture.height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The Master's video messages run through a decoder of its own, in arrival order, as a Master's engine does.
struct Decoded {
    std::vector<std::shared_ptr<DecodedFrame>> pictures;
    int failures = 0;
    int failuresBeforeFirstPicture = 0;
};

Decoded decodeVideo(const ScriptedPeer& master)
{
    Decoded out;
    AV1Decoder decoder;
    decoder.initialize(0, 0);
    for (const QByteArray& packet : master.opened(ChannelType::Video)) {
        std::unique_ptr<DecodedFrame> picture =
            decoder.decode(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()), 0);
        if (picture) {
            out.pictures.push_back(std::move(picture));
        } else {
            ++out.failures;
            if (out.pictures.empty()) {
                ++out.failuresBeforeFirstPicture;
            }
        }
    }
    return out;
}

// The texts of the agent's stateChanged lines, in order.
std::vector<std::string> states(const AgentProcess& agent)
{
    std::vector<std::string> out;
    for (const json& line : agent.signalsNamed("stateChanged")) {
        out.push_back(line["args"][0].get<std::string>());
    }
    return out;
}

bool lastStateIs(const AgentProcess& agent, const std::string& state)
{
    const std::vector<std::string> seen = states(agent);
    return !seen.empty() && seen.back() == state;
}

// How often the agent's capture pipeline stopped a running capture (a STOP_CAPTURE or the link's loss).
int captureStops(AgentProcess& agent)
{
    return int(agent.log().count("AgentCapturePipeline: stopping"));
}

// `truncate -s SIZE` on the segment `name` as `user` with group 0, a member of the service's group as every
// agent is; true when it succeeded.
bool resizeAsMember(const TestUser& user, const std::string& name, const QString& size)
{
    QProcess truncate;
    truncate.start(QStringLiteral("setpriv"),
                   RunAs::userAndGroup(user.uid(), 0).setpriv
                       + QStringList{QStringLiteral("--"), QStringLiteral("truncate"), QStringLiteral("-s"), size,
                                     QStringLiteral("/dev/shm") + QString::fromStdString(name)});
    return waitForEnd(truncate, 10s) && truncate.exitStatus() == QProcess::NormalExit && truncate.exitCode() == 0;
}

// The service's own time stamps of its log lines that contain `text`, in ms.
std::vector<qint64> serviceLogTimes(const QByteArray& log, const QByteArray& text)
{
    std::vector<qint64> times;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains(text) && line.startsWith('[')) {
            const QDateTime at =
                QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            if (at.isValid()) {
                times.push_back(at.toMSecsSinceEpoch());
            }
        }
    }
    return times;
}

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
        // The agents capture the screen when it changes: a corner of it keeps changing, in colours next to the
        // test pattern's there, so a running capture keeps moving the segment.
        animation =
            std::make_unique<ScreenAnimation>(1280 - 24, 8, 16, Rgb{0xC3, 0x3C, 0x5A}, Rgb{0xC7, 0x40, 0x5E}, 20ms);
    }

    void TearDown() override
    {
        if (harness == nullptr) {
            return;
        }
        masters.clear();
        animation.reset();
        EXPECT_TRUE(harness->resumeBackend());
        // The sanitizer build's reports of the two programs land in their logs, not in this test's result.
        EXPECT_FALSE(harness->endAgentsAndTakeLogs().contains("Sanitizer"));
        // Each case starts with a service of its own run: no agent, no session, a fresh password.
        if (harness->serviceRunning()) {
            EXPECT_TRUE(harness->stopService(SIGTERM));
        }
        EXPECT_FALSE(harness->serviceLog().contains("Sanitizer"));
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
        EXPECT_TRUE(agent.setSessionPassword(Password)) << agent.log().toStdString();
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
    // the sequence gets a few chances to settle; a running capture moves it every frame, the screen changing.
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
    std::unique_ptr<ScreenAnimation> animation;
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

    // The known picture on the screen, and above it a window that records the input reaching it.
    X11TestScreen picture;
    picture.showPattern();
    EventWindow window;
    ASSERT_TRUE(window.open());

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
    // The agent captures for a session it sees connected.
    const std::vector<std::string> seen = states(second);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "Connected");
    EXPECT_TRUE(second.log().contains("AgentCapturePipeline: capture started"));

    // The Master decodes what the screen shows.
    const std::vector<std::uint8_t> expected = patternLuma(1280, 720);
    const Decoded decoded = decodeVideo(*master);
    ASSERT_FALSE(decoded.pictures.empty()) << decoded.failures << " messages did not decode";
    const DecodedFrame& last = *decoded.pictures.back();
    ASSERT_EQ(last.width, 1280);
    ASSERT_EQ(last.height, 720);
    EXPECT_GT(lumaPsnr(expected, last), 30.0);
    std::printf("note: first Master after a declined offer: %d of %zu video messages did not decode, %d before the "
                "first picture\n",
                decoded.failures, std::size_t(decoded.failures) + decoded.pictures.size(),
                decoded.failuresBeforeFirstPicture);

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
    // The application under the pointer got the click as button 1 and the key as the keycode of "a".
    const unsigned int a = window.keycodeOf(XK_a);
    const std::vector<EventWindow::Event> inputs = {
        {ButtonPress, 1}, {ButtonRelease, 1}, {XlibKeyPress, a}, {XlibKeyRelease, a}};
    EXPECT_TRUE(waitFor([&] { return window.events().size() >= inputs.size(); }));
    EXPECT_EQ(window.events(), inputs);
    // Out of range and absurd values: both programs stay up and the stream goes on.
    ASSERT_TRUE(input({.type = InputEvent::MouseMove, .mouse_x = -3.5, .mouse_y = 7.0}));
    ASSERT_TRUE(master->sendControl(SessionManager::MSG_SESSION_COMMAND, "encode_resolution:99999x1"));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    EXPECT_TRUE(second.isRunning());
    EXPECT_TRUE(harness->serviceRunning());

    expectNoSecretLogged({&first, &second});
}

// The backend down while the service restarts: the agent's new link tells it, and the login once the backend is back
// is announced once.
TEST_F(ServiceLinkTest, TheAgentLearnsOfTheBackendDownAndOfOneLoginWhenItIsBack)
{
    AgentProcess& agent = harness->startAgent(userA->uid());
    ASSERT_TRUE(agent.waitForSignal("authenticated")) << agent.log().toStdString();

    harness->stopBackend();
    ASSERT_TRUE(harness->stopService(SIGTERM));
    ASSERT_TRUE(agent.waitForSignal("disconnected"));
    ASSERT_TRUE(harness->startService(false)) << harness->serviceLog().toStdString();
    ASSERT_TRUE(agent.waitForSignal("connected", 2)) << agent.log().toStdString();
    // The service's first attempt failed before the agent came back: its admission says so.
    ASSERT_TRUE(agent.waitForSignal("authenticationFailed", 1, 5s)) << harness->serviceLog().toStdString();
    EXPECT_EQ(agent.signalsNamed("authenticated").size(), 1u);

    // Its next attempt, 20 s after the failure, logs in: STATE, STATE, AUTH_STATUS, and one `authenticated`.
    ASSERT_TRUE(harness->resumeBackend());
    ASSERT_TRUE(agent.waitForSignal("authenticated", 2, 40s)) << harness->serviceLog().toStdString();
    // Waits until a later STATE has been handled, so all of the login's messages have.
    ASSERT_TRUE(agent.setSessionPassword(Password));
    EXPECT_EQ(agent.signalsNamed("authenticated").size(), 2u);
    EXPECT_EQ(agent.signalsNamed("authenticationFailed").size(), 1u);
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
    ASSERT_TRUE(agent.setSessionPassword(Password));
    ScriptedPeer* next = offer(clientId);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->waitJoined(20s));
    EXPECT_TRUE(streams(*next)) << harness->serviceLog().toStdString();
    const Decoded decoded = decodeVideo(*next);
    EXPECT_FALSE(decoded.pictures.empty());
    std::printf("note: the Master after the restart: %d of %zu video messages did not decode, %d before the first "
                "picture\n",
                decoded.failures, std::size_t(decoded.failures) + decoded.pictures.size(),
                decoded.failuresBeforeFirstPicture);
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
    EXPECT_TRUE(waitFor([&] { return lastStateIs(restarted, "Connected"); })) << restarted.log().toStdString();
    // The running session sent START_CAPTURE again to the agent admitted in its middle.
    EXPECT_TRUE(waitFor([&] { return restarted.log().contains("AgentCapturePipeline: capture started"); }));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();

    // The Master's goodbye ends it on both sides.
    const QString sessionId = master->sessionId();
    // The goodbye is delivered before the relay connection closes: a close right behind a write may drop it.
    ASSERT_TRUE(master->sendControl(SessionManager::MSG_SESSION_COMMAND, "disconnect"));
    EXPECT_TRUE(waitFor([&] { return lastStateIs(restarted, "Idle"); })) << restarted.log().toStdString();
    master->leave();
    EXPECT_TRUE(waitFor([&] {
        const auto session = harness->backend().model().session(sessionId);
        return session && session->state == QLatin1String("closed");
    }));
    EXPECT_EQ(harness->backend().model().session(sessionId)->closeReason, QStringLiteral("remote_disconnect"));
    EXPECT_FALSE(master->isJoined());
    EXPECT_TRUE(captureStopped());
}

// A member of the service's group may open the capture segment for writing and set its size; the frame
// segment only the service may write. Neither may fault the service, whose reader polls the capture segment
// every millisecond while the session streams.
TEST_F(ServiceLinkTest, AMemberResizingTheSegmentsMidSessionLeavesTheServiceAndTheSessionUp)
{
    QString clientId;
    AgentProcess& agent = admittedAgent(*userA, &clientId);
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    ASSERT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    // The agent's own mapping would fault on a shrink (that harms only the agent): it leaves first, and the
    // session goes on without pictures.
    const int disconnects = static_cast<int>(harness->serviceLog().count("ServiceIpcServer: agent disconnected"));
    ASSERT_TRUE(agent.quit());
    ASSERT_TRUE(harness->waitForServiceLog("ServiceIpcServer: agent disconnected", disconnects + 1));

    const SegmentNames& segments = harness->segmentNames();
    EXPECT_FALSE(resizeAsMember(*userB, segments.frame, QStringLiteral("0")));
    EXPECT_FALSE(resizeAsMember(*userB, segments.frame, QStringLiteral("48M")));
    EXPECT_EQ(QFileInfo(QStringLiteral("/dev/shm") + QString::fromStdString(segments.frame)).size(), 16 << 20);
    ASSERT_TRUE(resizeAsMember(*userB, segments.capture, QStringLiteral("0")));
    // About two thousand polls of the reader over the shrunk object.
    EXPECT_FALSE(waitFor([&] { return !harness->serviceRunning(); }, 2s)) << harness->serviceLog().toStdString();
    ASSERT_TRUE(resizeAsMember(*userB, segments.capture, QStringLiteral("48M")));
    ASSERT_TRUE(harness->serviceRunning());

    // A new agent resumes the pictures in the same session.
    AgentProcess& next = admittedAgent(*userA);
    EXPECT_TRUE(waitFor([&] { return next.log().contains("AgentCapturePipeline: capture started"); }));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    EXPECT_TRUE(master->isJoined());
    EXPECT_TRUE(harness->serviceRunning());
}

// The Master's end reaches the agent as one STOP_CAPTURE between the STATEs "Closing" and "Idle": with its
// goodbye (the session command "disconnect", then its relay connection closed), or vanished without one,
// once the relay node ends the session's other connection too.
struct MasterEnd {
    const char* what;
    bool goodbye;
    const char* closeReason;
};

void PrintTo(const MasterEnd& end, std::ostream* out)
{
    *out << end.what;
}

class MasterEndTest : public ServiceLinkTest, public ::testing::WithParamInterface<MasterEnd> {};

TEST_P(MasterEndTest, CaptureStopsOnceAndTheAgentGoesIdle)
{
    QString clientId;
    AgentProcess& agent = admittedAgent(*userA, &clientId);
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    ASSERT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    ASSERT_TRUE(lastStateIs(agent, "Connected"));
    const std::size_t statesBefore = states(agent).size();
    const int stopsBefore = captureStops(agent);
    const QString sessionId = master->sessionId();

    if (GetParam().goodbye) {
        ASSERT_TRUE(master->sendControl(SessionManager::MSG_SESSION_COMMAND, "disconnect"));
        // Its relay connection closes once the goodbye is through: a close right behind a write may drop it.
        ASSERT_TRUE(waitFor([&] { return lastStateIs(agent, "Idle"); }, 30s)) << agent.log().toStdString();
        master->leave();
    } else {
        masters.back().reset();
        harness->backend().relay().closeSession(sessionId);
    }

    ASSERT_TRUE(waitFor([&] { return lastStateIs(agent, "Idle"); }, 30s)) << agent.log().toStdString();
    const std::vector<std::string> seen = states(agent);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + std::ptrdiff_t(statesBefore), seen.end()),
              (std::vector<std::string>{"Closing", "Idle"}));
    EXPECT_TRUE(captureStopped());
    EXPECT_EQ(captureStops(agent), stopsBefore + 1);
    EXPECT_TRUE(agent.isRunning());
    const auto session = harness->backend().model().session(sessionId);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->state, QStringLiteral("closed"));
    EXPECT_EQ(session->closeReason, QString::fromLatin1(GetParam().closeReason));

    // The next session streams; the segment still held the last one's final packet when it started.
    ScriptedPeer* next = offer(clientId);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->waitJoined(20s));
    EXPECT_TRUE(streams(*next)) << harness->serviceLog().toStdString();
    const Decoded decoded = decodeVideo(*next);
    EXPECT_FALSE(decoded.pictures.empty());
    std::printf("note: the next Master: %d of %zu video messages did not decode, %d before the first picture\n",
                decoded.failures, std::size_t(decoded.failures) + decoded.pictures.size(),
                decoded.failuresBeforeFirstPicture);
}

INSTANTIATE_TEST_SUITE_P(Ends, MasterEndTest,
                         ::testing::Values(MasterEnd{"Goodbye", true, "remote_disconnect"},
                                           MasterEnd{"Vanished", false, "remote_transport_closed"}),
                         [](const ::testing::TestParamInfo<MasterEnd>& info) { return std::string(info.param.what); });

TEST_F(ServiceLinkTest, SecondAgentIsRefusedUntilTheFirstExitsThenStreams)
{
    QString clientId;
    AgentProcess& first = admittedAgent(*userA, &clientId);
    const int refusals = static_cast<int>(harness->serviceLog().count("rejecting second agent connection"));
    AgentProcess& second = harness->startAgent(userB->uid());
    // Refused at each attempt while the first is admitted, the attempts further apart each time (200 ms
    // doubling up to 1600 ms here).
    const QByteArray refused = "rejecting second agent connection";
    ASSERT_TRUE(harness->waitForServiceLog(refused, refusals + 4));
    EXPECT_TRUE(second.signalsNamed("authenticated").empty());
    const std::vector<qint64> times = serviceLogTimes(harness->serviceLog(), refused);
    ASSERT_GE(times.size(), std::size_t(refusals + 4));
    const qint64 firstGap = times[refusals + 1] - times[refusals];
    const qint64 secondGap = times[refusals + 2] - times[refusals + 1];
    const qint64 thirdGap = times[refusals + 3] - times[refusals + 2];
    EXPECT_LT(firstGap, secondGap);
    EXPECT_LT(secondGap, thirdGap);
    std::printf("note: gaps between refusals: %lld, %lld, %lld ms\n", static_cast<long long>(firstGap),
                static_cast<long long>(secondGap), static_cast<long long>(thirdGap));

    ASSERT_TRUE(first.quit());
    ASSERT_TRUE(second.waitForSignal("authenticated")) << second.log().toStdString();
    // The password the first user's agent set reaches the second user's agent with its first STATE.
    const auto handedOver = second.signalsNamed("sessionPasswordChanged");
    std::printf("note: the second user's agent was handed the session password at admission: %s\n",
                !handedOver.empty() && handedOver.front()["args"][0] == Password.toStdString() ? "yes" : "no");
    ASSERT_TRUE(second.setSessionPassword(Password));
    ScriptedPeer* master = offer(clientId);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->waitJoined(20s));
    EXPECT_TRUE(streams(*master)) << harness->serviceLog().toStdString();
    expectNoSecretLogged({&first, &second});
}

} // namespace
} // namespace kivanto::test
