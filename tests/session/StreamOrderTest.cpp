// Counter order under the replay window: sealed messages out of order within it are each taken once, older ones
// are dropped with the replay warning; a Target serving a download while its agent writes packets delivers
// every message to the peer, none overtaken by 4096 counters or more. Then the wrong password: a first message
// that does not open ends the session as a failed authentication, later ones are dropped (two engines with a
// wrong password are in the end-to-end tests).

#include "session/StreamFixture.h"

#include "codec/AV1KeyFrame.h"
#include "crypto/AesGcmCipher.h"
#include "session/FileTransferService.h"
#include "shm/SharedCaptureBuffer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <thread>

namespace kivanto::test {
namespace {

using Role = ScriptedPeer::Role;
using StreamOrder = StreamFixture;

QByteArray switchTo(int monitor)
{
    return QByteArray(1, char(SessionManager::MSG_SESSION_COMMAND)) + "switch_monitor:" + QByteArray::number(monitor);
}

TEST_F(StreamOrder, MessagesOutOfOrderWithinTheWindowAreTakenOnceOlderOnesAreDropped)
{
    reachConnected(SessionRole::Target);

    // Sealed in the order 0..9, sent in another.
    std::vector<QByteArray> sealed;
    for (int monitor = 0; monitor < 10; ++monitor) {
        sealed.push_back(peer->seal(switchTo(monitor)));
    }
    const int order[] = {9, 3, 7, 0, 5, 1, 8, 2, 6, 4};
    for (const int index : order) {
        ASSERT_TRUE(deliverRaw(ChannelType::Control, sealed[std::size_t(index)]));
    }
    ASSERT_TRUE(deliverRaw(ChannelType::Control, sealed[3])); // again
    QStringList expected;
    for (const int index : order) {
        expected.append(QStringLiteral("monitorSwitchRequested(%1)").arg(index));
    }
    EXPECT_EQ(engineSignals().lines(QStringLiteral("monitorSwitchRequested")), expected);
    EXPECT_EQ(logs.countStartingWith("AesGcmCipher::decrypt: replay detected"), 1);

    // The edge of the window: 4096 below the highest accepted is taken, 4097 below is too old.
    const QByteArray atEdge = peer->seal(switchTo(40));
    const QByteArray beyond = peer->seal(switchTo(41));
    // Sealed but never sent, so the counters move on.
    for (int i = 0; i < 4095; ++i) {
        peer->seal(QByteArray(1, char(0)));
    }
    const QByteArray highest = peer->seal(switchTo(42));
    ASSERT_EQ(ScriptedPeer::counterOf(highest) - ScriptedPeer::counterOf(beyond), 4096U);
    engineSignals().clear();
    markLog();
    ASSERT_TRUE(deliverRaw(ChannelType::Control, highest));
    ASSERT_TRUE(deliverRaw(ChannelType::Control, beyond));
    ASSERT_TRUE(deliverRaw(ChannelType::Control, atEdge));

    EXPECT_EQ(engineSignals().lines(QStringLiteral("monitorSwitchRequested")),
              (QStringList{"monitorSwitchRequested(42)", "monitorSwitchRequested(41)"}));
    EXPECT_EQ(engineSignals().count(QStringLiteral("bytesReceived")), 3); // the dropped one is counted too
    EXPECT_EQ(loggedSinceMarkAtLeast(spdlog::level::warn),
              (std::vector<std::string>{"warning: AesGcmCipher::decrypt: replay detected (counter="
                                            + std::to_string(ScriptedPeer::counterOf(atEdge))
                                            + ", max=" + std::to_string(ScriptedPeer::counterOf(highest)) + ")",
                                        "warning: Failed to decrypt control data (" + std::to_string(atEdge.size())
                                            + " bytes)"}));
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

// Plays the agent: writes packets into the capture segment at 60 per second on a thread of its own. Each
// packet is a key frame with padding behind it that starts with the packet's number: video that piles up while
// the download holds the main thread may be dropped up to a key frame, and any packet starts the stream again.
class PacketWriter {
public:
    static constexpr int PacketBytes = 20000;

    explicit PacketWriter(SharedCaptureBuffer& segment)
        : first(keyFrameWithPadding(numberAt))
        , thread([this, &segment](std::stop_token stop) {
            QByteArray packet = first;
            auto next = std::chrono::steady_clock::now();
            while (!stop.stop_requested()) {
                qToLittleEndian(quint32(written.load()), packet.data() + numberAt);
                segment.writePacket(reinterpret_cast<const std::uint8_t*>(packet.constData()),
                                    std::size_t(packet.size()), false, 1920, 1080, 0);
                written.fetch_add(1);
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
        })
    {
    }

    // The number of a packet the peer got.
    quint32 numberOf(const QByteArray& packet) const
    {
        return qFromLittleEndian<quint32>(packet.constData() + numberAt);
    }

    int count() const { return written.load(); }
    void stop()
    {
        thread.request_stop();
        thread.join();
    }

private:
    // A small encoder's first packet, then one padding unit (type 15, with a size field) up to PacketBytes.
    static QByteArray keyFrameWithPadding(int& numberAt)
    {
        PacketSource source(64, 64);
        QByteArray packet = bytesOf(source.next());
        constexpr int SizeFieldBytes = 3; // leb128 of a padding size below 2^21
        const int padding = PacketBytes - int(packet.size()) - 1 - SizeFieldBytes;
        packet.append(char(15 << 3 | 0x02));
        packet.append(char(0x80 | (padding & 0x7F)));
        packet.append(char(0x80 | ((padding >> 7) & 0x7F)));
        packet.append(char(padding >> 14));
        numberAt = int(packet.size());
        packet.append(garbage(padding, 7));
        return packet;
    }

    int numberAt = 0;
    const QByteArray first;
    std::atomic<int> written{0};
    std::jthread thread;
};

QByteArray downloadRequest(const QString& path)
{
    const QByteArray name = path.toUtf8();
    QByteArray length(4, '\0');
    qToLittleEndian(quint32(name.size()), length.data());
    return QByteArray(1, char(FileTransferService::SUB_FILE_DOWNLOAD_REQUEST)) + length + name;
}

TEST_F(StreamOrder, DownloadWhileStreamingReachesThePeerWithoutAnOvertakenMessage)
{
    constexpr int FileBytes = 5 * 1024 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("five-megabytes.bin"));
    const QByteArray content = garbage(FileBytes, 11);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), FileBytes);
    }
    reachConnected(SessionRole::Target);
    engine().setDesktopUser(::geteuid());
    QCoreApplication::sendPostedEvents();
    engineSignals().clear();
    const qsizetype receivedBefore = peer->received().size();
    markLog();

