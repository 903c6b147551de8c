#pragma once

#include "codec/DecodedFrame.h"
#include "core/BuildConfig.h"
#include "core/InputEvent.h"
#include "core/SessionRole.h"
#include "core/SessionState.h"
#include "network/transport/ChannelType.h"
#include "network/transport/NatType.h"
#include "network/transport/TransportManager.h"
#include "session/FileTransferService.h"

#include <QByteArray>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kivanto {

class AesGcmCipher;
class ApiClient;
class ChatService;
class ClipboardSharing;
class EcdhKeyExchange;
class HeartbeatService;
class IClipboard;
class IVideoDecoder;
class SharedCaptureBuffer;
class SignalingClient;
class Spake2;
class LinkWatch;
class VideoPacer;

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
// Once the transport is up the session streams. Every message, control or video, is sealed whole by the
// session's one cipher. The Target's capture-feed reader thread polls the capture segment the desktop client's
// agent writes, seals each new AV1 packet and posts it to the main thread, which sends it on the video channel;
// the Master decrypts and decodes the video and asks for a key frame when decoding stalls. The control channel
// carries input events, key-frame requests, text commands, clipboard text, file transfer and chat.
//
// Counter order: the receiver takes each counter once anywhere within its replay window, so messages need not
// reach the transport in counter order. The reader seals and posts, the main thread's senders seal and send at
// once; a control message may overtake a few posted video packets. What keeps the overtaking far inside the
// window: nothing here sends thousands of messages without letting posted events run (the file-transfer loops
// run the event loop after each chunk).
//
// Lives on the service's main thread; every entry point, slot and timer runs there. Owns the capture-feed
// reader thread of a streaming Target session: it reads `currentState` (atomic), the cipher and the capture
// segment, never sends itself, and is joined by stopStreaming, which every path that destroys those runs first.
class SessionManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultHandshakeTimeout{30000};
    static constexpr std::chrono::milliseconds DefaultHeartbeatInterval{120000};
    static constexpr std::chrono::milliseconds DefaultKeyFrameCheckDelay{500};
    static constexpr quint16 DefaultRelayPort = 9000; // TLS port of the backend's relay node
    static inline const std::string DefaultCaptureSegment = "/kivanto_capture";

    // Control-channel message types: the first byte of a control plaintext.
    static constexpr std::uint8_t MSG_INPUT_EVENT = 1;
    static constexpr std::uint8_t MSG_KEY_FRAME_REQUEST = 2;
    static constexpr std::uint8_t MSG_SESSION_COMMAND = 3;
    static constexpr std::uint8_t MSG_FILE_TRANSFER = 5;
    static constexpr std::uint8_t MSG_CHAT = 6;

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
        // The capture segment a Target's reader opens; the service's IPC server creates it.
        std::string captureSegmentName = DefaultCaptureSegment;
        // From the Master's streaming start to its one check for stalled decoding.
        std::chrono::milliseconds keyFrameCheckDelay = DefaultKeyFrameCheckDelay;
    };

    // Neither client is owned; both must outlive the engine.
    SessionManager(ApiClient* api, SignalingClient* signaling, QObject* parent = nullptr);
    SessionManager(ApiClient* api, SignalingClient* signaling, const Options& options, QObject* parent = nullptr);
    ~SessionManager() override;

    // The password a Target binds its keys to; the host keeps it current.
    void setLocalSessionPassword(const QString& password);
    // Source of the local NAT type; not owned, may stay unset.
    void setHeartbeatService(HeartbeatService* service);
    // The desktop clipboard the clipboard sharing of later sessions watches and sets; not owned, may stay unset
    // (then the application clipboard, in a process that has one).
    void setClipboard(IClipboard* clipboard);
    std::optional<uid_t> desktopUser() const { return currentDesktopUser; }

    // Master: only from Idle or Failed.
    void initiateSession(const QString& targetClientId, const QString& password);
    // Target: in any state; a running session is ended or dropped first.
    void acceptSession(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                       const QString& relayToken, const QString& masterSpake2Element);
    // Orderly end; the reason goes to the backend. Does nothing in Idle and Failed.
    void endSession(const QString& reason);

    SessionState state() const { return currentState.load(); }
    // Whether a message of the peer has opened in this session, which proves it holds the same keys and so the
    // same session password. Until then a Connected session is not to be presented as one.
    bool isPeerAuthenticated() const { return anythingDecrypted; }
    SessionRole role() const { return currentRole; }
    QString sessionId() const { return currentSessionId; }
    QString peerClientId() const { return currentPeerClientId; }
    // "p2p" or "relay" of the last transport that came up; kept after the session ends.
    QString transportMethod() const { return lastTransportMethod; }
    // The running session's services, made when streaming starts; null outside a session.
    ChatService* chatService() const;
    FileTransferService* fileTransferService() const;

    // Master: one input event on the control channel, while Connected.
    void sendInputEvent(const InputEvent& event);
    // Master: the session commands, while Connected.
    void requestSendSas();
    void setRemoteEncodeResolution(int width, int height);
    // Either role, while Connected; the receiving Target raises a negative index to 0.
    void requestMonitorSwitch(int index);
    // Target: what its agent captures, for the Master, while Connected.
    void setCaptureResolution(int width, int height);
    void setMonitorCount(int count);

    // Capture parameters asked of the agent at the next streaming start (a running capture keeps its own);
    // they and the clipboard flag outlive sessions.
    void setClipboardSharingEnabled(bool enabled);
    bool isClipboardSharingEnabled() const { return clipboardEnabled; }
    void setTargetFps(int fps);                             // 1 to 60
    void setEncoderQuality(int crf, const QString& preset); // CRF 0 to 51; an empty preset keeps the current one
    void setEncoderBitrate(int kbps);                       // at least 100
    void setMonitorIndex(int index);                        // at least 0

    // What captureStartRequested carries when streaming starts now: the values above, with the monitor and
    // the encode size the Master asked for during the session.
    struct CaptureSettings {
        int monitor = 0;
        int targetFps = 20;
        int encoderCrf = 45;
        int encoderBitrateKbps = 1500;
        std::string encoderPreset = "13";
        int encodeWidth = 0;
        int encodeHeight = 0;
    };
    CaptureSettings captureSettings() const
    {
        return {monitorIndex, targetFps, encoderCrf, encoderBitrateKbps, encoderPreset, encodeWidth, encodeHeight};
    }

    // Target: the limit in force on the agent's video (encoderBitrateLimitRequested), kbit/s; 0: none.
    int encoderBitrateLimit() const;
    // Target, streaming: what stands in front of the link, video and all, in link time: the least it held over the
    // last second (a picture on its way passes, what stays after it does not); nothing while the link's rate is not
    // known.
    std::optional<std::chrono::milliseconds> videoWait() const;

    // The user whose desktop client the host admitted: every file-transfer path operation of this and later
    // sessions runs with that user's rights; std::nullopt (no client) refuses them all.
    void setDesktopUser(std::optional<uid_t> uid);

