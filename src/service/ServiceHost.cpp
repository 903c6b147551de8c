/*
 * Builds the service's whole object graph from one Options value and wires its parts together. Two
 * helpers first copy the shared settings into the signaling and session options. The constructor
 * then loads the stored user settings into the session engine and starts the IPC server. It drives
 * the quality monitor from session state, starts the login monitor and sends each auto-accepted
 * offer through routeOffer. After construction the caller starts authentication and, optionally,
 * the watchdog; stop() must run before the object is destroyed.
 */
#include "service/ServiceHost.h"

#include "core/LogText.h"
#include "core/QtFormat.h"
#include "platform/SystemdNotify.h"

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

// Whatever CA list options.signaling carries is replaced, not merged: with two certificates in
// extraCaCertificates and one in signaling.extraCaCertificates, signaling ends up with the two.
SignalingClient::Options signalingOptions(const ServiceHost::Options& options)
{
    SignalingClient::Options signaling = options.signaling;
    signaling.extraCaCertificates = options.extraCaCertificates;
    return signaling;
}

// Like signalingOptions, any captureSegmentName set in options.session is overwritten by the IPC
// one.
SessionManager::Options sessionOptions(const ServiceHost::Options& options)
{
    SessionManager::Options session = options.session;
    // The Target's reader opens the segment the IPC server creates and the agent writes.
    session.captureSegmentName = options.ipc.captureSegmentName;
    return session;
}

} // namespace

// Delegates with a default Options, so every part gets its production defaults.
ServiceHost::ServiceHost()
    : ServiceHost(Options{})
{
}

// Initializers run in member declaration order, which this list follows: settingsController must
// exist before apiClient reads serverUrl() from it, and each later part takes pointers to parts
// built above it. p2pWarmUp, quality, loginMonitor and watchdog are default-constructed in their
// declared slots.
ServiceHost::ServiceHost(const Options& options)
    : settingsController(options.credentialsPath, options.serverUrls)
    , apiClient(settingsController.serverUrl(), ApiClient::Options{.transferTimeout = options.requestTimeout,
                                                                   .extraCaCertificates = options.extraCaCertificates})
    , signalingClient(signalingOptions(options))
    , heartbeat(&apiClient, options.heartbeat)
    , authController(&apiClient, &signalingClient, &heartbeat, &settingsController,
                     AuthController::Options{.heartbeatInterval = options.heartbeatInterval})
    , sessionManager(&apiClient, &signalingClient, sessionOptions(options))
    , server(&authController, &sessionManager, &settingsController, &apiClient, &signalingClient, options.ipc)
{
    // These setters run before any session can start, because the loop that delivers offers is not
    // running yet.
    sessionManager.setHeartbeatService(&heartbeat);
    // Only the password current at construction; later ones arrive through the
    // sessionPasswordChanged connection below.
    sessionManager.setLocalSessionPassword(authController.sessionPassword());
    // The user's stored choices hold from the first session after a restart, not only once set again.
    sessionManager.setTargetFps(settingsController.targetFps());
    sessionManager.setEncoderQuality(settingsController.encoderCrf(), settingsController.encoderPreset());
    sessionManager.setEncoderBitrate(settingsController.encoderBitrateKbps());
    sessionManager.setMonitorIndex(settingsController.captureMonitorIndex());
    sessionManager.setClipboardSharingEnabled(settingsController.clipboardSharingEnabled());
    QObject::connect(&authController, &AuthController::sessionPasswordChanged, &sessionManager,
                     &SessionManager::setLocalSessionPassword);

    // The quality monitor is attached only after the server has started.
    server.start();

    server.attachQualityMonitor(&quality);
    QObject::connect(&sessionManager, &SessionManager::bytesSent, &quality, &ConnectionQualityMonitor::recordBytesSent);
    QObject::connect(&sessionManager, &SessionManager::bytesReceived, &quality,
                     &ConnectionQualityMonitor::recordBytesReceived);
    QObject::connect(&sessionManager, &SessionManager::frameDecoded, &quality,
                     &ConnectionQualityMonitor::recordFrameRendered);
    // Initiating, Handshaking and Connecting leave the monitor as it is, so it runs only from
    // Connected until Idle, Closing or Failed.
    QObject::connect(&sessionManager, &SessionManager::stateChanged, &quality, [this](SessionState state) {
        switch (state) {
        case SessionState::Connected:
            quality.start();
            break;
        case SessionState::Idle:
        case SessionState::Closing:
        case SessionState::Failed:
            quality.stop();
            break;
        case SessionState::Initiating:
        case SessionState::Handshaking:
        case SessionState::Connecting:
            break;
        }
    });

    (void)loginMonitor.start();
    // Sender, signal, receiver and context are all the login monitor, so each new graphical
    // session makes it launch an agent for that session.
    QObject::connect(&loginMonitor, &platform::LogindSessionMonitor::graphicalSessionStarted, &loginMonitor,
                     &platform::LogindSessionMonitor::launchAgentForSession);

    // The routing reads the IPC server: with it as context, an offer after its end reaches nobody.
    QObject::connect(&signalingClient, &SignalingClient::sessionAutoAccept, &server,
                     [this](const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                            const QString& relayToken, const QString& masterSpake2Element) {
                         routeOffer(sessionId, masterClientId, masterEcdhPublicKey, relayToken, masterSpake2Element);
                     });

    // The timer is only connected here; it does not run until startWatchdog.
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [] { platform::notifySystemd("WATCHDOG=1"); });
}

ServiceHost::~ServiceHost() = default;

void ServiceHost::startAuthentication()
{
    // Returns at once; the login or registration continues through the controller's own signals.
    authController.autoAuth();
}

void ServiceHost::startWatchdog(std::chrono::milliseconds interval)
{
    // A QTimer repeats by default, so this pings on every interval; calling it again restarts the
    // timer with the new interval.
    watchdog.start(interval);
}

void ServiceHost::stop()
{
    // The login monitor goes first, so no agent is launched while the IPC server is shutting down.
    loginMonitor.stop();
    server.stop();
}

void ServiceHost::routeOffer(const QString& sessionId, const QString& masterClientId,
                             const QString& masterEcdhPublicKey, const QString& relayToken,
                             const QString& masterSpake2Element)
{
    // The engine's capture reads the segment that the agent writes, so a session is accepted only
    // while an agent is connected to the IPC server.
    if (server.hasConnectedAgent()) {
        sessionManager.acceptSession(sessionId, masterClientId, masterEcdhPublicKey, relayToken, masterSpake2Element);
        return;
    }
    // The Master learns the reason from the backend; the engine stays out of it.
    spdlog::info("No agent connected; declining session {}", escapeForLog(sessionId.toStdString()));
    // The session is closed through the backend with the reason "target_unavailable", so the offer
    // is not left open.
    apiClient.closeSession(sessionId, QStringLiteral("target_unavailable"), 0);
}

} // namespace kivanto
