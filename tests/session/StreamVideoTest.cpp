// Streaming against the scripted peer: the Master's key-frame schedule and its 500 ms check, the Target's
// capture start and stop around the state changes, a Target without its capture segment or with one in other
// hands, and a second streaming start in one session.

#include "session/StreamFixture.h"

#include "codec/AV1Decoder.h"
#include "core/Limits.h"
#include "session/ChatService.h"
#include "session/VideoSendGate.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SlotAtomics.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

namespace kivanto::test {
namespace {

using Role = ScriptedPeer::Role;

// The capture segment as the service makes it, under a name of its own; the test acts on the object behind the
// classes' backs as another process could.
class OwnSegment {
public:
    OwnSegment() { made = buffer.create(segmentName, MaxMessageBytes); }
    bool ready() const { return made; }
    const std::string& name() const { return segmentName; }
    // What any member of the service's group may do: set the object's size.
    bool resize(std::size_t size) const
    {
        const int fd = ::shm_open(segmentName.c_str(), O_RDWR, 0);
        const bool resized = fd >= 0 && ::ftruncate(fd, off_t(size)) == 0;
        ::close(fd);
        return resized;
    }
    bool giveTo(uid_t owner, gid_t group) const
    {
        const int fd = ::shm_open(segmentName.c_str(), O_RDWR, 0);
        const bool given = fd >= 0 && ::fchown(fd, owner, group) == 0;
        ::close(fd);
        return given;
    }

private:
    std::string segmentName = uniqueCaptureSegmentName();
    SharedCaptureBuffer buffer;
    bool made = false;
};

// The agent writing on while the Target's reader is held up: each packet under the number the writer gave it, by
// the writers' rule (0 while the slot changes, the number last). The numbers it skips are the packets the reader
// never saw, overwritten before it looked.
class NumberingAgent {
public:
    explicit NumberingAgent(const std::string& name)
    {
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        if (fd >= 0) {
            void* mapped = ::mmap(nullptr, MaxMessageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            base = mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
            ::close(fd);
        }
    }
    ~NumberingAgent()
    {
        if (base != nullptr) {
            ::munmap(base, MaxMessageBytes);
        }
    }
    NumberingAgent(const NumberingAgent&) = delete;
    NumberingAgent& operator=(const NumberingAgent&) = delete;

    bool ready() const { return base != nullptr; }
    void write(std::uint64_t sequence, const std::vector<std::uint8_t>& packet)
    {
        auto& header = *reinterpret_cast<SharedCapturePacketHeader*>(base);
        slot::store(header.sequence, std::uint64_t{0}, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(base + sizeof header, packet.data(), packet.size());
        slot::store(header.size, std::uint32_t(packet.size()), std::memory_order_relaxed);
        slot::store(header.sequence, sequence, std::memory_order_release);
    }

private:
    std::uint8_t* base = nullptr;
};

class StreamVideo : public StreamFixture {
public:
    // The engine as Master, its key-frame check after `checkDelay`.
    void reachStreamingMaster(std::chrono::milliseconds checkDelay)
    {
        EngineSide::Setup setup = engineSetup();
        setup.session.keyFrameCheckDelay = checkDelay;
        start(Role::Target, {}, setup);
        engine().initiateSession(peer->clientId(), Password);
        ASSERT_TRUE(waitState(SessionState::Connected));
        ASSERT_TRUE(peer->waitJoined());
        ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(engine().sessionId()); }));
        // The Master opens with a key-frame request; the counts below start after it.
        ASSERT_TRUE(peer->waitReceived(1));
        ASSERT_EQ(keyFrameRequestsAtPeer(), 1);
        logs.clear();
    }

    // Runs the event loop for `duration`: a timer of the engine that is due by then has fired.
    static void letTimePass(std::chrono::milliseconds duration)
    {
        QElapsedTimer clock;
        clock.start();
        waitFor([&] { return clock.elapsed() >= duration.count(); }, duration + 10s);
    }

    bool deliverUndecodable(int count)
    {
        for (int i = 0; i < count; ++i) {
            if (!deliverSealed(ChannelType::Video, garbage(300, unsigned(++garbageSeed)))) {
                return false;
            }
        }
        return true;
    }

