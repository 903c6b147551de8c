#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QTimer;

namespace kivanto {

class ApiClient;
class HeartbeatService;
class SettingsController;
class SignalingClient;

// The service's account state machine. Registers the machine by its fingerprint or logs it in with the stored
// credentials, retries every failure after 20 s, forgets the stored client ID on a credential error, moves to
// the other backend after two other failures, and once authenticated connects signaling and starts the
// heartbeat. It also owns the session password a partner must give, and the six-digit pairing code, renewed
// every 5 minutes and sent over signaling while the socket is open. Signaling that gave up reconnecting during an
// outage starts a new cycle at the first heartbeat the backend answers again.
// The four collaborators are not owned and must outlive it. Lives on the service's main thread.
class AuthController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultRetryInterval{20000};
    static constexpr std::chrono::milliseconds DefaultPairingInterval{300000};
    static constexpr std::chrono::milliseconds DefaultHeartbeatInterval{30000};

    // Values that tests inject; the defaults are production's.
    struct Options {
        std::chrono::milliseconds retryInterval = DefaultRetryInterval;     // from a failure to the next attempt
        std::chrono::milliseconds pairingInterval = DefaultPairingInterval; // the pairing-code rotation
        std::chrono::milliseconds heartbeatInterval = DefaultHeartbeatInterval;
    };

    AuthController(ApiClient* api, SignalingClient* signaling, HeartbeatService* heartbeat,
                   SettingsController* settings, QObject* parent = nullptr);
    AuthController(ApiClient* api, SignalingClient* signaling, HeartbeatService* heartbeat,
                   SettingsController* settings, const Options& options, QObject* parent = nullptr);
    ~AuthController() override;

    // One registration or login attempt; the answer arrives through the REST client's signals.
    void autoAuth();
    void logout();

    QString clientId() const;
    bool isAuthenticated() const { return authenticatedFlag; }
    QString sessionPassword() const { return currentSessionPassword; }
    QString pairingHash() const { return currentPairingHash; }
    // False from a lost signaling link, an unanswered request or a failed heartbeat until signaling is confirmed
    // again and requests are answered: while false, no session can reach this machine.
    bool isBackendReachable() const { return backendReachable; }

    // Takes the password as given; callers run validatePassword on a password the user chose.
    void setSessionPassword(const QString& password);
    // Forgets the stored choice and makes a fresh random password, which is not stored.
    void regenerateSessionPassword();

    // Empty when acceptable, else the first rule the password breaks, translated.
    static QString validatePassword(const QString& password);

signals:
    void pairingHashChanged(const QString& hash);
    void authenticated(const QString& clientId, const QString& companyName);
    void authenticationFailed(const QString& error);
    void loggedOut();
    void sessionPasswordChanged(const QString& password);
    void backendReachableChanged(bool reachable);

private slots:
    void onAutoRegisterSuccess(const QString& clientId, const QString& deviceSecret, const QString& token,
                               const QString& companyName);
    void onAuthSuccess(const QString& clientId, const QString& token, const QString& companyName);
    void onAuthError(const QString& error);
    void onSignalingConnected();
    void onTokenExpired();

private:
    static QString generateSessionPassword();
    void regeneratePairingCode();
    void sendPairingCode();
    void startPostAuthServices(const QString& clientId, const QString& companyName);
    void onBackendFailure();
    void onSignalingLost();
    void onHeartbeatSent();
    void setBackendReachable(bool reachable);

    ApiClient* api;
    SignalingClient* signaling;
    HeartbeatService* heartbeat;
    SettingsController* settings;
    bool authenticatedFlag = false;
    QString currentSessionPassword;
    QString pairingCode; // six decimal digits
    QString currentPairingHash;
    QTimer* retryTimer;   // single shot: the next attempt after a failure
    QTimer* pairingTimer; // repeating: the pairing-code rotation, from construction to destruction
    int failureCount = 0; // since the last success or server switch
    bool reAuthInProgress = false;
    bool signalingConfirmed = false; // AUTH_OK seen and the link not lost since
    bool requestsFailing = false;    // the last heartbeat failed, or a request got no answer since it
    bool backendReachable = true;
    const std::chrono::milliseconds heartbeatInterval;
};

} // namespace kivanto
