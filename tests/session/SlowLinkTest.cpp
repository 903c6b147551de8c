// Two session engines over a shaped link (the benchmarks' link: a rate and a round trip, a queue each way), the
// Target's video from the real agent pipeline on a busy 1920x1080 desktop, wired as the service and the desktop
// client wire it, over peer to peer and over the relay (the backend drops the session's ICE):
// - on 250 kbit/s with a 30 ms round trip, what waits in front of the link stays within its bound once the first
//   seconds are over, pictures keep coming, and a chat message the Target sends at the end reaches the Master behind
//   no more than the bound of video;
// - on 20 Mbit/s with a 200 ms round trip, what is in flight is the path working: nothing is limited;
// - on 20 Mbit/s back from a drop-out, the limit is lifted within seconds of the link's return;
// - a download and, peer to peer, an upload on 250 kbit/s leave chat and input, both ways, behind no more than the
//   video's bound and one chunk, the picture moving, and take a good part of the link.

#include "backend/TestBackend.h"
#include "ipc/client/AgentCapturePipeline.h"
#include "session/ChatService.h"
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "session/SessionManager.h"
#include "session/VideoRateControl.h"
#include "shm/SharedCaptureBuffer.h"

#include "MovingDesktopBackend.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/SessionEngines.h"
#include "support/ShapedNetwork.h"
#include "support/SignalRecorder.h"
#include "support/TestPki.h"
#include "support/TimeLimit.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

constexpr auto FirstSeconds = 8s; // the first key frame alone takes a slow link seconds
const QString Password = QStringLiteral("Correct-Horse-7");

const ShapedNetwork::Shape Slow{.rateKbitPerSecond = 250, .oneWayDelay = 15ms};

struct Link {
    const char* name;
    bool peerToPeer;
};

void PrintTo(const Link& link, std::ostream* os)
{
    *os << link.name;
}

double bytesPerSecond(const ShapedNetwork::Shape& shape)
{
    return shape.rateKbitPerSecond * 1000.0 / 8.0;
}

// Link time of `bytes` on the shape's link.
std::chrono::milliseconds linkTime(const ShapedNetwork::Shape& shape, double bytes)
{
    return std::chrono::milliseconds(qint64(1000.0 * bytes / bytesPerSecond(shape)));
}