    // Key-frame requests the peer got: control plaintexts that are the one byte 2.
    int keyFrameRequestsAtPeer() const
    {
        return int(
            peer->opened(ChannelType::Control).count(QByteArray(1, char(SessionManager::MSG_KEY_FRAME_REQUEST))));
    }

    // The engine as Target, Connected, reading `segment`.
    void reachStreamingTarget(const OwnSegment& segment)
    {
        EngineSide::Setup setup = engineSetup();
        setup.captureSegment = segment.name();
        start(Role::Master, {}, setup);
        peer->offerSession(side->clientId());
        ASSERT_TRUE(waitState(SessionState::Connected));
        ASSERT_TRUE(peer->waitJoined());
    }

    // The engine as Target on the capture segment `name`, which it cannot use: the session fails before it
    // streams.
    void targetFailsForWantOfItsSegment(const std::string& name)
    {
        EngineSide::Setup setup = engineSetup();
        setup.captureSegment = name;
        start(Role::Master, {}, setup);
        peer->offerSession(side->clientId());
        ASSERT_TRUE(waitState(SessionState::Failed));

        EXPECT_EQ(errors(),
                  (QStringList{
                      R"(sessionError("Internal error: capture shared buffer unavailable. Please reinstall Kivanto."))",
                      R"(sessionError("Failed to start screen capture on remote side"))"}));
        EXPECT_EQ(states(),
                  (QStringList{"stateChanged(Handshaking)", "stateChanged(Connecting)", "stateChanged(Failed)"}));
        EXPECT_TRUE(logs.contains(spdlog::level::err,
                                  "Failed to open " + name + " — agent should have created or had access to it"));
        EXPECT_TRUE(logs.contains(spdlog::level::err, "startStreaming() failed — ending session"));
        EXPECT_EQ(engineSignals().count(QStringLiteral("captureStartRequested")), 0);
        EXPECT_EQ(engineSignals().count(QStringLiteral("captureStopRequested")), 0);
        EXPECT_EQ(engine().chatService(), nullptr);
        // Closed at the backend, which would otherwise keep it connected once the Master reported it complete.
        ASSERT_TRUE(waitRequests(CloseRoute, 1));
        EXPECT_EQ(closeReasons(), QStringList{"streaming_failed"});
        ASSERT_TRUE(waitFor([&] { return backend.model().session(peer->sessionId())->state == "closed"; }));
        EXPECT_EQ(backend.model().session(peer->sessionId())->closeReason, QStringLiteral("streaming_failed"));
    }

    int garbageSeed = 100;
};

TEST_F(StreamVideo, KeyFramesAreAskedForAtThe5thThe60thAndThe120thFailureInARow)
{
    reachStreamingMaster(50ms);
    letTimePass(300ms); // the check ran, and with nothing failed it sent nothing
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 0);

    // Four failures, then a picture: the count starts again.
    PacketSource source(320, 240);
    ASSERT_TRUE(deliverUndecodable(4));
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(source.next())));
    ASSERT_EQ(engineSignals().lines(QStringLiteral("frameDecoded")), QStringList{"frameDecoded(320x240)"});
    const auto frame = engineSignals()
                           .arguments(QStringLiteral("frameDecoded"))
                           .first()
                           .first()
                           .value<std::shared_ptr<DecodedFrame>>();
    EXPECT_GT(lumaPsnr(source.lastPicture(), *frame), 30.0);
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 0);

    // Five in a row: one request, with the decoder reset first.
    ASSERT_TRUE(deliverUndecodable(5));
    EXPECT_EQ(logs.countStartingWith("Decoder reinitialized before key frame request"), 1);
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 1);
    ASSERT_TRUE(peer->waitReceived(2));
    EXPECT_EQ(keyFrameRequestsAtPeer(), 2);

    // The 6th to the 59th: none; the 60th: one; the 120th: one more.
    ASSERT_TRUE(deliverUndecodable(54));
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 1);
    ASSERT_TRUE(deliverUndecodable(1));
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 2);
    ASSERT_TRUE(deliverUndecodable(59));
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 2);
    ASSERT_TRUE(deliverUndecodable(1));
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 3);
    EXPECT_EQ(logs.countStartingWith("Decoder reinitialized before key frame request"), 3);
    ASSERT_TRUE(peer->waitReceived(4));
    EXPECT_EQ(keyFrameRequestsAtPeer(), 4);
    EXPECT_EQ(peer->received().size(), 4);
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

