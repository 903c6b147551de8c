#include "network/transport/P2PTransport.h"

#include "network/transport/P2PMessageAssembler.h"
#include "network/transport/P2PTestPeers.h"
#include "network/transport/RawWebRtcPeer.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::onChannel;
using test::P2PPeer;
using test::RawWebRtcPeer;
using test::ReceivedMessage;
using test::startPeerProcess;
using test::waitFor;

constexpr auto ConnectTimeout = 20s;
// Generous: on a starved machine SCTP backs off after dropped datagrams and large transfers crawl.
constexpr auto TransferTimeout = 180s;
// Threads a process keeps once its peer connections are gone: GStreamer's clock, and GLib pool threads that
// have not wound down yet.
constexpr int ProcessLifetimeThreads = 4;

// Keep-alive values short enough for a test to see a silent peer go.
P2PSettings quickLossSettings()
{
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 100ms;
    settings.peerTimeout = 1500ms;
    return settings;
}

// For peers that move many 16 MiB messages while the test tears one of them down: only the teardown, never a
// starved machine, may end the connection.
P2PSettings bulkTransferSettings()
{
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 100ms;
    settings.peerTimeout = 10s;
    return settings;
}

// Sends once the channel's queue has room for the message: what may wait there is bounded.
bool sendWhenRoom(P2PPeer& peer, ChannelType channel, const QByteArray& data)
{
    const std::size_t bytes = std::size_t(data.size()) + P2PMessageAssembler::pieceCount(std::size_t(data.size()));
    return waitFor([&] { return peer.transport->bytesWaitingToSend(channel) + bytes <= ITransport::MaxWaitingBytes; },
                   TransferTimeout)
           && peer.send(channel, data);
}

// For peers that never ping (the raw peer): nothing may be declared lost while the test runs.
P2PSettings patientSettings()
{
    P2PSettings settings = test::loopbackSettings();
    settings.peerTimeout = 600s;
    return settings;
}

