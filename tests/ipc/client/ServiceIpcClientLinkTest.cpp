/*
 * Drives ServiceIpcClient against a FakeIpcService to pin down three things: how it splits the
 * incoming byte stream into length-prefixed JSON messages, how it copies pictures out of the
 * shared frame segment, and when it dials again after a link ends. Each test builds a fake service
 * and connects a client. It then pushes raw bytes or JSON from the fake side and checks the
 * client's signals through a SignalRecorder and its log lines through a LogCapture. The fake's
 * link count and link times show whether and when the client reconnected. settle(), sync() and
 * waitFor() run the Qt event loop so that queued socket data reaches the client before each check.
 */
#include "ClientTestSupport.h"

#include "ipc/protocol/IpcFrame.h"
#include "shm/SharedFrameBuffer.h"
#include "support/QtPrinters.h"
#include "support/WaitFor.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Wraps a payload in the same length-prefixed framing the client reads, so rows can be built from
// plain JSON text.
std::string frame(const std::string& payload)
{
    return writeIpcFrame(payload).toStdString();
}

// Just a length prefix, little-endian.
std::string prefix(std::uint64_t length)
{
    // Only the low four bytes of the length are written, least significant first; e.g. 0x0102
    // gives the bytes 02 01 00 00.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string error(const std::string& text)
{
    // The text is pasted in unescaped, so callers pass only text without quotes or backslashes.
    return R"({"type":"ERROR","message":")" + text + R"("})";
}

// Runs the event loop for a moment, for checks that something does not happen.
void settle(std::chrono::milliseconds time = 150ms)
{
    // The predicate is never true, so this always waits the full time while events keep being
    // processed.
    waitFor([] { return false; }, time);
}

// Options under which no reconnection comes within a test.
ServiceIpcClient::Options noReconnection(const FakeIpcService& fake)
{
    ServiceIpcClient::Options options = clientOptions(fake);
    // Sixty seconds outlasts every test, so a dropped link stays down and every signal recorded
    // comes from the first link.
    options.firstReconnectDelay = 60s;
    return options;
}

TEST(ServiceIpcClientFramingTest, FramesByTable)
{
    const std::string exact = R"({"type":"ERROR","message":")";
    // The filler length subtracts the opening text and the two closing characters, so the whole
    // message is exactly MaxIpcPayloadBytes bytes long.
    const std::string largest =
        exact + std::string(MaxIpcPayloadBytes - exact.size() - 2, 'm') + R"("})"; // exactly the limit
    ASSERT_EQ(largest.size(), MaxIpcPayloadBytes);
    const std::string a = frame(error("a"));
    const std::string b = frame(error("b"));
    // deep64 is one object holding 63 nested arrays, 64 levels in all; deep65 holds 64 arrays and
    // so is one level deeper, past what the client accepts.
    const std::string deep64 =
        R"({"type":"ERROR","message":"64","x":)" + std::string(63, '[') + std::string(63, ']') + "}";
    const std::string deep65 =
        R"({"type":"ERROR","message":"65","x":)" + std::string(64, '[') + std::string(64, ']') + "}";
    const QString invalid = QStringLiteral("ServiceIpcClient: invalid JSON: ");

    struct Row {
        const char* what;
        std::vector<std::string> writes; // each flushed and taken by the link before the next
        QStringList lines;               // the client's signals but connected()
        // Number of invalid JSON warnings the row must produce; every such message is skipped
        // without closing the link.
        int invalidJson = 0;
        // True when the row must end the link, so no end marker can be sent afterwards.
        bool dropsLink = false;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"two messages in one write", {a + b}, {"sessionError(\"a\")", "sessionError(\"b\")"}},
        {"a message split over three writes", {a.substr(0, 6), a.substr(6, 5), a.substr(11) + b},
            {"sessionError(\"a\")", "sessionError(\"b\")"}},
        {"a length prefix split over two writes", {a.substr(0, 2), a.substr(2)}, {"sessionError(\"a\")"}},
        {"a prefix one byte at a time", {a.substr(0, 1), a.substr(1, 1), a.substr(2, 1), a.substr(3)}, {"sessionError(\"a\")"}},
        {"length 0, then a message", {prefix(0) + a}, {"sessionError(\"a\")"}, 1},
        {"not JSON", {frame("hello") + a}, {"sessionError(\"a\")"}, 1},
        {"an array", {frame("[1,2]") + a}, {"sessionError(\"a\")"}, 1},
        {"a number", {frame("42") + a}, {"sessionError(\"a\")"}, 1},
        {"invalid UTF-8", {frame("{\"type\":\"ERROR\",\"message\":\"\xff\xfe\"}") + a}, {"sessionError(\"a\")"}, 1},
        {"nested 64 levels", {frame(deep64)}, {"sessionError(\"64\")"}},
        {"nested 65 levels", {frame(deep65) + a}, {"sessionError(\"a\")"}, 1},
        {"exactly the limit", {frame(largest)}, {QStringLiteral("sessionError(\"%1\")").arg(QString(MaxIpcPayloadBytes - exact.size() - 2, QLatin1Char('m')))}},
        {"one byte above the limit", {prefix(MaxIpcPayloadBytes + 1) + std::string(64, 'x'), a}, {"disconnected()"}, 0, true},
        {"length 0xFFFFFFFF", {a + prefix(0xFFFFFFFF) + b}, {"sessionError(\"a\")", "disconnected()"}, 0, true},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        FakeIpcService fake;
        // A fresh fake and client for every row, so bytes left over from one row's stream never
        // reach the next.
        ServiceIpcClient client(noReconnection(fake));
        SignalRecorder recorder(client);
        ASSERT_TRUE(client.connectToService());
        ASSERT_TRUE(fake.waitForClient());
        for (const std::string& write : row.writes) {
            fake.sendRaw(write);
            // The pause lets the client read each write on its own, so split prefixes and split
            // messages really arrive in pieces.
            settle(20ms);
        }
        if (row.dropsLink) {
            // An announced length over the limit closes the link, and nothing after that prefix is
            // parsed, which is why the rows with dropsLink expect no sessionError for the bytes
            // that follow it.
            ASSERT_TRUE(recorder.wait(QStringLiteral("disconnected")));
            settle();
            EXPECT_FALSE(client.isConnected());
            EXPECT_EQ(log.countStartingWith("ServiceIpcClient: message too large ("), 1);
        } else {
            // A final marker proves every earlier write was handled. It is then removed from the
            // lines so that only the row's own signals are compared.
            fake.sendRaw(frame(error("end")));
            ASSERT_TRUE(waitFor([&] { return recorder.lines().contains(QStringLiteral("sessionError(\"end\")")); }));
            EXPECT_TRUE(client.isConnected());
        }
        QStringList lines = recorder.lines();
        // connected() comes from setting up the link, not from the row's bytes.
        lines.removeAll(QStringLiteral("connected()"));
        lines.removeAll(QStringLiteral("sessionError(\"end\")"));
        EXPECT_EQ(lines, row.lines);
        // A zero length, a non-object, bad UTF-8 and 65 levels of nesting each count as exactly
        // one invalid message, and the message after it still arrives.
        EXPECT_EQ(log.countStartingWith(invalid.toStdString()), row.invalidJson);
    }
}

