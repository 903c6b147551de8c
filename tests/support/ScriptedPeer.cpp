/*
 * Drives one side of a session through the real handshake, cipher and relay code. A Master offers
 * with offerSession and finishes once both the acknowledgement and its creation reply (which sets
 * the session ID and relay token) are in; a Target answers from onAutoAccept, acknowledging and
 * finishing at once. finishHandshake builds the cipher from the ECDH key and an optional SPAKE2
 * secret, then connects a fresh RelayTransport whose signals set relayUp and feed onData. Every
 * received message is recorded raw, with its plaintext when the cipher opens it.
 */
#include "support/ScriptedPeer.h"

#include "core/JsonFields.h"
#include "crypto/AesGcmCipher.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"
#include "network/transport/RelayTransport.h"
#include "session/SessionManager.h"

#include "backend/TestBackend.h"
#include "support/WaitFor.h"

#include <QPointer>

#include <algorithm>
#include <cstddef>
#include <string>

namespace kivanto::test {

namespace {

std::vector<std::uint8_t> bytesOf(const QByteArray& data)
{
    return {reinterpret_cast<const std::uint8_t*>(data.constData()),
            reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size()};
}

// The backend's own relay node unless the options name another port.
ScriptedPeer::Options atRelayOf(TestBackend& backend, ScriptedPeer::Options options)
{
    if (options.relayPort == 0) {
        options.relayPort = backend.relay().port();
    }
    return options;
}

QByteArray toByteArray(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace

ScriptedPeer::ScriptedPeer(TestBackend& backend, Role role, const Options& options)
    : role(role)
    , options(atRelayOf(backend, options))
    , client(backend, role == Role::Master ? QStringLiteral("scripted-master") : QStringLiteral("scripted-target"))
{
    connect(&client.api(), &ApiClient::sessionCreated, this, [this](const nlohmann::json& data) {
        // Missing fields become empty strings; an empty session ID makes onHandshakeAck keep
        // treating an acknowledgement as early.
        currentSessionId = stringMember(data, "session_id").value_or(QString());
        currentRelayToken = stringMember(data, "relay_token").value_or(QString());
        // A parked acknowledgement is finished only if it was for the session just created, and
        // std::exchange clears it so it is finished at most once.
        if (earlyAck && earlyAckSessionId == currentSessionId) {
            const auto [key, element] = *std::exchange(earlyAck, std::nullopt);
            finishHandshake(key, element);
        }
    });
    connect(&client.signaling(), &SignalingClient::sessionAutoAccept, this, &ScriptedPeer::onAutoAccept);
    connect(&client.signaling(), &SignalingClient::sessionHandshakeAck, this, &ScriptedPeer::onHandshakeAck);
}

ScriptedPeer::~ScriptedPeer() = default;

bool ScriptedPeer::start()
{
    return client.start();
}

void ScriptedPeer::offerSession(const QString& targetClientId)
{
    ecdh = std::make_unique<EcdhKeyExchange>();
    // No password means no SPAKE2 instance, so this Master sends an empty element and later
    // derives without a SPAKE2 secret.
    spake2 = options.password.isEmpty()
                 ? nullptr
                 : std::make_unique<Spake2>(options.password.toStdString(), Spake2::Role::Master);
    // value_or evaluates its argument eagerly, so the real public key is computed even when an
    // override is sent; the local key pair still derives with its real private key.
    const QString key = options.handshake.ecdhPublicKey.value_or(QString::fromStdString(ecdh->publicKeyBase64()));
    const QString element =
        options.handshake.spake2Element.value_or(spake2 ? QString::fromStdString(spake2->ourElementHex()) : QString());
    client.api().createSession(targetClientId, QString(), QStringLiteral("remote_desktop"), key, element);
}

void ScriptedPeer::onHandshakeAck(const QString& sessionId, const QString&, const QString& targetEcdhPublicKey,
                                  const QString& targetSpake2Element)
{
    // Only a Master finishes on an acknowledgement; a Target finishes inside answer.
    if (role != Role::Master) {
        return;
    }
    // The backend may deliver the acknowledgement before this side has read its creation reply.
    if (currentSessionId.isEmpty()) {
        earlyAck = std::pair(targetEcdhPublicKey, targetSpake2Element);
        earlyAckSessionId = sessionId;
    } else if (sessionId == currentSessionId) {
        finishHandshake(targetEcdhPublicKey, targetSpake2Element);
    }
}

void ScriptedPeer::onAutoAccept(const QString& sessionId, const QString&, const QString& masterEcdhPublicKey,
                                const QString& relayToken, const QString& masterSpake2Element)
{
    if (role != Role::Target || !options.answerOffers) {
        return;
    }
    if (!options.answerGate) {
        answer(sessionId, masterEcdhPublicKey, relayToken, masterSpake2Element);
        return;
    }
    // The QPointer makes a deferred answer do nothing if the peer was destroyed before the gate
    // calls back; all values are copied into the lambda for the same reason.
    options.answerGate(
        [self = QPointer<ScriptedPeer>(this), sessionId, masterEcdhPublicKey, relayToken, masterSpake2Element] {
            if (self) {
                self->answer(sessionId, masterEcdhPublicKey, relayToken, masterSpake2Element);
            }
        });
}

void ScriptedPeer::answer(const QString& sessionId, const QString& masterEcdhPublicKey, const QString& relayToken,
                          const QString& masterSpake2Element)
{
    currentSessionId = sessionId;
    currentRelayToken = relayToken;
    ecdh = std::make_unique<EcdhKeyExchange>();
    // Unlike the Master, the Target always creates a SPAKE2 instance, even for an empty password,
    // so it derives a SPAKE2 secret whenever the Master sent an element.
    spake2 = std::make_unique<Spake2>(options.password.toStdString(), Spake2::Role::Target);
    const QString key = options.handshake.ecdhPublicKey.value_or(QString::fromStdString(ecdh->publicKeyBase64()));
    const QString element = options.handshake.spake2Element.value_or(QString::fromStdString(spake2->ourElementHex()));
    // The acknowledgement goes out before deriving, so the engine receives this side's values even
    // when derivation here then fails.
    client.api().handshakeAck(sessionId, key, QString(), QString(), element);
    finishHandshake(masterEcdhPublicKey, masterSpake2Element);
}

void ScriptedPeer::finishHandshake(const QString& peerEcdhPublicKey, const QString& peerSpake2Element)
{
    std::vector<std::uint8_t> secret;
    // SPAKE2 is skipped if either side lacks it (no local instance or no peer element); the secret
    // then stays empty and the cipher is built without it.
    if (spake2 && !peerSpake2Element.isEmpty()) {
        secret = spake2->computeSharedSecret(peerSpake2Element.toStdString());
        if (secret.empty()) {
            emit handshakeFailed(QStringLiteral("spake2"));
            return;
        }
    }
    // A failed derivation returns before a new cipher or relay is made, leaving any earlier ones
    // as they were.
    if (!ecdh->deriveSharedKey(peerEcdhPublicKey.toStdString())) {
        emit handshakeFailed(QStringLiteral("ecdh"));
        return;
    }
    // Both sides pass the same session ID and secret but opposite roles.
    cipher = std::make_unique<AesGcmCipher>(
        ecdh->aesKey(), ecdh->baseIv(), currentSessionId.toStdString(),
        role == Role::Master ? AesGcmCipher::Role::Master : AesGcmCipher::Role::Target, secret);

    // A new transport replaces any earlier one, and relayUp is reset so isJoined waits for this
    // transport's own connected signal.
    relay = std::make_unique<RelayTransport>();
    relayUp = false;
    relay->setSessionId(currentSessionId);
    relay->setRelayToken(currentRelayToken);
    connect(relay.get(), &ITransport::dataReceived, this, &ScriptedPeer::onData);
    connect(relay.get(), &ITransport::connected, this, [this] {
        relayUp = true;
        if (options.opensOnJoin) {
            sendOpeningMessage();
        }
    });
    connect(relay.get(), &ITransport::disconnected, this, [this] { relayUp = false; });
    // The connection completes asynchronously; waitJoined polls isJoined until the connected
    // signal has set relayUp.
    relay->connect(options.relayHost.toStdString(), options.relayPort);
}

bool ScriptedPeer::isJoined() const
{
    return cipher && relay && relayUp && relay->isConnected();
}

bool ScriptedPeer::waitJoined(std::chrono::milliseconds timeout)
{
    return waitFor([this] { return isJoined(); }, timeout);
}

void ScriptedPeer::leave()
{
    if (relay) {
        relay->disconnect();
    }
}

QByteArray ScriptedPeer::seal(const QByteArray& plaintext)
{
    // Without a cipher this yields an empty array, which sendSealed still hands to sendRaw.
    return cipher ? toByteArray(cipher->encrypt(bytesOf(plaintext))) : QByteArray();
}

bool ScriptedPeer::sendSealed(ChannelType channel, const QByteArray& plaintext)
{
    return sendRaw(channel, seal(plaintext));
}

bool ScriptedPeer::sendRaw(ChannelType channel, const QByteArray& bytes)
{
    // False when no relay exists yet or the transport refuses the send.
    return relay
           && relay->send(channel, reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
}

bool ScriptedPeer::sendOpeningMessage()
{
    return sendControl(SessionManager::MSG_KEY_FRAME_REQUEST);
}

bool ScriptedPeer::sendControl(std::uint8_t type, const QByteArray& payload)
{
    // For example, type 0x01 with payload "ab" seals the three bytes 01 61 62.
    return sendSealed(ChannelType::Control, QByteArray(1, char(type)) + payload);
}

bool ScriptedPeer::waitReceived(int count, std::chrono::milliseconds timeout)
{
    // Counts every recorded message, whether it opened or not.
    return waitFor([this, count] { return receivedMessages.size() >= count; }, timeout);
}

QList<QByteArray> ScriptedPeer::opened(ChannelType channel) const
{
    QList<QByteArray> plaintexts;
    for (const Received& message : receivedMessages) {
        if (message.channel == channel && message.plaintext) {
            plaintexts.append(*message.plaintext);
        }
    }
    return plaintexts;
}

int ScriptedPeer::unopened() const
{
    return int(std::count_if(receivedMessages.begin(), receivedMessages.end(),
                             [](const Received& message) { return !message.plaintext; }));
}

std::uint64_t ScriptedPeer::counterOf(const QByteArray& sealed)
{
    std::uint64_t counter = 0;
    // Walks the first up to 8 bytes from last to first, so byte 0 ends least significant: bytes 01
    // 02 then zeros give 0x0201 = 513; shorter input uses what it has, and empty gives 0.
    for (qsizetype i = std::min<qsizetype>(sealed.size(), 8); i-- > 0;) {
        counter = counter << 8 | std::uint8_t(sealed[i]);
    }
    return counter;
}

void ScriptedPeer::onData(ChannelType channel, const QByteArray& data)
{
    // Nothing is decrypted before keys are derived, and an empty decrypt result counts as failure,
    // so a message whose plaintext is empty is also recorded as unopened.
    Received message{channel, data, std::nullopt};
    if (cipher) {
        const std::vector<std::uint8_t> opened = cipher->decrypt(bytesOf(data));
        if (!opened.empty()) {
            message.plaintext = toByteArray(opened);
        }
    }
    receivedMessages.append(message);
}

} // namespace kivanto::test