// Keeps every core busy for its lifetime, as video encoding does beside a session.
class BusyCores {
public:
    BusyCores()
    {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            threads.emplace_back([this] {
                while (!done.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores()
    {
        done = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
};

// Aborts the test program when its scope is not left within `limit`.
class HangGuard {
public:
    HangGuard(const char* what, std::chrono::seconds limit)
        : watcher([this, what, limit] {
            std::unique_lock lock(mutex);
            if (!left.wait_for(lock, limit, [this] { return done; })) {
                std::fprintf(stderr, "%s did not return within %lld s: deadlock\n", what,
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        })
    {
    }
    ~HangGuard()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        left.notify_all();
        watcher.join();
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    bool done = false;
    std::thread watcher;
};

class P2PTransportTest : public testing::Test {
protected:
    // Starts both sides with signaling wired directly and waits for both to connect.
    void connectPair(P2PPeer& offerer, P2PPeer& answerer)
    {
        test::wireSignaling(offerer, answerer);
        test::wireSignaling(answerer, offerer);
        answerer.transport->startAsAnswerer();
        offerer.transport->startAsOfferer();
        ASSERT_TRUE(
            waitFor([&] { return offerer.connectedCount == 1 && answerer.connectedCount == 1; }, ConnectTimeout));
    }

    // The raw peer offers; the transport answers.
    void wireRaw(RawWebRtcPeer& raw, P2PPeer& answerer)
    {
        P2PTransport* transport = answerer.transport.get();
        QObject::connect(&raw, &RawWebRtcPeer::offerReady, transport,
                         [transport](const QString& sdp) { transport->setRemoteDescription(sdp, "offer"); });
        QObject::connect(&raw, &RawWebRtcPeer::candidateReady, transport, &P2PTransport::addRemoteCandidate);
        QObject::connect(transport, &P2PTransport::localDescriptionReady, &raw,
                         [&raw](const QString& sdp, const QString&) { raw.setAnswer(sdp); });
        QObject::connect(transport, &P2PTransport::localCandidateReady, &raw, &RawWebRtcPeer::addCandidate);
        answerer.transport->startAsAnswerer();
        raw.makeOffer();
    }

    // The transport offers; the raw peer answers.
    void wireRawAnswerer(P2PPeer& offerer, RawWebRtcPeer& raw)
    {
        P2PTransport* transport = offerer.transport.get();
        QObject::connect(transport, &P2PTransport::localDescriptionReady, &raw,
                         [&raw](const QString& sdp, const QString&) { raw.takeOffer(sdp); });
        QObject::connect(transport, &P2PTransport::localCandidateReady, &raw, &RawWebRtcPeer::addCandidate);
        QObject::connect(&raw, &RawWebRtcPeer::answerReady, transport,
                         [transport](const QString& sdp) { transport->setRemoteDescription(sdp, "answer"); });
        QObject::connect(&raw, &RawWebRtcPeer::candidateReady, transport, &P2PTransport::addRemoteCandidate);
        offerer.transport->startAsOfferer();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (const auto& line : logs.lines()) {
                std::fprintf(stderr, "  log: %s\n", line.text.c_str());
            }
        }
    }

    LogCapture logs; // declared first: outlives the transports, whose threads log
};

TEST_F(P2PTransportTest, MessagesArriveWholeAndInOrderOnBothChannelsBothWays)
{
    P2PPeer offerer;
    P2PPeer answerer;
    connectPair(offerer, answerer);
    EXPECT_TRUE(offerer.transport->isConnected());
    EXPECT_TRUE(answerer.transport->isConnected());

    // Around the 64 KiB piece size, and the largest message a transport takes.
    const std::vector<qsizetype> sizes{
        0, 1, 65535, 65536, 65537, 4 * 1024 * 1024, qsizetype(P2PTransport::MaxMessageSize)};
    struct Direction {
        P2PPeer& from;
        P2PPeer& to;
        unsigned seed;
    };
    std::vector<Direction> directions{{offerer, answerer, 100}, {answerer, offerer, 200}};
    std::map<P2PPeer*, std::vector<ReceivedMessage>> expected;
    for (const qsizetype size : sizes) {
        for (Direction& d : directions) {
            for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
                const QByteArray message = test::randomBytes(size, d.seed++);
                ASSERT_TRUE(d.from.send(channel, message));
                expected[&d.to].push_back({channel, message});
            }
        }
    }
    ASSERT_TRUE(waitFor(
        [&] {
            return offerer.received.size() == expected[&offerer].size()
                   && answerer.received.size() == expected[&answerer].size();
        },
        TransferTimeout));
    for (P2PPeer* peer : {&offerer, &answerer}) {
        for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
            EXPECT_EQ(onChannel(peer->received, channel), onChannel(expected[peer], channel));
        }
        EXPECT_EQ(peer->connectedCount, 1);
        EXPECT_EQ(peer->disconnectedCount, 0);
        EXPECT_EQ(peer->errorCount, 0);
    }
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: created (GStreamer webrtcbin)"));
    EXPECT_TRUE(
        logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: control channel received 65537 bytes (offerer)"));
    EXPECT_TRUE(
        logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: control channel received 0 bytes (answerer)"));
}

// What waits on each side is counted per channel: at the receiver, messages that arrived while its event loop was
// held up, until they are delivered; at the sender, messages of several pieces until their last piece went out.
TEST_F(P2PTransportTest, MessagesWaitingOnEitherSideAreCountedPerChannel)
{
    P2PPeer offerer;
    P2PPeer answerer;
    connectPair(offerer, answerer);
    constexpr std::size_t VideoMessages = 6;
    std::vector<ReceivedMessage> sent;
    for (std::size_t i = 0; i < VideoMessages; ++i) {
        sent.push_back({ChannelType::Video, test::randomBytes(1024 * 1024 + 1, unsigned(300 + i))});
        ASSERT_TRUE(offerer.send(ChannelType::Video, sent.back().data));
    }
    sent.push_back({ChannelType::Control, "behind the video"});
    ASSERT_TRUE(offerer.send(ChannelType::Control, sent.back().data));

    // The event loop does not run here: everything that arrives waits to be delivered.
    for (int polls = 0; answerer.transport->waitingToDeliver(ChannelType::Video) < VideoMessages && polls < 20000;
         ++polls) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(answerer.transport->waitingToDeliver(ChannelType::Video), VideoMessages);
    ASSERT_TRUE(answerer.received.empty());
    // Each is delivered with how long it waited here.
    constexpr auto Held = 300ms;
    std::this_thread::sleep_for(Held);
    std::vector<std::chrono::milliseconds> lags;
    QObject::connect(answerer.transport.get(), &ITransport::dataReceived,
                     [&] { lags.push_back(answerer.transport->deliveryLag()); });

    ASSERT_TRUE(waitFor([&] { return answerer.received.size() == sent.size(); }, TransferTimeout));
    ASSERT_GE(lags.size(), VideoMessages);
    for (std::size_t i = 0; i < VideoMessages; ++i) {
        EXPECT_GE(lags[i], Held);
    }
    EXPECT_EQ(answerer.transport->deliveryLag(), 0ms);
    for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
        EXPECT_EQ(onChannel(answerer.received, channel), onChannel(sent, channel));
        EXPECT_EQ(answerer.transport->waitingToDeliver(channel), 0u);
        EXPECT_EQ(offerer.transport->waitingToSend(channel), 0u);
    }
}

// What the peer's SCTP acknowledged, followed from the association's own packets: once everything has arrived, all
// of it is taken and nothing waits; before, what waits is at most what was handed over. The acknowledgements time the
// round trip.
TEST_F(P2PTransportTest, WhatThePeerAcknowledgedIsTakenAndNothingElse)
{
    P2PPeer offerer;
    P2PPeer answerer;
    connectPair(offerer, answerer);
    const std::optional<ITransport::SendProgress> before = offerer.transport->sendProgress();
    ASSERT_TRUE(before.has_value());

    constexpr std::size_t Messages = 8;
    std::uint64_t handed = 0;
    for (std::size_t i = 0; i < Messages; ++i) {
        const QByteArray data = test::randomBytes(200 * 1024 + qsizetype(i), unsigned(400 + i));
        ASSERT_TRUE(offerer.send(i % 2 == 0 ? ChannelType::Video : ChannelType::Control, data));
        handed += std::uint64_t(data.size());
    }
    const std::optional<ITransport::SendProgress> meanwhile = offerer.transport->sendProgress();
    ASSERT_TRUE(meanwhile.has_value());
    // Every piece carries a kind byte; pings go too.
    EXPECT_LE(meanwhile->waiting(), handed + 1024);
    EXPECT_GT(meanwhile->waiting(), 0u);

    ASSERT_TRUE(waitFor([&] { return answerer.received.size() == Messages; }, TransferTimeout));
    ASSERT_TRUE(waitFor([&] { return offerer.transport->sendProgress()->waiting() == 0; }));
    const ITransport::SendProgress after = *offerer.transport->sendProgress();
    EXPECT_GE(after.taken - before->taken, handed);
    EXPECT_LE(after.taken - before->taken, handed + 1024 + 64 * 1024);
    ASSERT_TRUE(after.roundTrip.has_value());
    ASSERT_TRUE(after.leastRoundTrip.has_value());
    EXPECT_LE(*after.leastRoundTrip, *after.roundTrip);
    EXPECT_LT(*after.leastRoundTrip, std::chrono::seconds(1));
}

// A channel's queue in front of webrtcbin holds at most what may wait: a message past it is refused at once with
// one warning, the messages taken arrive whole, and the channel takes more once it has drained. The other
// channel is not held up by it.
TEST_F(P2PTransportTest, SendsPastWhatMayWaitOnAChannelAreRefusedUntilItDrains)
{
    P2PPeer offerer;
    P2PPeer answerer;
    connectPair(offerer, answerer);
    const QByteArray first = test::randomBytes(qsizetype(P2PTransport::MaxMessageSize), 21);
    const QByteArray second = test::randomBytes(qsizetype(P2PTransport::MaxMessageSize), 22);

    // The sending thread hands over far less than a message in the time it takes to queue one.
    ASSERT_TRUE(offerer.send(ChannelType::Video, first));
    ASSERT_TRUE(offerer.send(ChannelType::Video, second));
    EXPECT_FALSE(offerer.send(ChannelType::Video, first));
    EXPECT_EQ(logs.countStartingWith("P2PTransport::send refused"), 1);
    EXPECT_LE(offerer.transport->bytesWaitingToSend(ChannelType::Video), ITransport::MaxWaitingBytes);
    EXPECT_GT(offerer.transport->bytesWaitingToSend(ChannelType::Video), std::size_t(first.size()));
    ASSERT_TRUE(offerer.send(ChannelType::Control, "beside"));

    ASSERT_TRUE(waitFor([&] { return answerer.received.size() >= 3; }, TransferTimeout));
    EXPECT_EQ(onChannel(answerer.received, ChannelType::Video),
              (std::vector<ReceivedMessage>{{ChannelType::Video, first}, {ChannelType::Video, second}}));
    EXPECT_EQ(onChannel(answerer.received, ChannelType::Control),
              (std::vector<ReceivedMessage>{{ChannelType::Control, "beside"}}));
    EXPECT_EQ(offerer.transport->bytesWaitingToSend(ChannelType::Video), 0u);
    ASSERT_TRUE(offerer.send(ChannelType::Video, "after"));
    ASSERT_TRUE(waitFor([&] { return answerer.received.size() == 4; }, TransferTimeout));
    EXPECT_EQ(answerer.received.back(), (ReceivedMessage{ChannelType::Video, "after"}));
}

TEST_F(P2PTransportTest, MessagesLeaveAsSixtyFourKiBPiecesWithAKindByte)
{
    RawWebRtcPeer raw;
    const int control = raw.createChannel("control");
    const int video = raw.createChannel("video");
    P2PPeer answerer(patientSettings());
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1; }, ConnectTimeout));

    const QByteArray message = test::randomBytes(70000, 7);
    ASSERT_TRUE(answerer.send(ChannelType::Video, message));
    ASSERT_TRUE(answerer.send(ChannelType::Control, QByteArray()));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto got = raw.received();
            return std::count_if(got.begin(), got.end(), [&](const auto& r) { return r.channel == video; }) == 2
                   && std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.channel == control; });
        },
        TransferTimeout));
    std::vector<QByteArray> videoPieces;
    std::vector<QByteArray> controlPieces;
    for (const auto& r : raw.received()) {
        (r.channel == video ? videoPieces : controlPieces).push_back(r.sctpMessage);
    }
    ASSERT_EQ(videoPieces.size(), 2u);
    EXPECT_EQ(videoPieces[0], QByteArray(1, '\x01') + message.left(65535));
    EXPECT_EQ(videoPieces[1], QByteArray(1, '\x00') + message.mid(65535));
    // Pings may come first; the empty message is a lone Last.
    EXPECT_NE(std::find(controlPieces.begin(), controlPieces.end(), QByteArray(1, '\x00')), controlPieces.end());

    // And the other way: pieces made by hand come out as one message.
    ASSERT_TRUE(raw.sendBinary(video, QByteArray(1, '\x01') + message.left(40000)));
    ASSERT_TRUE(raw.sendBinary(video, QByteArray(1, '\x00') + message.mid(40000)));
    ASSERT_TRUE(waitFor([&] { return !answerer.received.empty(); }, TransferTimeout));
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{ChannelType::Video, message}}));
}

