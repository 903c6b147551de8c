/*
 * Drives the update service against the test backend: it checks version comparison and manifest
 * handling, then whether a downloaded artifact is kept according to its SHA-256, its Ed25519
 * signature, its size and its name. SigningKey makes a fresh key pair per fixture, and its public
 * key is handed to the service. offer publishes an artifact and a manifest on the backend, and
 * checkAndDownload runs checkForUpdate then downloadAndInstall and reads the outcome from signal
 * spies. HOME points into a temporary folder, so saved files land in its Downloads.
 * UpdateWindowTest connects authenticated, updateAvailable and readyToInstall to the window to
 * test the banner, progress text, failure boxes, hand-over, tray check and help desk link.
 */
#include "ui/UpdateService.h"

#include "ipc/client/ServiceIpcClient.h"
#include "ui/MainWindow.h"
#include "ui/StyleSheet.h"
#include "ui/SystemTrayIcon.h"

#include "MainWindowFixture.h"

#include "backend/TestBackend.h"
#include "support/FakePrograms.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/ModalDriver.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/Screenshots.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kivanto::test {
namespace {

// An Ed25519 pair made for the run; artifacts are signed with it in the test.
class SigningKey {
public:
    // Generates the pair with OpenSSL's keygen. The context is freed by its unique_ptr when the
    // constructor ends, while the generated key is owned by key.
    SigningKey()
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (context && EVP_PKEY_keygen_init(context.get()) == 1) {
            EVP_PKEY_keygen(context.get(), &made);
        }
        key.reset(made);
    }
    QByteArray publicKey() const
    {
        // A raw Ed25519 public key is 32 bytes. length goes in as the buffer size and comes back
        // as the number of bytes written.
        QByteArray raw(32, '\0');
        size_t length = size_t(raw.size());
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }
    QByteArray sign(const QByteArray& data) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // An Ed25519 signature is 64 bytes. Ed25519 signs in one shot with no separate digest,
        // hence the null digest in the init call and the single EVP_DigestSign call.
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
        return signature;
    }

private:
    // Owns the key through EVP_PKEY_free, so the key is released with the SigningKey.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

// A deterministic pattern: the bytes are 3, 10, 17, … and wrap modulo 256. Two calls of the same
// size give equal bytes, and a shorter body is a prefix of a longer one.
QByteArray artifactBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = char(i * 7 + 3);
    }
    return bytes;
}

QString sha256Of(const QByteArray& bytes)
{
    // toHex yields 64 lower-case hex digits. The cases at 540 compare variants of this text.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray manifestJson(const nlohmann::json& manifest)
{
    // dump() with no indent writes compact JSON on one line.
    return QByteArray::fromStdString(manifest.dump());
}

// The test backend as the update server, HOME (so Downloads) in a temporary folder.
class UpdateServiceTest : public ::testing::Test {
protected:
    // The backend serves TLS with the shared test PKI's server certificate. trustTestCaByDefault
    // is called before the service makes any request, so its https calls can succeed. downloads is
    // only a path here; it is not created.
    void SetUp() override
    {
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        ASSERT_TRUE(home.isValid());
        downloads = home.path() + QStringLiteral("/Downloads");
    }

    std::unique_ptr<UpdateService> makeService(const QByteArray& publicKey)
    {
        return std::make_unique<UpdateService>(backend.url().toString(), publicKey);
    }

    // Serves `body` as `name` and a manifest for it with the given members (a null member is left out).
    void offer(const QString& urlName, const QString& storedName, const QByteArray& body, const nlohmann::json& sha,
               const nlohmann::json& signature)
    {
        // The artifact is stored under storedName while the manifest names urlName. They differ in
        // the percent-encoded cases, which are stored under their decoded form, and in the 404
        // case, where nothing is stored under the requested name.
        backend.web().setArtifact(storedName, body);
        // Version 1.13 is newer than the current 1.12 (see UpdateVersion), so every offer is
        // offered.
        nlohmann::json manifest = {{"version", "1.13"},
                                   {"download_url", (backend.url().toString() + "/download/" + urlName).toStdString()}};
        if (!sha.is_null()) {
            manifest["sha256"] = sha;
        }
        if (!signature.is_null()) {
            manifest["signature"] = signature;
        }
        backend.web().setManifest(manifestJson(manifest));
    }

    // Runs a check and, when offered, the download; the error text or empty when ready.
    struct Outcome {
        bool offered = false;
        QString readyPath;
        QString error;
    };
    // Counts backend requests before the check, then waits for a new request and an
    // updateAvailable signal. If the check offers nothing, offered stays false. fetchUrl, when
    // given, replaces the URL carried by the signal.
    Outcome checkAndDownload(UpdateService& service, const QString& fetchUrl = {})
    {
        Outcome outcome;
        QSignalSpy available(&service, &UpdateService::updateAvailable);
        QSignalSpy ready(&service, &UpdateService::readyToInstall);
        QSignalSpy failed(&service, &UpdateService::updateError);
        const int before = int(backend.requests().size());
        service.checkForUpdate();
        // The expectation also passes when the offer arrived even though the request-count
        // condition never became true.
        EXPECT_TRUE(waitFor([&] { return backend.requests().size() > before && !available.isEmpty(); })
                    || !available.isEmpty());
        if (available.isEmpty()) {
            return outcome;
        }
        outcome.offered = true;
        // Argument 1 of updateAvailable is the download URL; argument 0 is the version.
        service.downloadAndInstall(fetchUrl.isEmpty() ? available.first().at(1).toString() : fetchUrl);
        EXPECT_TRUE(waitFor([&] { return !ready.isEmpty() || !failed.isEmpty(); }));
        // Both fields stay empty when neither readyToInstall nor updateError arrived within the
        // wait.
        outcome.readyPath = ready.isEmpty() ? QString() : ready.first().at(0).toString();
        outcome.error = failed.isEmpty() ? QString() : failed.first().at(0).toString();
        return outcome;
    }

    // Members are built in declaration order. home comes before the two environment variables that
    // read its path, and they are destroyed before it.
    TestBackend backend;
    QTemporaryDir home;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8()};
    QString downloads;
    SigningKey key;
    LogCapture log;
};

