// Two session engines end to end, over the relay and peer to peer, each on its own registered device with a
// throw-away account as the desktop user: the Target's packets (written into its capture segment as the agent
// does) decode on the Master to the pictures they came from, an input event and chat messages cross, a 5 MB
// download and a 5 MB upload arrive byte for byte while video streams, a replacing offer leaves the new session
// running and the user's end brings both sides to Idle. No decrypt or replay warning anywhere. Also two engines
// with a wrong password: both fail as a failed authentication at the other's first message, close the session at
// the backend, and report that failure alone.

#include "session/ChatService.h"
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "session/StreamFixture.h"

#include "core/UniqueFd.h"
#include "shm/SharedCaptureBuffer.h"

#include <QFile>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <thread>

namespace kivanto::test {
namespace {

struct Run {
    const char* name;
    bool peerToPeer;
};

void PrintTo(const Run& run, std::ostream* os)
{
    *os << run.name;
}

// Plays the Target's agent: real packets of moving desktop pictures into the capture segment, about 30 a
// second, on a thread of its own; a key frame when the Target's engine asks for one.
class Agent {
public:
    Agent(SharedCaptureBuffer& segment, SessionManager& target)
        : request(QObject::connect(&target, &SessionManager::keyFrameRequested, [this] { keyWanted = true; }))
        , thread([this, &segment](std::stop_token stop) {
            PacketSource source(320, 240);
            auto next = std::chrono::steady_clock::now();
            while (!stop.stop_requested()) {
                const std::vector<std::uint8_t> packet = source.next(keyWanted.exchange(false));
                segment.writePacket(packet.data(), packet.size(), false, 320, 240, 0);
                written.fetch_add(1);
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);
            }
        })
    {
    }
    ~Agent() { QObject::disconnect(request); }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    int count() const { return written.load(); }

private:
    std::atomic<bool> keyWanted{false};
    std::atomic<int> written{0};
    QMetaObject::Connection request;
    std::jthread thread;
};

class EndToEnd : public StreamFixture, public testing::WithParamInterface<Run> {
public:
    EngineSide::Setup setup()
    {
        // Peer to peer must win on a loaded machine too; the relay run falls back quickly.
        const std::chrono::milliseconds p2pTimeout = GetParam().peerToPeer ? 60s : 300ms;
        EngineSide::Setup setup{.session = testSessionOptions(backend, LongTimeout, LongTimeout, p2pTimeout),
                                .sessionPassword = Password};
        // Each end here comes with the peer's goodbye; the silence that also counts as one must not pass on a
        // machine a sanitizer build slows down.
        setup.session.transport.p2p.peerTimeout = 60s;
        return setup;
    }

    void connectPair(const QString& password = Password)
    {
        backend.model().dropIce(!GetParam().peerToPeer);
        pair = std::make_unique<EnginePair>(backend, setup(), setup());
        ASSERT_TRUE(pair->start());
        if (user.isSeparateAccount()) {
            pair->master.engine().setDesktopUser(user.uid());
            pair->target.engine().setDesktopUser(user.uid());
        }
        pair->connect(password);
        ASSERT_TRUE(pair->waitConnected(60s));
        ASSERT_EQ(pair->master.engine().transportMethod(), GetParam().peerToPeer ? "p2p" : "relay");
    }

    SessionManager& master() { return pair->master.engine(); }
    SessionManager& target() { return pair->target.engine(); }

    // The backend's relay node drops the pairing of a session that was closed; the test relay keeps the
    // remaining side waiting for a partner, so the test drops it. Peer to peer, the goodbye does it.
    void relayDropsClosedSession(const QString& sessionId)
    {
        if (!GetParam().peerToPeer) {
            backend.relay().closeSession(sessionId);
        }
    }

    void expectNoDecryptionFailure() const
    {
        EXPECT_FALSE(logs.hasLineStartingWith("AesGcmCipher::decrypt"));
        EXPECT_FALSE(logs.hasLineStartingWith("Failed to decrypt"));
    }

    void TearDown() override
    {
        pair.reset();
        StreamFixture::TearDown();
    }