struct OpeningOrder {
    const char* name;
    const char* first;
    const char* second;
    ChannelType firstChannel;
    ChannelType secondChannel;
};

void PrintTo(const OpeningOrder& value, std::ostream* os)
{
    *os << value.name;
}

class P2POpeningOrderTest : public P2PTransportTest, public testing::WithParamInterface<OpeningOrder> {};

TEST_P(P2POpeningOrderTest, ConnectedOnceAfterTheSecondChannelOpens)
{
    const OpeningOrder& order = GetParam();
    RawWebRtcPeer raw;
    const int first = raw.createChannel(order.first);
    P2PPeer answerer(patientSettings());
    // What was received by the time connected() came: nothing may be delivered before it.
    std::optional<std::size_t> receivedAtConnected;
    QObject::connect(answerer.transport.get(), &ITransport::connected,
                     [&] { receivedAtConnected = answerer.received.size(); });
    wireRaw(raw, answerer);
    const std::string firstOpen = std::string("P2PTransport: '") + order.first + "' data channel open (answerer)";
    ASSERT_TRUE(waitFor([&] { return raw.isOpen(first) && logs.hasLineStartingWith(spdlog::level::info, firstOpen); },
                        ConnectTimeout));
    // A peer whose own channels are both open sends at once: held until this side's second one opens.
    ASSERT_TRUE(raw.sendBinary(first, QByteArray(1, '\x00') + "early"));
    // The opening is posted to the transport's thread: let it run, then look.
    ASSERT_FALSE(waitFor([&] { return answerer.connectedCount > 0; }, 200ms));
    EXPECT_FALSE(answerer.transport->isConnected());
    EXPECT_TRUE(answerer.received.empty());
    const QByteArray probe("probe");
    const auto before = logs.lines().size();
    EXPECT_FALSE(answerer.send(order.secondChannel, probe));
    EXPECT_EQ(logs.lines().size(), before) << "a refused send logs nothing";

    const int second = raw.createChannel(order.second);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1 && raw.isOpen(second); }, ConnectTimeout));
    EXPECT_TRUE(answerer.transport->isConnected());
    EXPECT_EQ(logs.countStartingWith("P2PTransport: both data channels open"), 1);
    EXPECT_EQ(receivedAtConnected, std::optional<std::size_t>(0));
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{order.firstChannel, "early"}}));

    // Both channels carry messages now, and connected() stays at one.
    ASSERT_TRUE(raw.sendBinary(first, QByteArray(1, '\x00') + "one"));
    ASSERT_TRUE(raw.sendBinary(second, QByteArray(1, '\x00') + "two"));
    ASSERT_TRUE(waitFor([&] { return answerer.received.size() == 3; }, TransferTimeout));
    EXPECT_EQ(onChannel(answerer.received, order.firstChannel),
              (std::vector<ReceivedMessage>{{order.firstChannel, "early"}, {order.firstChannel, "one"}}));
    EXPECT_EQ(onChannel(answerer.received, order.secondChannel),
              (std::vector<ReceivedMessage>{{order.secondChannel, "two"}}));
    EXPECT_EQ(answerer.connectedCount, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, P2POpeningOrderTest,
    testing::Values(OpeningOrder{"ControlFirst", "control", "video", ChannelType::Control, ChannelType::Video},
                    OpeningOrder{"VideoFirst", "video", "control", ChannelType::Video, ChannelType::Control}),
    [](const testing::TestParamInfo<OpeningOrder>& info) { return std::string(info.param.name); });

TEST_F(P2PTransportTest, TextIsIgnoredAndOtherOrSecondChannelsAreClosed)
{
    RawWebRtcPeer raw;
    // Eight besides the two kept, as many as a peer may announce without being refused: six of other labels
    // and a second of each. Of two with one label the first to arrive is kept; they arrive in no fixed order.
    std::vector<int> others;
    for (const char* label : {"chat", "chat", "files", "audio", "Control", "video "}) {
        others.push_back(raw.createChannel(label));
    }
    const std::array<int, 2> controls{raw.createChannel("control"), raw.createChannel("control")};
    const std::array<int, 2> videos{raw.createChannel("video"), raw.createChannel("video")};
    P2PPeer answerer(patientSettings());
    wireRaw(raw, answerer);
    const auto oneClosed = [&](const std::array<int, 2>& pair) {
        return raw.isClosed(pair[0]) != raw.isClosed(pair[1]);
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return answerer.connectedCount == 1 && oneClosed(controls) && oneClosed(videos)
                   && std::all_of(others.begin(), others.end(), [&](int other) { return raw.isClosed(other); })
                   && logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: incoming data channel: chat");
        },
        ConnectTimeout));
    const int control = raw.isClosed(controls[0]) ? controls[1] : controls[0];
    const int video = raw.isClosed(videos[0]) ? videos[1] : videos[0];
    ASSERT_TRUE(waitFor([&] { return raw.isOpen(control) && raw.isOpen(video); }, ConnectTimeout));

    // Text produces nothing; binary behind it still arrives, on the channels kept.
    ASSERT_TRUE(raw.sendText(control, "text on control"));
    ASSERT_TRUE(raw.sendText(video, "text on video"));
    ASSERT_TRUE(raw.sendBinary(control, QByteArray(1, '\x00') + "control after text"));
    ASSERT_TRUE(raw.sendBinary(video, QByteArray(1, '\x00') + "video after text"));
    ASSERT_TRUE(waitFor([&] { return answerer.received.size() >= 2; }, TransferTimeout));
    ASSERT_FALSE(waitFor([&] { return answerer.received.size() > 2; }, 200ms));
    EXPECT_EQ(onChannel(answerer.received, ChannelType::Control),
              (std::vector<ReceivedMessage>{{ChannelType::Control, "control after text"}}));
    EXPECT_EQ(onChannel(answerer.received, ChannelType::Video),
              (std::vector<ReceivedMessage>{{ChannelType::Video, "video after text"}}));
    EXPECT_TRUE(answerer.transport->isConnected());
    EXPECT_FALSE(raw.isClosed(control) || raw.isClosed(video));
    EXPECT_FALSE(logs.hasLineStartingWith("P2PTransport: peer announced too many data channels"));
}

