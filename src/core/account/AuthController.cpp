/*
 * Drives the machine's account life cycle from the backend's answers: autoAuth asks the REST
 * client to log in or register, and its success, error and token-expiry signals lead either to
 * startPostAuthServices or to a single-shot retry. Once logged in it connects signaling and starts
 * the heartbeat. Backend reachability is derived from two inputs, signalingConfirmed and
 * requestsFailing, and setBackendReachable emits only on a change. The pairing code rotates on its
 * own timer and is pushed over signaling whenever the socket is open. Session passwords are drawn
 * from the system's secure random source.
 */
#include "core/account/AuthController.h"

#include "core/LogText.h"
#include "core/MachineFingerprint.h"
#include "core/PasswordRule.h"
#include "core/QtFormat.h"
#include "core/SettingsController.h"
#include "network/backend/ApiClient.h"
#include "network/backend/HeartbeatService.h"
#include "network/backend/SignalingClient.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <utility>

namespace kivanto {

namespace {

// Generated passwords are this long or one longer.
constexpr int MinPasswordLength = 7; // UTF-16 code units
// Inclusive bounds of the six-digit pairing code; the draw adds one to the upper bound because
// bounded() excludes it.
constexpr int LowestPairingCode = 100000;
constexpr int HighestPairingCode = 999999;

// Alphabets of generated passwords; l, I, O, 0 and 1 are left out because they are easily misread.
constexpr char16_t LowerAlphabet[] = u"abcdefghijkmnopqrstuvwxyz";
constexpr char16_t UpperAlphabet[] = u"ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr char16_t DigitAlphabet[] = u"23456789";

// Backend error texts that mean the stored identity is no longer valid, so only a new registration helps.
const char* const CredentialErrorMarkers[] = {"Invalid device credentials", "Client not found", "Invalid client_id"};

// The match is a case-insensitive substring test, so a marker inside a longer server message still
// counts.
bool isCredentialError(const QString& error)
{
    for (const char* marker : CredentialErrorMarkers) {
        if (error.contains(QLatin1String(marker), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// Base64 of the UTF-8 bytes of "clientId:code": client "abc" with code "123456" encodes the text
// "abc:123456". Base64 output is ASCII, so fromLatin1 decodes it exactly.
QString pairingHashOf(const QString& clientId, const QString& code)
{
    return QString::fromLatin1((clientId + QLatin1Char(':') + code).toUtf8().toBase64());
}

// The session password guards remote control of the machine, so every draw comes from the system's
// cryptographically secure source.
quint32 secureDraw()
{
    return QRandomGenerator::system()->generate();
}

// An index below n from a fresh 32-bit draw: draw * n / 2^32, rounded down.
qsizetype indexBelow(qsizetype n)
{
    // The draw is below 2^32, so the result always lies in 0..n-1. For example, n = 8 and draw =
    // 2^31 give 8·2^31 >> 32 = 4.
    return static_cast<qsizetype>((static_cast<quint64>(secureDraw()) * static_cast<quint64>(n)) >> 32);
}

template <size_t N>
QChar pick(const char16_t (&alphabet)[N])
{
    // LowerAlphabet holds 25 letters plus the terminator, so N = 26 and the index falls in 0..24.
    return QChar(alphabet[indexBelow(N - 1)]); // N - 1: without the terminating zero
}

} // namespace

AuthController::AuthController(ApiClient* api, SignalingClient* signaling, HeartbeatService* heartbeat,
                               SettingsController* settings, QObject* parent)
    : AuthController(api, signaling, heartbeat, settings, Options{}, parent)
{
}

AuthController::AuthController(ApiClient* api, SignalingClient* signaling, HeartbeatService* heartbeat,
                               SettingsController* settings, const Options& options, QObject* parent)
    : QObject(parent)
    , api(api)
    , signaling(signaling)
    , heartbeat(heartbeat)
    , settings(settings)
    , retryTimer(new QTimer(this))
    , pairingTimer(new QTimer(this))
    , heartbeatInterval(options.heartbeatInterval)
{
    // A stored password is reused only if it still passes the current rules; otherwise a fresh one
    // is generated and not saved.
    const QString stored = settings->savedSessionPassword();
    currentSessionPassword =
        !stored.isEmpty() && validatePassword(stored).isEmpty() ? stored : generateSessionPassword();

    // The first code is drawn before the timer starts. The client ID is usually still empty here,
    // so the hash stays empty until startPostAuthServices computes it.
    regeneratePairingCode();

    connect(pairingTimer, &QTimer::timeout, this, &AuthController::regeneratePairingCode);
    pairingTimer->start(options.pairingInterval);

    connect(api, &ApiClient::autoRegisterSuccess, this, &AuthController::onAutoRegisterSuccess);
    connect(api, &ApiClient::authSuccess, this, &AuthController::onAuthSuccess);
    connect(api, &ApiClient::authError, this, &AuthController::onAuthError);
    connect(signaling, &SignalingClient::connected, this, &AuthController::onSignalingConnected);
    connect(api, &ApiClient::tokenExpired, this, &AuthController::onTokenExpired);
    connect(api, &ApiClient::requestUnanswered, this, &AuthController::onBackendFailure);
    connect(api, &ApiClient::heartbeatFailed, this, &AuthController::onBackendFailure);
    connect(api, &ApiClient::heartbeatSent, this, &AuthController::onHeartbeatSent);
    connect(signaling, &SignalingClient::disconnected, this, &AuthController::onSignalingLost);

    // Single shot: every failure re-arms it once, and success stops it.
    retryTimer->setSingleShot(true);
    retryTimer->setInterval(options.retryInterval);
    connect(retryTimer, &QTimer::timeout, this, &AuthController::autoAuth);
}

AuthController::~AuthController() = default;

QString AuthController::clientId() const
{
    return api->clientId();
}

void AuthController::autoAuth()
{
    const QString clientName = QSysInfo::machineHostName();
    // Two paths: a stored identity logs in with its device secret, and otherwise the machine
    // registers with its fingerprint and the same secret.
    if (settings->isRegistered()) {
        const QString storedId = settings->savedClientId();
        spdlog::info("Auto-login with stored client ID: {}", storedId);
        api->autoLogin(storedId, settings->deviceSecret(), clientName);
        return;
    }
    spdlog::info("Auto-registering...");
    api->autoRegister(clientName, QCoreApplication::applicationVersion(), getMachineFingerprint(),
                      settings->deviceSecret());
}

void AuthController::logout()
{
    // The pairing timer keeps rotating after logout; the code is only sent again once signaling
    // reconnects.
    heartbeat->stop();
    signaling->disconnect();
    authenticatedFlag = false;
    spdlog::info("Logged out");
    emit loggedOut();
}

void AuthController::onAuthSuccess(const QString& clientId, const QString& /*token*/, const QString& companyName)
{
    spdlog::info("Auto-login successful. Client ID: {}", escapeForLog(clientId.toStdString()));
    startPostAuthServices(clientId, companyName);
}

void AuthController::onAutoRegisterSuccess(const QString& clientId, const QString& deviceSecret,
                                           const QString& /*token*/, const QString& companyName)
{
    settings->setSavedClientId(clientId);
    settings->setDeviceSecret(deviceSecret);
    spdlog::info("Auto-registration successful. Client ID: {}", escapeForLog(clientId.toStdString()));
    startPostAuthServices(clientId, companyName);
}

void AuthController::startPostAuthServices(const QString& clientId, const QString& companyName)
{
    // Stopping the timer keeps an attempt armed by an earlier failure from firing after this
    // success. Clearing reAuthInProgress lets a later token expiry start a new re-authentication.
    retryTimer->stop();
    reAuthInProgress = false;
    failureCount = 0;
    authenticatedFlag = true;
    // The login was answered; reachable again once signaling confirms it.
    requestsFailing = false;
    // The hash is recomputed because the client ID may be new, as after a registration, or may
    // have been empty when the code was drawn.
    if (!pairingCode.isEmpty()) {
        currentPairingHash = pairingHashOf(clientId, pairingCode);
        emit pairingHashChanged(currentPairingHash);
    }
    // The REST client stored the token before it reported the success; it is the one just received.
    signaling->connectToServer(settings->serverUrl(), clientId, api->token());
    heartbeat->start(static_cast<int>(heartbeatInterval.count()));
    emit authenticated(clientId, companyName);
}

void AuthController::onAuthError(const QString& error)
{
    reAuthInProgress = false;
    api->failPendingReplaysOnReAuthError(error);
    // Credential errors also raise the count without resetting it, so one further ordinary failure
    // can then switch servers at once.
    ++failureCount;
    spdlog::warn("Authentication failed (attempt {}): {}. Retrying in 20 seconds...", failureCount,
                 escapeForLog(error.toStdString()));

    if (isCredentialError(error)) {
        if (settings->isRegistered()) {
            spdlog::info("Credential error — clearing client ID, will auto-register on next retry");
            settings->setSavedClientId(QString());
        }
    } else if (failureCount >= 2) {
        settings->switchToNextServer();
        api->setBaseUrl(settings->serverUrl());
        failureCount = 0;
    }

    emit authenticationFailed(error);
    retryTimer->start();
}

void AuthController::onTokenExpired()
{
    // Several requests may report expiry together; only the first one starts a re-authentication
    // until it succeeds or fails.
    if (reAuthInProgress) {
        return;
    }
    reAuthInProgress = true;
    spdlog::warn("Token expired — re-authenticating...");
    heartbeat->stop();
    signaling->disconnect();
    authenticatedFlag = false;
    autoAuth();
}

void AuthController::onSignalingConnected()
{
    signalingConfirmed = true;
    // A confirmed link alone is not enough: after an unanswered request, the flag waits for the
    // next answered heartbeat.
    if (!requestsFailing) {
        setBackendReachable(true);
    }
    sendPairingCode();
}

void AuthController::onSignalingLost()
{
    signalingConfirmed = false;
    // The link this controller closes itself (token expiry, logout) is no outage.
    if (authenticatedFlag) {
        setBackendReachable(false);
    }
}

void AuthController::onBackendFailure()
{
    requestsFailing = true;
    setBackendReachable(false);
}

void AuthController::onHeartbeatSent()
{
    requestsFailing = false;
    if (signalingConfirmed) {
        setBackendReachable(true);
        return;
    }
    // The backend answers again after an outage longer than signaling's reconnect cycle: nothing else would
    // bring signaling back before the token expires, and until then no session can reach this machine.
    if (authenticatedFlag && signaling->hasGivenUp()) {
        spdlog::info("Backend answers again; signaling starts a new reconnect cycle");
        signaling->connectToServer(settings->serverUrl(), api->clientId(), api->token());
    }
}

void AuthController::setBackendReachable(bool reachable)
{
    // Emitting only on a change keeps repeated failures from flooding listeners with the same
    // state.
    if (reachable == backendReachable) {
        return;
    }
    backendReachable = reachable;
    if (reachable) {
        spdlog::info("Backend reachable again");
    } else {
        spdlog::warn("Backend unreachable — no session can be received until it answers again");
    }
    emit backendReachableChanged(reachable);
}

void AuthController::regeneratePairingCode()
{
    // The code lets a partner pair with this machine, so it comes from the system's secure source.
    pairingCode = QString::number(QRandomGenerator::system()->bounded(LowestPairingCode, HighestPairingCode + 1));
    // Before the first login the ID is empty, so the previous hash, possibly empty, is emitted
    // unchanged.
    const QString id = api->clientId();
    if (!id.isEmpty()) {
        currentPairingHash = pairingHashOf(id, pairingCode);
    }
    spdlog::info("Pairing code regenerated");
    emit pairingHashChanged(currentPairingHash);
    sendPairingCode();
}

void AuthController::sendPairingCode()
{
    // With no open socket the code is not sent now; onSignalingConnected sends it on the next
    // connect.
    if (!signaling->isConnected() || pairingCode.isEmpty()) {
        return;
    }
    signaling->sendMessage({{"type", "SET_PAIRING_CODE"}, {"code", pairingCode.toStdString()}});
}

void AuthController::setSessionPassword(const QString& password)
{
    currentSessionPassword = password;
    // The chosen password is persisted, so the constructor reuses it after a restart if it still
    // validates.
    settings->setSavedSessionPassword(password);
    emit sessionPasswordChanged(currentSessionPassword);
}

void AuthController::regenerateSessionPassword()
{
    // Clearing the stored value makes the next start generate a fresh password instead of reviving
    // an old choice.
    settings->setSavedSessionPassword(QString());
    currentSessionPassword = generateSessionPassword();
    emit sessionPasswordChanged(currentSessionPassword);
}

QString AuthController::validatePassword(const QString& password)
{
    return sessionPasswordRuleViolation(password);
}

QString AuthController::generateSessionPassword()
{
    static const QString all =
        QString::fromUtf16(LowerAlphabet) + QString::fromUtf16(UpperAlphabet) + QString::fromUtf16(DigitAlphabet);
    // The top bit of a draw is 0 or 1, so the length is 7 or 8.
    const qsizetype length = MinPasswordLength + static_cast<qsizetype>(secureDraw() >> 31);

    QString password;
    password.reserve(length);
    password.append(pick(LowerAlphabet));
    password.append(pick(UpperAlphabet));
    password.append(pick(DigitAlphabet));
    // The first three characters, one from each class, are followed by fill characters drawn from
    // all 57 symbols (25 + 24 + 8).
    while (password.size() < length) {
        password.append(all.at(indexBelow(all.size())));
    }
    // Fisher-Yates, so the three guaranteed classes do not sit at fixed places.
    for (qsizetype j = length - 1; j >= 1; --j) {
        // k is uniform in 0..j, so with length 8 the first step swaps position 7 with any of the
        // positions 0..7.
        const qsizetype k = indexBelow(j + 1);
        if (k != j) {
            std::swap(password[j], password[k]);
        }
    }
    return password;
}

} // namespace kivanto
