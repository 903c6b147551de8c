// Both sides of a session, as the session engine will run them: ECDH and SPAKE2, the message cipher, and
// the transport through the manager, once peer to peer and once over the test relay.

#include "crypto/AesGcmCipher.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "network/transport/TransportManager.h"
#include "network/transport/TransportTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using test::onChannel;
using test::waitFor;

// Shared by both ciphers and both managers, so each end binds its messages and its transport to
// the same session string.
const QString SessionId = QStringLiteral("e2e-session");

// One end of the session. It owns the key exchange objects, the manager and, once deriveCipher has
// run, the cipher. The transport pointer only borrows manager.activeTransport().
struct Side {
    // The SPAKE2 object is built from this side's password and role. The manager gets loopback P2P
    // settings and the given timeout.
    Side(Spake2::Role role, const std::string& password, std::chrono::milliseconds p2pTimeout)
        : spake(password, role)
        , role(role)
        , manager(nullptr, {.p2p = test::loopbackSettings(), .p2pTimeout = p2pTimeout})
    {
        // Queued, as the session engine takes them: the transport is wired after the emitting call returned.
        QObject::connect(
            &manager, &TransportManager::connectionEstablished, &manager,
            [this](const QString& method) {
                // Every establishment is recorded, but only the first transport is captured and
                // wired to onData. The test expects exactly one entry here per side.
                established.append(method);
                if (transport == nullptr) {
                    transport = manager.activeTransport();
                    // The manager is the context object, so this connection ends when the manager
                    // is destroyed.
                    QObject::connect(transport, &ITransport::dataReceived, &manager,
                                     [this](ChannelType channel, const QByteArray& data) { onData(channel, data); });
                }
            },
            Qt::QueuedConnection);
        // Not queued: a failure only needs recording, and the test expects none.
        QObject::connect(&manager, &TransportManager::connectionFailed, &manager,
                         [this](const QString& reason) { failures.append(reason); });
    }

    // Needs both Sides constructed, because it reads the peer's ECDH public key and SPAKE2
    // element. A failed ASSERT here returns early and leaves cipher null, which the test checks
    // after both calls.
    void deriveCipher(Side& peer)
    {
        ASSERT_TRUE(ecdh.deriveSharedKey(peer.ecdh.publicKeyBase64()));
        // Even with different passwords this yields 32 bytes. The mismatch only shows when the
        // peer's messages fail to authenticate.
        const std::vector<uint8_t> secret = spake.computeSharedSecret(peer.spake.ourElementHex());
        ASSERT_EQ(secret.size(), 32u);
        // Key and base IV come from ECDH, the extra secret from SPAKE2. The SPAKE2 role maps
        // one-to-one onto the cipher role, so each side's cipher knows which direction it is
        // sealing.
        cipher = std::make_unique<AesGcmCipher>(
            ecdh.aesKey(), ecdh.baseIv(), SessionId.toStdString(),
            role == Spake2::Role::Master ? AesGcmCipher::Role::Master : AesGcmCipher::Role::Target, secret);
    }

    // The raw message is recorded before decryption, so received counts every arrival whether or
    // not it authenticates. An empty plaintext counts as refused; script never produces empty
    // messages, so only wrong keys and replays land there.
    void onData(ChannelType channel, const QByteArray& data)
    {
        received.push_back({channel, data});
        const auto plaintext =
            cipher->decrypt(reinterpret_cast<const uint8_t*>(data.constData()), std::size_t(data.size()));
        if (plaintext.empty()) {
            ++refused;
        } else {
            opened.push_back(
                {channel, QByteArray(reinterpret_cast<const char*>(plaintext.data()), qsizetype(plaintext.size()))});
        }
    }

    // Needs both cipher and transport set. The result is the transport's own send result.
    bool sendSealed(ChannelType channel, const QByteArray& plaintext)
    {
        const auto sealed =
            cipher->encrypt(reinterpret_cast<const uint8_t*>(plaintext.constData()), std::size_t(plaintext.size()));
        return transport->send(channel, sealed.data(), sealed.size());
    }

    EcdhKeyExchange ecdh;
    Spake2 spake;
    Spake2::Role role;
    std::unique_ptr<AesGcmCipher> cipher;
    TransportManager manager;
    ITransport* transport = nullptr;
    QStringList established;
    QStringList failures;
    std::vector<test::ReceivedMessage> received; // as they came off the transport
    std::vector<test::ReceivedMessage> opened;   // authenticated plaintexts
    // Messages whose decryption returned nothing: wrong-key traffic or a second delivery.
    int refused = 0;
};

// What one side sends: control messages of input-event size mixed with video packets up to 300 KiB.
std::vector<test::ReceivedMessage> script(unsigned seed)
{
    // The two sequences are fixed by the seed, so every run sends the same bytes.
    std::vector<test::ReceivedMessage> messages;
    QRandomGenerator random(seed);
    for (int i = 0; i < 240; ++i) {
        // Every third message is video: indices 0, 3, …, 237, which gives 80 video and 160 control
        // messages out of 240.
        const bool video = i % 3 == 0;
        // Video sizes run from 1024 to just under 300 KiB; control sizes run from 1 to 199 bytes,
        // never 0.
        const qsizetype size = video ? random.bounded(1024, 300 * 1024) : random.bounded(1, 200);
        // Payload seeds are seed+i: 1000–1239 for the master and 2000–2239 for the target, so no
        // message repeats the other side's bytes.
        messages.push_back(
            {video ? ChannelType::Video : ChannelType::Control, test::randomBytes(size, seed + unsigned(i))});
    }
    return messages;
}