// Labels, media IDs and description types come from the peer; none of them may start a log line of its own.
TEST_F(P2PTransportTest, PeerTextIsLoggedWithItsControlCharactersEscaped)
{
    struct Forged {
        QString text;
        std::string logged;
    };
    const std::vector<Forged> forged{{"lf\n[error] forged", "lf\\n[error] forged"},
                                     {"cr\r[error] forged", "cr\\r[error] forged"},
                                     {"esc\x1b[2J", "esc\\x1b[2J"}};
    RawWebRtcPeer raw;
    raw.createChannel("control");
    raw.createChannel("video");
    for (const Forged& f : forged) {
        raw.createChannel(f.text);
    }
    P2PPeer answerer(patientSettings());
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor(
        [&] {
            return answerer.connectedCount == 1 && std::all_of(forged.begin(), forged.end(), [&](const Forged& f) {
                       return logs.contains(spdlog::level::info, "P2PTransport: incoming data channel: " + f.logged);
                   });
        },
        ConnectTimeout));

    // The remote description is in place, so each of these is looked at and turned down.
    for (const Forged& f : forged) {
        answerer.transport->addRemoteCandidate("candidate:1 1 UDP 2122260223 127.0.0.1 9 typ host", f.text);
        answerer.transport->setRemoteDescription("v=0", f.text);
        EXPECT_TRUE(logs.contains(spdlog::level::warn, "P2PTransport: remote ICE candidate for unknown media ID '"
                                                           + f.logged + "' ignored"));
        EXPECT_TRUE(
            logs.contains(spdlog::level::info, "P2PTransport: setting remote description (type=" + f.logged + ")"));
        EXPECT_TRUE(logs.contains(spdlog::level::warn,
                                  "P2PTransport: remote description of unknown type '" + f.logged + "' ignored"));
    }
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find_first_of("\n\r\x1b"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(answerer.transport->isConnected());
}

TEST_F(P2PTransportTest, ChannelClosedWhileConnectedIsOnlyLogged)
{
    RawWebRtcPeer raw;
    const int control = raw.createChannel("control");
    const int video = raw.createChannel("video");
    P2PPeer answerer(patientSettings());
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1; }, ConnectTimeout));

    raw.closeChannel(video);
    ASSERT_TRUE(waitFor(
        [&] { return logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: 'video' data channel closed"); },
        TransferTimeout));
    ASSERT_TRUE(raw.sendBinary(control, QByteArray(1, '\x00') + "still here"));
    ASSERT_TRUE(waitFor([&] { return !answerer.received.empty(); }, TransferTimeout));
    EXPECT_TRUE(answerer.transport->isConnected());
    EXPECT_EQ(answerer.disconnectedCount, 0);
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{ChannelType::Control, "still here"}}));
}

TEST_F(P2PTransportTest, MalformedPiecesAreDroppedWithAWarning)
{
    RawWebRtcPeer raw;
    const int control = raw.createChannel("control");
    raw.createChannel("video");
    P2PPeer answerer(patientSettings());
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1; }, ConnectTimeout));

    ASSERT_TRUE(raw.sendBinary(control, QByteArray(1, '\x01') + "lost"));
    ASSERT_TRUE(raw.sendBinary(control, QByteArray(1, '\x09') + "bad kind"));
    ASSERT_TRUE(raw.sendBinary(control, QByteArray(1, '\x00') + "next"));
    ASSERT_TRUE(waitFor([&] { return !answerer.received.empty(); }, TransferTimeout));
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{ChannelType::Control, "next"}}));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "P2PTransport: malformed message piece on the 'control' channel"));
    EXPECT_TRUE(answerer.transport->isConnected());
}

struct Tampering {
    const char* name;
    bool tamperOffer; // else the answer
    bool removeFingerprint;
    const char* refusal; // the error or warning that ends it
};

void PrintTo(const Tampering& value, std::ostream* os)
{
    *os << value.name;
}

constexpr const char* Mismatch = "P2PTransport: peer certificate does not match the remote description";

class P2PFingerprintTest : public P2PTransportTest, public testing::WithParamInterface<Tampering> {};

// Flips the last hex digit of the fingerprint, or drops the line.
QString tamper(const QString& sdp, bool remove)
{
    QStringList lines = sdp.split(QStringLiteral("\r\n"));
    for (QString& line : lines) {
        if (line.startsWith(QStringLiteral("a=fingerprint:"))) {
            if (remove) {
                line = QStringLiteral("a=x-removed:1");
            } else {
                const QChar last = line.back();
                line.back() = last == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
            }
        }
    }
    return lines.join(QStringLiteral("\r\n"));
}

TEST_P(P2PFingerprintTest, APeerWhoseCertificateDoesNotMatchIsRefused)
{
    const Tampering& t = GetParam();
    P2PPeer offerer(quickLossSettings());
    P2PPeer answerer(quickLossSettings());
    P2PPeer& victim = t.tamperOffer ? answerer : offerer; // receives the tampered description
    P2PPeer& other = t.tamperOffer ? offerer : answerer;
    auto edit = [&](const QString& sdp) { return tamper(sdp, t.removeFingerprint); };
    test::wireSignaling(offerer, answerer, t.tamperOffer ? edit : std::function<QString(const QString&)>());
    test::wireSignaling(answerer, offerer, t.tamperOffer ? std::function<QString(const QString&)>() : edit);
    QObject::connect(other.transport.get(), &ITransport::connected, [&] {
        other.send(ChannelType::Control, "must not arrive");
        other.send(ChannelType::Video, "must not arrive");
    });
    answerer.transport->startAsAnswerer();
    offerer.transport->startAsOfferer();

    ASSERT_TRUE(waitFor([&] { return logs.mentions(t.refusal); }, ConnectTimeout));
    // Whatever the other side does from here on, the refusing side never connects and delivers nothing.
    waitFor([&] { return other.disconnectedCount > 0; }, 2s);
    EXPECT_EQ(victim.connectedCount, 0);
    EXPECT_FALSE(victim.transport->isConnected());
    EXPECT_TRUE(victim.received.empty());
    EXPECT_EQ(victim.disconnectedCount, 0);
    EXPECT_EQ(victim.errorCount, 0);
    EXPECT_EQ(other.connectedCount, other.disconnectedCount) << "a side that connected has lost the peer";
    EXPECT_EQ(logs.countStartingWith(t.refusal), 1);
    if (!t.removeFingerprint) {
        // The refused connection is gone: late signaling finds no peer connection.
        victim.transport->setRemoteDescription("v=0", "answer");
        EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                             "P2PTransport: setRemoteDescription called with no PeerConnection"));
    }
}