TEST_F(StreamVideo, WhatComesBeforeAKeyFrameNeverReachesTheDecoder)
{
    reachStreamingMaster(10s);
    PacketSource source(320, 240);
    const std::vector<std::uint8_t> key = source.next();
    std::vector<std::vector<std::uint8_t>> inter;
    for (int i = 0; i < 6; ++i) {
        inter.push_back(source.next());
    }
    const auto decodedCount = [&] { return engineSignals().count(QStringLiteral("frameDecoded")); };
    const auto decoderErrors = [&] {
        const std::vector<LogCapture::Line> lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [](const LogCapture::Line& line) {
            return line.level >= spdlog::level::warn && line.text.starts_with("AV1Decoder:");
        });
    };

    // The middle of a stream, as a Target sends it when its capture ran before the session.
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(inter[4])));
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(inter[5])));
    EXPECT_EQ(decodedCount(), 0);
    EXPECT_EQ(decoderErrors(), 0);
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(key)));
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(inter[0])));
    EXPECT_EQ(decodedCount(), 2);

    // Undecodable packets bring a request, which reopens the decoder: until the next key frame nothing is fed.
    ASSERT_TRUE(deliverUndecodable(5));
    EXPECT_EQ(logs.countStartingWith("Decoder reinitialized before key frame request"), 1);
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(inter[1])));
    EXPECT_EQ(decodedCount(), 2);
    const auto afterGarbage = decoderErrors();
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(key)));
    ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(inter[0])));
    EXPECT_EQ(decodedCount(), 4);
    // Only the garbage reached the decoder and made it complain.
    EXPECT_GT(afterGarbage, 0);
    EXPECT_EQ(decoderErrors(), afterGarbage);
}

// The engine hands each picture on and takes its storage back for the next one once nobody holds it: a picture a
// receiver keeps stays the picture it was, and every picture, also one made on storage let go, across a change
// of size, is what a decoder of its own makes of the packets.
TEST_F(StreamVideo, PicturesKeptByAReceiverStayWhatTheyWere)
{
    reachStreamingMaster(10s);
    PacketSource large(320, 240);
    PacketSource small(160, 96);
    AV1Decoder reference;
    ASSERT_TRUE(reference.initialize(0, 0));
    const auto samePicture = [](const DecodedFrame& a, const DecodedFrame& b) {
        return a.width == b.width && a.height == b.height && a.yPlane == b.yPlane && a.uvPlane == b.uvPlane;
    };
    struct Kept {
        std::shared_ptr<DecodedFrame> picture;
        std::unique_ptr<DecodedFrame> expected;
    };
    std::vector<Kept> kept;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::uint8_t> packet = (i < 4 ? large : small).next();
        std::unique_ptr<DecodedFrame> expected = reference.decode(packet.data(), packet.size(), 0);
        ASSERT_NE(expected, nullptr);
        engineSignals().clear(); // the recorder lets go of the pictures it holds
        ASSERT_TRUE(deliverSealed(ChannelType::Video, bytesOf(packet)));
        const QList<QVariantList> decoded = engineSignals().arguments(QStringLiteral("frameDecoded"));
        ASSERT_EQ(decoded.size(), 1);
        auto picture = decoded.first().first().value<std::shared_ptr<DecodedFrame>>();
        ASSERT_NE(picture, nullptr);
        EXPECT_TRUE(samePicture(*picture, *expected));
        if (i % 3 == 0) {
            kept.push_back({std::move(picture), std::move(expected)});
        }
    }
    for (const Kept& picture : kept) {
        EXPECT_TRUE(samePicture(*picture.picture, *picture.expected)) << "a kept picture changed";
    }
}

TEST_F(StreamVideo, TheCheckAfterStartSendsARequestAfterOneFailure)
{
    reachStreamingMaster(2s);
    ASSERT_TRUE(deliverUndecodable(1));
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 0);

    ASSERT_TRUE(peer->waitReceived(2));
    EXPECT_EQ(keyFrameRequestsAtPeer(), 2);
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 1);
    letTimePass(200ms);
    EXPECT_EQ(peer->received().size(), 2); // the check runs once
}