    PacketWriter agent(*side->captureSegment());
    ASSERT_TRUE(waitFor([&] { return !peer->opened(ChannelType::Video).isEmpty(); }));
    ASSERT_TRUE(peer->sendControl(SessionManager::MSG_FILE_TRANSFER, downloadRequest(path)));
    const QByteArray done =
        QByteArray(1, char(SessionManager::MSG_FILE_TRANSFER)) + char(FileTransferService::SUB_FILE_DOWNLOAD_DONE);
    ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Control).contains(done); }, 60s));
    const int writtenBefore = agent.count();
    ASSERT_TRUE(waitFor([&] { return agent.count() >= writtenBefore + 10; }));
    agent.stop();
    // The reader ends with the last packet written; once that has arrived, so has everything the engine sent.
    const quint32 last = quint32(agent.count() - 1);
    ASSERT_TRUE(waitFor([&] {
        const QList<QByteArray> video = peer->opened(ChannelType::Video);
        return !video.isEmpty() && agent.numberOf(video.last()) == last;
    }));
    ASSERT_TRUE(waitFor([&] {
        return peer->received().size() - receivedBefore == engineSignals().count(QStringLiteral("bytesSent"));
    }));

    EXPECT_EQ(peer->unopened(), 0);
    EXPECT_FALSE(logs.hasLineStartingWith("AesGcmCipher::decrypt"));
    EXPECT_FALSE(loggedSinceMark("Failed to decrypt"));
    // No message reached the peer 4096 or more counters after a later one.
    std::uint64_t highest = 0;
    for (const ScriptedPeer::Received& message : peer->received()) {
        const std::uint64_t counter = ScriptedPeer::counterOf(message.raw);
        EXPECT_LT(std::max(highest, counter) - counter, AesGcmCipher::ReplayWindowSize);
        highest = std::max(highest, counter);
    }
    // The file arrived whole, its chunks in order, between video packets.
    QByteArray downloaded;
    for (const QByteArray& plaintext : peer->opened(ChannelType::Control)) {
        if (plaintext.size() > 6 && std::uint8_t(plaintext[1]) == FileTransferService::SUB_FILE_DOWNLOAD_CHUNK) {
            downloaded += plaintext.mid(6);
        }
    }
    EXPECT_EQ(downloaded.size(), FileBytes);
    EXPECT_TRUE(downloaded == content);
    for (const QByteArray& packet : peer->opened(ChannelType::Video)) {
        EXPECT_EQ(packet.size(), PacketWriter::PacketBytes);
        EXPECT_TRUE(
            isAV1KeyFrame(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size())));
    }
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