TEST(ServiceIpcClientFramingTest, TheInvalidJsonWarningNeverQuotesThePayload)
{
    LogCapture log;
    FakeIpcService fake;
    ServiceIpcClient client(noReconnection(fake));
    SignalRecorder recorder(client);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());
    // The first frame's JSON ends inside a string, so parsing fails. nlohmann's parse error text
    // normally carries a "last read" excerpt of the input, which here would contain the password.
    fake.sendRaw(frame(R"({"type":"STATE","session_password":"Secr3tPass)") + frame(error("end")));
    ASSERT_TRUE(recorder.wait(QStringLiteral("sessionError")));
    const std::vector<std::string> warnings = log.textsStartingWith("ServiceIpcClient: invalid JSON: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().find("last read"), std::string::npos) << warnings.front();
    EXPECT_FALSE(log.mentions("Secr3t"));
}

// Fixture helpers that send FRAME notices and fill picture planes with bytes that can be told
// apart.
class ServiceIpcClientFrameTest : public ClientFixture {
protected:
    void sendFrame(const json& members = json::object())
    {
        // Every FRAME carries frame_id 1 unless members overrides it; update() replaces the keys
        // present in members and adds the rest.
        json message = {{"type", "FRAME"}, {"frame_id", 1}};
        message.update(members);
        fake.send(message);
    }
    static std::vector<std::uint8_t> counting(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // Byte i is i*7+1 modulo 256, so neighbouring bytes differ and a plane copied from a
            // wrong offset does not compare equal.
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        return bytes;
    }
};

TEST_F(ServiceIpcClientFrameTest, PicturesComeOutOfTheSegmentOncePerFrameId)
{
    // No segment at the first FRAME: the open's own line, nothing else.
    sendFrame();
    // The client tries to open the segment on this FRAME and logs the shm_open failure, but it
    // emits nothing.
    ASSERT_TRUE(sync());
    EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::err, "SharedFrameBuffer::open: shm_open('"));
    EXPECT_TRUE(signalLines().isEmpty());

    // Created after the link came up; nothing written yet: no picture.
    ASSERT_TRUE(fake.createFrameSegment(32 + 4096));
    sendFrame();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(signalLines().isEmpty());

    const std::vector<std::uint8_t> bytes = counting(56);
    // For 4x5 with both strides 8, the y plane is 8*5 = 40 bytes and the uv plane 8*(5/2) = 16
    // bytes, 56 in total, as the frameDecoded line shows.
    ASSERT_TRUE(fake.writePicture(4, 5, 8, 8, bytes));
    recorder->clear();
    log.clear();
    sendFrame();
    // The repeated FRAME finds the same picture in the segment and must not produce a second
    // frameDecoded.
    sendFrame({{"width", 4}, {"height", 5}}); // the same ID again
    ASSERT_TRUE(sync());
    ASSERT_EQ(signalLines(), QStringList{QStringLiteral("frameDecoded(4x5 y40 uv16)")});
    const auto frame =
        recorder->arguments(QStringLiteral("frameDecoded")).front().front().value<std::shared_ptr<DecodedFrame>>();
    EXPECT_EQ(frame->yStride, 8);
    EXPECT_EQ(frame->uvStride, 8);
    EXPECT_TRUE(std::equal(frame->yPlane.begin(), frame->yPlane.end(), bytes.begin()));
    // The uv plane starts right after the 40 y bytes.
    EXPECT_TRUE(std::equal(frame->uvPlane.begin(), frame->uvPlane.end(), bytes.begin() + 40));
    EXPECT_EQ(log.countStartingWith("FRAME dims mismatch"), 0);

    // 55 bytes cannot hold the planes: the warning, no picture, and the ID counts as taken.
    ASSERT_TRUE(fake.writePicture(4, 5, 8, 8, counting(55)));
    recorder->clear();
    sendFrame({{"width", 4}, {"height", 5}});
    // The second FRAME does not retry the rejected picture, so the warning is logged once.
    sendFrame();
    ASSERT_TRUE(sync());
    EXPECT_TRUE(signalLines().isEmpty());
    EXPECT_EQ(log.textsStartingWith("FRAME shared-memory dataSize"),
              std::vector<std::string>{"FRAME shared-memory dataSize (55) < computed (56)"});

    // The message's dimensions differ from the segment's: the segment wins.
    ASSERT_TRUE(fake.writePicture(4, 5, 8, 8, counting(56)));
    sendFrame({{"width", 1920}, {"height", 1080}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(signalLines(), QStringList{QStringLiteral("frameDecoded(4x5 y40 uv16)")});
    EXPECT_TRUE(log.contains(spdlog::level::debug, "FRAME dims mismatch JSON 1920x1080 vs SHM 4x5"));
}

TEST_F(ServiceIpcClientFrameTest, BadHeadersGiveNoPicture)
{
    constexpr std::uint32_t U32Max = std::numeric_limits<std::uint32_t>::max();
    ASSERT_TRUE(fake.createFrameSegment(32 + 64));
    struct Row {
        const char* what;
        SharedFrameHeader header;
        const char* warning;
    };
    // clang-format off
    const Row rows[] = {
        {"length past the limit", {4, 5, 8, 8, 11, 16'777'185, 0}, "FRAME shared-memory header does not fit the segment (16777216 bytes)"},
        {"length 0xFFFFFFFF", {4, 5, 8, 8, 12, U32Max, 0}, "FRAME shared-memory header does not fit the segment (16777216 bytes)"},
        {"strides × height far beyond the data", {4, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 13, 64, 0},
            "FRAME shared-memory dataSize (64) < computed (6917529020124889090)"},
        {"sizes beyond int", {U32Max, U32Max, U32Max, U32Max, 14, 64, 0}, "FRAME shared-memory header does not fit the segment (16777216 bytes)"},
        {"uv plane past the data", {4, 4, 8, 17, 15, 64, 0}, "FRAME shared-memory dataSize (64) < computed (66)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // In the last row, y is 8*4 = 32 bytes and uv is 17*(4/2) = 34 bytes, 66 in total, two
        // more than the 64 the header claims. In the strides row, 0x7FFFFFFF squared plus
        // 0x7FFFFFFF times half of it comes to about 6.9e18, and the warning shows that full
        // total, so the sum does not wrap.
        SCOPED_TRACE(row.what);
        log.clear();
        recorder->clear();
        // writeRawHeader stores the fields as given, so values that writePicture would never
        // produce still reach the client's checks.
        fake.writeRawHeader(row.header);
        fake.send({{"type", "FRAME"}});
        ASSERT_TRUE(sync());
        EXPECT_TRUE(signalLines().isEmpty());
        EXPECT_TRUE(log.mentions(row.warning)) << row.warning;
    }
}

TEST(ServiceIpcClientFrameSizeTest, ASixteenByteSegmentGivesNothing)
{
    LogCapture log;
    FakeIpcService fake;
    // The segment exists before the client connects but is only 16 bytes, fewer than the 32 bytes
    // the other tests reserve ahead of the picture data.
    ASSERT_TRUE(fake.createFrameSegment(16));
    ServiceIpcClient client(noReconnection(fake));
    SignalRecorder recorder(client);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());
    fake.send({{"type", "FRAME"}});
    // The ERROR after the FRAME marks the point where the FRAME has been handled.
    fake.send(json::parse(error("end")));
    ASSERT_TRUE(recorder.wait(QStringLiteral("sessionError")));
    EXPECT_EQ(recorder.count(QStringLiteral("frameDecoded")), 0);
}

// A writer replaces the picture as fast as it can while FRAME messages come in; every picture is one byte value
// throughout, so a copy stitched from two pictures shows.
TEST_F(ServiceIpcClientFrameTest, APictureOverwrittenDuringTheCopyIsNeverHandedOutMixed)
{
    constexpr std::uint32_t Width = 64;
    constexpr std::uint32_t Height = 64;
    // A full-size y plane plus half as many bytes again: 64*64*3/2 = 6144.
    constexpr std::size_t Bytes = Width * Height * 3 / 2;
    SharedFrameBuffer writer;
    ASSERT_TRUE(writer.create(fake.frameSegmentName(), 32 + Bytes));
    std::atomic<bool> stop{false};
    std::thread writing([&] {
        std::vector<std::uint8_t> picture(Bytes);
        for (std::uint64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
            // Every byte of a picture is the low byte of id, so consecutive pictures differ in
            // every byte.
            std::fill(picture.begin(), picture.end(), static_cast<std::uint8_t>(id));
            writer.writeFrame(Width, Height, Width, Width, picture.data(), picture.size());
            // Room for some copies to finish: with none, every read is overtaken and nothing is checked.
            for (int i = 0; i < 20; ++i) {
                std::this_thread::yield();
            }
        }
    });
    int mixed = 0;
    // A frame whose bytes are not all equal to its first y byte was copied while the writer was
    // between two pictures.
    QObject::connect(client.get(), &ServiceIpcClient::frameDecoded, [&](const std::shared_ptr<DecodedFrame>& frame) {
        const std::uint8_t first = frame->yPlane.front();
        const auto same = [first](std::uint8_t byte) { return byte == first; };
        if (!std::all_of(frame->yPlane.begin(), frame->yPlane.end(), same)
            || !std::all_of(frame->uvPlane.begin(), frame->uvPlane.end(), same)) {
            ++mixed;
        }
    });
    // Stops after 200 decoded pictures or 2000 notices, whichever comes first.
    for (int i = 0; i < 2000 && recorder->count(QStringLiteral("frameDecoded")) < 200; ++i) {
        fake.send({{"type", "FRAME"}});
        if (i % 50 == 49) {
            // Syncing every 50 sends lets the client drain its socket while the writer keeps
            // running.
            ASSERT_TRUE(sync());
        }
    }
    ASSERT_TRUE(sync());
    // The writer stops only after the last FRAME has been handled, so it races every copy.
    stop = true;
    writing.join();
    EXPECT_EQ(mixed, 0);
    // At least one picture must have been checked, or mixed == 0 would prove nothing.
    EXPECT_GT(recorder->count(QStringLiteral("frameDecoded")), 0);
}

TEST(ServiceIpcClientRulingTest, MessagesThatCameDuringANestedLoopAreHandledInOrderRightAfterIt)
{
    LogCapture log;
    FakeIpcService fake;
    ServiceIpcClient client(noReconnection(fake));
    SignalRecorder recorder(client);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());

    QStringList seenInLoop;
    // On the "modal" error the handler queues three more errors and a close, then blocks in a
    // nested event loop for 500 ms, as a modal dialog would.
    QObject::connect(&client, &ServiceIpcClient::sessionError, [&](const QString& text) {
        if (text != QLatin1String("modal")) {
            return;
        }
        fake.send(json::parse(error("one")));
        fake.send(json::parse(error("two")));
        fake.send(json::parse(error("three")));
        fake.closeClient();
        QEventLoop nested;
        QTimer::singleShot(500ms, &nested, &QEventLoop::quit);
        nested.exec();
        seenInLoop = recorder.lines();
    });
    fake.send(json::parse(error("modal")));
    // Four errors: "modal" plus the three sent from inside the handler.
    ASSERT_TRUE(waitFor([&] { return recorder.count(QStringLiteral("sessionError")) == 4; }));
    const QStringList before = {"connected()", "sessionError(\"modal\")"};
    // The link's end is reported inside the loop; no message is handled there.
    EXPECT_EQ(seenInLoop, (before + QStringList{"disconnected()"}));
    EXPECT_EQ(recorder.lines(), (before
                                 + QStringList{"disconnected()", "sessionError(\"one\")", "sessionError(\"two\")",
                                               "sessionError(\"three\")"}));
}

