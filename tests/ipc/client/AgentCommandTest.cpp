// The client as the service's session agent: capture commands and input injection against the fake service,
// with a scripted capture backend and recording input backends behind the makers.

#include "ClientTestSupport.h"

#include "support/ScopedEnvironmentVariable.h"

#include "FakeCaptureBackend.h"
#include "RecordingInputBackend.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using Step = FakeCaptureBackend::Step;
using CallKind = FakeCaptureBackend::CallKind;

// A maker of recording input backends that all write into one log; counts the backends made.
struct InputMaker {
    // One log is shared by every backend this maker makes, so a test reads everything injected in
    // a period and at shutdown from a single place, whichever backend instance did it.
    std::shared_ptr<RecordingInputBackend::Log> log = std::make_shared<RecordingInputBackend::Log>();
    // The count sits behind a shared pointer so the test can read it through `*made` while the
    // client's copy of the maker keeps adding to it.
    std::shared_ptr<int> made = std::make_shared<int>(0);

    // The lambda copies both shared pointers, so the maker the client holds keeps writing into
    // this log and count even after the InputMaker is reassigned. Each call adds one to the count
    // and returns a fresh backend.
    ServiceIpcClient::InputBackendMaker maker() const
    {
        return [log = log, made = made] {
            ++*made;
            return std::make_unique<RecordingInputBackend>(log);
        };
    }
};

// Builds a STATE message; the tests drive the session periods with the strings "Connecting",
// "Connected", "Closing" and "Idle".
json state(const char* sessionState)
{
    return {{"type", "STATE"}, {"session_state", sessionState}};
}

// The index sets both timestamp_ms and vk_code, so events can be told apart after injection.
// keyEvent(0) carries vk_code 65, keyEvent(2) carries 67 and keyEvent(3) carries 68, as the later
// checks expect.
json keyEvent(int index)
{
    return {{"type", "INPUT_INJECT"},
            {"event",
             {{"type", 5},
              {"timestamp_ms", index},
              {"mouse_x", 0.0},
              {"mouse_y", 0.0},
              {"mouse_button", 0},
              {"wheel_delta", 0},
              {"vk_code", 65 + index},
              {"scan_code", 30},
              {"extended", false}}}};
}

// Uses the fake service, client, log, recorder, sync and waitFor that ClientLink provides. The
// capture backend and both input makers are replaced on each connectClient call.
class AgentCommandTest : public ClientLink {
protected:
    void SetUp() override
    {
        addClientPrinters();
        // The capture segment must exist before the client connects; the segment test later
        // restores it to this same 4 MiB.
        ASSERT_TRUE(fake.captureSegment().create(4 * 1024 * 1024));
    }

    // A new FakeCaptureBackend is made on every call, and the current libei and xtest makers are
    // handed over. Tests that reset those makers must therefore call this afterwards.
    void connectClient(FakeCaptureBackend::Options captureOptions = {})
    {
        capture = std::make_shared<FakeCaptureBackend>(captureOptions);
        ServiceIpcClient::Options options = clientOptions(fake);
        options.makeCaptureBackend = FakeCaptureBackend::makerFor(capture);
        options.makeLibeiBackend = libei.maker();
        options.makeXTestBackend = xtest.maker();
        connectWith(options);
    }

    // Keeps the commands the fake received whose "type" equals the argument. Non-objects are
    // skipped, and objects without a type compare as the empty string.
    std::vector<json> commandsOfType(const std::string& type) const
    {
        std::vector<json> found;
        for (const json& command : fake.commands()) {
            if (command.is_object() && command.value("type", "") == type) {
                found.push_back(command);
            }
        }
        return found;
    }

    // Takes the packet count first, then polls the segment until the count grows. It returns false
    // if waitFor gives up first.
    bool waitForPacket()
    {
        const std::size_t before = fake.captureSegment().packets().size();
        return waitFor([&] {
            fake.captureSegment().poll();
            return fake.captureSegment().packets().size() > before;
        });
    }

    // The makers the client holds keep their own references to these.
    std::shared_ptr<FakeCaptureBackend> capture;
    // Separate makers let the made counts show which backend the client chose in each period.
    InputMaker libei;
    InputMaker xtest;
};