    ActingUser user;
    std::unique_ptr<EnginePair> pair;
};

TEST_P(EndToEnd, PicturesInputAndChatCross)
{
    connectPair();
    SharedCaptureBuffer& segment = *pair->target.captureSegment();
    SignalRecorder& masterSignals = pair->master.events();

    // Packet by packet, so each picture is known by its place.
    PacketSource source(320, 240);
    for (int frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<std::uint8_t> packet = source.next();
        ASSERT_TRUE(segment.writePacket(packet.data(), packet.size(), frame == 0, 320, 240, frame));
        ASSERT_TRUE(masterSignals.wait(QStringLiteral("frameDecoded"), frame + 1));
        const auto picture = masterSignals.arguments(QStringLiteral("frameDecoded"))
                                 .last()
                                 .first()
                                 .value<std::shared_ptr<DecodedFrame>>();
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, 320);
        EXPECT_EQ(picture->height, 240);
        EXPECT_GT(lumaPsnr(source.lastPicture(), *picture), 30.0);
    }
    // Only the one that opens the session: the Target's capture starts with a key frame.
    EXPECT_EQ(logs.countStartingWith("Sent key frame request to target"), 1);

    InputEvent event;
    event.type = InputEvent::MouseWheel;
    event.timestamp_ms = 777;
    event.mouse_x = 0.125;
    event.mouse_y = 0.875;
    event.wheel_delta = -120;
    master().sendInputEvent(event);
    ASSERT_TRUE(pair->target.events().wait(QStringLiteral("inputEventReceived")));
    EXPECT_EQ(pair->target.events().arguments(QStringLiteral("inputEventReceived")).first().first().value<InputEvent>(),
              event);

    SignalRecorder atTarget(*target().chatService(), {QStringLiteral("messageReceived")});
    SignalRecorder atMaster(*master().chatService(), {QStringLiteral("messageReceived")});
    master().chatService()->sendMessage(QStringLiteral("Grüße, target"));
    target().chatService()->sendMessage(QStringLiteral("hello, master"));
    ASSERT_TRUE(atTarget.wait(QStringLiteral("messageReceived")));
    ASSERT_TRUE(atMaster.wait(QStringLiteral("messageReceived")));
    EXPECT_EQ(atTarget.arguments(QStringLiteral("messageReceived")).first().first().toString(),
              QStringLiteral("Grüße, target"));
    EXPECT_EQ(atMaster.arguments(QStringLiteral("messageReceived")).first().first().toString(),
              QStringLiteral("hello, master"));
    expectNoDecryptionFailure();
}

TEST_P(EndToEnd, FilesCrossBothWaysWhileVideoStreams)
{
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    constexpr int FileBytes = 5 * 1024 * 1024;
    FileTree masterFiles(user);
    FileTree targetFiles(user);
    const QByteArray served = garbage(FileBytes, 21);
    const QByteArray sent = garbage(FileBytes, 22);
    const QString remoteFile = targetFiles.file(QStringLiteral("served.bin"), served);
    const QString localFile = masterFiles.file(QStringLiteral("sent.bin"), sent);
    const QString downloaded = masterFiles.path(QStringLiteral("downloaded.bin"));
    const QString uploaded = targetFiles.path(QStringLiteral("uploaded.bin"));
    connectPair();

    std::optional<Agent> agent(std::in_place, *pair->target.captureSegment(), pair->target.engine());
    ASSERT_TRUE(pair->master.events().wait(QStringLiteral("frameDecoded")));
    FileTransferService& files = *master().fileTransferService();
    SignalRecorder results(files, {QStringLiteral("fileDownloadComplete"), QStringLiteral("fileUploadComplete"),
                                   QStringLiteral("fileError")});

    files.requestFileDownload(remoteFile, downloaded);
    ASSERT_TRUE(results.wait(QStringLiteral("fileDownloadComplete"), 1, 120s));
    files.requestFileUpload(localFile, uploaded); // returns once every chunk went out
    ASSERT_EQ(results.count(QStringLiteral("fileUploadComplete")), 1);
    ASSERT_TRUE(waitFor([&] { return QFile(uploaded).size() == FileBytes; }, 120s));
    const int decodedWhileMoving = pair->master.events().count(QStringLiteral("frameDecoded"));
    agent.reset();

    EXPECT_EQ(results.count(QStringLiteral("fileError")), 0);
    EXPECT_TRUE(readAll(downloaded) == served);
    EXPECT_TRUE(readAll(uploaded) == sent);
    EXPECT_EQ(ownerOf(downloaded), user.uid());
    EXPECT_EQ(ownerOf(uploaded), user.uid());
    EXPECT_GT(decodedWhileMoving, 1);
    expectNoDecryptionFailure();
}