TEST(ServiceIpcClientRulingTest, ReconnectsAfterALinkLossAndTheMirrorIsAnnouncedAgain)
{
    LogCapture log;
    FakeIpcService fake;
    const json state = {{"type", "STATE"},          {"authenticated", true},   {"client_id", "123456789"},
                        {"session_password", "pw"}, {"session_state", "Idle"}, {"company_name", "ACME"}};
    fake.setGreeting({state});
    // This client keeps the default delays, so it does reconnect.
    ServiceIpcClient client(clientOptions(fake));
    SignalRecorder recorder(client);
    addClientPrinters();
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(recorder.wait(QStringLiteral("companyNameChanged")));
    const QStringList announced = {"authenticated(\"123456789\")", "sessionPasswordChanged(\"pw\")",
                                   "companyNameChanged(\"ACME\")"};
    EXPECT_EQ(recorder.lines(), (QStringList{"connected()"} + announced));

    // The service goes away, socket file and all: no attempt and no log line while it is missing.
    recorder.clear();
    log.clear();
    fake.stopListening();
    ASSERT_TRUE(recorder.wait(QStringLiteral("disconnected")));
    settle(500ms);
    EXPECT_EQ(fake.linkCount(), 1);
    EXPECT_EQ(log.countStartingWith("ServiceIpcClient: connect failed"), 0);
    EXPECT_FALSE(client.isConnected());

    // Back: a new link, and its STATE announces everything again.
    ASSERT_TRUE(fake.listen());
    // Five seconds leaves room for the backoff delay before the next attempt.
    ASSERT_TRUE(recorder.wait(QStringLiteral("companyNameChanged"), 1, 5s));
    EXPECT_EQ(recorder.lines(), (QStringList{"disconnected()", "connected()"} + announced));
    EXPECT_TRUE(client.isConnected());
    // endSession reaching the fake shows that commands go out on the new link.
    client.endSession();
    ASSERT_TRUE(fake.waitForCommands(1));
}

