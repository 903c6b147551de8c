/*
 * Keeps the application's settings in two QSettings stores. A per-user native store holds display,
 * network, favourite and history values. An INI credentials file at a given path holds the client
 * ID, device secret, session password and unattended-access flag. Every read goes through
 * type-checked helpers that fall back to a default. Each credential setter goes through
 * writeCredential, which narrows the file-creation mask, syncs and chmods the file to 0600. The
 * constructor creates the file's folder, migrates credentials from older stores, then enforces the
 * file's mode. Server URLs are a fixed list with a rotating index for failover.
 */
#include "core/SettingsController.h"

#include "core/BuildConfig.h"
#include "core/QtFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace kivanto {

namespace {

// The recent list is cut to its newest 10 entries; the favourites list stops growing at 20.
constexpr int MaxRecentPartnerIds = 10;
constexpr int MaxFavoritePartnerIds = 20;
// A legacy store this small after the scrub holds nothing but empty group headers.
constexpr qint64 LegacyStoreDeleteBelowBytes = 64;

const QString kLegacyApplication = QStringLiteral("KivantoService");

const QString kClientIdKey = QStringLiteral("auth/clientId");
const QString kDeviceSecretKey = QStringLiteral("auth/deviceSecret");
const QString kSessionPasswordKey = QStringLiteral("auth/sessionPassword");
const QString kUnattendedAccessKey = QStringLiteral("advanced/unattendedAccess");

// Makes the credentials file readable and writable by its owner only. A missing file is not an
// error, since nothing has been written to it yet.
void enforceCredentialsMode(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    if (::chmod(nativePath.constData(), S_IRUSR | S_IWUSR) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return;
        }
        spdlog::warn("SettingsController: chmod 0600 on {} failed: {}", path, std::strerror(error));
    }
}

// Restricts the process's file-creation mask for one write sequence. The mask is process-wide, so the
// scope is kept as short as the write.
class PrivateFileMask {
public:
    // umask returns the old mask, which is kept so the destructor can restore it exactly. S_IRWXG
    // | S_IRWXO gives files created meanwhile no group or other permission bits.
    PrivateFileMask()
        : previous(::umask(S_IRWXG | S_IRWXO))
    {
    }
    ~PrivateFileMask() { ::umask(previous); }
    PrivateFileMask(const PrivateFileMask&) = delete;
    PrivateFileMask& operator=(const PrivateFileMask&) = delete;

private:
    mode_t previous;
};

// Readers that fall back to the default when a stored value has the wrong type, so a hand-edited or
// corrupted store never yields a half-parsed value.
QString readText(const QSettings& store, const QString& key, const QString& fallback = {})
{
    const QVariant value = store.value(key);
    if (value.typeId() == QMetaType::QString) {
        return value.toString();
    }
    return fallback;
}

// Accepts whole numbers stored as Int or LongLong, or as text that trims to a number, which is how
// the INI format reads numbers back. A value outside the int range falls back; for example,
// "3000000000" gives the fallback.
int readInt(const QSettings& store, const QString& key, int fallback)
{
    const QVariant value = store.value(key);
    bool ok = false;
    qlonglong number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        number = value.toLongLong(&ok);
        break;
    case QMetaType::QString:
        number = value.toString().trimmed().toLongLong(&ok);
        break;
    default:
        return fallback;
    }
    if (!ok || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(number);
}

bool readBool(const QSettings& store, const QString& key, bool fallback)
{
    const QVariant value = store.value(key);
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // Text values accept true, false, 1 or 0, in any case and with spaces around them; "yes" or
    // any other text falls back.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) {
            return true;
        }
        if (text == QLatin1String("false") || text == QLatin1String("0")) {
            return false;
        }
    }
    return fallback;
}

QStringList readTextList(const QSettings& store, const QString& key)
{
    const QVariant value = store.value(key);
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList();
    }
    // The INI format stores a one-entry list as a plain value.
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) {
        return {value.toString()};
    }
    return {};
}

QString withoutSpaces(const QString& id)
{
    // Only the space character is removed, so an ID typed as "123 456 789" is stored as
    // "123456789"; tabs and other whitespace stay.
    QString result = id;
    result.remove(QLatin1Char(' '));
    return result;
}