INSTANTIATE_TEST_SUITE_P(Tamperings, P2PFingerprintTest,
                         testing::Values(Tampering{"OfferAltered", true, false, Mismatch},
                                         Tampering{"AnswerAltered", false, false, Mismatch},
                                         // webrtcbin itself turns down a description without one.
                                         Tampering{"OfferWithoutFingerprint", true, true,
                                                   "P2PTransport: set-remote-description failed: No fingerprint"}),
                         [](const testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

struct Leaving {
    const char* name;
    bool offererLeaves;
    bool byDestruction; // else disconnect()
};

void PrintTo(const Leaving& value, std::ostream* os)
{
    *os << value.name;
}

class P2PGoodbyeTest : public P2PTransportTest, public testing::WithParamInterface<Leaving> {};

TEST_P(P2PGoodbyeTest, ThePeerLearnsAtOnceThatTheOtherSideLeft)
{
    const Leaving& l = GetParam();
    P2PPeer offerer; // production keep-alive values: a 5 s silence cannot be what ends this
    P2PPeer answerer;
    connectPair(offerer, answerer);
    P2PPeer& leaving = l.offererLeaves ? offerer : answerer;
    P2PPeer& staying = l.offererLeaves ? answerer : offerer;

    if (l.byDestruction) {
        leaving.transport.reset();
    } else {
        leaving.transport->disconnect();
        EXPECT_FALSE(leaving.transport->isConnected());
    }
    ASSERT_TRUE(waitFor([&] { return staying.disconnectedCount == 1; }, 4s));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: the peer closed the connection"));
    EXPECT_FALSE(staying.transport->isConnected());
    EXPECT_EQ(leaving.disconnectedCount, 0) << "disconnect() emits nothing";
    EXPECT_FALSE(staying.send(ChannelType::Video, "after") && staying.transport->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Leavings, P2PGoodbyeTest,
                         testing::Values(Leaving{"OffererDisconnects", true, false},
                                         Leaving{"AnswererDisconnects", false, false},
                                         Leaving{"OffererDestroyed", true, true},
                                         Leaving{"AnswererDestroyed", false, true}),
                         [](const testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

// The process's thread count as the kernel reports it.
int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("Threads:")) {
            return line.mid(8).trimmed().toInt();
        }
    }
    return -1;
}

// Whether the process's thread count falls to `limit` or below. Idle pool threads are not leaks: GLib is told
// to end them while waiting.
bool threadsFallTo(int limit)
{
    return waitFor(
        [&] {
            g_thread_pool_stop_unused_threads();
            return threadCount() <= limit;
        },
        10s);
}

struct Vanishing {
    const char* name;
    bool exchangeFirst; // else the peer is killed as soon as it is connected, before its first ping
};

void PrintTo(const Vanishing& value, std::ostream* os)
{
    *os << value.name;
}

class P2PPeerKilledTest : public P2PTransportTest, public testing::WithParamInterface<Vanishing> {};

// A peer in another process, with a certificate of its own, that is killed without a word: with the
// production keep-alive values the loss shows within the timeout plus one ping interval. The silence counts
// from the connection's opening at the latest, so a peer that never said anything is lost as well.
TEST_P(P2PPeerKilledTest, APeerProcessKilledWithoutAWordIsLost)
{
    QProcess peer;
    P2PPeer offerer; // default ping interval (1 s) and peer timeout (5 s)
    bool peerConnected = false;
    ASSERT_TRUE(startPeerProcess(peer, KIVANTO_P2P_TEST_PEER_PROGRAM, {}, *offerer.transport, peerConnected));
    offerer.transport->startAsOfferer();
    ASSERT_TRUE(waitFor([&] { return offerer.connectedCount == 1 && peerConnected; }, ConnectTimeout));
    // Two certificates this time, both checked.
    EXPECT_EQ(logs.countStartingWith("P2PTransport: peer certificate matches the remote fingerprint"), 1);
    if (GetParam().exchangeFirst) {
        // The data path works both ways.
        ASSERT_TRUE(offerer.send(ChannelType::Control, "echo me"));
        ASSERT_TRUE(waitFor([&] { return !offerer.received.empty(); }, TransferTimeout));
        EXPECT_EQ(offerer.received, (std::vector<ReceivedMessage>{{ChannelType::Control, "echo me"}}));
    } else {
        ASSERT_FALSE(offerer.transport->hasHeardFromPeer()) << "the peer pinged before it was killed";
    }

    peer.kill();
    ASSERT_TRUE(peer.waitForFinished(10000));
    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(waitFor([&] { return offerer.disconnectedCount == 1; }, 15s));
    RecordProperty("loss_detected_after_ms", int(sinceKill.elapsed()));
    std::printf("peer loss detected %lld ms after the kill\n", static_cast<long long>(sinceKill.elapsed()));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn, "P2PTransport: nothing received from the peer for"));
    EXPECT_FALSE(offerer.transport->isConnected());
    EXPECT_EQ(offerer.transport->hasHeardFromPeer(), GetParam().exchangeFirst);
}

INSTANTIATE_TEST_SUITE_P(Moments, P2PPeerKilledTest,
                         testing::Values(Vanishing{"AfterAnExchange", true}, Vanishing{"BeforeItsFirstPing", false}),
                         [](const testing::TestParamInfo<Vanishing>& info) { return std::string(info.param.name); });