TEST(ServiceIpcClientRulingTest, AttemptsAgainstAServiceThatClosesEveryLinkBackOff)
{
    LogCapture log;
    FakeIpcService fake;
    fake.setCloseEveryLink(true);
    ServiceIpcClient::Options options = clientOptions(fake);
    // Going by the due list, the delay starts at 100 ms and doubles with each closed link, up to
    // 400 ms.
    options.firstReconnectDelay = 100ms;
    options.maxReconnectDelay = 400ms;
    ServiceIpcClient client(options);
    SignalRecorder recorder(client, {QStringLiteral("connected"), QStringLiteral("disconnected")});
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(waitFor([&] { return fake.linkCount() >= 6; }, 10s));
    const auto& times = fake.linkTimesSeen();
    // Loosely: each wait at least about the delay due (timers may fire a little early), never shrinking far.
    const std::chrono::milliseconds due[] = {100ms, 200ms, 400ms, 400ms, 400ms};
    // Six links give five waits between them.
    for (std::size_t i = 0; i + 1 < 6; ++i) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
        // A 10% tolerance: a 100 ms wait passes from 90 ms on.
        EXPECT_GE(waited.count(), due[i].count() * 9 / 10) << "wait " << i;
    }
    EXPECT_GE(recorder.count(QStringLiteral("disconnected")), 5);
}

