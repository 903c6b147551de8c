/*
 * Fetches a JSON manifest from the update server and, on request, downloads the artifact and keeps
 * it only after checks on the bytes held in memory. checkForUpdate and downloadAndInstall only
 * start requests; the replies finish in onManifestReceived and onDownloadFinished, which schedule
 * their deletion and report through signals. The manifest's members are stored in fields that
 * later calls read: sha256 and signature guard the download, and downloadUrl names the saved file,
 * so a download is checked against the last manifest read. A download must stay under the size
 * bound, match the SHA-256 and then the Ed25519 signature, and only then is written atomically and
 * announced by readyToInstall.
 */
#include "ui/UpdateService.h"

#include "core/BuildConfig.h"
#include "core/QtFormat.h"
#include "ui/ClientVersion.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <climits>
#include <memory>

namespace kivanto {

// Built from the configured hexadecimal text at static initialisation. verifySignature passes it
// as the raw public key, so anything other than 32 bytes makes key creation fail and every
// artifact is refused.
const QByteArray kUpdatePublicKey = QByteArray::fromHex(buildconfig::UpdatePublicKeyHex);

namespace {

// The saved file's name whenever artifactName rejects the name taken from the download address.
const QString DefaultArtifactName = QStringLiteral("KivantoLinux.AppImage");
// Marks a download this object stopped for its size, so that its end is not reported as a network error.
constexpr const char* TooLargeProperty = "kivantoTooLarge";

// A manifest member as text: empty when absent; an error text when present but not a string.
bool readMember(const QJsonObject& manifest, const char* name, QString& target, QString& error)
{
    // value() yields an undefined value for a missing member. This keeps an absent member apart
    // from a present one of the wrong type: a numeric version becomes an error, while a missing
    // release_notes becomes empty.
    const QJsonValue value = manifest.value(QLatin1String(name));
    if (value.isUndefined()) {
        target.clear();
        return true;
    }
    if (!value.isString()) {
        error = QStringLiteral("member \"%1\" is not a string").arg(QLatin1String(name));
        return false;
    }
    target = value.toString();
    return true;
}

// One dotted part as a number. A part past the end of the list, or one that is not a base-10
// integer in int range, counts as 0. For example, "1.2" and "1.2.0" compare equal, and "1.x" reads
// as 1.0.
int versionPart(const QStringList& parts, qsizetype index)
{
    if (index >= parts.size()) {
        return 0;
    }
    bool ok = false;
    const int value = parts[index].toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

UpdateService::UpdateService(QObject* parent)
    : UpdateService(QString::fromUtf8(buildconfig::UpdateServerUrl), kUpdatePublicKey, parent)
{
}

UpdateService::UpdateService(const QString& baseUrl, const QByteArray& publicKey, QObject* parent)
    : UpdateService(Options{.baseUrl = baseUrl, .publicKey = publicKey}, parent)
{
}

// The manifest's address is fixed here from the base: a base X gives X/download/KivantoLinux.json,
// so a trailing slash on the base yields a double slash.
UpdateService::UpdateService(Options options, QObject* parent)
    : QObject(parent)
    , manifestUrl(options.baseUrl + QStringLiteral("/download/KivantoLinux.json"))
    , publicKey(options.publicKey)
    , maxArtifactBytes(options.maxArtifactBytes)
{
}

void UpdateService::checkForUpdate()
{
    spdlog::info("Checking for updates at {}", manifestUrl);
    // The reply stays alive until onManifestReceived schedules its deletion. Checks started one
    // after another each write the same fields when they finish.
    QNetworkReply* reply = networkManager.get(QNetworkRequest(QUrl(manifestUrl)));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onManifestReceived(reply); });
}

bool UpdateService::isNewerVersion(const QString& latest, const QString& current)
{
    const QStringList latestParts = latest.split(QLatin1Char('.'));
    const QStringList currentParts = current.split(QLatin1Char('.'));
    // Walks as many parts as the longer version has and decides at the first pair that differs.
    // For example, latest 1.10.0 against current 1.9.7 is newer at the second part, since 10 > 9;
    // equal versions give false.
    const qsizetype count = std::max(latestParts.size(), currentParts.size());
    for (qsizetype i = 0; i < count; ++i) {
        const int a = versionPart(latestParts, i);
        const int b = versionPart(currentParts, i);
        if (a != b) {
            return a > b;
        }
    }
    return false;
}

void UpdateService::onManifestReceived(QNetworkReply* reply)
{
    // Deletion waits until control returns to the event loop, so the reply can still be read
    // below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        spdlog::warn("Update check failed: {}", reply->errorString());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    QString error;
    // One error text covers three cases in turn: JSON that does not parse, a top level that is not
    // an object, and the first member that is not a string, where the && chain stops.
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
    } else if (!document.isObject()) {
        error = QStringLiteral("the manifest is not a JSON object");
    } else {
        const QJsonObject manifest = document.object();
        // Stored one by one, as read: a bad member leaves the ones before it updated.
        (void)(readMember(manifest, "version", latestVersion, error)
               && readMember(manifest, "download_url", downloadUrl, error)
               && readMember(manifest, "release_notes", releaseNotes, error)
               && readMember(manifest, "sha256", expectedSha256, error)
               && readMember(manifest, "signature", signature, error));
    }
    if (!error.isEmpty()) {
        spdlog::warn("Update manifest parse error: {}", error);
        return;
    }
    spdlog::info("Update check: current={}, latest={}", ClientVersion, latestVersion);
    // An empty or missing version never counts as an update. Otherwise, for example, latest 2.0
    // against current 1.9.3 emits updateAvailable.
    if (latestVersion.isEmpty() || !isNewerVersion(latestVersion, QString::fromUtf8(ClientVersion))) {
        return;
    }
    spdlog::info("Update available: v{}", latestVersion);
    emit updateAvailable(latestVersion, downloadUrl, releaseNotes);
}