TEST_F(AgentCommandTest, StartCaptureRelaysCaptureInitializedOncePerSuccessfulStart)
{
    connectClient();
    // The relay went out while START_CAPTURE was handled: it is there to be read while the next message is
    // handled (the client cannot write in between, its handler is still running).
    std::size_t relayedBeforeNext = 0;
    QObject::connect(
        client.get(), &ServiceIpcClient::keyFrameRequested, &fake,
        [&] {
            // The relay may still be in transit to the fake. Waiting here for the first command,
            // up to 5 s, makes the count reflect whether it was sent before this handler ran.
            fake.waitForCommands(1, std::chrono::seconds(5));
            relayedBeforeNext = fake.commands().size();
        },
        Qt::DirectConnection);
    // A start with no members uses the pipeline's defaults, which the first "capture started" line
    // below shows: fps=20, crf=45, preset=13, bitrate=1500kbps, encodeWxH=0x0.
    fake.send({{"type", "START_CAPTURE"}});
    fake.send({{"type", "REQUEST_KEY_FRAME"}});
    ASSERT_TRUE(sync());
    // A count of one proves CAPTURE_INITIALIZED had gone out before REQUEST_KEY_FRAME was handled.
    EXPECT_EQ(relayedBeforeNext, 1u);
    // A second start while the first pipeline runs is logged as a restart, and it takes every
    // member given here.
    fake.send({{"type", "START_CAPTURE"},
               {"monitor", 1},
               {"fps", 30},
               {"crf", 40},
               {"bitrate_kbps", 900},
               {"preset", "10"},
               {"encode_width", 32},
               {"encode_height", 18}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: capture started (fps=20, crf=45, preset=13, "
                                                  "bitrate=1500kbps, encodeWxH=0x0)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline::start: restarting (already running)"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: capture started (fps=30, crf=40, preset=10, "
                                                  "bitrate=900kbps, encodeWxH=32x18)"));
    ASSERT_TRUE(fake.waitForCommands(2));
    // Every successful start relays the same report, restart included, so two starts yield two
    // identical commands.
    const json initialized = {{"type", "CAPTURE_INITIALIZED"}, {"width", 64}, {"height", 36}, {"monitor_count", 2}};
    EXPECT_EQ(fake.commands(), (std::vector<json>{initialized, initialized}));
    EXPECT_EQ(capture->count(CallKind::Initialize), 2);
    // The newest packet carrying width 32 shows the restart's encode_width reached the encoder.
    ASSERT_TRUE(waitFor([&] {
        fake.captureSegment().poll();
        const auto& packets = fake.captureSegment().packets();
        return !packets.empty() && packets.back().header.width == 32u;
    }));

    // A failed start: the user is told, the service is not; the next start relays again.
    capture->scriptInitialize({false});
    fake.send({{"type", "START_CAPTURE"}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::err, "ServiceIpcClient: START_CAPTURE failed"));
    EXPECT_TRUE(signalLines().contains(QStringLiteral(
        "sessionError(\"Failed to start screen capture in the user session (portal denied or X11 unavailable).\")")));
    fake.send({{"type", "START_CAPTURE"}});
    ASSERT_TRUE(sync());
    // Three commands rather than four: the failed start added none, and the start after it added
    // one.
    ASSERT_TRUE(fake.waitForCommands(3));
    EXPECT_EQ(fake.commands().size(), 3u);

    fake.send({{"type", "STOP_CAPTURE"}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: stopping"));
}

TEST_F(AgentCommandTest, CommandsWithoutAPipeline)
{
    struct Row {
        json message;
        QStringList lines;
        const char* warning;
    };
    // clang-format off
    const Row rows[] = {
        {{{"type", "STOP_CAPTURE"}}, {}, nullptr},
        {{{"type", "SET_ENCODE_RESOLUTION"}, {"width", 1280}, {"height", 720}}, {}, nullptr},
        {{{"type", "SET_BITRATE_LIMIT"}, {"bitrate_kbps", 150}}, {}, nullptr},
        {{{"type", "REQUEST_KEY_FRAME"}}, {QStringLiteral("keyFrameRequested()")}, nullptr},
        {{{"type", "SWITCH_CAPTURE_MONITOR"}, {"monitor_index", 1}}, {}, "SWITCH_CAPTURE_MONITOR but no pipeline running"},
    };
    // clang-format on
    connectClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.dump());
        // The recorder and log are cleared per row, so lines left by earlier rows cannot satisfy
        // this row's checks.
        recorder->clear();
        log.clear();
        fake.send(row.message);
        ASSERT_TRUE(sync());
        // Only REQUEST_KEY_FRAME emits a signal without a pipeline; the other rows emit none.
        EXPECT_EQ(signalLines(), row.lines);
        EXPECT_FALSE(log.mentions("AgentCapturePipeline"));
        if (row.warning != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, row.warning));
        }
    }
    // No row touched the capture backend or sent anything back to the service.
    EXPECT_TRUE(capture->calls().empty());
    EXPECT_TRUE(fake.commands().empty());
}