public slots:
    // Replies and messages of the current attempt; the wiring drops those of earlier attempts before they get here.
    void onSessionCreated(const nlohmann::json& data);
    void onSessionUpdated(const nlohmann::json& data);
    void onHandshakeAck(const QString& sessionId, const QString& state, const QString& targetEcdhPublicKey,
                        const QString& targetSpake2Element);
    void onSessionFailed(const QString& sessionId, const QString& reason);
    void onTransportEstablished(const QString& method);
    void onTransportFailed(const QString& reason);
    // Every message of the active transport.
    void onTransportData(kivanto::ChannelType channel, const QByteArray& data);
    void onClipboardDataReady(const QByteArray& data);

signals:
    void stateChanged(kivanto::SessionState newState);
    // Once per session, at the first message of the peer that opened.
    void peerAuthenticated();
    void sessionError(const QString& error);

    void frameDecoded(std::shared_ptr<kivanto::DecodedFrame> frame);
    void inputEventReceived(const kivanto::InputEvent& event);
    void keyFrameRequested();
    void sasRequested();
    void monitorSwitchRequested(int monitorIdx);
    void encodeResolutionRequested(int width, int height);
    void monitorCountReceived(int count);
    void captureResolutionReceived(int width, int height);
    // Target: the agent is to capture with these values; paired with one captureStopRequested.
    void captureStartRequested(int monitor, int targetFps, int encoderCrf, int encoderBitrateKbps,
                               const std::string& encoderPreset, int encodeWidth, int encodeHeight);
    void captureStopRequested();
    // Target: the most the agent's video may use, kbit/s, as the link allows; 0 lifts the limit.
    void encoderBitrateLimitRequested(int kbps);
    // Ciphertext bytes handed to or taken from the transport.
    void bytesSent(qint64 bytes);
    void bytesReceived(qint64 bytes);