// Removes the four credential keys from a store that should no longer hold them, and writes the
// change out at once.
void removeLegacyKeys(QSettings& store)
{
    store.remove(kClientIdKey);
    store.remove(kDeviceSecretKey);
    store.remove(kSessionPasswordKey);
    store.remove(kUnattendedAccessKey);
    store.sync();
}

} // namespace

// Uses the fixed credentials path and the built-in server list.
SettingsController::SettingsController(QObject* parent)
    : SettingsController(kCredentialsPath, defaultServerUrls(), parent)
{
}

SettingsController::SettingsController(const QString& credentialsPath, const QList<QUrl>& serverUrls, QObject* parent)
    : QObject(parent)
    , userStore(QSettings::NativeFormat, QSettings::UserScope, kOrganisation, kUserApplication)
    , credentialsStore(credentialsPath, QSettings::IniFormat)
    , credentialsPath(credentialsPath)
    , urls(serverUrls)
{
    // The folder must exist before the INI file can be written during migration.
    QDir().mkpath(QFileInfo(credentialsPath).absolutePath());
    migrateCredentialsToMachineScope();
    // Also runs when nothing was migrated, so an existing file with wider permissions is narrowed
    // at every start.
    enforceCredentialsMode(credentialsPath);
}

SettingsController::~SettingsController() = default;

QList<QUrl> SettingsController::defaultServerUrls()
{
    return {QUrl(QString::fromUtf8(buildconfig::PrimaryServerUrl)),
            QUrl(QString::fromUtf8(buildconfig::FallbackServerUrl))};
}

QString SettingsController::language() const
{
    // Qt writes the INI group "general" as [%General], which a later process reads back as "General": what an earlier
    // run stored is found under that name.
    const QString code = readText(userStore, QStringLiteral("general/language"));
    return code.isEmpty() ? readText(userStore, QStringLiteral("General/language")) : code;
}

void SettingsController::setLanguage(const QString& code)
{
    userStore.setValue(QStringLiteral("general/language"), code);
}

int SettingsController::displayMode() const
{
    // Mode 1 is the default. targetFps, encoderCrf, encoderBitrateKbps and encoderPreset all
    // derive from this value.
    return readInt(userStore, QStringLiteral("display/mode"), 1);
}

void SettingsController::setDisplayMode(int mode)
{
    userStore.setValue(QStringLiteral("display/mode"), mode);
}

bool SettingsController::clipboardSharingEnabled() const
{
    return readBool(userStore, QStringLiteral("display/clipboardSharing"), true);
}

void SettingsController::setClipboardSharingEnabled(bool enabled)
{
    userStore.setValue(QStringLiteral("display/clipboardSharing"), enabled);
}

int SettingsController::captureMonitorIndex() const
{
    return readInt(userStore, QStringLiteral("display/monitorIndex"), 0);
}

void SettingsController::setCaptureMonitorIndex(int index)
{
    userStore.setValue(QStringLiteral("display/monitorIndex"), index);
}

int SettingsController::displayScaleMode() const
{
    return readInt(userStore, QStringLiteral("display/scaleMode"), 0);
}

void SettingsController::setDisplayScaleMode(int mode)
{
    userStore.setValue(QStringLiteral("display/scaleMode"), mode);
}

// Mode 0 favours picture quality; every other mode favours speed.
int SettingsController::targetFps() const
{
    return targetFpsForMode(displayMode());
}

int SettingsController::targetFpsForMode(int mode)
{
    // Static, so a caller can ask for a mode's frame rate without a store. Mode 0 gives 24; any
    // other value, unknown modes included, gives 20.
    return mode == 0 ? 24 : 20;
}

int SettingsController::encoderCrf() const
{
    return displayMode() == 0 ? 23 : 45;
}

int SettingsController::encoderBitrateKbps() const
{
    return displayMode() == 0 ? 3000 : 1500;
}

QString SettingsController::encoderPreset() const
{
    return displayMode() == 0 ? QStringLiteral("8") : QStringLiteral("13");
}

bool SettingsController::autoReconnect() const
{
    return readBool(userStore, QStringLiteral("network/autoReconnect"), true);
}

void SettingsController::setAutoReconnect(bool enabled)
{
    userStore.setValue(QStringLiteral("network/autoReconnect"), enabled);
}

int SettingsController::maxReconnectAttempts() const
{
    return readInt(userStore, QStringLiteral("network/maxReconnectAttempts"), 10);
}

void SettingsController::setMaxReconnectAttempts(int count)
{
    userStore.setValue(QStringLiteral("network/maxReconnectAttempts"), count);
}