TEST_F(AgentCommandTest, PipelineCommandsReachThePipeline)
{
    connectClient();
    // A running pipeline that has written its first packet is needed before the pipeline commands
    // are sent.
    fake.send({{"type", "START_CAPTURE"}, {"fps", 60}});
    ASSERT_TRUE(sync());
    ASSERT_TRUE(waitForPacket());

    fake.send({{"type", "SET_ENCODE_RESOLUTION"}, {"width", 33}, {"height", 21}});
    ASSERT_TRUE(sync());
    // Odd sizes are clamped, for example 33x21 becomes 32x20, and the packets then carry width 32.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AgentCapturePipeline: clamped encode resolution 33x21 -> 32x20"));
    ASSERT_TRUE(waitFor([&] {
        fake.captureSegment().poll();
        // Calling back() is safe here because waitForPacket already saw at least one packet.
        return fake.captureSegment().packets().back().header.width == 32u;
    }));

    fake.send({{"type", "REQUEST_KEY_FRAME"}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(signalLines().contains(QStringLiteral("keyFrameRequested()")));

    // The encoder aims at the limit with the next frame, and at the start's bitrate again once it is lifted.
    fake.send({{"type", "SET_BITRATE_LIMIT"}, {"bitrate_kbps", 150}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: video limited to 150 kbit/s"));
    // The limit takes effect with the next encoded frame, so the test waits for the encoder's line
    // rather than checking right after sync.
    ASSERT_TRUE(waitFor([&] { return log.contains(spdlog::level::info, "AV1Encoder: bitrate updated to 150 kbps"); }));
    // A limit of 0 lifts the limit.
    fake.send({{"type", "SET_BITRATE_LIMIT"}, {"bitrate_kbps", 0}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: video no longer limited"));

    fake.send({{"type", "SWITCH_CAPTURE_MONITOR"}, {"monitor_index", 1}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: switching capture to monitor 1"));
    // The switch shows up as a fresh Initialize call on the backend with monitor index 1.
    ASSERT_TRUE(waitFor([&] {
        const auto calls = capture->calls();
        return std::any_of(calls.begin(), calls.end(), [](const FakeCaptureBackend::Call& call) {
            return call.kind == CallKind::Initialize && call.monitorIndex == 1;
        });
    }));
    // No new CAPTURE_INITIALIZED for a switch.
    EXPECT_EQ(commandsOfType("CAPTURE_INITIALIZED").size(), 1u);
}

TEST_F(AgentCommandTest, BadStartCaptureMembers)
{
    // clang-format off
    const json rows[] = {
        {{"type", "START_CAPTURE"}, {"monitor", -1}, {"fps", 0}, {"crf", -5}, {"bitrate_kbps", 0}, {"preset", ""}},
        {{"type", "START_CAPTURE"}, {"monitor", 99}, {"fps", 10000}, {"crf", 100}, {"bitrate_kbps", 2147483647}, {"preset", "x"}},
        {{"type", "START_CAPTURE"}, {"encode_width", 99999}, {"encode_height", -3}},
    };
    // clang-format on
    connectClient();
    for (const json& row : rows) {
        SCOPED_TRACE(row.dump());
        const std::size_t before = commandsOfType("CAPTURE_INITIALIZED").size();
        fake.send(row);
        ASSERT_TRUE(sync());
        // Each row must add exactly one CAPTURE_INITIALIZED to what was there before it.
        ASSERT_TRUE(fake.waitForCommands(before + 1));
        ASSERT_TRUE(waitForPacket());
    }
    // The start line for an out-of-range row shows the values the pipeline used in place of those
    // given.
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: capture started (fps=10, crf=32, preset=6, "
                                                  "bitrate=4000kbps, encodeWxH=0x0)"));
    // An encode width of 99999 is clamped to 7680, and a height of -3 to 0.
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "AgentCapturePipeline: clamped encode resolution 99999x-3 -> 7680x0"));

    // A member of another type ends the handling at that member: nothing starts.
    log.clear();
    // A string where a number belongs makes the message invalid, so no start is logged.
    fake.send({{"type", "START_CAPTURE"}, {"fps", "fast"}});
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::warn, "ServiceIpcClient: invalid JSON: "));
    EXPECT_FALSE(log.mentions("AgentCapturePipeline: capture started"));
    // Stops the pipeline the earlier rows left running.
    fake.send({{"type", "STOP_CAPTURE"}});
    ASSERT_TRUE(sync());
}

TEST_F(AgentCommandTest, InputInjectPeriodsAndBackendChoice)
{
    // An x11 session type leads the client to XTest, with libei never tried.
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    connectClient();

    // Input outside a Connected period is dropped before any backend is made.
    fake.send(state("Connecting"));
    fake.send(keyEvent(0));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::debug,
                             "ServiceIpcClient: dropping INPUT_INJECT while session not Connected (state=3)"));
    EXPECT_EQ(*xtest.made, 0);

    fake.send(state("Connected"));
    // Sends edge values. The missing mouse_button arrives as 0. A wheel_delta of 70000 keeps its
    // low 16 bits as int16, giving 4464. The all-ones vk_code passes unchanged.
    json event = keyEvent(1);
    event["event"].erase("mouse_button");
    event["event"]["mouse_x"] = 1e300;
    event["event"]["mouse_y"] = -5;
    event["event"]["type"] = 7;
    event["event"]["vk_code"] = 0xFFFFFFFFu;
    event["event"]["wheel_delta"] = 70000;
    event["event"]["extended"] = true;
    fake.send(event);
    // The second event goes to the same backend; its vk_code is 67.
    fake.send(keyEvent(2));
    ASSERT_TRUE(sync());
    // The first event of the period makes the backend, which then serves both events.
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: using XTest input backend"));
    EXPECT_EQ(*libei.made, 0);
    EXPECT_EQ(*xtest.made, 1);
    ASSERT_EQ(xtest.log->injected.size(), 2u);
    const InputEvent& first = xtest.log->injected[0].event;
    EXPECT_EQ(first.type, 7);
    EXPECT_EQ(first.timestamp_ms, 1);
    EXPECT_EQ(first.mouse_x, 1e300);
    EXPECT_EQ(first.mouse_y, -5.0);
    EXPECT_EQ(first.mouse_button, 0); // absent
    EXPECT_EQ(first.wheel_delta, std::int16_t(70000 & 0xFFFF));
    EXPECT_EQ(first.vk_code, 0xFFFFFFFFu);
    EXPECT_EQ(first.scan_code, 30u);
    EXPECT_TRUE(first.extended);
    EXPECT_EQ(xtest.log->injected[1].event.vk_code, 67u);
    // Types are passed on unchecked, as the low 8 bits the reader takes.
    for (const int type : {0, 300}) {
        json odd = keyEvent(9);
        odd["event"]["type"] = type;
        fake.send(odd);
    }
    ASSERT_TRUE(sync());
    ASSERT_EQ(xtest.log->injected.size(), 4u);
    EXPECT_EQ(xtest.log->injected[2].event.type, 0);
    EXPECT_EQ(xtest.log->injected[3].event.type, 300 & 0xFF);

    // Leaving Connected shuts the backend down; injectedAtShutdown records the 4 events injected
    // by then.
    fake.send(state("Closing"));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "ServiceIpcClient: tearing down input forwarder (session no longer Connected)"));
    EXPECT_EQ(xtest.log->injectedAtShutdown, 4u);

    // The next period chooses again.
    fake.send(state("Connected"));
    fake.send(keyEvent(3));
    ASSERT_TRUE(sync());
    EXPECT_EQ(*xtest.made, 2);
    EXPECT_EQ(xtest.log->injected.size(), 5u);
}

