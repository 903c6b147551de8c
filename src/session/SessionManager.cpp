/*
 * Drives one remote-desktop session at a time, in either role, through its states. As Master,
 * initiateSession asks the backend to create a session with an ECDH public key and an optional
 * SPAKE2 element. The creation reply moves it to Handshaking, and the Target's acknowledgement
 * over signaling yields the keys. As Target, acceptSession answers an offer with its own key and
 * element and derives the keys at once. Both roles then build an AES-GCM cipher and a
 * TransportManager, pass ICE messages through signaling and start streaming at Connected. The
 * counter `attempt` rises with each new or ended session and tags requests and deferred calls, so
 * those of an earlier attempt are dropped.
 */
#include "session/SessionManager.h"

#include "codec/IVideoDecoder.h"
#include "core/JsonFields.h"
#include "core/LogText.h"
#include "core/QtFormat.h"
#include "crypto/AesGcmCipher.h"
#include "crypto/EcdhKeyExchange.h"
#include "crypto/OpenSslSupport.h"
#include "crypto/Spake2.h"
#include "network/backend/ApiClient.h"
#include "network/backend/HeartbeatService.h"
#include "network/backend/SignalingClient.h"
#include "session/ChatService.h"
#include "session/ClipboardSharing.h"
#include "session/FileTransferService.h"
#include "session/LinkWatch.h"
#include "session/VideoPacer.h"
#include "shm/SharedCaptureBuffer.h"