bool SettingsController::minimizeToTray() const
{
    return readBool(userStore, QStringLiteral("advanced/minimizeToTray"), true);
}

void SettingsController::setMinimizeToTray(bool enabled)
{
    userStore.setValue(QStringLiteral("advanced/minimizeToTray"), enabled);
}

QStringList SettingsController::favoritePartnerIds() const
{
    return readTextList(userStore, QStringLiteral("favorites/partnerIds"));
}

void SettingsController::addFavoritePartnerId(const QString& id)
{
    const QString cleaned = withoutSpaces(id);
    if (cleaned.isEmpty()) {
        return;
    }
    QStringList favorites = favoritePartnerIds();
    // A duplicate is ignored. Once 20 favourites are stored, a new one is dropped silently instead
    // of replacing an old one.
    if (favorites.contains(cleaned) || favorites.size() >= MaxFavoritePartnerIds) {
        return;
    }
    favorites.append(cleaned);
    userStore.setValue(QStringLiteral("favorites/partnerIds"), favorites);
}

void SettingsController::removeFavoritePartnerId(const QString& id)
{
    QStringList favorites = favoritePartnerIds();
    // The ID is cleaned the same way as when it was added, so "123 456" removes "123456".
    favorites.removeAll(withoutSpaces(id));
    userStore.setValue(QStringLiteral("favorites/partnerIds"), favorites);
}

QStringList SettingsController::recentPartnerIds() const
{
    return readTextList(userStore, QStringLiteral("history/recentPartnerIds"));
}

void SettingsController::addRecentPartnerId(const QString& id)
{
    const QString cleaned = withoutSpaces(id);
    if (cleaned.isEmpty()) {
        return;
    }
    QStringList recent = recentPartnerIds();
    // Removing the ID before prepending it moves a repeated ID to the front instead of listing it
    // twice. For example, with [B, A], adding A gives [A, B].
    recent.removeAll(cleaned);
    recent.prepend(cleaned);
    // Trims from the end, so the oldest entries beyond 10 are the ones dropped.
    while (recent.size() > MaxRecentPartnerIds) {
        recent.removeLast();
    }
    userStore.setValue(QStringLiteral("history/recentPartnerIds"), recent);
}

QString SettingsController::partnerMacAddress(const QString& id) const
{
    // Keyed by the ID exactly as given, with no space removal, unlike the favourite and recent
    // lists.
    return readText(userStore, QStringLiteral("wol/") + id);
}

void SettingsController::setPartnerMacAddress(const QString& id, const QString& mac)
{
    userStore.setValue(QStringLiteral("wol/") + id, mac);
}

QString SettingsController::turnServer() const
{
    // Falls back to the built-in TURN server when no text is stored.
    return readText(userStore, QStringLiteral("network/turnServer"), QString::fromUtf8(buildconfig::DefaultTurnServer));
}

QString SettingsController::turnUsername() const
{
    return readText(userStore, QStringLiteral("network/turnUsername"), QStringLiteral("kivanto"));
}

QString SettingsController::turnPassword() const
{
    return readText(userStore, QStringLiteral("network/turnPassword"));
}

QString SettingsController::savedClientId() const
{
    // Credentials are read from the INI file only; the user store is consulted just during
    // migration.
    return readText(credentialsStore, kClientIdKey);
}

void SettingsController::setSavedClientId(const QString& id)
{
    writeCredential(kClientIdKey, id);
}

QString SettingsController::deviceSecret() const
{
    return readText(credentialsStore, kDeviceSecretKey);
}

void SettingsController::setDeviceSecret(const QString& secret)
{
    writeCredential(kDeviceSecretKey, secret);
}

QString SettingsController::savedSessionPassword() const
{
    return readText(credentialsStore, kSessionPasswordKey);
}

void SettingsController::setSavedSessionPassword(const QString& password)
{
    writeCredential(kSessionPasswordKey, password);
}

bool SettingsController::unattendedAccessEnabled() const
{
    return readBool(credentialsStore, kUnattendedAccessKey, false);
}

void SettingsController::setUnattendedAccessEnabled(bool enabled)
{
    // A bool goes through the same private write path as the secrets.
    writeCredential(kUnattendedAccessKey, enabled);
}

bool SettingsController::isRegistered() const
{
    return !savedClientId().isEmpty() && !deviceSecret().isEmpty();
}