void UpdateService::downloadAndInstall(const QString& url)
{
    spdlog::info("Downloading update from {}", url);
    // The url argument is what gets fetched, while the saved file's name comes from the manifest's
    // downloadUrl through artifactName.
    QNetworkReply* reply = networkManager.get(QNetworkRequest(QUrl(url)));
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        // Stopped as soon as the announced or the received size passes the bound, before the rest arrives.
        if (received > maxArtifactBytes || total > maxArtifactBytes) {
            // The property makes the abort and its log happen once, even if more progress arrives.
            // It also tells onDownloadFinished to report the size rather than the error of the
            // cancelled request.
            if (!reply->property(TooLargeProperty).toBool()) {
                spdlog::error("UpdateService: artifact larger than {} bytes, refusing", maxArtifactBytes);
                reply->setProperty(TooLargeProperty, true);
                reply->abort();
            }
            return;
        }
        // No percentage is sent while the total is unknown (not positive). For example, 128 MiB
        // received of 512 MiB emits 25.
        if (total > 0) {
            emit downloadProgress(static_cast<int>(received * 100 / total));
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onDownloadFinished(reply); });
}

QString UpdateService::artifactName() const
{
    // fileName() decodes before it splits, so an encoded "/" or "\" (or NUL, or a leading dot) may still be in
    // the name: such a name could leave the download folder or hide there, and gets the default name.
    const QString name = QUrl(downloadUrl).fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || name.contains(QChar(0))) {
        return DefaultArtifactName;
    }
    // Only these suffixes keep the name, compared case-insensitively: "Kivanto-2.1.appimage" is
    // kept, while "kivanto.exe" gets the default name.
    for (const char* suffix : {".AppImage", ".tar.gz", ".zip"}) {
        if (name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) {
            return name;
        }
    }
    return DefaultArtifactName;
}