TEST_F(AgentCommandTest, InputBackendChoiceRows)
{
    struct Row {
        const char* sessionType;
        bool libeiFails;
        bool xtestFails;
        int libeiMade; // after two events
        int xtestMade;
        const char* chosenLine; // null: the error line
    };
    // clang-format off
    const Row rows[] = {
        {"wayland", false, false, 1, 0, "ServiceIpcClient: using libei input backend"},
        {"wayland", true, false, 1, 1, "ServiceIpcClient: using XTest input backend"},
        {"Wayland", false, false, 0, 1, "ServiceIpcClient: using XTest input backend"},
        {"x11", false, false, 0, 1, "ServiceIpcClient: using XTest input backend"},
        // Both fail: libei once per period, XTest at every event.
        {"wayland", true, true, 1, 2, nullptr},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.sessionType) + (row.libeiFails ? " libei fails" : "")
                     + (row.xtestFails ? " xtest fails" : ""));
        // The variable is restored at the end of each iteration, so rows do not leak their session
        // type.
        const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", row.sessionType);
        // Fresh makers zero the counts and logs for this row. connectClient below hands the new
        // client makers bound to them.
        libei = {};
        xtest = {};
        libei.log->initializeFails = row.libeiFails;
        xtest.log->initializeFails = row.xtestFails;
        log.clear();
        connectClient();
        fake.send(state("Connected"));
        fake.send(keyEvent(0));
        fake.send(keyEvent(1));
        ASSERT_TRUE(sync());
        EXPECT_EQ(*libei.made, row.libeiMade);
        EXPECT_EQ(*xtest.made, row.xtestMade);
        if (row.chosenLine != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::info, row.chosenLine));
            // Picks the log of the backend that injected: libei when it was made once and did not
            // fail, XTest otherwise.
            EXPECT_EQ((row.libeiMade == 1 && !row.libeiFails ? libei : xtest).log->injected.size(), 2u);
        } else {
            // With both backends failing, each of the two events logs the error once.
            EXPECT_EQ(log.countStartingWith(
                          "ServiceIpcClient: no input backend available — remote input will be silently dropped"),
                      2);
            EXPECT_TRUE(libei.log->injected.empty());
            EXPECT_TRUE(xtest.log->injected.empty());
            // A new period tries libei again.
            fake.send(state("Idle"));
            fake.send(state("Connected"));
            fake.send(keyEvent(2));
            ASSERT_TRUE(sync());
            EXPECT_EQ(*libei.made, 2);
        }
        // Waits until the fake has no client, so the next row's client is the only link.
        client.reset();
        ASSERT_TRUE(waitFor([&] { return !fake.hasClient(); }));
    }
}

