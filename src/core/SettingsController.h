#pragma once

#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kivanto {

// The one settings class of both programs. It holds the user's preferences (Qt's settings store of the
// process's user) and the device credentials (an INI file only the service's user may read), the two
// backend URLs with the index of the one in use, and the encoder values of the display mode.
// Owned and used by one thread; every call returns at once.
class SettingsController : public QObject {
    Q_OBJECT

public:
    static inline const QString kCredentialsPath = QStringLiteral("/var/lib/kivanto/credentials.conf");
    // The user store's names, shared with the desktop client's application: other user settings of the desktop
    // client (the portal's restore token) land in the same file.
    static inline const QString kOrganisation = QStringLiteral("Kivanto");
    static inline const QString kUserApplication = QStringLiteral("KivantoClient");

    explicit SettingsController(QObject* parent = nullptr);
    // Lets tests redirect the credentials file and the backend URLs; production uses the defaults.
    SettingsController(const QString& credentialsPath, const QList<QUrl>& serverUrls, QObject* parent = nullptr);
    ~SettingsController() override;

    static QList<QUrl> defaultServerUrls();

    QString language() const;
    void setLanguage(const QString& code);

    int displayMode() const;
    void setDisplayMode(int mode);
    bool clipboardSharingEnabled() const;
    void setClipboardSharingEnabled(bool enabled);
    int captureMonitorIndex() const;
    void setCaptureMonitorIndex(int index);
    int displayScaleMode() const;
    void setDisplayScaleMode(int mode);

    int targetFps() const;
    // The frame rate a display mode gives, for texts that must tell the user what the mode does.
    static int targetFpsForMode(int mode);
    int encoderCrf() const;
    int encoderBitrateKbps() const;
    QString encoderPreset() const;

    bool autoReconnect() const;
    void setAutoReconnect(bool enabled);
    int maxReconnectAttempts() const;
    void setMaxReconnectAttempts(int count);

    bool minimizeToTray() const;
    void setMinimizeToTray(bool enabled);

    QStringList favoritePartnerIds() const;
    void addFavoritePartnerId(const QString& id);
    void removeFavoritePartnerId(const QString& id);
    QStringList recentPartnerIds() const;
    void addRecentPartnerId(const QString& id);

    QString partnerMacAddress(const QString& id) const;
    void setPartnerMacAddress(const QString& id, const QString& mac);

    QString turnServer() const;
    QString turnUsername() const;
    QString turnPassword() const;

    QString savedClientId() const;
    void setSavedClientId(const QString& id);
    QString deviceSecret() const;
    void setDeviceSecret(const QString& secret);
    QString savedSessionPassword() const;
    void setSavedSessionPassword(const QString& password);
    bool unattendedAccessEnabled() const;
    void setUnattendedAccessEnabled(bool enabled);

    bool isRegistered() const;

    QList<QUrl> serverUrls() const;
    QUrl serverUrl() const;
    void switchToNextServer();

private:
    void migrateCredentialsToMachineScope();
    void writeCredential(const QString& key, const QVariant& value);

    QSettings userStore;
    QSettings credentialsStore;
    int serverIndex = 0;
    QString credentialsPath;
    QList<QUrl> urls;
};

} // namespace kivanto