// Each latest version is compared with 1.12. Worked numbers: "1.9" is not newer because 9 < 12 as
// numbers, and "1.12.1" is newer through its extra part. "1.12.0", "1.12.", "1.13-beta", "",
// "1..13" and "1.99999999999" are all expected not to count as newer.
TEST(UpdateVersion, ComparesDottedPartsAsNumbers)
{
    struct Case {
        const char* latest;
        bool newer;
    };
    // clang-format off
    const Case cases[] = {
        {"1.12", false}, {"1.12.0", false}, {"1.12.", false}, {"1.13", true}, {"1.9", false}, {"2", true},
        {"1.13-beta", false}, {"1.12.1", true}, {"1.99999999999", false}, {"", false}, {"1..13", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateService::isNewerVersion(QString::fromUtf8(c.latest), QStringLiteral("1.12")), c.newer)
            << c.latest;
    }
}

// One service handles all cases in turn. Each case sets a manifest, runs a check, waits for the
// log line that ends the handling, and then checks how many offers came.
TEST_F(UpdateServiceTest, ManifestsOfferOnlyANewerVersion)
{
    struct Case {
        QByteArray manifest;
        bool offered;
        const char* logged; // the line that ends the handling
    };
    // 1 MiB of release notes: a large manifest is still expected to be offered.
    const QByteArray huge(1 << 20, 'a');
    // clang-format off
    const Case cases[] = {
        {R"({"version":"1.12"})", false, "Update check: current=1.12, latest=1.12"},
        {R"({"version":"1.12.0"})", false, "Update check: current=1.12, latest=1.12.0"},
        {R"({"version":"1.12."})", false, "Update check: current=1.12, latest=1.12."},
        {R"({"version":"1.13"})", true, "Update available: v1.13"},
        {R"({"version":"1.9"})", false, "Update check: current=1.12, latest=1.9"},
        {R"({"version":"2"})", true, "Update available: v2"},
        {R"({"version":"1.13-beta"})", false, "Update check: current=1.12, latest=1.13-beta"},
        {R"({"download_url":"x"})", false, "Update check: current=1.12, latest="},
        {R"({"version":1.13})", false, "Update manifest parse error: "},
        {R"(["1.13"])", false, "Update manifest parse error: "},
        {R"({"version":"1.13"} x)", false, "Update manifest parse error: "},
        {"not json", false, "Update manifest parse error: "},
        {"{\"version\":\"1.13\",\"release_notes\":\"" + huge + "\"}", true, "Update available: v1.13"},
    };
    // clang-format on
    auto service = makeService(key.publicKey());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest.left(60).toStdString());
        // Clearing the log per case means the wait below sees only this case's lines. A new spy
        // per case counts only this case's offers.
        log.clear();
        backend.web().setManifest(c.manifest);
        QSignalSpy available(service.get(), &UpdateService::updateAvailable);
        service->checkForUpdate();
        // The closing log line is awaited first, because an offer count of zero alone cannot tell
        // a refusal from a reply still on its way.
        ASSERT_TRUE(waitFor([&] { return log.hasLineStartingWith(c.logged); }));
        EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::info, "Checking for updates at "
                                                                     + backend.url().toString().toStdString()
                                                                     + "/download/KivantoLinux.json"));
        ASSERT_TRUE(waitFor([&] { return available.size() == (c.offered ? 1 : 0); }));
        EXPECT_EQ(available.size(), c.offered ? 1 : 0);
    }
    // With no manifest served, the check must log a warning that it failed.
    backend.web().setManifest(std::nullopt);
    log.clear();
    service->checkForUpdate();
    EXPECT_TRUE(waitFor([&] { return log.hasLineStartingWith(spdlog::level::warn, "Update check failed: "); }));
}