QList<QUrl> SettingsController::serverUrls() const
{
    return urls;
}

QUrl SettingsController::serverUrl() const
{
    // An index out of range falls back to urls.value(0). When the list is empty, that is an empty
    // QUrl.
    if (serverIndex >= 0 && serverIndex < urls.size()) {
        return urls.at(serverIndex);
    }
    return urls.value(0);
}

void SettingsController::switchToNextServer()
{
    if (!urls.isEmpty()) {
        // Wraps around: with two URLs the index goes 0, 1, 0, and so on. With an empty list the
        // index stays as it is, and the log line shows an empty URL.
        serverIndex = (serverIndex + 1) % static_cast<int>(urls.size());
    }
    spdlog::info("Server failover: switched to {}", serverUrl());
}

void SettingsController::writeCredential(const QString& key, const QVariant& value)
{
    // The mask must be in place before sync, which may create the file. The chmod afterwards also
    // narrows a file that already existed with wider bits.
    const PrivateFileMask mask;
    credentialsStore.setValue(key, value);
    credentialsStore.sync();
    enforceCredentialsMode(credentialsPath);
}

void SettingsController::migrateCredentialsToMachineScope()
{
    // The legacy store is the system-scope settings under the old application name.
    QSettings legacyStore(QSettings::NativeFormat, QSettings::SystemScope, kOrganisation, kLegacyApplication);

    // Migration runs only while the credentials file has no client ID, so a finished migration is
    // not redone. The legacy-key cleanup below still runs on each start unless a write fails.
    if (readText(credentialsStore, kClientIdKey).isEmpty()) {
        QString clientId = readText(userStore, kClientIdKey);
        QString secret = readText(userStore, kDeviceSecretKey);
        QString password = readText(userStore, kSessionPasswordKey);
        // The user store wins. The legacy store only fills values the user store lacks, and it is
        // consulted only when the user store lacks the ID or the secret.
        if (clientId.isEmpty() || secret.isEmpty()) {
            auto fillFromLegacy = [&legacyStore](QString& value, const QString& key) {
                if (value.isEmpty()) {
                    value = readText(legacyStore, key);
                }
            };
            fillFromLegacy(clientId, kClientIdKey);
            fillFromLegacy(secret, kDeviceSecretKey);
            fillFromLegacy(password, kSessionPasswordKey);
        }
        // Nothing is written without both the ID and the secret. A password found alone is not
        // migrated; it is then removed along with the legacy keys below.
        if (!clientId.isEmpty() && !secret.isEmpty()) {
            {
                // The inner scope restores the mask before the verifying reads below.
                const PrivateFileMask mask;
                credentialsStore.setValue(kClientIdKey, clientId);
                credentialsStore.setValue(kDeviceSecretKey, secret);
                if (!password.isEmpty()) {
                    credentialsStore.setValue(kSessionPasswordKey, password);
                }
                credentialsStore.sync();
                enforceCredentialsMode(credentialsPath);
            }
            // The legacy copies are the only other copy of the device identity: they go only once the
            // new file is known to hold it.
            const bool written =
                credentialsStore.status() == QSettings::NoError && QFileInfo::exists(credentialsPath)
                && readText(QSettings(credentialsPath, QSettings::IniFormat), kClientIdKey) == clientId
                && readText(QSettings(credentialsPath, QSettings::IniFormat), kDeviceSecretKey) == secret;
            // Returning here skips the cleanup below, so the old copies survive and the next start
            // tries again.
            if (!written) {
                spdlog::warn("SettingsController: could not write credentials to {}; legacy copies kept",
                             credentialsStore.fileName());
                return;
            }
            spdlog::info("SettingsController: migrated credentials to {}", credentialsStore.fileName());
        }
    }

    // Reached after a successful migration, or when nothing needed migrating; removes the
    // credential keys from both older stores.
    removeLegacyKeys(userStore);
    removeLegacyKeys(legacyStore);
    const QString legacyFile = legacyStore.fileName();
    if (!legacyFile.isEmpty()) {
        const QFileInfo info(legacyFile);
        // A file under 64 bytes is taken to hold only empty group headers after the scrub, so it
        // is deleted; a larger one keeps its other settings.
        if (info.exists() && info.size() < LegacyStoreDeleteBelowBytes) {
            QFile::remove(legacyFile);
        }
    }
}

} // namespace kivanto