TEST_F(AgentCommandTest, BurstsOfStartAndStop)
{
    // The fake backend reports 32x18 for this test.
    connectClient({.width = 32, .height = 18});
    // 25 rounds, with even i (13 of them) adding a second start, give 38 starts. Each relays
    // CAPTURE_INITIALIZED. The 13 restarts plus 25 stops give the 38 "stopping" lines.
    for (int i = 0; i < 25; ++i) {
        fake.send({{"type", "START_CAPTURE"}, {"fps", 120}});
        if (i % 2 == 0) {
            fake.send({{"type", "START_CAPTURE"}, {"fps", 60}, {"encode_width", 16}, {"encode_height", 16}});
        }
        fake.send({{"type", "STOP_CAPTURE"}});
    }
    ASSERT_TRUE(sync());
    ASSERT_TRUE(fake.waitForCommands(38));
    EXPECT_EQ(commandsOfType("CAPTURE_INITIALIZED").size(), 38u);
    EXPECT_EQ(log.countStartingWith("AgentCapturePipeline: stopping"), 38);
    // Stopped: nothing is captured any more.
    const int captures = capture->count(CallKind::CaptureFrame);
    fake.send({{"type", "STOP_CAPTURE"}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(capture->count(CallKind::CaptureFrame), captures);
}

// Input that comes while the injector's device is still starting waits for it in order; what still waits when the
// session or the link ends is dropped, never injected into the next session.
TEST_F(AgentCommandTest, InputWaitsForTheInjectorAndDiesWithTheSessionOrTheLink)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    connectClient();
    // Holds the injector's device as not ready, so events queue instead of being injected.
    xtest.log->keyboardReady = false;
    fake.send(state("Connected"));
    fake.send(keyEvent(0));
    fake.send(keyEvent(1));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(xtest.log->injected.empty());
    xtest.log->keyboardReady = true;
    // Once the device is ready, the queued events go out in the order they came, carrying vk_code
    // 65 and then 66.
    ASSERT_TRUE(waitFor([&] { return xtest.log->injected.size() == 2; }));
    EXPECT_EQ(xtest.log->injected[0].event.vk_code, 65u);
    EXPECT_EQ(xtest.log->injected[1].event.vk_code, 66u);

    // Queues one event (vk_code 67) behind an unready device, ends the period or the link, and
    // checks that exactly that event was dropped. A new ready period then must inject only
    // keyEvent(3), with vk_code 68.
    const auto endWhileWaiting = [&](const std::function<void()>& end, const std::string& line) {
        SCOPED_TRACE(line);
        xtest.log->keyboardReady = false;
        const std::size_t before = xtest.log->injected.size();
        fake.send(state("Connected"));
        fake.send(keyEvent(2));
        ASSERT_TRUE(sync());
        end();
        ASSERT_TRUE(waitFor([&] { return log.mentions(line); }));
        EXPECT_TRUE(log.contains(spdlog::level::info, "InputForwarder: dropping 1 held input events"));
        log.clear();
        xtest.log->keyboardReady = true;
        fake.send(state("Connected"));
        fake.send(keyEvent(3));
        ASSERT_TRUE(sync());
        ASSERT_EQ(xtest.log->injected.size(), before + 1);
        EXPECT_EQ(xtest.log->injected.back().event.vk_code, 68u);
    };
    endWhileWaiting([&] { fake.send(state("Closing")); },
                    "ServiceIpcClient: tearing down input forwarder (session no longer Connected)");
    endWhileWaiting(
        [&] {
            // The second half sends on the link, so the helper waits for the loss, the
            // reconnection and the client's connected state.
            fake.closeClient();
            ASSERT_TRUE(waitFor([&] { return log.mentions("ServiceIpcClient: link to the service lost"); }));
            ASSERT_TRUE(fake.waitForClient());
            ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
        },
        "ServiceIpcClient: link to the service lost, stopping capture and input");
}

// Another process shrinks both segments to nothing and grows them again, over and over, while the agent writes
// packets and the client reads pictures: neither faults, and both go on once the objects have their size back.
TEST_F(AgentCommandTest, SegmentsShrunkAndGrownByAnotherProcessFaultNeitherSide)
{
    constexpr std::uint32_t Side = 64;
    // A 64x64 picture here is 64*64*3/2 = 6144 bytes; the decoded Y plane checked later is 64*64 =
    // 4096 bytes.
    constexpr std::size_t PictureBytes = Side * Side * 3 / 2;
    constexpr std::size_t FrameSegmentBytes = 64 * 1024;
    constexpr std::size_t CaptureSegmentBytes = 4 * 1024 * 1024; // as SetUp makes it
    ASSERT_TRUE(fake.createFrameSegment(FrameSegmentBytes));
    connectClient();
    fake.send({{"type", "START_CAPTURE"}, {"fps", 60}});
    ASSERT_TRUE(waitForPacket());

    std::uint8_t shade = 0;
    const auto picture = [&] {
        ++shade;
        return fake.writePicture(Side, Side, Side, Side, std::vector<std::uint8_t>(PictureBytes, shade));
    };
    const auto frame = [&] { fake.send({{"type", "FRAME"}, {"width", Side}, {"height", Side}}); };

    // The objects are reached by path so the shell can resize them with truncate.
    const QString frameObject = QStringLiteral("/dev/shm") + QString::fromStdString(fake.frameSegmentName());
    const QString captureObject = QStringLiteral("/dev/shm") + QString::fromStdString(fake.captureSegmentName());
    QProcess resizer;
    // 40 rounds each cut both objects to 0 bytes, wait 10 ms, restore the given sizes and wait
    // again. "sh" becomes $0, so the two paths arrive as $1 and $2.
    resizer.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("for round in $(seq 40); do truncate -s 0 \"$1\" \"$2\"; sleep 0.01;"
                                  " truncate -s %1 \"$1\"; truncate -s %2 \"$2\"; sleep 0.01; done")
                       .arg(FrameSegmentBytes)
                       .arg(CaptureSegmentBytes),
                   QStringLiteral("sh"), frameObject, captureObject});
    ASSERT_TRUE(resizer.waitForStarted());
    // Keeps both sides busy for the whole run: a picture and a FRAME message each pass, a poll of
    // the capture segment, and up to 5 ms of event handling for the client.
    while (resizer.state() != QProcess::NotRunning) {
        picture();
        frame();
        fake.captureSegment().poll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_EQ(resizer.exitStatus(), QProcess::NormalExit);
    // Prints the shell's error output if a truncate failed.
    ASSERT_EQ(resizer.exitCode(), 0) << resizer.readAllStandardError().toStdString();

    // Both objects have their size back: pictures and packets come through again.
    ASSERT_TRUE(sync());
    recorder->clear();
    // A new shade makes the decoded frame distinguishable from any picture written while the
    // objects were shrunk.
    ASSERT_TRUE(picture());
    frame();
    ASSERT_TRUE(recorder->wait(QStringLiteral("frameDecoded")));
    const auto decoded =
        recorder->arguments(QStringLiteral("frameDecoded")).front().front().value<std::shared_ptr<DecodedFrame>>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, int(Side));
    EXPECT_EQ(decoded->yPlane, std::vector<std::uint8_t>(std::size_t(Side) * Side, shade));
    ASSERT_TRUE(waitForPacket());
    EXPECT_TRUE(client->isConnected());
}