TEST_F(UpdateServiceTest, DownloadsAreKeptOnlyWhenHashAndSignatureMatch)
{
    const QByteArray good = artifactBytes(4096);
    const QString goodSha = sha256Of(good);
    const QString goodSignature = QString::fromLatin1(key.sign(good).toBase64());
    struct Case {
        const char* what;
        QString urlName;
        QString storedName;
        QByteArray body;
        nlohmann::json sha;
        nlohmann::json signature;
        QString savedAs; // empty: refused
        int mode;
        QString error;
    };
    // 1023 bytes is expected to be refused as too small and 1024 bytes to be kept, which puts the
    // limit between them. Both bodies carry a valid hash and signature, so size is the only
    // difference.
    const QByteArray small1023 = artifactBytes(1023);
    const QByteArray small1024 = artifactBytes(1024);
    auto sig = [&](const QByteArray& bytes) { return key.sign(bytes).toBase64().toStdString(); };
    const std::string sha1024 = sha256Of(small1024).toStdString();
    const QString integrity = QStringLiteral("Update aborted: integrity check failed.");
    const QString badSignature = QStringLiteral("Update aborted: signature verification failed.");
    // clang-format off
    const std::vector<Case> cases = {
        {"1023 bytes", "a.AppImage", "a.AppImage", small1023, sha256Of(small1023).toStdString(), sig(small1023), {}, 0,
         "Downloaded file is too small — update aborted."},
        {"1024 bytes", "b.AppImage", "b.AppImage", small1024, sha1024, sig(small1024), "b.AppImage", 0755, {}},
        {"upper-case sha256", "c.AppImage", "c.AppImage", good, goodSha.toUpper().toStdString(), goodSignature.toStdString(),
         "c.AppImage", 0755, {}},
        {"sha256 with spaces", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, " " + goodSha.toStdString() + " ",
         goodSignature.toStdString(), {}, 0, integrity},
        {"no sha256", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, nullptr, goodSignature.toStdString(), {}, 0, integrity},
        {"no signature", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, goodSha.toStdString(), nullptr, {}, 0,
         "Update aborted: missing signature."},
        {"63-byte signature", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, goodSha.toStdString(),
         key.sign(good).left(63).toBase64().toStdString(), {}, 0, badSignature},
        {"65-byte signature", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, goodSha.toStdString(),
         (key.sign(good) + 'x').toBase64().toStdString(), {}, 0, badSignature},
        {"signature with foreign characters", "d.zip", "d.zip", good, goodSha.toStdString(),
         "*" + goodSignature.left(40).toStdString() + "!\n" + goodSignature.mid(40).toStdString(), "d.zip", 0644, {}},
        {"signature over other bytes", "KivantoLinux.AppImage", "KivantoLinux.AppImage", good, goodSha.toStdString(),
         sig(small1024), {}, 0, badSignature},
        {"upper-case suffix", "client-1.13.APPIMAGE", "client-1.13.APPIMAGE", good, goodSha.toStdString(),
         goodSignature.toStdString(), "client-1.13.APPIMAGE", 0755, {}},
        {"tar.gz keeps its mode", "client.tar.gz", "client.tar.gz", good, goodSha.toStdString(), goodSignature.toStdString(),
         "client.tar.gz", 0644, {}},
        {"latest", "latest", "latest", good, goodSha.toStdString(), goodSignature.toStdString(), "KivantoLinux.AppImage", 0755, {}},
        {"encoded slashes", "..%2F..%2F.local%2Fbin%2Fx.AppImage", "../../.local/bin/x.AppImage", good, goodSha.toStdString(),
         goodSignature.toStdString(), "x.AppImage", 0755, {}},
        {"encoded dots", "%2E%2E", "dots", good, goodSha.toStdString(), goodSignature.toStdString(), "KivantoLinux.AppImage", 0755, {}},
        {"backslash", "a%5Cb.zip", "a\\b.zip", good, goodSha.toStdString(), goodSignature.toStdString(), "KivantoLinux.AppImage", 0755, {}},
        {"NUL", "a%00b.zip", QString::fromUtf8("a\0b.zip", 7), good, goodSha.toStdString(), goodSignature.toStdString(),
         "KivantoLinux.AppImage", 0755, {}},
        {"hidden", ".hidden.zip", ".hidden.zip", good, goodSha.toStdString(), goodSignature.toStdString(), "KivantoLinux.AppImage", 0755, {}},
        {"HTTP 404", "missing.AppImage", "elsewhere.AppImage", good, goodSha.toStdString(), goodSignature.toStdString(), {}, 0,
         "*server replied"},
    };
    // clang-format on
    const QByteArray usersCopy = "the AppImage the user runs";
    ::umask(022);
    // umask(022) is set just before the loop, so the expected modes 0755 and 0644 don't depend on
    // the caller's umask. Expected names: suffixes ending in AppImage in any case get 0755, while
    // zip and tar.gz keep 0644. "latest", encoded dots, backslash, NUL and hidden names fall back
    // to KivantoLinux.AppImage, and encoded slashes keep only "x.AppImage".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(downloads).removeRecursively();
        // Each case starts from a Downloads folder that holds only the user's own
        // KivantoLinux.AppImage.
        QDir().mkpath(downloads);
        QFile existing(downloads + "/KivantoLinux.AppImage");
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write(usersCopy);
        existing.close();
        offer(c.urlName, c.storedName, c.body, c.sha, c.signature);
        // A new service per case, so no state is carried over from the previous download.
        auto service = makeService(key.publicKey());
        // Qt resolves ".." in the request's path, so that artifact is fetched from another address; the saved
        // name still comes from the manifest's.
        const Outcome outcome =
            checkAndDownload(*service, c.urlName == "%2E%2E" ? backend.url().toString() + "/download/dots" : QString());
        ASSERT_TRUE(outcome.offered);
        if (c.savedAs.isEmpty()) {
            // An expected error starting with '*' is matched as a substring of the rest. For
            // example "*server replied" accepts any error containing "server replied".
            if (c.error.startsWith('*')) {
                EXPECT_TRUE(outcome.error.contains(c.error.mid(1))) << outcome.error.toStdString();
            } else {
                EXPECT_EQ(outcome.error, c.error);
            }
            EXPECT_TRUE(outcome.readyPath.isEmpty());
            // Hidden is included so that a leftover dot-file also fails the check that only the
            // user's file remains.
            QStringList left = QDir(downloads).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
            EXPECT_EQ(left, QStringList{"KivantoLinux.AppImage"});
        } else {
            EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
            EXPECT_EQ(outcome.readyPath, downloads + "/" + c.savedAs);
            QFile saved(outcome.readyPath);
            ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
            EXPECT_EQ(saved.readAll(), c.body);
            // Masking with 0777 drops the file-type bits from the mode before comparing.
            EXPECT_EQ(fileMode(outcome.readyPath) & 0777, c.mode);
        }
        // Skipped when the download itself is named KivantoLinux.AppImage; in those cases the
        // user's copy is expected to have been replaced by the download.
        if (c.savedAs != "KivantoLinux.AppImage") {
            QFile users(downloads + "/KivantoLinux.AppImage");
            ASSERT_TRUE(users.open(QIODevice::ReadOnly));
            EXPECT_EQ(users.readAll(), usersCopy);
        }
        // Nothing lands beside Downloads.
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Downloads"});
    }
}