// In a mount namespace of this process's own, localhost names `address` alone: the Target reaches the relay node by
// that name (the test certificate's), over the shaped link, while the Master reaches it at 127.0.0.1 on loopback.
bool resolveLocalhostTo(const char* address, const QString& folder, std::string* error)
{
    const QString hosts = folder + QStringLiteral("/hosts");
    QFile file(hosts);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(address) + " localhost\n") <= 0) {
        *error = "cannot write " + hosts.toStdString();
        return false;
    }
    file.close();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount(QFile::encodeName(hosts).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        *error = std::string("cannot bind a hosts file over /etc/hosts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Messages sent one way, each known by its number: when it left and when it arrived, in ms of the test's clock.
struct Crossings {
    std::map<int, qint64> sent;
    std::map<int, qint64> arrived;

    // The longest wait of those sent from `fromMs` on; a message that never came counts as waiting until now.
    qint64 longestWait(qint64 fromMs, qint64 nowMs) const
    {
        qint64 longest = 0;
        for (const auto& [number, at] : sent) {
            if (at >= fromMs) {
                const auto came = arrived.find(number);
                longest = std::max(longest, (came == arrived.end() ? nowMs : came->second) - at);
            }
        }
        return longest;
    }
};

class SlowLink : public testing::TestWithParam<Link> {
public:
    // The machine's network through a link of `shape`, the backend on it, the Target's capture segment.
    void enter(const ShapedNetwork::Shape& shape)
    {
        linkShape = shape;
        std::string error;
        network = ShapedNetwork::enter(shape, &error);
        ASSERT_TRUE(network) << error;
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        ASSERT_TRUE(backend.relay().listenAlso(QHostAddress(QString::fromLatin1(ShapedNetwork::Address))));
        ASSERT_TRUE(resolveLocalhostTo(ShapedNetwork::Address, folder.path(), &error)) << error;
        ASSERT_TRUE(segment.create(segmentName, MaxMessageBytes));
    }

    EngineSide::Setup setup(bool target)
    {
        const bool peerToPeer = GetParam().peerToPeer;
        EngineSide::Setup setup{.session = testSessionOptions(backend, 60s, 60s, peerToPeer ? 60s : 300ms),
                                .sessionPassword = Password};
        setup.session.transport.p2p.localAddresses = {ShapedNetwork::Address};
        setup.session.transport.p2p.peerTimeout = peerTimeout;
        // The Target's relay connection crosses the link, the Master's stays on loopback.
        setup.session.relayHost = target ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
        if (target) {
            setup.captureSegment = segmentName;
        }
        return setup;
    }

    // The session up, the Target's agent capturing as the desktop client runs it on the messages the service turns
    // the engine's signals into; the clock starts when both are Connected.
    void connect()
    {
        backend.model().dropIce(!GetParam().peerToPeer);
        pair = std::make_unique<EnginePair>(backend, setup(false), setup(true));
        ASSERT_TRUE(pair->start());
        if (user.isSeparateAccount()) {
            master().setDesktopUser(user.uid());
            target().setDesktopUser(user.uid());
        }
        agent = std::make_unique<AgentCapturePipeline>(AgentCapturePipeline::Options{
            .makeBackend = [] { return std::make_unique<MovingDesktopBackend>(1920, 1080); },
            .segmentName = segmentName,
            .segmentOwner = ::geteuid()});
        AgentCapturePipeline* capture = agent.get();
        QObject::connect(&target(), &SessionManager::captureStartRequested, capture,
                         [capture](int monitor, int fps, int crf, int kbps, const std::string& preset, int width,
                                   int height) { capture->start(monitor, fps, crf, kbps, preset, width, height); });
        QObject::connect(&target(), &SessionManager::captureStopRequested, capture, [capture] { capture->stop(); });
        QObject::connect(&target(), &SessionManager::keyFrameRequested, capture,
                         [capture] { capture->requestKeyFrame(); });
        QObject::connect(&target(), &SessionManager::encoderBitrateLimitRequested, capture, [this, capture](int kbps) {
            capture->limitBitrate(kbps);
            limits.emplace_back(clock.isValid() ? clock.elapsed() : 0, kbps);
        });
        QObject::connect(&master(), &SessionManager::frameDecoded, [this] { pictureTimes.push_back(clock.elapsed()); });
        pair->connect(Password);
        ASSERT_TRUE(pair->waitConnected(60s));
        ASSERT_EQ(target().transportMethod(), GetParam().peerToPeer ? "p2p" : "relay");
        clock.start();
    }

    void TearDown() override
    {
        // What the pacer and rate control said is what explains a failure here.
        if (HasFailure()) {
            const std::vector<LogCapture::Line> lines = logs.lines();
            for (const LogCapture::Line& line : lines) {
                if (line.text.starts_with("Video") || line.text.starts_with("Link") || line.text.starts_with("Key")) {
                    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(line.time - lines[0].time);
                    std::cerr << at.count() << " ms: " << line.text << '\n';
                }
            }
        }
        if (agent) {
            agent->stop();
        }
        agent.reset();
        pair.reset();
    }

    SessionManager& master() { return pair->master.engine(); }
    SessionManager& target() { return pair->target.engine(); }
    qint64 seconds(std::chrono::seconds s) const { return qint64(s.count()) * 1000; }

    // Pictures from `fromMs` to `toMs` with no gap longer than `gap`.
    void expectPicturesEvery(std::chrono::milliseconds gap, qint64 fromMs, qint64 toMs) const
    {
        qint64 last = fromMs;
        for (const qint64 at : pictureTimes) {
            if (at > fromMs && at <= toMs) {
                EXPECT_LE(at - last, gap.count()) << "no picture from " << last << " ms to " << at << " ms";
                last = at;
            }
        }
        EXPECT_LE(toMs - last, gap.count()) << "no picture from " << last << " ms on";
    }

    // Every `every`, a numbered chat message each way and an input event from the Master, timed from sending to
    // arrival.
    void exchangeMessages(std::chrono::milliseconds every)
    {
        QObject::connect(master().chatService(), &ChatService::messageReceived,
                         [this](const QString& text) { toMaster.arrived[text.toInt()] = clock.elapsed(); });
        QObject::connect(target().chatService(), &ChatService::messageReceived,
                         [this](const QString& text) { toTarget.arrived[text.toInt()] = clock.elapsed(); });
        QObject::connect(&target(), &SessionManager::inputEventReceived,
                         [this](const InputEvent& event) { input.arrived[int(event.timestamp_ms)] = clock.elapsed(); });
        messenger.setInterval(every);
        QObject::connect(&messenger, &QTimer::timeout, [this] {
            const int number = ++messagesSent;
            toMaster.sent[number] = toTarget.sent[number] = input.sent[number] = clock.elapsed();
            target().chatService()->sendMessage(QString::number(number));
            master().chatService()->sendMessage(QString::number(number));
            InputEvent event;
            event.type = InputEvent::MouseMove;
            event.timestamp_ms = std::uint64_t(number);
            event.mouse_x = 0.25;
            event.mouse_y = 0.75;
            master().sendInputEvent(event);
        });
        messenger.start();
    }

    LogCapture logs;
    QTemporaryDir folder;
    // A slow link and a sanitizer build may keep pings apart for seconds.
    std::chrono::milliseconds peerTimeout = 60s;
    ShapedNetwork::Shape linkShape;
    std::unique_ptr<ShapedNetwork> network;
    TestBackend backend;
    const std::string segmentName = uniqueCaptureSegmentName();
    SharedCaptureBuffer segment;
    ActingUser user;
    std::unique_ptr<EnginePair> pair;
    std::unique_ptr<AgentCapturePipeline> agent;
    QElapsedTimer clock;
    std::vector<qint64> pictureTimes;
    std::vector<std::pair<qint64, int>> limits; // when, kbit/s (0: lifted)
    QTimer messenger;
    int messagesSent = 0;
    Crossings toMaster;
    Crossings toTarget;
    Crossings input;
};

TEST_P(SlowLink, VideoWaitsNoLongerThanItsBoundAndAChatMessageOvertakesTheRest)
{
    constexpr auto Streaming = 30s;
    TimeLimit limit{240};
    ASSERT_NO_FATAL_FAILURE(enter(Slow));
    // What crossed: the Target's bytes handed to the link, the Master's taken from it; after the first seconds also
    // the largest message, and the key frames asked of the agent.
    const auto settled = [this] { return clock.isValid() && clock.elapsed() >= seconds(FirstSeconds); };
    qint64 sent = 0;
    qint64 received = 0;
    qint64 largestLater = 0;
    int keyFramesAskedLater = 0;
    ASSERT_NO_FATAL_FAILURE(connect());
    QObject::connect(&target(), &SessionManager::bytesSent, [&sent](qint64 bytes) { sent += bytes; });
    QObject::connect(&master(), &SessionManager::bytesReceived, [&](qint64 bytes) {
        received += bytes;
        largestLater = settled() ? std::max(largestLater, bytes) : largestLater;
    });
    QObject::connect(&target(), &SessionManager::keyFrameRequested, [&] { keyFramesAskedLater += settled() ? 1 : 0; });
    QString chatArrived;
    QObject::connect(master().chatService(), &ChatService::messageReceived,
                     [&](const QString& text) { chatArrived = text; });

    // The wait the Target measures, every 100 ms after the first seconds.
    std::vector<std::chrono::milliseconds> waits;
    int masterAsked = 0;
    while (clock.elapsed() < seconds(Streaming)) {
        waitFor([] { return false; }, 100ms);
        ASSERT_EQ(target().state(), SessionState::Connected);
        if (!settled()) {
            masterAsked = logs.countStartingWith("Sent key frame request to target");
        } else if (const std::optional<std::chrono::milliseconds> wait = target().videoWait()) {
            waits.push_back(*wait);
        }
    }
    // What a chat message finds in front of it: whatever the Target handed over and the Master has not taken yet.
    const qint64 chatBehind = sent - received;
    target().chatService()->sendMessage(QStringLiteral("over the top"));
    ASSERT_TRUE(waitFor([&] { return !chatArrived.isEmpty(); }, 30s));
    agent->stop();

    ASSERT_FALSE(waits.empty());
    std::sort(waits.begin(), waits.end());
    // A picture is handed to the link only while less than the bound waits there; once handed it is not taken back,
    // so what waits may pass the bound by one picture.
    const std::chrono::milliseconds largestOnLink = linkTime(Slow, double(largestLater));
    const double boundBytes = bytesPerSecond(Slow) * std::chrono::duration<double>(VideoRateControl::Bound).count();
    RecordProperty("longest_wait_ms", int(waits.back().count()));
    RecordProperty("chat_behind_bytes", int(chatBehind));
    std::printf(
        "wait standing in front of the link after %lld s: p50 %lld ms, p90 %lld ms, longest %lld ms (bound %lld "
        "ms, largest message %lld bytes); a chat message behind %lld bytes; %zu pictures\n",
        static_cast<long long>(FirstSeconds.count()), static_cast<long long>(waits[waits.size() / 2].count()),
        static_cast<long long>(waits[waits.size() * 9 / 10].count()), static_cast<long long>(waits.back().count()),
        static_cast<long long>(VideoRateControl::Bound.count()), static_cast<long long>(largestLater),
        static_cast<long long>(chatBehind), pictureTimes.size());
    EXPECT_LE(waits.back(), VideoRateControl::Bound + largestOnLink);
    EXPECT_LE(double(chatBehind), boundBytes + double(largestLater));
    EXPECT_EQ(chatArrived, QStringLiteral("over the top"));
    // Key frames cost this link seconds: once streaming, none is asked of the agent, and the Master asks for none.
    EXPECT_EQ(keyFramesAskedLater, 0);
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), masterAsked);
    expectPicturesEvery(5s, seconds(FirstSeconds), seconds(Streaming));
}