// ---- The Target's capture around the state changes

TEST_F(StreamVideo, TargetAsksForCaptureBeforeConnectedAndStopsItBetweenClosingAndIdle)
{
    reachConnected(SessionRole::Target);
    const QStringList started = signalsWithoutCounters();
    const qsizetype startAt = started.indexOf(QStringLiteral(R"(captureStartRequested(0, 20, 45, 1500, "13", 0, 0))"));
    ASSERT_GE(startAt, 0) << started.join(u'\n').toStdString();
    // Then the Master's opening key-frame request authenticates it. It is not passed on: the first picture the agent
    // sends is a key frame.
    EXPECT_EQ(started.mid(startAt), (QStringList{R"(captureStartRequested(0, 20, 45, 1500, "13", 0, 0))",
                                                 "stateChanged(Connected)", "peerAuthenticated()"}));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Capture feed reader thread started"));
    // Asked for before the first picture, a key frame is that picture: nothing is forwarded, and the log says which.
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Key frame requested by Master — the first picture, still to come, is one"));
    EXPECT_FALSE(logs.hasLineStartingWith("Key frame requested by Master — forwarding to agent"));

    engineSignals().clear();
    engine().endSession(QStringLiteral("user_disconnect"));
    EXPECT_EQ(signalsWithoutCounters(),
              (QStringList{"stateChanged(Closing)", "captureStopRequested()", "stateChanged(Idle)"}));
    EXPECT_EQ(logs.countStartingWith("Capture feed reader thread exiting"), 1);
    EXPECT_EQ(engine().chatService(), nullptr);
    EXPECT_EQ(engine().fileTransferService(), nullptr);
}

TEST_F(StreamVideo, MasterAsksForNoCapture)
{
    reachConnected(SessionRole::Master);
    engineSignals().clear();
    engine().endSession(QStringLiteral("user_disconnect"));
    EXPECT_EQ(signalsWithoutCounters(), (QStringList{"stateChanged(Closing)", "stateChanged(Idle)"}));
    EXPECT_FALSE(logs.hasLineStartingWith("Capture feed reader thread"));
}

TEST_F(StreamVideo, TargetWithoutItsCaptureSegmentFails)
{
    const std::string name = uniqueCaptureSegmentName(); // never created
    targetFailsForWantOfItsSegment(name);
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "SharedCaptureBuffer::open: shm_open('" + name + "') failed: No such file or directory"));
}

// Anyone may make an object under the name: the reader takes packets only from one the service's own uid owns.
TEST_F(StreamVideo, TargetRefusesACaptureSegmentAnotherUserOwns)
{
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    OwnSegment segment;
    ASSERT_TRUE(segment.ready());
    ASSERT_TRUE(segment.giveTo(nobody->pw_uid, nobody->pw_gid));
    targetFailsForWantOfItsSegment(segment.name());
    EXPECT_TRUE(logs.contains(spdlog::level::err, "SharedCaptureBuffer::open: '" + segment.name() + "' is owned by uid "
                                                      + std::to_string(nobody->pw_uid) + ", not "
                                                      + std::to_string(::geteuid()) + "; not read"));
}