// One parameter row. name doubles as the gtest test name and the printed value.
struct SessionRun {
    const char* name;
    bool peerToPeer;
    bool samePassword;
};

// Lets gtest print the run's name in failure output rather than raw bytes.
void PrintTo(const SessionRun& value, std::ostream* os)
{
    *os << value.name;
}

class SessionTransportEndToEndTest : public testing::TestWithParam<SessionRun> {
protected:
    test::LogCapture logs; // quiet: decryption failures of the wrong-password runs log one line each
};

TEST_P(SessionTransportEndToEndTest, EncryptedTrafficCrossesInBothDirections)
{
    const SessionRun& run = GetParam();
    // The relay node is started in every run; in peer-to-peer runs the test only expects it to go
    // unused.
    auto node = test::startRelayNode();
    ASSERT_NE(node, nullptr);

    // Peer to peer must win even on a slow, loaded machine.
    const std::chrono::milliseconds p2pTimeout =
        run.peerToPeer ? 60s : std::chrono::milliseconds(TransportManager::P2P_TIMEOUT_MS);
    // The master's password is fixed. Only the target's varies with samePassword.
    Side master(Spake2::Role::Master, "correct horse", p2pTimeout);
    Side target(Spake2::Role::Target, run.samePassword ? "correct horse" : "battery staple", p2pTimeout);
    // Both ciphers are derived before any transport exists. Each call reads the other side's
    // public values.
    master.deriveCipher(target);
    target.deriveCipher(master);
    ASSERT_TRUE(master.cipher && target.cipher);

    test::wireManagers(master.manager, target.manager);
    // Each side passes its own NAT type and Unknown for the peer's.
    const NatType own = run.peerToPeer ? NatType::PortRestricted : NatType::Symmetric;
    const QList<RelayCandidate> candidates{test::candidateFor(*node)};
    // The target passes false and the master true, making the master the offerer. The target
    // starts first so it is already waiting when the offer comes.
    target.manager.establishConnection(SessionId, own, NatType::Unknown, candidates, false, "relay-token");
    master.manager.establishConnection(SessionId, own, NatType::Unknown, candidates, true, "relay-token");
    // Waits for the transport pointers, not the established signals, because the queued handler
    // sets them only after the signal returns.
    ASSERT_TRUE(waitFor([&] { return master.transport && target.transport; }, 20s));
    const QString method = run.peerToPeer ? "p2p" : "relay";
    EXPECT_EQ(master.established, QStringList{method});
    EXPECT_EQ(target.established, QStringList{method});
    if (!run.peerToPeer) {
        // The relay transport counts as up once its join is sent. Waiting until the node has
        // paired both joins makes sure the relay can carry traffic in both directions.
        ASSERT_TRUE(waitFor([&] { return node->isPaired(SessionId); }, 20s));
    }

    const auto fromMaster = script(1000);
    const auto fromTarget = script(2000);
    // Interleaved: both sides send while the other's messages arrive.
    for (std::size_t i = 0; i < fromMaster.size(); ++i) {
        ASSERT_TRUE(master.sendSealed(fromMaster[i].channel, fromMaster[i].data));
        ASSERT_TRUE(target.sendSealed(fromTarget[i].channel, fromTarget[i].data));
    }
    // Waits on raw arrivals rather than authenticated ones, so wrong-password runs finish here
    // too.
    ASSERT_TRUE(waitFor(
        [&] { return master.received.size() == fromTarget.size() && target.received.size() == fromMaster.size(); },
        60s))
        << "master got " << master.received.size() << ", target got " << target.received.size();

    if (run.samePassword) {
        // Order is compared per channel only: each channel must keep its own order, but the two
        // channels may interleave differently on arrival.
        for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
            EXPECT_EQ(onChannel(target.opened, channel), onChannel(fromMaster, channel));
            EXPECT_EQ(onChannel(master.opened, channel), onChannel(fromTarget, channel));
        }
        EXPECT_EQ(master.refused + target.refused, 0);
        // A message delivered a second time is refused: nothing is ever taken twice.
        for (Side* side : {&master, &target}) {
            for (const ChannelType channel : {ChannelType::Control, ChannelType::Video}) {
                // Takes the first raw message on each channel. One exists on both, since each
                // script has 80 video and 160 control messages.
                const QByteArray again = onChannel(side->received, channel).front().data;
                side->onData(channel, again);
            }
            // Two replays per side, one per channel, bring refused from 0 to 2.
            EXPECT_EQ(side->refused, 2);
        }
        // Still 240 each: the replays added nothing to opened.
        EXPECT_EQ(master.opened.size(), fromTarget.size());
        EXPECT_EQ(target.opened.size(), fromMaster.size());
    } else {
        // Different passwords give different keys: everything arrives, nothing authenticates.
        EXPECT_TRUE(master.opened.empty());
        EXPECT_TRUE(target.opened.empty());
        // All 240 messages from the other side were refused.
        EXPECT_EQ(std::size_t(master.refused), fromTarget.size());
        EXPECT_EQ(std::size_t(target.refused), fromMaster.size());
    }
    EXPECT_TRUE(master.failures.isEmpty());
    EXPECT_TRUE(target.failures.isEmpty());
}

// Two transports times two password cases gives four runs.
INSTANTIATE_TEST_SUITE_P(Runs, SessionTransportEndToEndTest,
                         testing::Values(SessionRun{"PeerToPeer", true, true}, SessionRun{"Relay", false, true},
                                         SessionRun{"PeerToPeerWrongPassword", true, false},
                                         SessionRun{"RelayWrongPassword", false, false}),
                         [](const testing::TestParamInfo<SessionRun>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kivanto