// A link the client closes itself is no loss: no attempt follows within many times the longest delay.
TEST(ServiceIpcClientRulingTest, NoAttemptAfterTheClientClosedTheLinkItself)
{
    struct Row {
        const char* what;
        std::function<void(FakeIpcService&, ServiceIpcClient&)> close;
    };
    const Row rows[] = {
        {"a message announced too large",
         [](FakeIpcService& fake, ServiceIpcClient&) { fake.sendRaw(prefix(MaxIpcPayloadBytes + 1)); }},
        {"disconnect", [](FakeIpcService&, ServiceIpcClient& client) { client.disconnect(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        FakeIpcService fake;
        ServiceIpcClient client(clientOptions(fake)); // delays of 50 ms to 400 ms
        SignalRecorder recorder(client, {QStringLiteral("connected"), QStringLiteral("disconnected")});
        ASSERT_TRUE(client.connectToService());
        ASSERT_TRUE(fake.waitForClient());
        row.close(fake, client);
        ASSERT_TRUE(recorder.wait(QStringLiteral("disconnected")));
        // 1500 ms is nearly four times the longest 400 ms delay.
        settle(1500ms);
        EXPECT_EQ(fake.linkCount(), 1);
        EXPECT_FALSE(client.isConnected());
        EXPECT_EQ(recorder.lines(), (QStringList{"connected()", "disconnected()"}));
    }
}

TEST(ServiceIpcClientRulingTest, NoAttemptAfterTheDestructorOrAfterConnectToService)
{
    LogCapture log;
    FakeIpcService fake;
    {
        ServiceIpcClient client(clientOptions(fake));
        ASSERT_TRUE(client.connectToService());
        ASSERT_TRUE(fake.waitForClient());
        // A second connectToService closes the first link itself: that is no loss to recover from.
        ASSERT_TRUE(client.connectToService());
        // Two links: the replaced one and the new one.
        ASSERT_TRUE(waitFor([&] { return fake.linkCount() == 2; }));
        // Waiting longer than the client's delays shows that no third link follows.
        settle(300ms);
        EXPECT_EQ(fake.linkCount(), 2);
    }
    // After the destructor has run, there is still no attempt.
    settle(300ms);
    EXPECT_EQ(fake.linkCount(), 2);

    // Lost, then destroyed before the delay is up.
    auto client = std::make_unique<ServiceIpcClient>(clientOptions(fake));
    ASSERT_TRUE(client->connectToService());
    ASSERT_TRUE(waitFor([&] { return fake.linkCount() == 3; }));
    {
        // The recorder is scoped so that it is destroyed before the client it watches.
        SignalRecorder recorder(*client, {QStringLiteral("disconnected")});
        fake.closeClient();
        ASSERT_TRUE(recorder.wait(QStringLiteral("disconnected")));
    }
    // The client is destroyed while its reconnect delay is still pending, and no attempt may
    // follow.
    client.reset();
    settle(300ms);
    EXPECT_EQ(fake.linkCount(), 3);
}

} // namespace
} // namespace kivanto::test