// A peer process stopped (SIGSTOP) falls silent without closing anything, and is declared lost; when it runs
// again it answers what reached it meanwhile. The lost connection is gone by then: nothing is sent or
// delivered, and its threads have ended.
TEST_F(P2PTransportTest, ALostConnectionIsReleasedAtOnce)
{
    const int threadsBefore = threadCount();
    QProcess peer;
    P2PPeer offerer(quickLossSettings());
    bool peerConnected = false;
    ASSERT_TRUE(startPeerProcess(peer, KIVANTO_P2P_TEST_PEER_PROGRAM, {}, *offerer.transport, peerConnected));
    offerer.transport->startAsOfferer();
    ASSERT_TRUE(waitFor([&] { return offerer.connectedCount == 1 && peerConnected; }, ConnectTimeout));
    const int threadsConnected = threadCount();

    ASSERT_EQ(::kill(pid_t(peer.processId()), SIGSTOP), 0);
    ASSERT_TRUE(offerer.send(ChannelType::Control, "echoed late")); // waits in the stopped peer's socket
    ASSERT_TRUE(waitFor([&] { return offerer.disconnectedCount == 1; }, 10s));
    EXPECT_FALSE(offerer.transport->isConnected());
    EXPECT_FALSE(offerer.send(ChannelType::Control, "after the loss"));
    EXPECT_FALSE(offerer.send(ChannelType::Video, "after the loss"));

    ASSERT_EQ(::kill(pid_t(peer.processId()), SIGCONT), 0);
    EXPECT_FALSE(waitFor([&] { return !offerer.received.empty(); }, 2s)) << "the echo was delivered";
    EXPECT_EQ(offerer.disconnectedCount, 1);

    EXPECT_TRUE(threadsFallTo(threadsBefore + ProcessLifetimeThreads))
        << "threads " << threadsBefore << " before, " << threadsConnected << " connected, " << threadCount()
        << " after the loss";
    peer.kill();
    peer.waitForFinished(10000);
}

struct Announcer {
    const char* name;
    bool peerOffers; // else the peer answers and announces the channels on the running connection
};

void PrintTo(const Announcer& value, std::ostream* os)
{
    *os << value.name;
}

class P2PChannelFloodTest : public P2PTransportTest, public testing::WithParamInterface<Announcer> {};

// webrtcbin gives each channel threads of its own: a peer that announces channel after channel is refused.
TEST_P(P2PChannelFloodTest, APeerThatAnnouncesManyChannelsIsRefused)
{
    const int threadsBefore = threadCount();
    auto raw = std::make_unique<RawWebRtcPeer>();
    P2PPeer transport(patientSettings());
    const auto announce = [&] {
        for (int i = 0; i < 100; ++i) {
            raw->createChannel(QStringLiteral("extra %1").arg(i));
        }
    };
    if (GetParam().peerOffers) {
        raw->createChannel("control");
        raw->createChannel("video");
        announce();
        wireRaw(*raw, transport);
    } else {
        wireRawAnswerer(transport, *raw);
        ASSERT_TRUE(waitFor([&] { return transport.connectedCount == 1; }, ConnectTimeout));
        announce();
    }
    ASSERT_TRUE(
        waitFor([&] { return logs.hasLineStartingWith(spdlog::level::err, "P2PTransport: peer announced too many"); },
                ConnectTimeout));
    const int threadsRefused = threadCount();
    // The refused connection is released: with the raw peer gone, only the threads a process keeps are left.
    raw.reset();
    EXPECT_TRUE(threadsFallTo(threadsBefore + ProcessLifetimeThreads))
        << "threads " << threadsBefore << " before, " << threadsRefused << " at the refusal, " << threadCount()
        << " with the raw peer gone";
    EXPECT_TRUE(logs.contains(spdlog::level::err, "P2PTransport: peer announced too many data channels (9), refusing"));
    EXPECT_EQ(logs.countStartingWith("P2PTransport: peer announced too many data channels"), 1);
    // A connection already made when the refusal came counts as lost.
    EXPECT_FALSE(transport.transport->isConnected());
    EXPECT_EQ(transport.connectedCount, transport.disconnectedCount);
    EXPECT_TRUE(transport.received.empty());
    transport.transport->setRemoteDescription("v=0", "offer");
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "P2PTransport: setRemoteDescription called with no PeerConnection"));
}

INSTANTIATE_TEST_SUITE_P(Announcers, P2PChannelFloodTest,
                         testing::Values(Announcer{"Offerer", true}, Announcer{"Answerer", false}),
                         [](const testing::TestParamInfo<Announcer>& info) { return std::string(info.param.name); });

// A peer that sends nothing but whose association acknowledges what reaches it is there; once nothing at all comes
// from it, it is lost.
TEST_F(P2PTransportTest, APeerThatFallsSilentIsLostAndPingsGoOut)
{
    RawWebRtcPeer raw; // connected, and never sends a message
    const int control = raw.createChannel("control");
    raw.createChannel("video");
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 50ms;
    settings.peerTimeout = 400ms;
    P2PPeer answerer(settings);
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1; }, ConnectTimeout));
    ASSERT_FALSE(waitFor([&] { return answerer.disconnectedCount > 0; }, 3 * settings.peerTimeout))
        << "lost while its association acknowledged the pings";
    raw.fallSilent();
    ASSERT_TRUE(waitFor([&] { return answerer.disconnectedCount == 1; }, 10s));
    EXPECT_FALSE(answerer.transport->isConnected());
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn, "P2PTransport: nothing received from the peer for"));
    const auto got = raw.received();
    EXPECT_GE(
        std::count_if(got.begin(), got.end(),
                      [&](const auto& r) { return r.channel == control && r.sctpMessage == QByteArray(1, '\x02'); }),
        2);
    // Lost once, reported once.
    ASSERT_FALSE(waitFor([&] { return answerer.disconnectedCount > 1; }, 300ms));
}

class P2PSignOfLifeTest : public P2PTransportTest, public testing::WithParamInterface<ChannelType> {};

// A peer that never pings but keeps sending pieces of one long message, on either channel, is alive; once nothing
// more comes from it, it is lost.
TEST_P(P2PSignOfLifeTest, EveryPieceOnEitherChannelCountsAsLife)
{
    RawWebRtcPeer raw;
    const int control = raw.createChannel("control");
    const int video = raw.createChannel("video");
    const int talking = GetParam() == ChannelType::Control ? control : video;
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 100ms;
    settings.peerTimeout = 1500ms;
    P2PPeer answerer(settings);
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1 && raw.isOpen(talking); }, ConnectTimeout));

    QByteArray message;
    for (int i = 0; i < 15; ++i) { // three times the timeout
        ASSERT_TRUE(raw.sendBinary(talking, QByteArray(1, '\x01') + "part"));
        message += "part";
        ASSERT_FALSE(waitFor([&] { return answerer.disconnectedCount > 0; }, 300ms)) << "piece " << i;
    }
    ASSERT_TRUE(raw.sendBinary(talking, QByteArray(1, '\x00') + "end"));
    ASSERT_TRUE(waitFor([&] { return !answerer.received.empty(); }, TransferTimeout));
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{GetParam(), message + "end"}}));
    raw.fallSilent();

    ASSERT_TRUE(waitFor([&] { return answerer.disconnectedCount == 1; }, 10s));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn, "P2PTransport: nothing received from the peer for"));
}