// The agent outlives no link: capture stops and the forwarder goes when the link is lost.
TEST_F(AgentCommandTest, LinkLossStopsCaptureAndInput)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    connectClient();
    fake.send(state("Connected"));
    fake.send({{"type", "START_CAPTURE"}, {"fps", 60}});
    // One event is injected before the loss; injectedAtShutdown later shows it was counted when
    // the forwarder went.
    fake.send(keyEvent(0));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(waitForPacket());

    fake.closeClient();
    ASSERT_TRUE(waitFor([&] { return log.mentions("ServiceIpcClient: link to the service lost"); }));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "ServiceIpcClient: link to the service lost, stopping capture and input"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "AgentCapturePipeline: stopping"));
    EXPECT_EQ(xtest.log->injectedAtShutdown, 1u);
    // Snapshot taken after the stop: neither the segment sequence nor the capture count may move
    // while the client reconnects.
    const std::uint64_t sequence = fake.captureSegment().sequence();
    const int captures = capture->count(CallKind::CaptureFrame);
    // The reconnection comes back; nothing was captured or written meanwhile.
    ASSERT_TRUE(fake.waitForClient());
    // A link count of 2 means the client reconnected after the loss.
    ASSERT_TRUE(waitFor([&] { return fake.linkCount() == 2 && client->isConnected(); }));
    EXPECT_EQ(fake.captureSegment().sequence(), sequence);
    EXPECT_EQ(capture->count(CallKind::CaptureFrame), captures);

    // A new START_CAPTURE on the new link uses the same pipeline again.
    fake.send({{"type", "START_CAPTURE"}});
    ASSERT_TRUE(sync());
    // The start on the new link relays a second CAPTURE_INITIALIZED.
    EXPECT_EQ(commandsOfType("CAPTURE_INITIALIZED").size(), 2u);
}