private:
    // How a sealed control message fared.
    enum class Sent { Sent, NotSealed, NoTransport, Refused };

    void setState(SessionState newState);
    // Enters Failed and reports the error, the first of each attempt only; later ones are logged.
    void fail(const QString& error);
    // A session the backend took as connected stays open there until closed: a failure after Connected closes
    // it, as a lost transport does.
    void closeFailedSession(const QString& reason);
    bool makeKeyPair();
    bool deriveKeys(const QString& peerEcdhPublicKey);
    void setupTransport();
    void cleanup();
    // Overwrites the SPAKE2 secret before it is dropped.
    void wipeSpakeSecret();
    void startStreamingOrFail();
    bool startStreaming();
    bool startTargetStreaming();
    void startMasterStreaming();
    void stopStreaming();
    NatType localNatType() const;

    // Streaming (SessionStreaming.cpp).
    // The reader thread's loop; `madeBy` is the attempt its packets belong to, `lastTaken` the sequence it
    // starts behind.
    void readCaptureFeed(AesGcmCipher* sealer, const SharedCaptureBuffer* segment, quint64 madeBy,
                         std::uint64_t lastTaken);
    // Main thread: one video packet the reader sealed.
    void sendVideo(quint64 madeBy, bool keyFrame, bool afterMissed, std::vector<std::uint8_t> message);
    void onVideoData(const QByteArray& data);
    void onControlData(const QByteArray& data);
    void onSessionCommand(std::string_view text);
    // A message that opened: the first one authenticates the peer.
    void noteOpened();
    // A message that did not open: before any has, the keys differ and the session ends.
    void onUndecryptable();
    // Ends the session as "Authentication failed" once the caller's notification has returned.
    void failAuthenticationLater();
    // Each side's first message, sent at Connected, proves its keys to the other within one round trip.
    void sendFirstMessage();
    // Subscribes to the manager's active transport; from the moment it is up, so nothing it delivers is lost.
    void subscribeToActiveTransport();
    // Master: a decoder opened afresh (or again), waiting for a key frame.
    void openDecoder();
    void onKeyFrameCheck();
    void sendKeyFrameRequest(bool reopenDecoder = true);
    // Seals the plaintext and sends it on the control channel when a transport is active.
    Sent sendControl(const std::vector<std::uint8_t>& plaintext);
    // Guard of the command senders: Connected, cipher, transport manager and an active transport.
    bool canSendCommand() const;
    bool sendCommand(const std::string& command);
    FileTransferService::Delivery sendFileTransferMessage(quint64 madeBy, const std::vector<std::uint8_t>& message);
    void sendChatMessage(quint64 madeBy, const std::vector<std::uint8_t>& message);
    // Ends the session from a posted call: the transport that delivered the reason must not be destroyed
    // inside its own notification.
    void endLater(const QString& reason);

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
    QPointer<IClipboard> desktopClipboard;
    // Also read by the capture-feed reader thread of the streaming part.
    std::atomic<SessionState> currentState{SessionState::Idle};
    SessionRole currentRole = SessionRole::None;
    QString currentSessionId;
    QString currentPeerClientId;
    QString lastTransportMethod;
    QString relayToken;
    QString localSessionPassword;

    std::unique_ptr<EcdhKeyExchange> ecdh;
    std::unique_ptr<Spake2> spake2; // only when the attempt uses a password
    std::vector<std::uint8_t> spakeSecret;
    std::unique_ptr<AesGcmCipher> cipher;
    std::unique_ptr<TransportManager> transportManager;
    std::vector<QMetaObject::Connection> iceSubscriptions; // the session's; released by cleanup

    QTimer handshakeTimer;
    QTimer heartbeatTimer;
    quint64 attempt = 0;         // raised by initiateSession, acceptSession and endSession; 0 tags no attempt
    quint64 failureReported = 0; // the last attempt whose failure sessionError reported
    const Options options;

    // ---- Streaming: the session's objects, made by startStreaming and destroyed by cleanup
    std::unique_ptr<SharedCaptureBuffer> captureBuffer; // Target: the capture segment, read through its descriptor
    std::thread readerThread;                           // Target: the capture-feed reader
    std::atomic<std::size_t> videoWaiting{0};           // Target: packets the reader handed on, not yet offered
    std::unique_ptr<LinkWatch> linkWatch;               // main thread; one per streaming start
    std::unique_ptr<VideoPacer> videoPacer;             // Target: main thread; one per streaming start, on linkWatch
    std::atomic<bool> readerRunning{false};             // set before the reader starts, cleared by stopStreaming
    std::unique_ptr<IVideoDecoder> decoder;             // Master
    std::shared_ptr<DecodedFrame> lastPicture;          // Master: handed on last, recycled before the next decode
    int decodeFailures = 0;                             // Master: video messages in a row that gave no picture
    bool awaitingKeyFrame = true;                       // Master: the decoder was (re)opened and has seen no key frame
    QTimer keyFrameCheckTimer;                          // Master: once, after the streaming start
    std::vector<QMetaObject::Connection> keyFrameCheckConnections;
    // A child, deleted later: the clean-up can be reached from inside its transfer loop, which holds the
    // deletion back until it has returned. Should the engine go first, it takes the child with it.
    QPointer<FileTransferService> fileTransfer;
    std::unique_ptr<ChatService> chat;
    std::unique_ptr<ClipboardSharing> clipboardSharing; // only when enabled at streaming start
    bool anythingDecrypted = false;                     // a message of the peer opened: it is authenticated
    bool authenticationFailing = false;                 // the failed authentication is on its way

    // ---- Streaming settings: they outlive sessions
    bool clipboardEnabled = true;
    int targetFps = 20;
    int encoderCrf = 45;
    std::string encoderPreset = "13";
    int encoderBitrateKbps = 1500;
    int monitorIndex = 0;
    int encodeWidth = 0; // 0 x 0: the captured size; reset by cleanup
    int encodeHeight = 0;
    std::optional<uid_t> currentDesktopUser;
};

} // namespace kivanto