// ---- A wrong session password

TEST_F(StreamOrder, WrongPasswordEndsAsFailedAuthenticationAtTheFirstMessage)
{
    start(Role::Target);
    engine().initiateSession(peer->clientId(), OtherPassword);
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(engine().sessionId()); }));
    // The Master's opening key-frame request reaches the peer, which cannot open it.
    ASSERT_TRUE(peer->waitReceived(1));
    EXPECT_EQ(peer->unopened(), 1);
    EXPECT_FALSE(engine().isPeerAuthenticated());

    ASSERT_TRUE(deliverSealed(ChannelType::Video, garbage(100, 1)));
    ASSERT_TRUE(waitState(SessionState::Failed));
    EXPECT_EQ(errors(), QStringList{R"(sessionError("Authentication failed"))"});
    EXPECT_EQ(states().mid(states().size() - 2), (QStringList{"stateChanged(Connected)", "stateChanged(Failed)"}));
    EXPECT_EQ(logs.countStartingWith("The first message of session"), 1);
    EXPECT_EQ(logs.countStartingWith("Failed to decrypt video data"), 1);
    EXPECT_EQ(engineSignals().count(QStringLiteral("peerAuthenticated")), 0);
    EXPECT_EQ(engine().chatService(), nullptr);
    EXPECT_EQ(engine().role(), SessionRole::None);
    // The backend took the session as connected: it is closed there too.
    ASSERT_TRUE(waitRequests(CloseRoute, 1));
    EXPECT_EQ(closeReasons(), QStringList{"authentication_failed"});
}

TEST_F(StreamOrder, OnceTheFirstMessageOpenedOnesThatDoNotAreDropped)
{
    reachConnected(SessionRole::Master);
    ASSERT_TRUE(deliverSealed(ChannelType::Control, switchTo(1)));
    EXPECT_TRUE(engine().isPeerAuthenticated());
    EXPECT_EQ(engineSignals().count(QStringLiteral("peerAuthenticated")), 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(deliverRaw(ChannelType::Video, garbage(100, unsigned(i))));
    }
    ASSERT_TRUE(deliverSealed(ChannelType::Control, switchTo(2)));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(engine().state(), SessionState::Connected);
    EXPECT_TRUE(errors().isEmpty());
    EXPECT_EQ(engineSignals().count(QStringLiteral("peerAuthenticated")), 1);
}

} // namespace
} // namespace kivanto::test
