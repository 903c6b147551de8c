#pragma once

#include "core/ConnectionQualityMonitor.h"
#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "ipc/server/ServiceIpcServer.h"
#include "network/backend/ApiClient.h"
#include "network/backend/HeartbeatService.h"
#include "network/backend/SignalingClient.h"
#include "network/transport/P2PWarmUp.h"
#include "platform/LogindSessionMonitor.h"
#include "session/SessionManager.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>

namespace kivanto {

// The service's object graph: the account objects, the session engine, the IPC server, the quality monitor
// and the login monitor, built and wired in that order, without Qt parents. Members are declared in
// construction order, so they are destroyed in reverse: the IPC server and the quality monitor go before the
// engine, whose destructor still ends a running session and emits. Every connection has its receiver as
// context, so nothing reaches an object that is already gone.
//
// Lives on the main thread, inside the running QCoreApplication. Its one thread of its own readies peer to peer
// at start-up, so the first session does not wait for it.
class ServiceHost {
public:
    // Values that tests inject; the defaults are production's.
    struct Options {
        QString credentialsPath = SettingsController::kCredentialsPath;
        QList<QUrl> serverUrls = SettingsController::defaultServerUrls();
        // Appended to the system's trust anchors; verification stays required.
        QList<QSslCertificate> extraCaCertificates{};
        ServiceIpcServer::Options ipc{};
        // The engine's relay node and transports; its capture segment is always the IPC server's.
        SessionManager::Options session{};
        HeartbeatService::Options heartbeat{};
        // How long a backend request may stay unanswered, and how often the heartbeat goes out.
        std::chrono::milliseconds requestTimeout = ApiClient::DefaultTransferTimeout;
        std::chrono::milliseconds heartbeatInterval = AuthController::DefaultHeartbeatInterval;
        // Signaling's back-off and connect time-out; its CA certificates are the ones above.
        SignalingClient::Options signaling{};
    };

    ServiceHost();
    explicit ServiceHost(const Options& options);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Logs the device in or registers it; everything after runs asynchronously.
    void startAuthentication();
    // Pings the service manager every `interval` from the event loop, so a stalled loop stops the pings.
    void startWatchdog(std::chrono::milliseconds interval);
    // The first half of the stop, before the objects go: the login monitor, then the IPC server.
    void stop();

    SettingsController& settings() { return settingsController; }
    ApiClient& api() { return apiClient; }
    SignalingClient& signaling() { return signalingClient; }
    HeartbeatService& heartbeatService() { return heartbeat; }
    AuthController& auth() { return authController; }
    SessionManager& session() { return sessionManager; }
    ServiceIpcServer& ipcServer() { return server; }
    ConnectionQualityMonitor& qualityMonitor() { return quality; }

private:
    void routeOffer(const QString& sessionId, const QString& masterClientId, const QString& masterEcdhPublicKey,
                    const QString& relayToken, const QString& masterSpake2Element);

    P2PWarmUp p2pWarmUp; // first: the sooner it starts, the less a first session can find left to do
    SettingsController settingsController;
    ApiClient apiClient;
    SignalingClient signalingClient;
    HeartbeatService heartbeat;
    AuthController authController;
    SessionManager sessionManager;
    ServiceIpcServer server;
    ConnectionQualityMonitor quality;
    platform::LogindSessionMonitor loginMonitor;
    QTimer watchdog;
};

} // namespace kivanto