// The artifact is held in memory for its checks: past the bound it is refused, and nothing is written.
TEST_F(UpdateServiceTest, ArtifactsAboveTheBoundAreRefused)
{
    // The bound is passed through Options. A body of exactly 8192 bytes is kept, while 8193 bytes
    // and 64 × 8192 = 524288 bytes are refused.
    constexpr qint64 Bound = 8192;
    const struct {
        qint64 size;
        bool kept;
    } cases[] = {{Bound, true}, {Bound + 1, false}, {64 * Bound, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        QDir(downloads).removeRecursively();
        const QByteArray body = artifactBytes(int(c.size));
        offer("big.AppImage", "big.AppImage", body, sha256Of(body).toStdString(),
              key.sign(body).toBase64().toStdString());
        UpdateService service(UpdateService::Options{
            .baseUrl = backend.url().toString(), .publicKey = key.publicKey(), .maxArtifactBytes = Bound});
        const Outcome outcome = checkAndDownload(service);
        ASSERT_TRUE(outcome.offered);
        if (c.kept) {
            EXPECT_EQ(outcome.readyPath, downloads + "/big.AppImage");
            EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
        } else {
            EXPECT_EQ(outcome.error, QStringLiteral("Update aborted: the file is too large."));
            EXPECT_TRUE(outcome.readyPath.isEmpty());
            EXPECT_FALSE(QFile::exists(downloads + "/big.AppImage"));
            // The logged line carries the configured bound, 8192 here.
            EXPECT_TRUE(log.contains(spdlog::level::err, "UpdateService: artifact larger than 8192 bytes, refusing"));
        }
    }
}

TEST_F(UpdateServiceTest, TheUnconfiguredEmptyKeyRefusesAWellSignedArtifact)
{
    const QByteArray good = artifactBytes(2048);
    offer("k.AppImage", "k.AppImage", good, sha256Of(good).toStdString(), key.sign(good).toBase64().toStdString());
    // Asserted first, because the test is only meaningful while the built-in key is empty.
    ASSERT_TRUE(kUpdatePublicKey.isEmpty());
    auto configured = std::make_unique<UpdateService>(backend.url().toString(), kUpdatePublicKey);
    const Outcome outcome = checkAndDownload(*configured);
    // Even an artifact with a matching hash and a valid signature is refused when the service's
    // key is empty. The log line below shows that OpenSSL's raw key import failed.
    EXPECT_EQ(outcome.error, QStringLiteral("Update aborted: signature verification failed."));
    EXPECT_TRUE(log.contains(spdlog::level::err, "UpdateService: EVP_PKEY_new_raw_public_key failed"));
    EXPECT_FALSE(QFile::exists(downloads + "/k.AppImage"));
}

// The window with the update service wired as the start-up wires it, the test backend as the update server.
class UpdateWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        // The program's look, as the screenshots of the banner and the link show it.
        qApp->setStyleSheet(applicationStyleSheet());
        MainWindowFixture::SetUp();
        trustTestCaByDefault();
        const TestPki& pki = TestPki::shared();
        ASSERT_TRUE(backend.start(pki.server.certificatePem, pki.server.privateKeyPem));
        openWindow();
        // Made after openWindow, because the connections below need both client and window.
        service = std::make_unique<UpdateService>(backend.url().toString(), key.publicKey());
        // Every authenticated signal starts a check. ALoginChecksForUpdatesOnce relies on how many
        // times it is emitted per login.
        QObject::connect(client.get(), &ServiceIpcClient::authenticated, service.get(),
                         [this](const QString&) { service->checkForUpdate(); });
        QObject::connect(service.get(), &UpdateService::updateAvailable, window.get(),
                         [this](const QString& version, const QString& url, const QString&) {
                             window->showUpdateBanner(version, url);
                         });
        QObject::connect(service.get(), &UpdateService::readyToInstall, window.get(), &MainWindow::launchInstaller);
        window->setUpdateService(service.get());
    }
    void TearDown() override
    {
        // The service goes first, so it is destroyed before the window its signals are connected
        // to.
        service.reset();
        MainWindowFixture::TearDown();
        qApp->setStyleSheet(QString());
    }

    QString screenshot(QWidget* widget, const QString& name)
    {
        return saveScreenshot(widget, QStringLiteral("update-helpdesk"), name);
    }

    TestBackend backend;
    SigningKey key;
    std::unique_ptr<UpdateService> service;
    QTemporaryDir home;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8()};
};

