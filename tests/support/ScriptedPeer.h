#pragma once

#include "network/transport/ChannelType.h"
#include "support/RegisteredClient.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivanto {
class AesGcmCipher;
class EcdhKeyExchange;
class RelayTransport;
class Spake2;
} // namespace kivanto

namespace kivanto::test {

class TestBackend;

// The other side of one session engine, built from the real parts: a registered device with its own ApiClient
// and SignalingClient, an ECDH key pair, SPAKE2 on its password and the message cipher, and a RelayTransport that
// joins the test relay directly (it never tries peer to peer, so the engine under test reaches it over the
// relay). As Master it offers sessions; as Target it answers the offers the backend routes to it. Its half of
// the handshake can carry other values than its real ones (missing, malformed, off-curve), and an offer can go
// unanswered. Once joined it sends any plaintext sealed with its cipher, raw bytes, replays or sealed messages
// in any order, and records everything it receives, opened with its cipher where that succeeds.
//
// Lives on the test's thread; everything it does runs from the event loop.
class ScriptedPeer : public QObject {
    Q_OBJECT

public:
    enum class Role { Master, Target };

    // What its half of the handshake carries instead of its real values; unset means the real one.
    struct HandshakeValues {
        std::optional<QString> ecdhPublicKey{};
        std::optional<QString> spake2Element{};
    };

    struct Options {
        // The Master's entered password, or the Target's session password. Empty: a Master sends no SPAKE2
        // element (and then derives without a SPAKE2 secret).
        QString password{};
        QString relayHost = QStringLiteral("localhost");
        quint16 relayPort = 0; // 0: the test backend's relay node
        // Target: acknowledge the offers; false leaves them unanswered.
        bool answerOffers = true;
        // Target: when set, an offer is answered only when the gate calls the function it was handed (at once
        // otherwise). A Master takes the acknowledgement only after its creation reply, which the backend may
        // deliver later than the acknowledgement of a quick Target; a test holds the answer back until then.
        std::function<void(std::function<void()> answer)> answerGate{};
        HandshakeValues handshake{};
        // Sends the opening message (see sendOpeningMessage) as soon as it has joined, as an engine does at
        // Connected; a service presents its session only after it.
        bool opensOnJoin = false;
    };

    struct Received {
        ChannelType channel;
        QByteArray raw;
        std::optional<QByteArray> plaintext; // empty when it did not open
    };

    ScriptedPeer(TestBackend& backend, Role role, const Options& options);
    ~ScriptedPeer() override;

    // Registers and authenticates on signaling; false when that did not happen in time.
    bool start();
    QString clientId() const { return client.clientId(); }
    RegisteredClient& registered() { return client; }

    // Master: offers a session to the target. The session ID and relay token arrive with the creation reply.
    void offerSession(const QString& targetClientId);
    QString sessionId() const { return currentSessionId; }
    QString relayToken() const { return currentRelayToken; }

    // True once keys are derived and the relay connection is up.
    bool isJoined() const;
    bool waitJoined(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes the relay connection (as a peer that goes away would).
    void leave();

    // One message sealed with the next counter, not sent.
    QByteArray seal(const QByteArray& plaintext);
    bool sendSealed(ChannelType channel, const QByteArray& plaintext);
    // Sends the bytes as they are: a sealed message again, sealed messages out of order, garbage.
    bool sendRaw(ChannelType channel, const QByteArray& bytes);

    // A control message: the type byte, then the payload, sealed with the next counter.
    bool sendControl(std::uint8_t type, const QByteArray& payload = {});
    // What an engine sends as soon as it is Connected (a key-frame request): the first message of the peer
    // that opens is what the engine waits for before its session counts as authenticated.
    bool sendOpeningMessage();

    const QList<Received>& received() const { return receivedMessages; }
    bool waitReceived(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The plaintexts of the messages on `channel` that opened, in arrival order.
    QList<QByteArray> opened(ChannelType channel) const;
    // Messages that did not open with this side's cipher.
    int unopened() const;
    // The counter a sealed message carries in the clear (its first 8 bytes, little-endian).
    static std::uint64_t counterOf(const QByteArray& sealed);

signals:
    // The handshake could not be finished on this side (a value the engine sent did not derive).
    void handshakeFailed(const QString& step);

private:
    void onAutoAccept(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                      const QString& relayToken, const QString& masterSpake2Element);
    void answer(const QString& sessionId, const QString& masterEcdhPublicKey, const QString& relayToken,
                const QString& masterSpake2Element);
    void onHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                        const QString& targetSpake2Element);
    // Derives the cipher from the engine's values, then joins the relay.
    void finishHandshake(const QString& peerEcdhPublicKey, const QString& peerSpake2Element);
    void onData(ChannelType channel, const QByteArray& data);

    const Role role;
    const Options options;
    RegisteredClient client;
    std::unique_ptr<EcdhKeyExchange> ecdh;
    std::unique_ptr<Spake2> spake2;
    std::unique_ptr<AesGcmCipher> cipher;
    std::unique_ptr<RelayTransport> relay;
    // Set by the relay's connected signal, after TLS and the join: the socket's own state is connected
    // before either, while a send is still refused.
    bool relayUp = false;
    QString currentSessionId;
    QString currentRelayToken;
    // Master: an acknowledgement that came before the creation reply (key, element), taken once it is in.
    std::optional<std::pair<QString, QString>> earlyAck;
    QString earlyAckSessionId;
    QList<Received> receivedMessages;
};

} // namespace kivanto::test