// A listing that no message carries whole (64,500 entries with 250-byte names: about 16.9 MB) is answered with the
// error the requester's file manager shows for a folder it cannot list, and what is asked next is served.
TEST_P(EndToEnd, AListingTooLargeForOneMessageIsRefusedAndTheNextRequestsAreServed)
{
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    FileTree targetFiles(user);
    FileTree masterFiles(user);
    const QString crowded = targetFiles.directory(QStringLiteral("crowded"));
    for (int i = 0; i < 64500; ++i) {
        const QByteArray name = QByteArray::number(i).rightJustified(6, '0') + QByteArray(244, 'n');
        const UniqueFd made(::open(QFile::encodeName(crowded + u'/' + QString::fromLatin1(name)).constData(),
                                   O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_TRUE(made) << i;
    }
    targetFiles.directory(QStringLiteral("few"));
    const QString five = targetFiles.file(QStringLiteral("few/five.txt"), "12345");
    const QString fetched = masterFiles.path(QStringLiteral("five.txt"));
    connectPair();
    FileTransferService& files = *master().fileTransferService();
    SignalRecorder results(files, {QStringLiteral("directoryListed"), QStringLiteral("fileError"),
                                   QStringLiteral("fileDownloadComplete")});

    files.requestDirectoryListing(crowded);
    ASSERT_TRUE(results.wait(QStringLiteral("fileError"), 1, 60s));
    EXPECT_EQ(results.arguments(QStringLiteral("fileError")).first().first().toString(),
              QStringLiteral("Directory listing too large: ") + crowded);
    files.requestDirectoryListing(targetFiles.path(QStringLiteral("few")));
    ASSERT_TRUE(results.wait(QStringLiteral("directoryListed"), 1, 60s));
    files.requestFileDownload(five, fetched);
    ASSERT_TRUE(results.wait(QStringLiteral("fileDownloadComplete"), 1, 60s));

    EXPECT_EQ(readAll(fetched), QByteArray("12345"));
    EXPECT_EQ(results.count(QStringLiteral("fileError")), 1);
    EXPECT_EQ(logs.countStartingWith("FileTransfer: listing of '"), 1);
    expectNoDecryptionFailure();
}

TEST_P(EndToEnd, AReplacingOfferLeavesTheNewSessionAndTheUsersEndBringsBothToIdle)
{
    connectPair();
    const QString firstSession = target().sessionId();

    EngineSide second(backend, QStringLiteral("second-master"), setup());
    ASSERT_TRUE(second.start());
    pair->target.setAcceptGate(afterCreationReply(second.engine()));
    second.engine().initiateSession(pair->target.clientId(), Password);
    ASSERT_TRUE(waitFor(
        [&] {
            return second.engine().state() == SessionState::Connected && target().state() == SessionState::Connected
                   && target().sessionId() == second.engine().sessionId();
        },
        60s));
    // The old Master's own close ("remote_transport_closed", once it notices) may reach the backend first.
    EXPECT_TRUE(waitFor([&] { return closeReasons().contains("new_session_incoming"); }));
    relayDropsClosedSession(firstSession);
    ASSERT_TRUE(pair->master.waitState(SessionState::Idle, 30s));

    // The new session carries data.
    SignalRecorder atTarget(*target().chatService(), {QStringLiteral("messageReceived")});
    second.engine().chatService()->sendMessage(QStringLiteral("I am the new master"));
    ASSERT_TRUE(atTarget.wait(QStringLiteral("messageReceived")));

    const QString secondSession = second.engine().sessionId();
    second.engine().endSession(QStringLiteral("user_disconnect"));
    EXPECT_EQ(second.engine().state(), SessionState::Idle);
    relayDropsClosedSession(secondSession);
    ASSERT_TRUE(pair->target.waitState(SessionState::Idle, 30s));
    EXPECT_TRUE(waitFor([&] { return closeReasons().contains("user_disconnect"); }));
    EXPECT_TRUE(pair->target.events().lines(QStringLiteral("sessionError")).isEmpty());
    EXPECT_EQ(pair->target.events().count(QStringLiteral("captureStartRequested")),
              pair->target.events().count(QStringLiteral("captureStopRequested")));
    expectNoDecryptionFailure();
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, testing::Values(Run{"Relay", false}, Run{"PeerToPeer", true}),
                         [](const testing::TestParamInfo<Run>& info) { return std::string(info.param.name); });

// ---- A wrong password, two engines: each side's first message proves its keys, so both end at once

class WrongPassword : public EndToEnd {};

TEST_P(WrongPassword, BothSidesFailAsFailedAuthenticationAtTheFirstMessage)
{
    backend.model().dropIce(!GetParam().peerToPeer);
    pair = std::make_unique<EnginePair>(backend, setup(), setup());
    ASSERT_TRUE(pair->start());
    pair->connect(OtherPassword);

    // Nothing is written into the capture segment: only the two opening messages cross.
    for (EngineSide* side : {&pair->master, &pair->target}) {
        SCOPED_TRACE(side == &pair->master ? "master" : "target");
        ASSERT_TRUE(side->waitState(SessionState::Failed, 60s));
        EXPECT_EQ(side->events().lines(QStringLiteral("sessionError")),
                  QStringList{R"(sessionError("Authentication failed"))"});
        EXPECT_TRUE(side->states().contains(QStringLiteral("stateChanged(Connected)")));
        EXPECT_EQ(side->events().count(QStringLiteral("peerAuthenticated")), 0);
    }
    // A side learns it from the peer's first message, or from the peer leaving when the peer tore its side down
    // before its own first message got out.
    const auto leftFirst = std::ranges::count_if(logs.textsStartingWith("Session "), [](const std::string& text) {
        return text.find("was closed by the peer before any of its messages opened") != std::string::npos;
    });
    EXPECT_LE(leftFirst, 1);
    EXPECT_EQ(logs.countStartingWith("The first message of session") + leftFirst, 2);
    EXPECT_EQ(logs.countStartingWith("Failed to decrypt control data") + leftFirst, 2);
    EXPECT_EQ(logs.countStartingWith("Failed to decrypt video data"), 0);
    EXPECT_EQ(master().transportMethod(), GetParam().peerToPeer ? "p2p" : "relay");
    // Neither side is left streaming.
    EXPECT_EQ(pair->target.events().count(QStringLiteral("captureStartRequested")),
              pair->target.events().count(QStringLiteral("captureStopRequested")));
    // The backend took the session as connected; each side closes it there (the later of the two is refused).
    EXPECT_TRUE(waitFor([&] { return closeReasons().size() == 2; }));
    EXPECT_EQ(closeReasons(), (QStringList{"authentication_failed", "authentication_failed"}));
}

// The Master's completion, sent at Connected, is refused for the closed session only after the Master failed:
// the user is told why the session failed, not what went wrong after.
TEST_P(WrongPassword, ARefusalAfterTheFailureLeavesTheFirstErrorAlone)
{
    backend.model().dropIce(!GetParam().peerToPeer);
    backend.setFault(CompleteRoute,
                     TestBackend::Fault::held(TestBackend::Fault::reply(409, R"({"detail":"Session is closed"})")));
    pair = std::make_unique<EnginePair>(backend, setup(), setup());
    ASSERT_TRUE(pair->start());
    pair->connect(OtherPassword);
    ASSERT_TRUE(pair->master.waitState(SessionState::Failed, 60s));
    ASSERT_TRUE(waitFor([&] { return backend.heldCount() == 1; }));

    ASSERT_EQ(backend.releaseHeld(CompleteRoute), 1);
    ASSERT_TRUE(waitFor([&] { return logs.hasLineStartingWith("API error during session setup: Session is closed"); }));
    EXPECT_EQ(pair->master.events().lines(QStringLiteral("sessionError")),
              QStringList{R"(sessionError("Authentication failed"))"});
    EXPECT_EQ(master().state(), SessionState::Failed);
}

INSTANTIATE_TEST_SUITE_P(Transports, WrongPassword, testing::Values(Run{"Relay", false}, Run{"PeerToPeer", true}),
                         [](const testing::TestParamInfo<Run>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto::test