TEST_F(UpdateWindowTest, OneBannerPerRunAndItsButtonFetchesTheArtifact)
{
    const QByteArray body = artifactBytes(3000);
    backend.web().setArtifact("client.AppImage", body);
    backend.web().setManifest(
        manifestJson({{"version", "1.13"},
                      {"download_url", (backend.url().toString() + "/download/client.AppImage").toStdString()},
                      {"sha256", sha256Of(body).toStdString()},
                      {"signature", key.sign(body).toBase64().toStdString()}}));
    QSignalSpy available(service.get(), &UpdateService::updateAvailable);
    emit client->authenticated(QStringLiteral("123456789"));
    ASSERT_TRUE(waitFor([&] { return available.size() == 1; }));
    // A newer version with another URL. It is still offered, as the count of 2 shows, but it must
    // not add a second banner.
    backend.web().setManifest(manifestJson({{"version", "1.14"}, {"download_url", "https://127.0.0.1:1/x.zip"}}));
    emit client->authenticated(QStringLiteral("123456789"));
    ASSERT_TRUE(waitFor([&] { return available.size() == 2; }));

    const QList<QPushButton*> buttons =
        probe->controlPanel()->findChildren<QPushButton*>(QStringLiteral("primaryButton"));
    QList<QPushButton*> updateButtons;
    for (QPushButton* button : buttons) {
        if (button->text() == QStringLiteral("Update Now")) {
            updateButtons.append(button);
        }
    }
    // Exactly one "Update Now" button after two offers, and its label below still names v1.13.
    ASSERT_EQ(updateButtons.size(), 1);
    QWidget* banner = updateButtons.first()->parentWidget();
    // Index 0 of the control panel layout: the banner sits above everything else.
    EXPECT_EQ(probe->controlPanel()->layout()->indexOf(banner), 0);
    EXPECT_TRUE(probe->labelContaining(QStringLiteral("Update available: v1.13")));
    // The panel keeps room for its buttons' text with the banner above it.
    QPushButton* connectButton = probe->connectButton();
    // The layout may only settle after pending events, so the height is awaited rather than read
    // at once.
    EXPECT_TRUE(waitFor([&] { return connectButton->height() >= connectButton->sizeHint().height(); }))
        << connectButton->height() << " of " << connectButton->sizeHint().height() << " px";
    screenshot(window.get(), QStringLiteral("banner-offered"));

    FakePrograms programs;
    programs.add(QStringLiteral("xdg-open"));
    // PATH holds only the fake programs, so the xdg-open call is recorded instead of opening
    // anything.
    ScopedEnvironmentVariable path("PATH", programs.directory().toUtf8());
    // The second manifest's values are the ones in force: serve the first again before the download ends.
    backend.web().setManifest(
        manifestJson({{"version", "1.13"},
                      {"download_url", (backend.url().toString() + "/download/client.AppImage").toStdString()},
                      {"sha256", sha256Of(body).toStdString()},
                      {"signature", key.sign(body).toBase64().toStdString()}}));
    emit client->authenticated(QStringLiteral("123456789"));
    ASSERT_TRUE(waitFor([&] { return available.size() == 3; }));
    QSignalSpy ready(service.get(), &UpdateService::readyToInstall);
    updateButtons.first()->click();
    EXPECT_FALSE(updateButtons.first()->isEnabled());
    EXPECT_EQ(updateButtons.first()->text(), QStringLiteral("Downloading..."));
    EXPECT_TRUE(waitFor([&] { return updateButtons.first()->width() >= updateButtons.first()->sizeHint().width(); }));
    screenshot(window.get(), QStringLiteral("banner-downloading"));
    ASSERT_TRUE(waitFor([&] { return !ready.isEmpty(); }));
    // A single artifact request: the click led to exactly one download.
    EXPECT_EQ(backend.requestsTo(WebServers::ArtifactRoute).size(), 1);
    ASSERT_TRUE(dialogs.waitForDialogs(1));
    EXPECT_EQ(dialogs.seen().first().title, QStringLiteral("Update Downloaded"));
    EXPECT_TRUE(dialogs.seen().first().text.contains(home.path() + "/Downloads/client.AppImage"));
    EXPECT_TRUE(waitFor([&] { return programs.calls("xdg-open").size() == 1; }));
    // xdg-open receives the Downloads folder, not the file itself.
    EXPECT_EQ(programs.calls("xdg-open").first().arguments, QStringList{home.path() + "/Downloads"});
}