// Bytes in flight for one round trip are the link working: a link that carries the whole stream thirteen times over
// limits nothing however long its round trip.
TEST_P(SlowLink, AFastLinkWithALongRoundTripLimitsNothing)
{
    TimeLimit limit{180};
    ASSERT_NO_FATAL_FAILURE(enter({.rateKbitPerSecond = 20000, .oneWayDelay = 100ms}));
    ASSERT_NO_FATAL_FAILURE(connect());
    waitFor([] { return false; }, 20s);
    ASSERT_EQ(target().state(), SessionState::Connected);

    for (const auto& [at, kbps] : limits) {
        ADD_FAILURE() << "limited to " << kbps << " kbit/s at " << at << " ms";
    }
    EXPECT_EQ(target().encoderBitrateLimit(), 0);
    // A picture a busy decoder passes over waits for a key frame, which at this round trip is well over a second
    // away.
    expectPicturesEvery(3s, seconds(3s), seconds(20s));
}

// A drop-out is no rate: within a few seconds of the link's return the limit is lifted, and stays so. Peer to peer
// the session lives through it with the silence it allows in production.
TEST_P(SlowLink, AFastLinkBackFromADropOutIsFreeAgainWithinSeconds)
{
    TimeLimit limit{180};
    ASSERT_NO_FATAL_FAILURE(enter({.rateKbitPerSecond = 20000, .oneWayDelay = 30ms}));
    peerTimeout = P2PSettings{}.peerTimeout;
    ASSERT_NO_FATAL_FAILURE(connect());
    waitFor([] { return false; }, 6s);
    network->dropFor(3s);
    const qint64 back = clock.elapsed() + 3000;
    waitFor([] { return false; }, 8s);
    const int limitSoonAfter = target().encoderBitrateLimit();
    waitFor([] { return false; }, 7s);
    ASSERT_EQ(target().state(), SessionState::Connected);

    EXPECT_GT(network->packetsDroppedInDropOuts(), 0U);
    EXPECT_EQ(limitSoonAfter, 0) << "still limited 5 s after the link came back";
    for (const auto& [at, kbps] : limits) {
        EXPECT_TRUE(at < back + 5000 || kbps == 0) << "limited to " << kbps << " kbit/s at " << at << " ms";
    }
    EXPECT_EQ(target().encoderBitrateLimit(), 0);
    expectPicturesEvery(2s, back + 5000, clock.elapsed());
}