#include <QCoreApplication>

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace kivanto {

namespace {

using nlohmann::json;

// The heartbeat's NAT texts, compared case-sensitively; anything else, the empty text included, is Unknown.
NatType natTypeFromText(const QString& text)
{
    if (text == QLatin1String("Open")) {
        return NatType::Open;
    }
    if (text == QLatin1String("PortRestricted")) {
        return NatType::PortRestricted;
    }
    if (text == QLatin1String("AddressRestricted")) {
        return NatType::AddressRestricted;
    }
    if (text == QLatin1String("SymmetricNAT")) {
        return NatType::Symmetric;
    }
    return NatType::Unknown;
}

// Log lines are written and flushed at once around the change to Connected, so a crash right after it still
// leaves them in the file.
void flushLog()
{
    spdlog::default_logger()->flush();
}

} // namespace

SessionManager::SessionManager(ApiClient* api, SignalingClient* signaling, QObject* parent)
    : SessionManager(api, signaling, Options{}, parent)
{
}

SessionManager::SessionManager(ApiClient* apiClient, SignalingClient* signalingClient, const Options& options,
                               QObject* parent)
    : QObject(parent)
    , api(apiClient)
    , signaling(signalingClient)
    , options(options)
{
    // Each reply carries the number of the attempt that sent its request; one of an earlier attempt stops here.
    connect(api, &ApiClient::sessionCreated, this, [this](const json& data, quint64 tag) {
        if (isCurrentAttempt(tag, "session creation reply")) {
            onSessionCreated(data);
        }
    });
    connect(api, &ApiClient::sessionUpdated, this, [this](const json& data, quint64 tag) {
        if (isCurrentAttempt(tag, "session update")) {
            onSessionUpdated(data);
        }
    });
    connect(api, &ApiClient::requestError, this,
            [this](const QString& endpoint, int statusCode, const QString& detail, quint64 tag) {
                if (isCurrentAttempt(tag, "request error")) {
                    onRequestError(endpoint, statusCode, detail);
                }
            });
    if (signaling) {
        // Handshake acknowledgements and session failures come untagged, so their handlers check
        // the session ID and state themselves.
        connect(signaling, &SignalingClient::sessionHandshakeAck, this, &SessionManager::onHandshakeAck);
        connect(signaling, &SignalingClient::sessionFailed, this, &SessionManager::onSessionFailed);
    }
    // setState starts this single-shot deadline on entering Handshaking and stops it on leaving.
    // If it fires, onHandshakeTimeout fails the attempt.
    handshakeTimer.setSingleShot(true);
    handshakeTimer.setInterval(options.handshakeTimeout);
    connect(&handshakeTimer, &QTimer::timeout, this, &SessionManager::onHandshakeTimeout);
    // Runs only while Connected; each tick sends a SESSION_HEARTBEAT over signaling.
    heartbeatTimer.setInterval(options.heartbeatInterval);
    connect(&heartbeatTimer, &QTimer::timeout, this, &SessionManager::onHeartbeatTimer);
    keyFrameCheckTimer.setSingleShot(true);
    keyFrameCheckTimer.setInterval(options.keyFrameCheckDelay);
    // Registered so these types can travel through queued signal-slot connections.
    qRegisterMetaType<InputEvent>();
    qRegisterMetaType<std::shared_ptr<DecodedFrame>>();
}

SessionManager::~SessionManager()
{
    // A live session is ended first, which also closes it at the backend. cleanup then runs in
    // every case and releases what a failed attempt still holds.
    const SessionState now = state();
    if (now != SessionState::Idle && now != SessionState::Failed) {
        endSession(QStringLiteral("destructor_cleanup"));
    }
    cleanup();
}

void SessionManager::setLocalSessionPassword(const QString& password)
{
    localSessionPassword = password;
}

void SessionManager::setHeartbeatService(HeartbeatService* service)
{
    heartbeatService = service;
}

void SessionManager::setClipboard(IClipboard* clipboard)
{
    desktopClipboard = clipboard;
}

bool SessionManager::isCurrentAttempt(quint64 tag, const char* what) const
{
    // Tag 0 never matches, so untagged replies, such as the close sent by closeFailedSession,
    // never reach the handlers.
    if (tag == attempt && tag != 0) {
        return true;
    }
    if (tag == 0) {
        spdlog::debug("Ignoring {} that no session attempt waits for", what);
    } else {
        spdlog::debug("Ignoring {} of an earlier session attempt ({}, current {})", what, tag, attempt);
    }
    return false;
}

// ---- State

void SessionManager::setState(SessionState newState)
{
    // A repeated state changes nothing and emits nothing. Otherwise the timers follow the state:
    // the handshake deadline runs only in Handshaking, the heartbeat only in Connected.
    const SessionState old = state();
    if (newState == old) {
        return;
    }
    if (old == SessionState::Handshaking) {
        handshakeTimer.stop();
    }
    if (newState == SessionState::Handshaking) {
        handshakeTimer.start();
    }
    if (old == SessionState::Connected) {
        heartbeatTimer.stop();
    }
    if (newState == SessionState::Connected) {
        heartbeatTimer.start();
    }
    spdlog::info("Session state: {} -> {}", sessionStateToString(old), sessionStateToString(newState));
    // Stored before the signal, so slots that call state() already see the new state.
    currentState.store(newState);
    emit stateChanged(newState);
}

void SessionManager::fail(const QString& error)
{
    // The state becomes Failed every time, but the error is emitted at most once per attempt.
    // failureReported holds the attempt last reported.
    setState(SessionState::Failed);
    // What goes wrong after a failure follows from it (a late reply refused for the session that is gone, a
    // notification of its transport); shown, it would hide why the attempt failed.
    if (failureReported == attempt) {
        spdlog::warn("Session attempt {} has failed already; not reported: {}", attempt,
                     escapeForLog(error.toStdString()));
        return;
    }
    failureReported = attempt;
    emit sessionError(error);
}

void SessionManager::closeFailedSession(const QString& reason)
{
    // Before the backend assigned an ID there is nothing to close.
    if (currentSessionId.isEmpty()) {
        return;
    }
    spdlog::info("Closing failed session {} at the backend (reason: {})", escapeForLog(currentSessionId.toStdString()),
                 escapeForLog(reason.toStdString()));
    // Untagged: the reply answers no attempt. A "closed" must not turn Failed into Idle, nor a refusal (the peer
    // closed first) add an error.
    api->closeSession(currentSessionId, reason, 0);
}

// ---- Master

void SessionManager::initiateSession(const QString& targetClientId, const QString& password)
{
    // Failed counts as free, so a new attempt replaces a failed one; any other state refuses.
    const SessionState now = state();
    if (now != SessionState::Idle && now != SessionState::Failed) {
        spdlog::warn("initiateSession called in non-idle state: {}", sessionStateToString(now));
        emit sessionError(QStringLiteral("Cannot initiate session: not idle"));
        return;
    }
    // The new number comes first, so replies and queued calls of the previous attempt are ignored
    // from here on.
    ++attempt;
    spdlog::info("Initiating session to target: {}", escapeForLog(targetClientId.toStdString()));
    currentRole = SessionRole::Master;
    currentPeerClientId = targetClientId;
    // A failed attempt keeps its values until it is replaced: none of them belongs to this one.
    currentSessionId.clear();
    relayToken.clear();
    // SPAKE2 state and secret are both dropped. A password given this time builds them anew;
    // without one they stay empty.
    spake2.reset();
    wipeSpakeSecret();
    setState(SessionState::Initiating);

    // makeKeyPair reports its own failure through fail.
    if (!makeKeyPair()) {
        return;
    }
    std::string element;
    // With no password no SPAKE2 runs and the element stays empty. acceptSession on the Target
    // refuses an offer without an element.
    if (!password.isEmpty()) {
        try {
            spake2 = std::make_unique<Spake2>(password.toStdString(), Spake2::Role::Master);
            element = spake2->ourElementHex();
        } catch (const std::exception& e) {
            spdlog::error("SPAKE2 init failed (Master): {}", e.what());
            fail(QStringLiteral("Crypto error"));
            return;
        }
    }
    const QString publicKey = QString::fromStdString(ecdh->publicKeyBase64());
    const QString elementText = QString::fromStdString(element);
    // The password never leaves this machine: the element stands for it. Should the element not encode, the
    // offer goes without either, and the Target refuses it.
    api->createSession(targetClientId, QString(), QStringLiteral("remote_desktop"), publicKey, elementText, attempt);
}

void SessionManager::onSessionCreated(const json& data)
{
    // Only a Master still waiting for creation acts on the reply.
    if (state() != SessionState::Initiating || currentRole != SessionRole::Master) {
        return;
    }
    const std::optional<QString> id = stringMember(data, "session_id");
    if (!id) {
        spdlog::error("Session creation response missing session_id");
        fail(QStringLiteral("Server returned invalid session data"));
        return;
    }
    currentSessionId = *id;
    // The relay token is optional; without one relayToken stays as initiateSession cleared it.
    if (const std::optional<QString> token = stringMember(data, "relay_token")) {
        relayToken = *token;
    }
    spdlog::info("Session created with ID: {}", escapeForLog(currentSessionId.toStdString()));
    // Entering Handshaking starts the deadline for the Target's acknowledgement.
    setState(SessionState::Handshaking);
}

void SessionManager::onHandshakeAck(const QString& sessionId, const QString& ackState,
                                    const QString& targetEcdhPublicKey, const QString& targetSpake2Element)
{
    // Acknowledgements for another session, or arriving in another state, are dropped without a
    // log.
    if (state() != SessionState::Handshaking || currentRole != SessionRole::Master || sessionId != currentSessionId) {
        return;
    }
    spdlog::info("Handshake ACK received for session {} (state={})", sessionId, escapeForLog(ackState.toStdString()));
    if (targetEcdhPublicKey.isEmpty()) {
        spdlog::error("Handshake ACK missing target ECDH public key");
        fail(QStringLiteral("Missing target ECDH public key"));
        return;
    }
    // spake2 exists only when a password was given, so a passwordless Master skips this and keys
    // with an empty SPAKE2 secret.
    if (spake2) {
        if (targetSpake2Element.isEmpty()) {
            spdlog::error("Handshake ACK missing target SPAKE2 element");
            fail(QStringLiteral("Authentication failed"));
            return;
        }
        // The old secret is cleansed before the new one is assigned over it.
        wipeSpakeSecret();
        spakeSecret = spake2->computeSharedSecret(targetSpake2Element.toStdString());
        if (spakeSecret.empty()) {
            spdlog::error("SPAKE2 shared-secret computation failed (Master)");
            fail(QStringLiteral("Authentication failed"));
            return;
        }
    }
    if (!deriveKeys(targetEcdhPublicKey)) {
        return;
    }
    spdlog::info("ECDH key exchange completed (Master side)");
    setupTransport();
}

// ---- Target

void SessionManager::acceptSession(const QString& sessionId, const QString& masterClientId,
                                   const QString& masterEcdhPublicKey, const QString& offeredRelayToken,
                                   const QString& masterSpake2Element)
{
    const SessionState now = state();
    if (now != SessionState::Idle && now != SessionState::Failed) {
        // An incoming offer replaces any current session. A Connected or Closing one is ended and
        // closed at the backend. An attempt still being set up is released and set to Idle.
        spdlog::info("Ending previous session (state={}) to accept new one", sessionStateToString(now));
        if (now == SessionState::Connected || now == SessionState::Closing) {
            endSession(QStringLiteral("new_session_incoming"));
        } else {
            cleanup();
            setState(SessionState::Idle);
        }
    }
    ++attempt;
    spdlog::info("Accepting session {} from master {}", escapeForLog(sessionId.toStdString()),
                 escapeForLog(masterClientId.toStdString()));
    currentRole = SessionRole::Target;
    currentSessionId = sessionId;
    currentPeerClientId = masterClientId;
    relayToken = offeredRelayToken;
    setState(SessionState::Handshaking);

    if (!makeKeyPair()) {
        return;
    }
    // An offer without the Master's element, or a Target without a local password, is refused
    // before any acknowledgement is sent.
    if (masterSpake2Element.isEmpty()) {
        spdlog::error("Session offer carries no SPAKE2 element of the master; refusing it");
        fail(QStringLiteral("Authentication failed"));
        return;
    }
    if (localSessionPassword.isEmpty()) {
        spdlog::error("SPAKE2 requested but no local session password is set");
        fail(QStringLiteral("Session password not available for authentication"));
        return;
    }
    try {
        spake2.reset();
        spake2 = std::make_unique<Spake2>(localSessionPassword.toStdString(), Spake2::Role::Target);
    } catch (const std::exception& e) {
        spdlog::error("SPAKE2 init failed (Target): {}", e.what());
        fail(QStringLiteral("Crypto error"));
        return;
    }
    wipeSpakeSecret();
    // The Target already has the Master's element, so its secret is computed before its own
    // element leaves.
    spakeSecret = spake2->computeSharedSecret(masterSpake2Element.toStdString());
    if (spakeSecret.empty()) {
        spdlog::error("SPAKE2 shared-secret computation failed (Target)");
        fail(QStringLiteral("Authentication failed"));
        return;
    }
    const QString element = QString::fromStdString(spake2->ourElementHex());

    // The acknowledgement leaves before the keys are derived; a Master whose peer fails below learns it
    // through its transport or the backend.
    api->handshakeAck(sessionId, QString::fromStdString(ecdh->publicKeyBase64()), QString(), QString(), element,
                      attempt);
    if (masterEcdhPublicKey.isEmpty()) {
        return; // the handshake timer ends it
    }
    if (!deriveKeys(masterEcdhPublicKey)) {
        return;
    }
    spdlog::info("ECDH key exchange completed (Target side)");
    setupTransport();
}

// ---- Both roles

bool SessionManager::makeKeyPair()
{
    // A previous key pair goes first. If the constructor throws, ecdh stays null and the attempt
    // fails with the exception's text.
    ecdh.reset();
    try {
        ecdh = std::make_unique<EcdhKeyExchange>();
    } catch (const std::exception& e) {
        spdlog::error("Failed to generate ECDH key pair: {}", e.what());
        fail(QStringLiteral("Crypto error: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

bool SessionManager::deriveKeys(const QString& peerEcdhPublicKey)
{
    const bool master = currentRole == SessionRole::Master;
    // Both callers reach here only after makeKeyPair succeeded, so ecdh is set.
    if (!ecdh->deriveSharedKey(peerEcdhPublicKey.toStdString())) {
        if (master) {
            spdlog::error("ECDH key derivation failed");
        } else {
            spdlog::error("ECDH key derivation failed (Target side)");
        }
        fail(QStringLiteral("ECDH key derivation failed"));
        return false;
    }
    // If the constructor throws, cipher stays null and the attempt fails.
    cipher.reset();
    try {
        // Both sides feed the same session ID and SPAKE2 secret; with different passwords the keys differ and
        // nothing the peer sends decrypts.
        cipher = std::make_unique<AesGcmCipher>(ecdh->aesKey(), ecdh->baseIv(), currentSessionId.toStdString(),
                                                master ? AesGcmCipher::Role::Master : AesGcmCipher::Role::Target,
                                                spakeSecret);
    } catch (const std::exception& e) {
        spdlog::error("Failed to create AES-GCM cipher: {}", e.what());
        fail(QStringLiteral("Cipher error: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
    return true;
}

NatType SessionManager::localNatType() const
{
    // Without a heartbeat service the local NAT type is Unknown.
    return heartbeatService ? natTypeFromText(heartbeatService->natType()) : NatType::Unknown;
}

void SessionManager::setupTransport()
{
    spdlog::info("Setting up transport for session {}", escapeForLog(currentSessionId.toStdString()));
    // While in Connecting, a backend "connected" update also starts streaming.
    setState(SessionState::Connecting);

    // The old manager is destroyed before the new one is built, so at most one exists.
    transportManager.reset();
    transportManager = std::make_unique<TransportManager>(api, options.transport, this);
    TransportManager* manager = transportManager.get();
    // Queued: the manager emits from inside a transport's notification, and the slots may destroy it.
    const quint64 madeBy = attempt;
    // Direct: the peer may send at once, and what arrives before the queued call below runs would find no one.
    connect(manager, &TransportManager::connectionEstablished, this, [this, madeBy] {
        // This direct slot only subscribes. The queued slot below subscribes again, and
        // UniqueConnection keeps that from doubling the subscription.
        if (madeBy == attempt) {
            subscribeToActiveTransport();
        }
    });
    connect(
        manager, &TransportManager::connectionEstablished, this,
        [this, madeBy](const QString& method) {
            if (isCurrentAttempt(madeBy, "transport establishment")) {
                onTransportEstablished(method);
            }
        },
        Qt::QueuedConnection);
    connect(
        manager, &TransportManager::connectionFailed, this,
        [this, madeBy](const QString& reason) {
            if (isCurrentAttempt(madeBy, "transport failure")) {
                onTransportFailed(reason);
            }
        },
        Qt::QueuedConnection);
    // Local descriptions and candidates go straight out over signaling to the peer.
    connect(manager, &TransportManager::localDescriptionReady, this, &SessionManager::onLocalDescriptionReady);
    connect(manager, &TransportManager::localCandidateReady, this, &SessionManager::onLocalCandidateReady);
    if (signaling) {
        // Kept so cleanup drops exactly these three, and not the handshake subscriptions made in
        // the constructor.
        iceSubscriptions.push_back(connect(signaling, &SignalingClient::iceOffer, this, &SessionManager::onIceOffer));
        iceSubscriptions.push_back(connect(signaling, &SignalingClient::iceAnswer, this, &SessionManager::onIceAnswer));
        iceSubscriptions.push_back(
            connect(signaling, &SignalingClient::iceCandidate, this, &SessionManager::onIceCandidate));
    }

    // The only relay candidate is the one from the options.
    const QList<RelayCandidate> candidates{
        RelayCandidate{QStringLiteral("local-relay"), options.relayHost, options.relayPort, -1}};
    // The peer's NAT type is never exchanged: Unknown counts as compatible.
    manager->establishConnection(currentSessionId, localNatType(), NatType::Unknown, candidates,
                                 currentRole == SessionRole::Master, relayToken);
}

// ---- ICE over signaling

void SessionManager::onLocalDescriptionReady(const QString& sdp, const QString& type)
{
    if (!signaling) {
        return;
    }
    // One slot serves both roles. A description typed "offer" goes as ICE_OFFER, and any other
    // type goes as ICE_ANSWER.
    signaling->sendMessage({
        {"type", type == QLatin1String("offer") ? "ICE_OFFER" : "ICE_ANSWER"},
        {"session_id", currentSessionId.toStdString()},
        {"target_client_id", currentPeerClientId.toStdString()},
        {"sdp", sdp.toStdString()},
    });
    spdlog::info("Sent ICE {} via signaling", type);
}

void SessionManager::onLocalCandidateReady(const QString& candidate, const QString& mid)
{
    if (!signaling) {
        return;
    }
    signaling->sendMessage({
        {"type", "ICE_CANDIDATE"},
        {"session_id", currentSessionId.toStdString()},
        {"target_client_id", currentPeerClientId.toStdString()},
        {"candidate", candidate.toStdString()},
        {"mid", mid.toStdString()},
    });
}

bool SessionManager::acceptsIceFrom(const QString& sessionId, const QString& fromClientId, const char* kind) const
{
    // Messages for another session, or arriving with no manager, are dropped silently; only a
    // wrong sender is warned about.
    if (sessionId != currentSessionId || !transportManager) {
        return false;
    }
    if (fromClientId != currentPeerClientId) {
        spdlog::warn("Rejecting ICE {} from '{}' (expected '{}')", kind, escapeForLog(fromClientId.toStdString()),
                     currentPeerClientId);
        return false;
    }
    return true;
}

void SessionManager::onIceOffer(const QString& sessionId, const QString& fromClientId, const QString& sdp)
{
    if (acceptsIceFrom(sessionId, fromClientId, "offer")) {
        spdlog::info("Received ICE offer via signaling");
        transportManager->setRemoteDescription(sdp, QStringLiteral("offer"));
    }
}

void SessionManager::onIceAnswer(const QString& sessionId, const QString& fromClientId, const QString& sdp)
{
    if (acceptsIceFrom(sessionId, fromClientId, "answer")) {
        spdlog::info("Received ICE answer via signaling");
        transportManager->setRemoteDescription(sdp, QStringLiteral("answer"));
    }
}

void SessionManager::onIceCandidate(const QString& sessionId, const QString& fromClientId, const QString& candidate,
                                    const QString& mid)
{
    if (acceptsIceFrom(sessionId, fromClientId, "candidate")) {
        transportManager->addRemoteCandidate(candidate, mid);
    }
}

// ---- Transport

void SessionManager::onTransportEstablished(const QString& method)
{
    if (!transportManager) {
        return; // cleaned up before the queued call ran
    }
    // Left in place by cleanup.
    lastTransportMethod = method;
    spdlog::info("Transport established via {}", method);
    flushLog();
    // Subscribed again in case the direct slot found no active transport yet.
    subscribeToActiveTransport();
    if (currentRole == SessionRole::Master) {
        // Only the Master reports the chosen method to the backend.
        api->completeSession(currentSessionId, method, QString(), attempt);
    }
    startStreamingOrFail();
}

void SessionManager::subscribeToActiveTransport()
{
    if (!transportManager) {
        return;
    }
    if (ITransport* transport = transportManager->activeTransport()) {
        // A relay that reconnects reports itself established again: one subscription is enough.
        connect(transport, &ITransport::dataReceived, this, &SessionManager::onTransportData, Qt::UniqueConnection);
        connect(transport, &ITransport::disconnected, this, &SessionManager::onTransportDisconnected,
                Qt::UniqueConnection);
    }
}

void SessionManager::startStreamingOrFail()
{
    if (startStreaming()) {
        spdlog::info("startStreaming() returned, setting state to Connected");
        flushLog();
        // A relay that reconnects arrives here while already Connected. The state then stays, and
        // the first message is not sent a second time.
        const bool arriving = state() != SessionState::Connected;
        setState(SessionState::Connected);
        spdlog::info("setState(Connected) done");
        flushLog();
        if (arriving) {
            sendFirstMessage();
        }
        return;
    }
    spdlog::error("startStreaming() failed — ending session");
    // The Master may have reported the session complete already: the backend would keep it connected for ever.
    closeFailedSession(QStringLiteral("streaming_failed"));
    cleanup();
    fail(QCoreApplication::translate("SessionManager", "Failed to start screen capture on remote side"));
}

void SessionManager::onTransportFailed(const QString& reason)
{
    spdlog::error("Transport failed: {}", escapeForLog(reason.toStdString()));
    // Taken before fail moves the state to Failed. Only a session that reached Connected is closed
    // at the backend, and that close also comes before cleanup clears the ID.
    const bool wasConnected = state() == SessionState::Connected;
    fail(QStringLiteral("Transport failed: %1").arg(reason));
    if (wasConnected) {
        closeFailedSession(QStringLiteral("remote_transport_closed"));
    }
    cleanup();
}

void SessionManager::onTransportDisconnected()
{
    // A disconnect matters only while Connected; during setup the manager reports failures itself.
    if (state() != SessionState::Connected) {
        return;
    }
    if (!transportManager || sender() != transportManager->activeTransport()) {
        return; // a peer-to-peer connection the manager has already left for the relay
    }
    if (authenticationFailing) {
        return; // the failure on its way closes the session
    }
    if (!anythingDecrypted) {
        // Each side sends its first message at Connected over a reliable, ordered transport: a peer that leaves
        // before one of its messages opened here could not open ours, and tore its side down before its own
        // message got out (peer to peer, a close drops what is still queued).
        authenticationFailing = true;
        // A peer lost on the way looks the same: what is known is that the password was not proven.
        spdlog::error("Session {} was closed by the peer before any of its messages opened: the session password "
                      "was not proven",
                      currentSessionId);
        failAuthenticationLater();
        return;
    }
    spdlog::info("Transport disconnected by remote side");
    // Deferred: the transport is still inside its own notification, and endSession destroys it.
    const quint64 madeBy = attempt;
    QMetaObject::invokeMethod(
        this,
        [this, madeBy] {
            // Checked again when the call runs, since the session may have ended or been replaced
            // meanwhile.
            if (isCurrentAttempt(madeBy, "end after a lost transport") && state() == SessionState::Connected) {
                endSession(QStringLiteral("remote_transport_closed"));
            }
        },
        Qt::QueuedConnection);
}

// ---- Backend

void SessionManager::onSessionUpdated(const json& data)
{
    // A missing state reads as empty and matches nothing.
    const QString updated = stringMember(data, "state").value_or(QString());
    spdlog::info("Session updated: state={}", escapeForLog(updated.toStdString()));
    if (updated == QLatin1String("connected")) {
        // Acted on only while Connecting; in any other state "connected" changes nothing.
        if (state() == SessionState::Connecting) {
            startStreamingOrFail();
        }
        return;
    }
    if (updated == QLatin1String("closed") || updated == QLatin1String("failed")) {
        spdlog::info("Session ended by server: {}", updated);
        // "closed" ends in Idle and "failed" in Failed. Neither goes through fail, so no error is
        // emitted.
        stopStreaming();
        cleanup();
        setState(updated == QLatin1String("closed") ? SessionState::Idle : SessionState::Failed);
    }
}

void SessionManager::onSessionFailed(const QString& sessionId, const QString& reason)
{
    const SessionState now = state();
    // Only an attempt still in Initiating or Handshaking takes a failure for its session.
    if (sessionId != currentSessionId || (now != SessionState::Initiating && now != SessionState::Handshaking)) {
        return;
    }
    spdlog::error("Session {} failed: {}", sessionId, escapeForLog(reason.toStdString()));
    QString error;
    // Two known reasons get their own messages; any other reason is shown as it came.
    if (reason == QLatin1String("agent_starting")) {
        error = QCoreApplication::translate("SessionManager",
                                            "Remote side is starting up — please try again in a few seconds");
    } else if (reason == QLatin1String("target_unavailable")) {
        error = QCoreApplication::translate("SessionManager", "Remote side is not available — no user is logged in");
    } else {
        error = QCoreApplication::translate("SessionManager", "Connection failed: %1").arg(reason);
    }
    // Released first, so whatever reacts to the error finds no session held.
    cleanup();
    fail(error);
}

void SessionManager::onRequestError(const QString&, int, const QString& detail)
{
    // Errors count during setup and after a failure. After a failure fail emits no second error
    // for the same attempt. In Connected, Closing and Idle they are ignored.
    switch (state()) {
    case SessionState::Initiating:
    case SessionState::Handshaking:
    case SessionState::Connecting:
    case SessionState::Failed:
        break;
    default:
        return;
    }
    spdlog::error("API error during session setup: {}", escapeForLog(detail.toStdString()));
    cleanup();
    fail(detail);
}

// ---- Ends

void SessionManager::endSession(const QString& reason)
{
    const SessionState now = state();
    // Idle and Failed have nothing to end, so a second call does nothing.
    if (now == SessionState::Idle || now == SessionState::Failed) {
        return;
    }
    // The new number makes every reply and queued call of the ending session stale; the close
    // request carries it.
    ++attempt;
    spdlog::info("Ending session {} (reason: {})", escapeForLog(currentSessionId.toStdString()),
                 escapeForLog(reason.toStdString()));
    setState(SessionState::Closing);
    // Streaming stops before the close is sent and before cleanup frees what streaming used.
    stopStreaming();
    if (!currentSessionId.isEmpty()) {
        api->closeSession(currentSessionId, reason, 0, attempt);
    }
    cleanup();
    setState(SessionState::Idle);
}

void SessionManager::onHandshakeTimeout()
{
    // A timeout that fires after the state has moved on does nothing.
    if (state() != SessionState::Handshaking) {
        return;
    }
    spdlog::error("Handshake timeout (30s)");
    cleanup();
    fail(QCoreApplication::translate("SessionManager", "Connection timed out — remote side did not respond"));
}

void SessionManager::onHeartbeatTimer()
{
    // Heartbeats go only for a Connected session with an ID and a signaling client.
    if (state() != SessionState::Connected || currentSessionId.isEmpty() || !signaling) {
        return;
    }
    signaling->sendMessage({{"type", "SESSION_HEARTBEAT"}, {"session_id", currentSessionId.toStdString()}});
}

void SessionManager::cleanup()
{
    spdlog::debug("Session cleanup");
    heartbeatTimer.stop();
    stopStreaming(); // joins the reader before anything it reads goes
    keyFrameCheckTimer.stop();
    // The key-frame check's subscriptions go with its timer, so none fires for the next session.
    for (const QMetaObject::Connection& connection : keyFrameCheckConnections) {
        disconnect(connection);
    }
    keyFrameCheckConnections.clear();
    decodeFailures = 0;
    // All of the manager's outgoing connections are cut before it is destroyed, so nothing it
    // emits while going down reaches this object.
    if (transportManager) {
        transportManager->disconnect();
        transportManager.reset();
    }
    for (const QMetaObject::Connection& subscription : iceSubscriptions) {
        disconnect(subscription);
    }
    iceSubscriptions.clear();
    decoder.reset();
    lastPicture.reset();
    captureBuffer.reset();
    clipboardSharing.reset();
    if (fileTransfer) {
        // Its transfer loop may be what runs this clean-up; the deletion waits until the loop has returned.
        fileTransfer->deleteLater();
        fileTransfer = nullptr;
    }
    chat.reset();
    // Both flags start cleared for the next attempt, so a disconnect is judged afresh.
    anythingDecrypted = false;
    authenticationFailing = false;
    cipher.reset();
    ecdh.reset();
    spake2.reset();
    wipeSpakeSecret();
    // Afterwards no session ID, peer, token, role or encode size remains.
    currentSessionId.clear();
    currentPeerClientId.clear();
    relayToken.clear();
    currentRole = SessionRole::None;
    encodeWidth = 0;
    encodeHeight = 0;
}

void SessionManager::wipeSpakeSecret()
{
    cleanse(spakeSecret);
    spakeSecret.clear();
}

} // namespace kivanto