// A message too large makes the client close the link itself, with no reconnection after it: the agent stops
// all the same.
TEST_F(AgentCommandTest, LinkClosedForATooLargeMessageStopsCapture)
{
    connectClient();
    fake.send({{"type", "START_CAPTURE"}, {"fps", 60}});
    ASSERT_TRUE(sync());
    ASSERT_TRUE(waitForPacket());
    // Only the announcement is sent, with no body after it.
    fake.sendRaw(std::string("\x01\x00\x10\x00", 4)); // 1 MiB + 1 announced
    ASSERT_TRUE(waitFor([&] { return log.mentions("AgentCapturePipeline: stopping"); }));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "ServiceIpcClient: link to the service lost, stopping capture and input"));
    const int captures = capture->count(CallKind::CaptureFrame);
    // The client closed its side, so the fake no longer sees a client.
    ASSERT_TRUE(waitFor([&] { return !fake.hasClient(); }));
    EXPECT_EQ(capture->count(CallKind::CaptureFrame), captures);
    // The fixture's delays are at most 400 ms: an attempt would have come by now.
    EXPECT_FALSE(waitFor([&] { return fake.linkCount() > 1; }, std::chrono::milliseconds(1500)));
}

// A link loss inside a held initialize is acted on once START_CAPTURE's handler has returned.
TEST_F(AgentCommandTest, LinkLossDuringHeldInitialize)
{
    // Initialize runs a nested event loop for 1000 ms, and the timer's 300 ms close lands inside
    // it.
    connectClient({.initializeEventLoop = std::chrono::milliseconds(1000)});
    // Fires inside initialize's nested loop.
    QTimer::singleShot(300, &fake, [this] { fake.closeClient(); });
    fake.send({{"type", "START_CAPTURE"}});
    ASSERT_TRUE(waitFor([&] { return log.mentions("AgentCapturePipeline: stopping"); }));
    // Exactly one start line: the start completed before the loss was acted on and capture was
    // stopped.
    const auto started = log.textsStartingWith("AgentCapturePipeline: capture started");
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "ServiceIpcClient: link to the service lost, stopping capture and input"));
    const int captures = capture->count(CallKind::CaptureFrame);
    // The client still reconnects, and no frames are captured after the stop.
    ASSERT_TRUE(waitFor([&] { return fake.linkCount() == 2 && client->isConnected(); }));
    EXPECT_EQ(capture->count(CallKind::CaptureFrame), captures);
}

