// Two session engines over a link of 250 kbit/s with a 30 ms round trip (the shaped link of the benchmarks), the
// Target's video from the real agent pipeline on a busy 1920x1080 desktop, wired as the service and the desktop
// client wire it: what waits in front of the link stays within its bound once the first seconds are over, pictures
// keep coming, and a chat message the Target sends at the end reaches the Master behind no more than the bound of
// video. Over peer to peer and over the relay (the backend drops the session's ICE).

#include "backend/TestBackend.h"
#include "ipc/client/AgentCapturePipeline.h"
#include "session/ChatService.h"
#include "session/SessionManager.h"
#include "session/VideoRateControl.h"
#include "shm/SharedCaptureBuffer.h"

#include "MovingDesktopBackend.h"
#include "support/LogCapture.h"
#include "support/SessionEngines.h"
#include "support/ShapedNetwork.h"
#include "support/TestPki.h"
#include "support/TimeLimit.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

constexpr int LinkKbps = 250;
constexpr auto Streaming = 30s;
constexpr auto FirstSeconds = 8s; // the first key frame alone takes this link seconds
const QString Password = QStringLiteral("Correct-Horse-7");

struct Link {
    const char* name;
    bool peerToPeer;
};

void PrintTo(const Link& link, std::ostream* os)
{
    *os << link.name;
}

double linkBytesPerSecond()
{
    return LinkKbps * 1000.0 / 8.0;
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

class SlowLink : public testing::TestWithParam<Link> {
public:
    void SetUp() override
    {
        std::string error;
        network =
            ShapedNetwork::enter(ShapedNetwork::Shape{.rateKbitPerSecond = LinkKbps, .oneWayDelay = 15ms}, &error);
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
        // A slow link and a sanitizer build may keep pings apart for seconds.
        setup.session.transport.p2p.peerTimeout = 60s;
        // The Target's relay connection crosses the link, the Master's stays on loopback.
        setup.session.relayHost = target ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
        if (target) {
            setup.captureSegment = segmentName;
        }
        return setup;
    }

    LogCapture logs;
    QTemporaryDir folder;
    std::unique_ptr<ShapedNetwork> network;
    TestBackend backend;
    const std::string segmentName = uniqueCaptureSegmentName();
    SharedCaptureBuffer segment;
};

TEST_P(SlowLink, VideoWaitsNoLongerThanItsBoundAndAChatMessageOvertakesTheRest)
{
    TimeLimit limit{240};
    backend.model().dropIce(!GetParam().peerToPeer);
    EnginePair pair(backend, setup(false), setup(true));
    ASSERT_TRUE(pair.start());
    SessionManager& target = pair.target.engine();
    SessionManager& master = pair.master.engine();

    // The agent as the desktop client runs it, on the messages the service turns these signals into.
    AgentCapturePipeline agent({.makeBackend = [] { return std::make_unique<MovingDesktopBackend>(1920, 1080); },
                                .segmentName = segmentName,
                                .segmentOwner = ::geteuid()});
    QObject::connect(&target, &SessionManager::captureStartRequested, &agent,
                     [&agent](int monitor, int fps, int crf, int kbps, const std::string& preset, int width,
                              int height) { agent.start(monitor, fps, crf, kbps, preset, width, height); });
    QObject::connect(&target, &SessionManager::captureStopRequested, &agent, [&agent] { agent.stop(); });
    QObject::connect(&target, &SessionManager::keyFrameRequested, &agent, [&agent] { agent.requestKeyFrame(); });
    QObject::connect(&target, &SessionManager::encoderBitrateLimitRequested, &agent,
                     [&agent](int kbps) { agent.limitBitrate(kbps); });

    // What crossed: the Target's bytes handed to the link, the Master's taken from it, its pictures; after the first
    // seconds also the largest message, and the key frames asked of the agent.
    QElapsedTimer clock;
    const auto settled = [&clock] { return clock.isValid() && clock.elapsed() >= qint64(FirstSeconds.count()) * 1000; };
    qint64 sent = 0;
    qint64 received = 0;
    qint64 largestLater = 0;
    int keyFramesAskedLater = 0;
    std::vector<qint64> pictureTimes;
    QObject::connect(&target, &SessionManager::bytesSent, [&sent](qint64 bytes) { sent += bytes; });
    QObject::connect(&master, &SessionManager::bytesReceived, [&](qint64 bytes) {
        received += bytes;
        largestLater = settled() ? std::max(largestLater, bytes) : largestLater;
    });
    QObject::connect(&target, &SessionManager::keyFrameRequested, [&] { keyFramesAskedLater += settled() ? 1 : 0; });
    QObject::connect(&master, &SessionManager::frameDecoded, [&] { pictureTimes.push_back(clock.elapsed()); });

    pair.connect(Password);
    ASSERT_TRUE(pair.waitConnected(60s));
    ASSERT_EQ(target.transportMethod(), GetParam().peerToPeer ? "p2p" : "relay");
    clock.start();
    QString chatArrived;
    QObject::connect(master.chatService(), &ChatService::messageReceived,
                     [&](const QString& text) { chatArrived = text; });

    // The wait the Target measures, every 100 ms after the first seconds.
    std::vector<std::chrono::milliseconds> waits;
    int masterAsked = 0;
    while (clock.elapsed() < qint64(Streaming.count()) * 1000) {
        waitFor([] { return false; }, 100ms);
        ASSERT_EQ(target.state(), SessionState::Connected);
        if (!settled()) {
            masterAsked = logs.countStartingWith("Sent key frame request to target");
        } else if (const std::optional<std::chrono::milliseconds> wait = target.videoWait()) {
            waits.push_back(*wait);
        }
    }
    // What a chat message finds in front of it: whatever the Target handed over and the Master has not taken yet.
    const qint64 chatBehind = sent - received;
    target.chatService()->sendMessage(QStringLiteral("over the top"));
    ASSERT_TRUE(waitFor([&] { return !chatArrived.isEmpty(); }, 30s));
    agent.stop();

    ASSERT_FALSE(waits.empty());
    std::sort(waits.begin(), waits.end());
    // A picture is handed to the link only while less than the bound waits there; once handed it is not taken back,
    // so what waits may pass the bound by one picture.
    const auto largestOnLink = std::chrono::milliseconds(qint64(1000.0 * double(largestLater) / linkBytesPerSecond()));
    const double boundBytes = linkBytesPerSecond() * std::chrono::duration<double>(VideoRateControl::Bound).count();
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
    // Pictures keep coming: some in every five seconds.
    for (qint64 from = qint64(FirstSeconds.count()) * 1000; from + 5000 <= qint64(Streaming.count()) * 1000;
         from += 5000) {
        EXPECT_TRUE(std::any_of(pictureTimes.begin(), pictureTimes.end(),
                                [&](qint64 at) { return at >= from && at < from + 5000; }))
            << "no picture from " << from << " ms on";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowLink, testing::Values(Link{"PeerToPeer", true}, Link{"Relay", false}),
                         [](const testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