// A file shares a slow link by time: chat and input sent meanwhile wait behind no more than the video's bound and
// one chunk, the picture keeps moving, and the file takes a good part of the link.
TEST_P(SlowLink, ATransferEitherWayLeavesChatAndInputPromptAndThePictureMoving)
{
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    TimeLimit limit{300};
    ASSERT_NO_FATAL_FAILURE(enter(Slow));
    FileTree masterFiles(user);
    FileTree targetFiles(user);
    // Each lasts about twenty seconds at what the link leaves it.
    const QByteArray served = randomBytes(400 * 1024, 31);
    const QByteArray sent = randomBytes(512 * 1024, 32);
    const QString remoteFile = targetFiles.file(QStringLiteral("served.bin"), served);
    const QString localFile = masterFiles.file(QStringLiteral("sent.bin"), sent);
    const QString downloaded = masterFiles.path(QStringLiteral("downloaded.bin"));
    const QString uploaded = targetFiles.path(QStringLiteral("uploaded.bin"));
    ASSERT_NO_FATAL_FAILURE(connect());
    waitFor([] { return false; }, FirstSeconds);
    FileTransferService& files = *master().fileTransferService();
    SignalRecorder results(files, {QStringLiteral("fileDownloadComplete"), QStringLiteral("fileUploadComplete"),
                                   QStringLiteral("fileError")});
    exchangeMessages(2s);

    // What waits behind the transfer: the video's bound and one chunk, and the way over the link.
    const auto allowed = VideoRateControl::Bound + linkTime(Slow, FileTransferService::ChunkBytes)
                         + std::chrono::duration_cast<std::chrono::milliseconds>(2 * Slow.oneWayDelay);
    struct Direction {
        const char* what;
        std::function<void()> start;
        const char* done;
        qsizetype bytes;
    };
    std::vector<Direction> directions = {
        {"download", [&] { files.requestFileDownload(remoteFile, downloaded); }, "fileDownloadComplete", served.size()},
    };
    // Over the relay only the Target's connection crosses the link here: what the Master sends leaves on loopback.
    if (GetParam().peerToPeer) {
        // Returns once the whole file went out: it runs from a timer, while the test's wait lets events run.
        directions.push_back(
            {"upload", [&] { QTimer::singleShot(0, &files, [&] { files.requestFileUpload(localFile, uploaded); }); },
             "fileUploadComplete", sent.size()});
    }
    for (const Direction& direction : directions) {
        SCOPED_TRACE(direction.what);
        const qint64 from = clock.elapsed();
        direction.start();
        ASSERT_TRUE(results.wait(QString::fromLatin1(direction.done), 1, 120s));
        const qint64 to = clock.elapsed();
        waitFor([] { return false; }, 3s); // what was sent last arrives

        const double rate = double(direction.bytes) * 1000.0 / double(to - from);
        std::printf("%s: %.1f kB/s of the link's %.1f kB/s; longest wait of a chat message to the Master %lld ms, to "
                    "the Target %lld ms, of an input event %lld ms (allowed %lld ms)\n",
                    direction.what, rate / 1000.0, bytesPerSecond(Slow) / 1000.0,
                    static_cast<long long>(toMaster.longestWait(from, to)),
                    static_cast<long long>(toTarget.longestWait(from, to)),
                    static_cast<long long>(input.longestWait(from, to)), static_cast<long long>(allowed.count()));
        EXPECT_LE(toMaster.longestWait(from, to), allowed.count());
        EXPECT_LE(toTarget.longestWait(from, to), allowed.count());
        EXPECT_LE(input.longestWait(from, to), allowed.count());
        expectPicturesEvery(3s, from, to);
        EXPECT_GE(rate, 0.4 * bytesPerSecond(Slow));
    }
    messenger.stop();
    EXPECT_EQ(results.count(QStringLiteral("fileError")), 0);
    EXPECT_TRUE(readAll(downloaded) == served);
    if (GetParam().peerToPeer) {
        EXPECT_TRUE(waitFor([&] { return readAll(uploaded) == sent; }, 30s));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowLink, testing::Values(Link{"PeerToPeer", true}, Link{"Relay", false}),
                         [](const testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
