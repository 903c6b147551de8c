// Two session engines over a link of 250 kbit/s with a 30 ms round trip (the shaped link of the benchmarks), the
// Target's video from the real agent pipeline on a busy 1920x1080 desktop, wired as the service and the desktop
// client wire it: what waits in front of the link stays within its bound once the first seconds are over, pictures
// keep coming, and a chat message the Target sends at the end reaches the Master behind no more than the bound of
// video. Over peer to peer and over the relay (the backend drops the session's ICE).

#include "backend/TestBackend.h"
#include "codec/AV1KeyFrame.h"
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

#include <QCoreApplication>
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
constexpr auto FirstSeconds = 8s; // the first key frame alone takes seconds at this rate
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
        network = ShapedNetwork::enter(
            ShapedNetwork::Shape{.rateKbitPerSecond = LinkKbps, .oneWayDelay = 15ms}, &error);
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

    // What crossed: the Target's bytes handed to the link, the Master's taken from it, its pictures.
    qint64 sent = 0;
    qint64 received = 0;
    qint64 largestVideo = 0;
    std::vector<qint64> pictureTimes;
    QElapsedTimer clock;
    QObject::connect(&target, &SessionManager::bytesSent, [&sent](qint64 bytes) { sent += bytes; });
    QObject::connect(&master, &SessionManager::bytesReceived, [&](qint64 bytes) {
        received += bytes;
        largestVideo = std::max(largestVideo, bytes);
    });
    QObject::connect(&master, &SessionManager::frameDecoded, [&] { pictureTimes.push_back(clock.elapsed()); });
    QString chatArrived;
    std::optional<qint64> chatBehind;

    pair.connect(Password);
    ASSERT_TRUE(pair.waitConnected(60s));
    ASSERT_EQ(target.transportMethod(), GetParam().peerToPeer ? "p2p" : "relay");
    clock.start();
    QObject::connect(master.chatService(), &ChatService::messageReceived,
                     [&](const QString& text) { chatArrived = text; });

    // The wait as the Target measures it, after the first seconds.
    std::chrono::milliseconds longestWait{0};
    int readings = 0;
    std::vector<int> waits;
    while (clock.elapsed() < std::chrono::duration_cast<std::chrono::milliseconds>(Streaming).count()) {
        waitFor([] { return false; }, 100ms);
        ASSERT_EQ(target.state(), SessionState::Connected);
        if (clock.elapsed() >= std::chrono::duration_cast<std::chrono::milliseconds>(FirstSeconds).count()) {
            if (const std::optional<std::chrono::milliseconds> wait = target.videoWait()) {
                longestWait = std::max(longestWait, *wait);
                ++readings;
                waits.push_back(int(wait->count()));
            }
        }
    }
    if (qEnvironmentVariableIsSet("DUMPLOG")) {
        std::sort(waits.begin(), waits.end());
        if (!waits.empty()) {
            std::printf("standing waits p50 %d p90 %d p99 %d max %d\n", waits[waits.size() / 2],
                        waits[waits.size() * 9 / 10], waits[waits.size() * 99 / 100], waits.back());
        }
        std::printf("link bytes %llu over %lld ms, sent %lld received %lld\n",
                    (unsigned long long)ShapedNetwork::bytesSent(), (long long)clock.elapsed(), (long long)sent,
                    (long long)received);
    }
    // What a chat message finds in front of it on its way: whatever the Target handed over and the Master has
    // not taken yet.
    chatBehind = sent - received;
    target.chatService()->sendMessage(QStringLiteral("over the top"));
    ASSERT_TRUE(waitFor([&] { return !chatArrived.isEmpty(); }, 30s));

    const double boundBytes = linkBytesPerSecond() * std::chrono::duration<double>(VideoRateControl::Bound).count();
    // A message on its way when the bound was reached is not taken back: at most one more.
    const auto largestOnLink = std::chrono::milliseconds(qint64(1000.0 * double(largestVideo) / linkBytesPerSecond()));
    RecordProperty("longest_wait_ms", int(longestWait.count()));
    RecordProperty("chat_behind_bytes", int(*chatBehind));
    std::printf("longest wait %lld ms (bound %lld ms, largest video message %lld bytes), chat behind %lld bytes, "
                "%zu pictures\n",
                static_cast<long long>(longestWait.count()), static_cast<long long>(VideoRateControl::Bound.count()),
                static_cast<long long>(largestVideo), static_cast<long long>(*chatBehind), pictureTimes.size());
    EXPECT_GT(readings, 0);
    EXPECT_LE(longestWait, VideoRateControl::Bound + largestOnLink);
    EXPECT_LE(double(*chatBehind), boundBytes + double(largestVideo));
    EXPECT_EQ(chatArrived, QStringLiteral("over the top"));
    // Pictures keep coming after the first seconds.
    const qint64 settled = std::chrono::duration_cast<std::chrono::milliseconds>(FirstSeconds).count();
    const auto after = std::count_if(pictureTimes.begin(), pictureTimes.end(), [&](qint64 at) { return at >= settled; });
    EXPECT_GE(after, 10);
    agent.stop();
    if (qEnvironmentVariableIsSet("DUMPLOG")) {
        for (const auto& line : logs.lines()) {
            if (line.text.find("Video") != std::string::npos || line.text.find("Agent") != std::string::npos
                || line.text.find("AV1") != std::string::npos || line.text.find("key") != std::string::npos
                || line.text.find("Key") != std::string::npos) {
                std::printf("%s\n", line.text.c_str());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowLink, testing::Values(Link{"PeerToPeer", true}, Link{"Relay", false}),
                         [](const testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
