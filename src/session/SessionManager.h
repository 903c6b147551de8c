#pragma once

#include "core/BuildConfig.h"
#include "network/transport/NatType.h"
#include "network/transport/TransportManager.h"
#include "session/SessionRole.h"
#include "session/SessionState.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivanto {

class AesGcmCipher;
class ApiClient;
class EcdhKeyExchange;
class HeartbeatService;
class SignalingClient;
class Spake2;

// The service's session engine: runs at most one remote session at a time, as Master (this machine views and
// controls) or as Target (this machine is viewed and controlled). It offers or accepts the session through the
// backend, agrees the keys (ECDH, bound to the Target's session password by SPAKE2), opens the transport through
// a TransportManager made for each session, relaying the ICE messages over signaling, and ends the session in
// order or on failure. The host relies on stateChanged once per actual change and on sessionError texts that can
// be shown as they are.
//
// Every offer, acceptance and orderly end starts a new attempt with a number of its own. Backend requests,
// queued transport notifications and the deferred end after a lost transport carry the number of the attempt
// that made them; those of an earlier attempt are ignored, so a late reply never acts on the session that
// replaced the one it answers.
//
// Lives on the service's main thread; every entry point, slot and timer runs there.
class SessionManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultHandshakeTimeout{30000};
    static constexpr std::chrono::milliseconds DefaultHeartbeatInterval{120000};
    static constexpr quint16 DefaultRelayPort = 9000; // TLS port of the backend's relay node

    // Values that deployments and tests inject; the defaults are production's.
    struct Options {
        // From entering Handshaking to giving up on the peer.
        std::chrono::milliseconds handshakeTimeout = DefaultHandshakeTimeout;
        // SESSION_HEARTBEAT over signaling while Connected.
        std::chrono::milliseconds heartbeatInterval = DefaultHeartbeatInterval;
        // The one relay candidate of every session: the backend's relay node. It does not follow the account
        // layer's switch between backend addresses.
        QString relayHost = QString::fromLatin1(buildconfig::RelayHost);
        quint16 relayPort = DefaultRelayPort;
        // Passed to the transport manager of each session.
        TransportManager::Options transport{};
    };

    // Neither client is owned; both must outlive the engine.
    SessionManager(ApiClient* api, SignalingClient* signaling, QObject* parent = nullptr);
    SessionManager(ApiClient* api, SignalingClient* signaling, const Options& options, QObject* parent = nullptr);
    ~SessionManager() override;

    // The password a Target binds its keys to; the host keeps it current.
    void setLocalSessionPassword(const QString& password);
    // Source of the local NAT type; not owned, may stay unset.
    void setHeartbeatService(HeartbeatService* service);
    // The user whose desktop client the host admitted (the client's uid), or none once it went away: file
    // transfer acts with this user's rights, and with none refuses every path.
    void setDesktopUser(std::optional<uid_t> uid);
    std::optional<uid_t> desktopUser() const { return currentDesktopUser; }

    // Master: only from Idle or Failed.
    void initiateSession(const QString& targetClientId, const QString& password);
    // Target: in any state; a running session is ended or dropped first.
    void acceptSession(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                       const QString& relayToken, const QString& masterSpake2Element);
    // Orderly end; the reason goes to the backend. Does nothing in Idle and Failed.
    void endSession(const QString& reason);

    SessionState state() const { return currentState.load(); }
    SessionRole role() const { return currentRole; }
    QString sessionId() const { return currentSessionId; }
    QString peerClientId() const { return currentPeerClientId; }
    // "p2p" or "relay" of the last transport that came up; kept after the session ends.
    QString transportMethod() const { return lastTransportMethod; }

public slots:
    // Replies and messages of the current attempt; the wiring drops those of earlier attempts before they get here.
    void onSessionCreated(const nlohmann::json& data);
    void onSessionUpdated(const nlohmann::json& data);
    void onHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                        const QString& targetSpake2Element);
    void onSessionFailed(const QString& sessionId, const QString& reason);
    void onTransportEstablished(const QString& method);
    void onTransportFailed(const QString& reason);

signals:
    void stateChanged(kivanto::SessionState newState);
    void sessionError(const QString& error);

private:
    void setState(SessionState newState);
    // Enters Failed and reports the error (also when already Failed).
    void fail(const QString& error);
    bool makeKeyPair();
    bool deriveKeys(const QString& peerEcdhPublicKey);
    void setupTransport();
    void cleanup();
    // Overwrites the SPAKE2 secret before it is dropped.
    void wipeSpakeSecret();
    void startStreamingOrFail();
    bool startStreaming();
    void stopStreaming();
    NatType localNatType() const;

    // True when `tag` belongs to the running attempt; otherwise logs at debug level what was dropped.
    bool isCurrentAttempt(quint64 tag, const char* what) const;
    void onRequestError(const QString& endpoint, int statusCode, const QString& detail);
    void onHandshakeTimeout();
    void onHeartbeatTimer();
    void onTransportDisconnected();
    void onLocalDescriptionReady(const QString& sdp, const QString& type);
    void onLocalCandidateReady(const QString& candidate, const QString& mid);
    void onIceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void onIceAnswer(const QString& sessionId, const QString& fromClientId, const QString& sdp);
    void onIceCandidate(const QString& sessionId, const QString& fromClientId, const QString& candidate,
                        const QString& mid);
    // True when an incoming ICE message belongs to this session and comes from its peer.
    bool acceptsIceFrom(const QString& sessionId, const QString& fromClientId, const char* kind) const;

    ApiClient* api;
    SignalingClient* signaling;
    QPointer<HeartbeatService> heartbeatService;
    // Also read by the capture-feed reader thread of the streaming part.
    std::atomic<SessionState> currentState{SessionState::Idle};
    SessionRole currentRole = SessionRole::None;
    QString currentSessionId;
    QString currentPeerClientId;
    QString lastTransportMethod;
    QString relayToken;
    QString localSessionPassword;
    std::optional<uid_t> currentDesktopUser;

    std::unique_ptr<EcdhKeyExchange> ecdh;
    std::unique_ptr<Spake2> spake2; // only when the attempt uses a password
    std::vector<std::uint8_t> spakeSecret;
    std::unique_ptr<AesGcmCipher> cipher;
    std::unique_ptr<TransportManager> transportManager;
    std::vector<QMetaObject::Connection> iceSubscriptions; // the session's; released by cleanup

    QTimer handshakeTimer;
    QTimer heartbeatTimer;
    quint64 attempt = 0; // raised by initiateSession, acceptSession and endSession; 0 tags no attempt
    const Options options;
};

} // namespace kivanto