// The service's messages of one login (STATE, STATE, AUTH_STATUS) start one update check.
TEST_F(UpdateWindowTest, ALoginChecksForUpdatesOnce)
{
    log.clear();
    // Two identical STATE messages and then AUTH_STATUS, the sequence of one login. After it,
    // exactly one check must have been logged.
    const nlohmann::json state = stateMessage("Idle", "none", {{"client_id", "987654321"}, {"pairing_hash", "bmV3"}});
    fake.send(state);
    fake.send(state);
    fake.send({{"type", "AUTH_STATUS"}, {"authenticated", true}, {"client_id", "987654321"}, {"company_name", ""}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(log.countStartingWith("Checking for updates at "), 1);
}

// The button shows how far the download is; a failure is shown and the button can be pressed again.
TEST_F(UpdateWindowTest, TheButtonShowsTheProgressAndComesBackAfterAFailure)
{
    // A 4 MiB artifact, far larger than the others here, used for the progress rows.
    const QByteArray body = artifactBytes(4 * 1024 * 1024);
    backend.web().setArtifact("client.AppImage", body);
    // Publishes a manifest with the given hash and runs a check. It returns whether an offer came,
    // and each call uses its own spy.
    const auto serve = [&](const QString& sha) {
        backend.web().setManifest(
            manifestJson({{"version", "1.13"},
                          {"download_url", (backend.url().toString() + "/download/client.AppImage").toStdString()},
                          {"sha256", sha.toStdString()},
                          {"signature", key.sign(body).toBase64().toStdString()}}));
        QSignalSpy available(service.get(), &UpdateService::updateAvailable);
        service->checkForUpdate();
        return waitFor([&] { return !available.isEmpty(); });
    };
    ASSERT_TRUE(serve(sha256Of(body)));
    QPushButton* button = probe->buttonWithText(QStringLiteral("Update Now"));
    ASSERT_NE(button, nullptr);

    struct Row {
        const char* what;
        std::function<void()> arrange;
        // When error is empty, only the box is checked against the signal's own text.
        QString error; // empty: the reply's own text
    };
    const std::vector<Row> rows = {
        {"the server answers 404",
         [&] { backend.setFault(WebServers::ArtifactRoute, TestBackend::Fault::reply(404, "gone")); },
         {}},
        {"the file does not match its hash",
         [&] {
             backend.clearFaults();
             ASSERT_TRUE(serve(sha256Of("another file")));
         },
         QStringLiteral("Update aborted: integrity check failed.")},
    };
    dialogs.onEachDialog([this](QDialog* box) { screenshot(box, QStringLiteral("update-failed-box")); });
    int boxes = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        QSignalSpy failed(service.get(), &UpdateService::updateError);
        button->click();
        EXPECT_FALSE(button->isEnabled());
        ASSERT_TRUE(waitFor([&] { return !failed.isEmpty(); }));
        const QString error = failed.first().at(0).toString();
        if (!row.error.isEmpty()) {
            EXPECT_EQ(error, row.error);
        }
        // Boxes stay open across rows until they are closed at 855, so the expected count grows by
        // one per row.
        ASSERT_TRUE(dialogs.waitForDialogs(++boxes));
        EXPECT_EQ(dialogs.seen().last().title, QStringLiteral("Update Failed"));
        EXPECT_EQ(dialogs.seen().last().text, error);
        // The failure box must show plain text, not rich text.
        EXPECT_FALSE(dialogs.seen().last().rich);
        // After a failure the button is enabled again and shows its original text.
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(button->text(), QStringLiteral("Update Now"));
    }
    screenshot(window.get(), QStringLiteral("banner-download-failed"));
    for (QDialog* box : dialogs.openDialogs()) {
        box->close();
    }
    // Clears the handler, so later dialogs are no longer screenshotted.
    dialogs.onEachDialog({});

    // What the button says at each progress report, read right after the window took it.
    ASSERT_TRUE(serve(sha256Of(body)));
    std::vector<std::pair<int, QString>> shown;
    QObject::connect(service.get(), &UpdateService::downloadProgress, button, [&](int percent) {
        shown.emplace_back(percent, button->text());
        if (shown.size() == 1) {
            // Flushes pending layout requests, so the first screenshot shows the progress text
            // laid out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            screenshot(window.get(), QStringLiteral("banner-download-progress"));
        }
    });
    QSignalSpy ready(service.get(), &UpdateService::readyToInstall);
    FakePrograms programs;
    programs.add(QStringLiteral("xdg-open"));
    ScopedEnvironmentVariable path("PATH", programs.directory().toUtf8());
    button->click();
    ASSERT_TRUE(waitFor([&] { return !ready.isEmpty(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(shown.empty());
    for (const auto& [percent, text] : shown) {
        // For a report of 42 the expected text is "Downloading... 42%".
        EXPECT_EQ(text, QStringLiteral("Downloading... %1%").arg(percent));
    }
    // The last report must be 100, and after success the button stays disabled.
    EXPECT_EQ(shown.back().first, 100);
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(UpdateWindowTest, TheTraysCheckForUpdatesReachesTheBackendAndSaysSoAtOnce)
{
    backend.web().setManifest(manifestJson({{"version", "1.13"}, {"download_url", "https://127.0.0.1:1/x.AppImage"}}));
    auto* tray = window->findChild<SystemTrayIcon*>();
    ASSERT_NE(tray, nullptr);
    QAction* check = nullptr;
    for (QAction* action : tray->contextMenu()->actions()) {
        if (action->text() == QStringLiteral("Check for updates")) {
            check = action;
        }
    }
    ASSERT_NE(check, nullptr);
    QSignalSpy available(service.get(), &UpdateService::updateAvailable);
    log.clear();
    check->trigger();
    // Before any answer: the check is under way and the balloon already said so.
    std::vector<std::string> said;
    // Read right after trigger, before the event loop runs: exactly these two lines, in this
    // order, must already be logged.
    for (const LogCapture::Line& line : log.lines()) {
        said.push_back(line.text);
    }
    const std::vector<std::string> expected = {"Checking for updates at " + backend.url().toString().toStdString()
                                                   + "/download/KivantoLinux.json",
                                               "Tray notification shown: Kivanto - Checking for updates..."};
    EXPECT_EQ(said, expected);
    ASSERT_TRUE(waitFor([&] { return !available.isEmpty(); }));
    // One manifest request: the tray action starts exactly one check.
    EXPECT_EQ(backend.requestsTo(WebServers::ManifestRoute).size(), 1);
    EXPECT_EQ(available.first().at(0).toString(), QStringLiteral("1.13"));
}

TEST_F(UpdateWindowTest, HandOverOpensTheFolderThroughTheDesktopWhenNoFileManagerStarts)
{
    QDir().mkpath(home.path() + "/Downloads");
    const QString artifact = home.path() + "/Downloads/KivantoLinux.AppImage";
    // With an empty PATH no file manager can start, so the folder must be opened through the
    // desktop URL handler that urls records.
    FakePrograms programs; // empty: none of the five exists
    ScopedEnvironmentVariable path("PATH", programs.directory().toUtf8());
    dialogs.onEachDialog([this](QDialog* dialog) { screenshot(dialog, QStringLiteral("update-downloaded-box")); });
    window->launchInstaller(artifact);
    ASSERT_TRUE(dialogs.waitForDialogs(1));
    EXPECT_EQ(dialogs.seen().first().title, QStringLiteral("Update Downloaded"));
    // The box text must match exactly, with the artifact's full path in the middle.
    EXPECT_EQ(dialogs.seen().first().text,
              QStringLiteral("The new version has been downloaded to:\n\n%1\n\nReplace your existing "
                             "KivantoLinux.AppImage with this file and relaunch Kivanto to apply the update.")
                  .arg(artifact));
    ASSERT_FALSE(urls.opened().isEmpty());
    EXPECT_EQ(urls.opened().last(), QUrl::fromLocalFile(home.path() + "/Downloads"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Update artifact ready: " + artifact.toStdString()));
}

TEST_F(UpdateWindowTest, TheHelpDeskLinkShowsSendingUntilTheReportIsOver)
{
    QLabel* link = probe->labelContaining(QStringLiteral("Report issue to HelpDesk"));
    ASSERT_TRUE(link);
    const QString linkText = link->text();
    // The configured help desk is not reachable from the test: the report ends with the new-ticket page.
    emit link->linkActivated(QStringLiteral("#"));
    EXPECT_TRUE(link->text().contains(QStringLiteral("Sending logs...")));
    EXPECT_TRUE(link->text().contains(QStringLiteral("#ffa726")));
    EXPECT_FALSE(link->isEnabled());
    screenshot(window.get(), QStringLiteral("helpdesk-sending"));
    ASSERT_TRUE(waitFor([&] { return link->isEnabled(); }, std::chrono::seconds(30)));
    // When the report is over, the original link text is restored exactly, and the last URL opened
    // is the new-ticket page.
    EXPECT_EQ(link->text(), linkText);
    ASSERT_FALSE(urls.opened().isEmpty());
    EXPECT_TRUE(urls.opened().last().path().endsWith(QStringLiteral("/HelpDesk/AddNewTicket/1/496/Kivanto/")));
}

} // namespace
} // namespace kivanto::test