// A member of the service's group may resize the capture segment at any time. Grown before the session, the
// object still bounds nothing above the message limit; shrunk under the running reader, it must not fault the
// service, and the session streams on once the agent writes again.
TEST_F(StreamVideo, TargetReaderOutlivesItsSegmentResizedAndSendsNothingAboveTheMessageLimit)
{
    OwnSegment segment;
    ASSERT_TRUE(segment.ready());
    ASSERT_TRUE(segment.resize(3 * MaxMessageBytes)); // 48 MiB
    ASSERT_NO_FATAL_FAILURE(reachStreamingTarget(segment));

    // The agent maps all of the grown object and may write a packet above the limit into it.
    SharedCaptureBuffer agent;
    ASSERT_TRUE(agent.open(segment.name()));
    const std::vector<std::uint8_t> tooLarge(MaxMessageBytes + 4 * 1024 * 1024, 0x5A);
    ASSERT_TRUE(agent.writePacket(tooLarge.data(), tooLarge.size(), true, 1920, 1080, 1));
    letTimePass(1s); // about a thousand polls of the reader
    for (const QVariantList& sent : engineSignals().arguments(QStringLiteral("bytesSent"))) {
        EXPECT_LE(sent.first().toLongLong(), qint64(MaxMessageBytes));
    }

    ASSERT_TRUE(segment.resize(0));
    letTimePass(1s);
    ASSERT_TRUE(segment.resize(MaxMessageBytes));
    // A key frame: the packet refused as too large was never sent, and what came after it could not be decoded.
    const std::vector<std::uint8_t> packet = PacketSource(64, 64).next(true);
    ASSERT_TRUE(agent.writePacket(packet.data(), packet.size(), true, 64, 64, 2));
    const QByteArray expected(reinterpret_cast<const char*>(packet.data()), qsizetype(packet.size()));
    EXPECT_TRUE(waitFor([&] { return peer->opened(ChannelType::Video).contains(expected); }));
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

// The main thread stalls while the agent goes on encoding: the packets pile up in front of the link. Rather than
// send the pile late, or cut it anywhere and spoil the pictures after the cut, the Target drops it up to the next
// key frame and asks its agent for one; the peer gets the stream before the stall and from that key frame on.
TEST_F(StreamVideo, TargetDropsVideoThatPiledUpInFrontOfTheLinkUpToAKeyFrameAndAsksForOne)
{
    reachConnected(SessionRole::Target);
    SharedCaptureBuffer& agent = *side->captureSegment();
    PacketSource source(320, 240);
    const auto write = [&agent](const std::vector<std::uint8_t>& packet) {
        return agent.writePacket(packet.data(), packet.size(), false, 320, 240, 0);
    };
    const std::vector<std::uint8_t> first = source.next(); // the key frame that opens the stream
    ASSERT_TRUE(write(first));
    ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Video).size() == 1; }));
    QCoreApplication::sendPostedEvents();
    engineSignals().clear();
    logs.clear();

    // The event loop does not run: each packet waits, once the reader has taken it, for the main thread.
    std::vector<std::vector<std::uint8_t>> piled;
    for (std::size_t i = 0; i < VideoSendGate::MaxWaiting + 2; ++i) {
        piled.push_back(source.next());
        ASSERT_TRUE(write(piled.back()));
        const int taken = int(i) + 1;
        for (int polls = 0; logs.countStartingWith("Stage taken") < taken && polls < 10000; ++polls) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(logs.countStartingWith("Stage taken"), taken);
    }
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(engineSignals().count(QStringLiteral("keyFrameRequested")), 1);
    EXPECT_EQ(logs.countStartingWith("Video backed up (" + std::to_string(VideoSendGate::MaxWaiting + 1)
                                     + " packets waiting): dropped until a key frame, key frame requested"),
              1);

    // The agent goes on with inter frames until the key frame it was asked for.
    const std::vector<std::uint8_t> after = source.next();
    ASSERT_TRUE(write(after));
    ASSERT_TRUE(waitFor([&] { return logs.countStartingWith("Video packet dropped until a key frame") == 6; }));
    PacketSource restarted(320, 240);
    const std::vector<std::uint8_t> key = restarted.next();
    ASSERT_TRUE(write(key));
    ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Video).size() == 2; }));
    const std::vector<std::uint8_t> next = restarted.next();
    ASSERT_TRUE(write(next));
    ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Video).size() == 3; }));
    EXPECT_EQ(peer->opened(ChannelType::Video), (QList<QByteArray>{bytesOf(first), bytesOf(key), bytesOf(next)}));

    // What the peer got decodes picture by picture.
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 0));
    for (const QByteArray& packet : peer->opened(ChannelType::Video)) {
        EXPECT_NE(
            decoder.decode(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()), 0),
            nullptr);
    }
    EXPECT_EQ(engineSignals().count(QStringLiteral("keyFrameRequested")), 1);
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

