#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class QNetworkReply;

namespace kivanto {

// The Ed25519 public key every update artifact must verify against (32 raw bytes, fixed when the project is
// configured). Empty in an unconfigured build, which then refuses every artifact.
extern const QByteArray kUpdatePublicKey;

// Looks for a newer Linux build on the update server, downloads it on request and keeps it only when its SHA-256
// and Ed25519 signature match the manifest. Nothing is installed: the window hands the file over to the user.
class UpdateService : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString baseUrl;      // the update server
        QByteArray publicKey; // raw Ed25519 key the artifact must verify against
        // The whole artifact is held in memory for its checks: a larger one is refused while it downloads.
        qint64 maxArtifactBytes = 512 * 1024 * 1024;
    };

    explicit UpdateService(QObject* parent = nullptr);
    // The update server's base address and the verification key; production uses the configured ones.
    UpdateService(const QString& baseUrl, const QByteArray& publicKey, QObject* parent = nullptr);
    UpdateService(Options options, QObject* parent = nullptr);

    void checkForUpdate();
    void downloadAndInstall(const QString& url);

    // Whether `latest` is newer than `current`: dotted parts compared as numbers, a missing, non-numeric or
    // out-of-range part counting as 0.
    static bool isNewerVersion(const QString& latest, const QString& current);

signals:
    void updateAvailable(const QString& version, const QString& downloadUrl, const QString& releaseNotes);
    void downloadProgress(int percent);
    void readyToInstall(const QString& installerPath);
    void updateError(const QString& error);

private:
    void onManifestReceived(QNetworkReply* reply);
    void onDownloadFinished(QNetworkReply* reply);
    // The saved file's name from the manifest's download address.
    QString artifactName() const;
    // Empty when the signature verifies; otherwise the updateError text (the reason is logged).
    QString verifySignature(const QByteArray& body, const QString& path) const;

    QNetworkAccessManager networkManager;
    QString manifestUrl;
    QString latestVersion;
    QString releaseNotes;
    QString downloadUrl;
    QString expectedSha256;
    QString signature;
    const QByteArray publicKey;
    const qint64 maxArtifactBytes;
};

} // namespace kivanto