INSTANTIATE_TEST_SUITE_P(Channels, P2PSignOfLifeTest, testing::Values(ChannelType::Control, ChannelType::Video),
                         [](const testing::TestParamInfo<ChannelType>& info) {
                             return std::string(info.param == ChannelType::Control ? "Control" : "Video");
                         });

// When `side` ("offerer" or "answerer") took a ping from its peer, in order.
std::vector<spdlog::log_clock::time_point> pingsTakenBy(const LogCapture& logs, const std::string& side)
{
    std::vector<spdlog::log_clock::time_point> times;
    for (const LogCapture::Line& line : logs.lines()) {
        if (line.text == "P2PTransport: ping from the peer (" + side + ")") {
            times.push_back(line.time);
        }
    }
    return times;
}

// The longest stretch of [from, to] without a ping.
std::chrono::milliseconds longestGap(const std::vector<spdlog::log_clock::time_point>& pings,
                                     spdlog::log_clock::time_point from, spdlog::log_clock::time_point to)
{
    std::chrono::milliseconds longest{0};
    auto last = from;
    for (const auto ping : pings) {
        if (ping > from && ping <= to) {
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(ping - last));
            last = ping;
        }
    }
    return std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(to - last));
}

// The keep-alive runs on the peer connection's own thread: an event loop held up for longer than the loss limit
// (a long slot, a busy machine) neither stops the pings nor makes either side lose the other.
TEST_F(P2PTransportTest, TheKeepAliveRunsWhileTheEventLoopIsHeldUp)
{
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 100ms;
    settings.peerTimeout = 1000ms;
    P2PPeer offerer(settings);
    P2PPeer answerer(settings);
    connectPair(offerer, answerer);

    const auto heldFrom = spdlog::log_clock::now();
    std::this_thread::sleep_for(3 * settings.peerTimeout); // the thread of both transports
    const auto heldUntil = spdlog::log_clock::now();
    // What the transports' threads posted meanwhile is handled now.
    ASSERT_FALSE(waitFor([&] { return offerer.disconnectedCount + answerer.disconnectedCount > 0; }, 500ms));
    for (const std::string side : {"offerer", "answerer"}) {
        EXPECT_LT(longestGap(pingsTakenBy(logs, side), heldFrom, heldUntil), settings.peerTimeout) << side;
    }
    ASSERT_TRUE(offerer.send(ChannelType::Control, "still there"));
    ASSERT_TRUE(waitFor([&] { return !answerer.received.empty(); }, TransferTimeout));
    EXPECT_EQ(answerer.received, (std::vector<ReceivedMessage>{{ChannelType::Control, "still there"}}));
}

// Pings do not wait behind queued data: at an independent peer, the data that arrives between two pings never adds
// up to one of the largest messages, though twice that was queued on the control channel at once.
TEST_F(P2PTransportTest, PingsPassBetweenThePiecesOfQueuedMessages)
{
    RawWebRtcPeer raw;
    const int control = raw.createChannel("control");
    raw.createChannel("video");
    P2PSettings settings = patientSettings(); // the raw peer never pings
    settings.pingInterval = 100ms;
    P2PPeer answerer(settings);
    wireRaw(raw, answerer);
    ASSERT_TRUE(waitFor([&] { return answerer.connectedCount == 1 && raw.isOpen(control); }, ConnectTimeout));

    std::vector<QByteArray> script;
    for (int i = 0; i < 14; ++i) {
        script.push_back(test::randomBytes(4 * 1024 * 1024, unsigned(i)));
    }
    script.push_back(test::randomBytes(qsizetype(P2PTransport::MaxMessageSize), 99));
    std::size_t pieces = 0;
    for (const QByteArray& message : script) {
        ASSERT_TRUE(sendWhenRoom(answerer, ChannelType::Control, message));
        pieces += P2PMessageAssembler::pieceCount(std::size_t(message.size()));
    }
    // Every piece, then a ping behind the last: each run of data is closed by a ping.
    std::vector<RawWebRtcPeer::Received> got;
    ASSERT_TRUE(waitFor(
        [&] {
            if (raw.receivedCount() < pieces) {
                return false;
            }
            got = raw.received();
            const auto pieceCount =
                std::count_if(got.begin(), got.end(), [](const auto& r) { return r.sctpMessage.size() > 1; });
            return std::size_t(pieceCount) == pieces && got.back().sctpMessage == QByteArray(1, '\x02');
        },
        TransferTimeout));

    qsizetype run = 0;
    qsizetype longestRun = 0;
    QByteArray delivered;
    for (const auto& r : got) {
        ASSERT_EQ(r.channel, control);
        if (r.sctpMessage == QByteArray(1, '\x02')) {
            longestRun = std::max(longestRun, run);
            run = 0;
        } else {
            run += r.sctpMessage.size() - 1;
            delivered += r.sctpMessage.mid(1);
        }
    }
    std::printf("longest run of data between two pings: %lld bytes\n", static_cast<long long>(longestRun));
    EXPECT_LT(longestRun, qsizetype(P2PTransport::MaxMessageSize));
    EXPECT_EQ(delivered, std::accumulate(script.begin(), script.end(), QByteArray())) << "pieces out of order";
}

// With the loss limit lowered to 1.5 s and every core of the machine busy, large messages cross both ways on both
// channels, one of the largest among them, and neither side ever goes 1.5 s without hearing from the other: every
// piece counts, and the pings pass between them. Under the sanitizers every thread, the SCTP stack's too, runs
// several times slower: there the production limit applies.
TEST_F(P2PTransportTest, LargeMessagesBothWaysOnALoadedMachineKeepThePeersAlive)
{
    P2PSettings settings = test::loopbackSettings();
    settings.pingInterval = 100ms; // the silence is looked at this often
#if defined(__SANITIZE_ADDRESS__)
    settings.peerTimeout = 5000ms;
#else
    settings.peerTimeout = 1500ms;
#endif
    P2PPeer offerer(settings);
    P2PPeer answerer(settings);
    connectPair(offerer, answerer);
    std::vector<ReceivedMessage> script;
    for (int i = 0; i < 8; ++i) {
        script.push_back(
            {i % 2 ? ChannelType::Video : ChannelType::Control, test::randomBytes(4 * 1024 * 1024, unsigned(i))});
    }
    script.push_back({ChannelType::Control, test::randomBytes(qsizetype(P2PTransport::MaxMessageSize), 99)});

    spdlog::log_clock::time_point start;
    spdlog::log_clock::time_point end;
    {
        BusyCores load;
        start = spdlog::log_clock::now();
        for (P2PPeer* from : {&offerer, &answerer}) {
            for (const ReceivedMessage& message : script) {
                ASSERT_TRUE(from->send(message.channel, message.data));
            }
        }
        ASSERT_TRUE(waitFor(
            [&] {
                return (offerer.received.size() == script.size() && answerer.received.size() == script.size())
                       || offerer.disconnectedCount + answerer.disconnectedCount > 0;
            },
            TransferTimeout));
        end = spdlog::log_clock::now();
    }
    for (const auto& [peer, side] : {std::pair<P2PPeer*, std::string>{&offerer, "offerer"}, {&answerer, "answerer"}}) {
        EXPECT_EQ(peer->disconnectedCount, 0) << side;
        for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
            EXPECT_EQ(onChannel(peer->received, channel), onChannel(script, channel)) << side;
        }
        const auto gap = longestGap(pingsTakenBy(logs, side), start, end);
        RecordProperty("longest_ping_gap_ms_" + side, int(gap.count()));
        std::printf("%lld ms of transfer, longest gap between pings taken by the %s: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()),
                    side.c_str(), static_cast<long long>(gap.count()));
    }
}