// Messages sent while initialize runs its nested loop are handled after it, in order, and nothing else is sent.
TEST_F(AgentCommandTest, MessagesDuringHeldInitializeWaitTheirTurn)
{
    const ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    // START_CAPTURE holds the client in initialize's nested loop for a second while everything
    // below is already queued.
    connectClient({.initializeEventLoop = std::chrono::milliseconds(1000)});
    fake.send({{"type", "START_CAPTURE"}});
    fake.send(state("Connected"));
    for (int i = 0; i < 20; ++i) {
        fake.send(keyEvent(i));
    }
    fake.send({{"type", "STOP_CAPTURE"}});
    fake.send(state("Idle"));
    ASSERT_TRUE(sync());

    // One initialize and one XTest backend show that the queued messages caused no second set-up.
    EXPECT_EQ(capture->count(CallKind::Initialize), 1);
    EXPECT_EQ(*xtest.made, 1);
    ASSERT_EQ(xtest.log->injected.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // Timestamps 0 to 19, in order, prove the queued events kept their order.
        EXPECT_EQ(xtest.log->injected[std::size_t(i)].event.timestamp_ms, i);
    }
    EXPECT_EQ(xtest.log->injectedAtShutdown, 20u); // the forwarder went with Idle
    const auto lines = log.lines();
    // Finds the first log line starting with the prefix, using rfind at position 0 as a prefix
    // test. Comparing the returned iterators orders the lines, since both come from the same
    // vector.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const LogCapture::Line& line) { return line.text.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("AgentCapturePipeline: capture started"), lines.end());
    EXPECT_LT(at("AgentCapturePipeline: capture started"), at("AgentCapturePipeline: stopping"));
    ASSERT_TRUE(fake.waitForCommands(1));
    // Only the one CAPTURE_INITIALIZED was sent back, despite the STOP and state messages that
    // followed.
    EXPECT_EQ(
        fake.commands(),
        (std::vector<json>{{{"type", "CAPTURE_INITIALIZED"}, {"width", 64}, {"height", 36}, {"monitor_count", 2}}}));
}

} // namespace
} // namespace kivanto::test