QString UpdateService::verifySignature(const QByteArray& body, const QString& path) const
{
    // An absent or empty signature member decodes to nothing and gets its own message. Any other
    // result that is not 64 bytes, the Ed25519 signature size, gets the common failure text.
    const QByteArray decoded = QByteArray::fromBase64(signature.toLatin1());
    if (decoded.isEmpty()) {
        spdlog::error("UpdateService: manifest has no signature, refusing");
        return tr("Update aborted: missing signature.");
    }
    const QString failed = tr("Update aborted: signature verification failed.");
    if (decoded.size() != 64) {
        spdlog::error("UpdateService: signature length {} != 64 (Ed25519)", decoded.size());
        return failed;
    }
    // Both OpenSSL objects are freed by their unique_ptr deleters on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                    static_cast<size_t>(publicKey.size())),
        &EVP_PKEY_free);
    if (!key) {
        spdlog::error("UpdateService: EVP_PKEY_new_raw_public_key failed");
        return failed;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) {
        spdlog::error("UpdateService: EVP_MD_CTX_new failed");
        return failed;
    }
    // Ed25519 signs the message itself, so no digest is named here, and the whole body is verified
    // in one EVP_DigestVerify call rather than in update steps.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        spdlog::error("UpdateService: EVP_DigestVerifyInit failed");
        return failed;
    }
    const int rc = EVP_DigestVerify(
        context.get(), reinterpret_cast<const unsigned char*>(decoded.constData()), static_cast<size_t>(decoded.size()),
        reinterpret_cast<const unsigned char*>(body.constData()), static_cast<size_t>(body.size()));
    // Only 1 means valid. 0 is a bad signature and negative values are errors, and all of them are
    // refused alike.
    if (rc != 1) {
        spdlog::error("UpdateService: Ed25519 signature INVALID for '{}' (rc={})", path, rc);
        return failed;
    }
    spdlog::info("UpdateService: Ed25519 signature verified for '{}'", path);
    return {};
}

void UpdateService::onDownloadFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    // Checked before the error code, because an aborted download also finishes with an error.
    if (reply->property(TooLargeProperty).toBool()) {
        emit updateError(tr("Update aborted: the file is too large."));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        spdlog::error("Update download failed: {}", reply->errorString());
        emit updateError(reply->errorString());
        return;
    }
    const QByteArray body = reply->readAll();
    // Checked again on the body itself, because the progress handler only sees the sizes reported
    // while downloading.
    if (body.size() > maxArtifactBytes) {
        emit updateError(tr("Update aborted: the file is too large."));
        return;
    }
    // A body under 1 KiB is refused before any hashing or writing.
    if (body.size() < 1024) {
        emit updateError(tr("Downloaded file is too small — update aborted."));
        return;
    }

    // Falls back to the temporary folder when the platform reports no download folder. The result
    // of mkpath is not checked, so a folder that cannot be made shows up as the write error below.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(artifactName());

    // Both checks run on the body in memory, before anything is written: a refused download must not replace
    // the user's file of the same name (often the very AppImage they run).
    if (expectedSha256.isEmpty()) {
        spdlog::error("UpdateService: manifest has no sha256 — refusing to install");
        emit updateError(tr("Update aborted: integrity check failed."));
        return;
    }
    // Compared as lowercase hex text. toHex produces lowercase, so the manifest's digest is
    // lowered too, and an uppercase digest still matches.
    const QString actual = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    const QString expected = expectedSha256.toLower();
    if (actual != expected) {
        spdlog::error("SHA-256 mismatch for '{}': expected={}, actual={}", path, expected, actual);
        emit updateError(tr("Update aborted: integrity check failed."));
        return;
    }
    spdlog::info("SHA-256 verified for '{}'", path);
    // The signature is checked over the same in-memory body whose hash just matched.
    if (const QString refusal = verifySignature(body, path); !refusal.isEmpty()) {
        emit updateError(refusal);
        return;
    }

    // Written to a temporary file beside the target and renamed over it, so the old file stays whole until then.
    QSaveFile file(path);
    // A short write counts as a failure. cancelWriting discards the temporary file, so the file at
    // path stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size()) {
        file.cancelWriting();
        emit updateError(tr("Cannot write to %1.").arg(folder));
        return;
    }
    // Only AppImage files get mode 0755, set before commit. If setting it fails, the failure is
    // only logged and the file is still committed.
    if (path.endsWith(QLatin1String(".AppImage"), Qt::CaseInsensitive)
        && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                | QFileDevice::ExeOther)) {
        spdlog::warn("chmod 0755 failed on {}", path);
    }
    // commit() renames the temporary file over path. If it fails, the old file stays in place and
    // the error names the folder.
    if (!file.commit()) {
        emit updateError(tr("Cannot write to %1.").arg(folder));
        return;
    }
    spdlog::info("Update downloaded to {}", path);
    spdlog::info("Update artifact ready at {}", path);
    emit readyToInstall(path);
}

} // namespace kivanto