// The reader falls behind the agent by two packets, twice: the packets after each gap refer to pictures the peer
// never got. The Target sends none of them, asks its agent for a key frame once per gap, and goes on from the key
// frame; whatever the peer got decodes. The writer's numbers running over the top are no gap.
TEST_F(StreamVideo, TargetSendsNothingAfterMissedPacketsUntilTheKeyFrameItAsksForOnce)
{
    OwnSegment segment;
    ASSERT_TRUE(segment.ready());
    ASSERT_NO_FATAL_FAILURE(reachStreamingTarget(segment));
    ASSERT_TRUE(peer->sendOpeningMessage());
    ASSERT_TRUE(waitFor([&] { return engine().isPeerAuthenticated(); }));
    NumberingAgent agent(segment.name());
    ASSERT_TRUE(agent.ready());
    QCoreApplication::sendPostedEvents();
    engineSignals().clear();
    logs.clear();

    // The agent's packets in the order it encodes them: the number it writes each under (0: overwritten before the
    // reader looked, so never seen) and whether it makes a key frame (the first, and its answers to the requests).
    constexpr std::uint64_t Top = std::numeric_limits<std::uint64_t>::max();
    struct Packet {
        std::uint64_t sequence;
        bool key;
        const char* name;
    };
    // clang-format off
    const Packet script[] = {
        {1, true, "key 1"}, {2, false, "2"}, {0, false, "3"}, {0, false, "4"}, {5, false, "5"}, {6, false, "6"},
        {7, true, "key 7"}, {8, false, "8"},
        // Past the top the numbers start again at 1: no gap there.
        {Top - 1, true, "key top-1"}, {Top, false, "top"}, {1, false, "1 again"}, {0, false, "2 again"},
        {0, false, "3 again"}, {4, false, "4 again"}, {5, true, "key 5 again"}, {6, false, "6 again"}};
    // clang-format on
    PacketSource source(320, 240);
    QHash<QByteArray, QString> names;
    int taken = 0;
    for (const Packet& packet : script) {
        const std::vector<std::uint8_t> bytes = source.next(packet.key);
        names.insert(bytesOf(bytes), QString::fromLatin1(packet.name));
        if (packet.sequence == 0) {
            continue;
        }
        // Written once the reader took the one before: it misses only what the numbers skip.
        agent.write(packet.sequence, bytes);
        ++taken;
        ASSERT_TRUE(waitFor([&] { return logs.countStartingWith("Stage taken") == taken; })) << packet.name;
        QCoreApplication::sendPostedEvents();
    }

    const QStringList expected{"key 1", "2", "key 7", "8", "key top-1", "top", "1 again", "key 5 again", "6 again"};
    ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Video).size() >= expected.size(); }));
    const QList<QByteArray> sent = peer->opened(ChannelType::Video);
    QStringList sentNames;
    for (const QByteArray& packet : sent) {
        sentNames.append(names.value(packet, QStringLiteral("?")));
    }
    EXPECT_EQ(sentNames, expected);
    EXPECT_EQ(engineSignals().count(QStringLiteral("keyFrameRequested")), 2);
    EXPECT_EQ(logs.countStartingWith("Capture packets missed: dropped until a key frame, key frame requested"), 2);

    // The peer's decoder, as the Master's: every packet it got gives its picture, and it reports no error.
    AV1Decoder decoder;
    ASSERT_TRUE(decoder.initialize(0, 0));
    for (const QByteArray& packet : sent) {
        EXPECT_NE(
            decoder.decode(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()), 0),
            nullptr)
            << names.value(packet).toStdString();
    }
    EXPECT_FALSE(logs.hasLineStartingWith(spdlog::level::err, "AV1Decoder"));
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

TEST_F(StreamVideo, ASecondStreamingStartInOneSessionChangesNothing)
{
    reachConnected(SessionRole::Target);
    ChatService* chat = engine().chatService();
    engineSignals().clear();
    markLog();

    // A relay that came back reports itself established again.
    engine().onTransportEstablished(QStringLiteral("relay"));

    EXPECT_EQ(engine().chatService(), chat);
    EXPECT_EQ(signalsWithoutCounters(), QStringList{});
    EXPECT_FALSE(loggedSinceMark("Starting streaming"));
    EXPECT_EQ(logs.countStartingWith("Capture feed reader thread started"), 1);
    EXPECT_EQ(engine().state(), SessionState::Connected);
}

} // namespace
} // namespace kivanto::test