struct Teardown {
    const char* name;
    bool senderGoes; // else the receiver
    bool byDestruction;
};

void PrintTo(const Teardown& value, std::ostream* os)
{
    *os << value.name;
}

class P2PTeardownTest : public P2PTransportTest, public testing::WithParamInterface<Teardown> {};

TEST_P(P2PTeardownTest, TeardownInTheMiddleOfALargeTransferCompletes)
{
    const Teardown& t = GetParam();
    P2PPeer sender(bulkTransferSettings());
    P2PPeer receiver(bulkTransferSettings());
    connectPair(sender, receiver);
    const QByteArray block = test::randomBytes(qsizetype(P2PTransport::MaxMessageSize), 3);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(sendWhenRoom(sender, ChannelType::Video, block));
    }
    // Part of it is through; the rest waits, a piece of it inside the SCTP encoder for buffer space.
    ASSERT_TRUE(waitFor([&] { return !receiver.received.empty(); }, TransferTimeout));
    ASSERT_LT(receiver.received.size(), 6u);

    P2PPeer& going = t.senderGoes ? sender : receiver;
    P2PPeer& staying = t.senderGoes ? receiver : sender;
    {
        // A teardown that deadlocks never returns: end the run with a clear word instead of a bare timeout.
        HangGuard guard("teardown in the middle of a transfer", 60s);
        if (t.byDestruction) {
            going.transport.reset();
        } else {
            going.transport->disconnect();
        }
    }
    ASSERT_TRUE(waitFor([&] { return staying.disconnectedCount == 1; }, 30s));
    for (const ReceivedMessage& message : receiver.received) {
        EXPECT_EQ(message.data, block);
    }
}

INSTANTIATE_TEST_SUITE_P(Teardowns, P2PTeardownTest,
                         testing::Values(Teardown{"SenderDestroyed", true, true},
                                         Teardown{"SenderDisconnects", true, false},
                                         Teardown{"ReceiverDestroyed", false, true}),
                         [](const testing::TestParamInfo<Teardown>& info) { return std::string(info.param.name); });

TEST_F(P2PTransportTest, NothingIsEmittedOnceTheTransportIsGone)
{
    P2PPeer offerer;
    P2PPeer answerer;
    connectPair(offerer, answerer);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(
            answerer.send(i % 2 ? ChannelType::Video : ChannelType::Control, test::randomBytes(20000, unsigned(i))));
    }
    ASSERT_TRUE(waitFor([&] { return !offerer.received.empty(); }, TransferTimeout));
    offerer.transport.reset();
    const auto receivedAtDestruction = offerer.received.size();
    ASSERT_TRUE(waitFor([&] { return answerer.disconnectedCount == 1; }, 10s));
    EXPECT_EQ(offerer.received.size(), receivedAtDestruction);
    EXPECT_EQ(offerer.disconnectedCount, 0);
}

TEST_F(P2PTransportTest, CallsWithoutAPeerConnectionOnlyWarn)
{
    P2PPeer peer;
    const QByteArray data("x");
    EXPECT_FALSE(peer.send(ChannelType::Control, data));
    peer.transport->setRemoteDescription("v=0", "offer");
    peer.transport->addRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0");
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "P2PTransport: setRemoteDescription called with no PeerConnection"));
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "P2PTransport: addRemoteCandidate called with no PeerConnection"));

    // Started, channels not open yet: refused without a log line.
    peer.transport->startAsOfferer();
    const auto before = logs.countStartingWith("P2PTransport::send");
    EXPECT_FALSE(peer.send(ChannelType::Control, data));
    EXPECT_FALSE(peer.send(ChannelType::Video, data));
    EXPECT_EQ(logs.countStartingWith("P2PTransport::send"), before);

    peer.transport->disconnect();
    logs.clear();
    peer.transport->setRemoteDescription("v=0", "answer");
    EXPECT_TRUE(logs.hasLineStartingWith(spdlog::level::warn,
                                         "P2PTransport: setRemoteDescription called with no PeerConnection"));
    EXPECT_FALSE(logs.hasLineStartingWith(spdlog::level::info, "P2PTransport: setting remote description"));
    EXPECT_EQ(peer.connectedCount + peer.disconnectedCount + peer.errorCount, 0);
}

int entriesIn(const char* directory)
{
    return int(
        QDir(QString::fromLatin1(directory)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

TEST_F(P2PTransportTest, TwentyConnectAndTeardownCyclesLeaveNoThreadOrDescriptorBehind)
{
    const auto cycle = [&](int round) {
        P2PPeer offerer;
        P2PPeer answerer;
        connectPair(offerer, answerer);
        ASSERT_TRUE(offerer.send(ChannelType::Video, test::randomBytes(100000, unsigned(round))));
        ASSERT_TRUE(answerer.send(ChannelType::Control, "pong"));
        ASSERT_TRUE(
            waitFor([&] { return offerer.received.size() == 1 && answerer.received.size() == 1; }, TransferTimeout));
        (round % 2 ? offerer : answerer).transport.reset();
    };
    // The first connection sets up what lives as long as the process: GStreamer's registry, the SCTP
    // stack, GLib's worker pools.
    cycle(0);
    g_thread_pool_stop_unused_threads();
    waitFor([] { return false; }, 500ms);
    const int threadsBefore = entriesIn("/proc/self/task");
    const int descriptorsBefore = entriesIn("/proc/self/fd");

    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        cycle(round);
        if (HasFatalFailure()) {
            return;
        }
    }
    // Idle pool threads are not leaks; let GLib end them before counting.
    g_thread_pool_stop_unused_threads();
    EXPECT_TRUE(waitFor(
        [&] {
            return entriesIn("/proc/self/task") <= threadsBefore && entriesIn("/proc/self/fd") <= descriptorsBefore;
        },
        10s))
        << "threads " << threadsBefore << " -> " << entriesIn("/proc/self/task") << ", descriptors "
        << descriptorsBefore << " -> " << entriesIn("/proc/self/fd");
}

} // namespace
} // namespace kivanto
