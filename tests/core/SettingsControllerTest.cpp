/*
 * Tests SettingsController, which keeps preferences in a per-user store and credentials in a
 * separate owner-only file whose path the caller supplies, along with a list of server URLs. Each
 * test works in a SettingsSandbox whose directory holds the user store, the legacy system-scope
 * store and the credentials file. writeText plants hand-edited INI text in these files and
 * readText shows what was written. The tests cover preference defaults and round trips, partner
 * lists, server failover and credential storage. They also cover the migration that, at
 * construction, moves legacy credentials into the credentials file and scrubs the old copies.
 */
#include "core/SettingsController.h"

#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/SettingsSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/stat.h>

namespace kivanto {
namespace {

using test::fileMode;
using test::LogCapture;
using test::SettingsSandbox;

// Two URLs in a fixed order: the first is where a controller starts, and switchToNextServer
// alternates between the two.
const QList<QUrl> kTestUrls{QUrl(QStringLiteral("https://primary.test:443")),
                            QUrl(QStringLiteral("https://fallback.test:443"))};

// mkpath first creates any missing parent folders, so tests can plant files in stores that do not
// exist yet. ASSERT_TRUE in a void helper returns only from the helper, not from the calling test.
void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Returns an empty array for a missing or unreadable file, so tests can check that keys are absent
// without checking first that the file exists.
QByteArray readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SettingsControllerTest : public ::testing::Test {
protected:
    // Every controller the fixture makes gets kTestUrls, so server assertions can compare against
    // that list.
    std::unique_ptr<SettingsController> make(const QString& credentialsPath)
    {
        return std::make_unique<SettingsController>(credentialsPath, kTestUrls);
    }
    std::unique_ptr<SettingsController> make() { return make(sandbox.credentialsPath()); }

    // A path whose parent is a regular file: no one, root included, can create it.
    QString unwritableCredentialsPath()
    {
        // blocker is a regular file, so creating anything beneath it fails whatever the
        // permissions.
        const QString blocker = QDir(sandbox.root()).filePath(QStringLiteral("blocker"));
        writeText(blocker, "not a directory");
        return blocker + QStringLiteral("/credentials.conf");
    }

    // A fresh sandbox per test, so stores written by one test are never seen by another.
    SettingsSandbox sandbox;
};

// ---- Preferences: default when absent, value after the setter, default when the stored value is unusable.

struct PreferenceCase {
    // Key in group/name form; the test splits it at the first slash to write the INI text by hand.
    const char* key;
    QByteArray storedRaw; // an unusable hand-edited value for the key
    // The getter must return this both when nothing is stored and after the unusable storedRaw has
    // been planted.
    QVariant defaultValue;
    QVariant newValue;
    // get and set wrap each typed accessor in QVariant, so one loop can drive the text, int and
    // bool keys alike.
    std::function<QVariant(const SettingsController&)> get;
    std::function<void(SettingsController&, const QVariant&)> set;
};

std::vector<PreferenceCase> preferenceCases()
{
    return {
        // text
        {"general/language", "\"de\", \"fr\"", QString(), QStringLiteral("de"),
         [](const SettingsController& s) { return QVariant(s.language()); },
         [](SettingsController& s, const QVariant& v) { s.setLanguage(v.toString()); }},
        // int
        {"display/mode", "fast", 1, 0, [](const SettingsController& s) { return QVariant(s.displayMode()); },
         [](SettingsController& s, const QVariant& v) { s.setDisplayMode(v.toInt()); }},
        {"display/monitorIndex", "99999999999", 0, 2,
         [](const SettingsController& s) { return QVariant(s.captureMonitorIndex()); },
         [](SettingsController& s, const QVariant& v) { s.setCaptureMonitorIndex(v.toInt()); }},
        {"display/scaleMode", "1.5", 0, 2, [](const SettingsController& s) { return QVariant(s.displayScaleMode()); },
         [](SettingsController& s, const QVariant& v) { s.setDisplayScaleMode(v.toInt()); }},
        {"network/maxReconnectAttempts", "many", 10, 500,
         [](const SettingsController& s) { return QVariant(s.maxReconnectAttempts()); },
         [](SettingsController& s, const QVariant& v) { s.setMaxReconnectAttempts(v.toInt()); }},
        // bool
        {"display/clipboardSharing", "maybe", true, false,
         [](const SettingsController& s) { return QVariant(s.clipboardSharingEnabled()); },
         [](SettingsController& s, const QVariant& v) { s.setClipboardSharingEnabled(v.toBool()); }},
        {"network/autoReconnect", "yes please", true, false,
         [](const SettingsController& s) { return QVariant(s.autoReconnect()); },
         [](SettingsController& s, const QVariant& v) { s.setAutoReconnect(v.toBool()); }},
        {"advanced/minimizeToTray", "2", true, false,
         [](const SettingsController& s) { return QVariant(s.minimizeToTray()); },
         [](SettingsController& s, const QVariant& v) { s.setMinimizeToTray(v.toBool()); }},
        // per-partner text; the key keeps the ID exactly as given
        {"wol/123 456 789", "\"aa\", \"bb\"", QString(), QStringLiteral("00:11:22:33:44:55"),
         [](const SettingsController& s) { return QVariant(s.partnerMacAddress(QStringLiteral("123 456 789"))); },
         [](SettingsController& s, const QVariant& v) {
             s.setPartnerMacAddress(QStringLiteral("123 456 789"), v.toString());
         }},
    };
}

TEST_F(SettingsControllerTest, PreferenceDefaultsRoundTripsAndUnusableValues)
{
    for (const PreferenceCase& c : preferenceCases()) {
        SCOPED_TRACE(c.key);
        // A private sandbox per case keeps a value written for one key out of the next case.
        SettingsSandbox own;
        {
            SettingsController settings(own.credentialsPath(), kTestUrls);
            EXPECT_EQ(c.get(settings), c.defaultValue);
            c.set(settings, c.newValue);
            EXPECT_EQ(c.get(settings), c.newValue);
        }
        {
            // A second controller on the same paths must see the new value, so the setter stores
            // it rather than only holding it in memory.
            SettingsController reopened(own.credentialsPath(), kTestUrls);
            EXPECT_EQ(c.get(reopened), c.newValue);
        }
        // A separate empty sandbox, so only the planted line can affect what the getter returns.
        SettingsSandbox corrupted;
        const QString key = QString::fromLatin1(c.key);
        const QString group = key.section(QLatin1Char('/'), 0, 0);
        // QSettings escapes spaces in INI keys as %20.
        const QString name = key.section(QLatin1Char('/'), 1).replace(QLatin1Char(' '), QStringLiteral("%20"));
        // For display/mode this writes "[display]\nmode=fast\n"; the controller must reject "fast"
        // and return the default 1.
        writeText(corrupted.userStoreFile(), "[" + group.toUtf8() + "]\n" + name.toUtf8() + "=" + c.storedRaw + "\n");
        SettingsController settings(corrupted.credentialsPath(), kTestUrls);
        EXPECT_EQ(c.get(settings), c.defaultValue);
    }
}

TEST_F(SettingsControllerTest, HandEditedValuesOfTheRightTypeAreRead)
{
    // Values of the right type are read even when they are negative or the opposite of the
    // default; -3 and -1 show that neither key is clamped.
    writeText(sandbox.userStoreFile(), "[display]\nmode=0\nclipboardSharing=false\nmonitorIndex=-3\n"
                                       "[network]\nautoReconnect=0\nmaxReconnectAttempts=-1\n");
    const auto settings = make();
    EXPECT_EQ(settings->displayMode(), 0);
    EXPECT_FALSE(settings->clipboardSharingEnabled());
    EXPECT_EQ(settings->captureMonitorIndex(), -3);
    EXPECT_FALSE(settings->autoReconnect());
    EXPECT_EQ(settings->maxReconnectAttempts(), -1);
}

TEST_F(SettingsControllerTest, TheLanguageIsReadAsQtWritesItToTheFile)
{
    // setLanguage's "general/language" lands in the file as [%General]; a new process must find it there.
    writeText(sandbox.userStoreFile(), "[%General]\nlanguage=de\n");
    EXPECT_EQ(make()->language(), QStringLiteral("de"));
}

TEST_F(SettingsControllerTest, TurnKeysHaveDefaultsAndAreReadWhenStored)
{
    {
        const auto settings = make();
        // The TURN server default only has to be non-empty, while the username and password
        // defaults are exact.
        EXPECT_FALSE(settings->turnServer().isEmpty());
        EXPECT_EQ(settings->turnUsername(), QStringLiteral("kivanto"));
        EXPECT_EQ(settings->turnPassword(), QString());
    }
    SettingsSandbox stored;
    writeText(stored.userStoreFile(), "[network]\nturnServer=turn.test\nturnUsername=alice\nturnPassword=hunter2\n");
    SettingsController settings(stored.credentialsPath(), kTestUrls);
    EXPECT_EQ(settings.turnServer(), QStringLiteral("turn.test"));
    EXPECT_EQ(settings.turnUsername(), QStringLiteral("alice"));
    EXPECT_EQ(settings.turnPassword(), QStringLiteral("hunter2"));
}

TEST_F(SettingsControllerTest, EncoderValuesFollowTheDisplayMode)
{
    // Expected encoder values for one display mode; the preset is compared as text.
    struct Row {
        int mode;
        int fps, crf, kbps;
        const char* preset;
    };
    // clang-format off
    const Row rows[] = {
        {0, 24, 23, 3000, "8"},
        {1, 20, 45, 1500, "13"},
        {2, 20, 45, 1500, "13"},
        {-1, 20, 45, 1500, "13"},
    };
    // clang-format on
    const auto settings = make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // The mode changes on one controller row by row, so the encoder getters must follow the
        // current mode, not the value read at construction. Only mode 0 gives the first profile;
        // 1, 2 and -1 all give the second.
        settings->setDisplayMode(row.mode);
        EXPECT_EQ(settings->targetFps(), row.fps);
        EXPECT_EQ(settings->encoderCrf(), row.crf);
        EXPECT_EQ(settings->encoderBitrateKbps(), row.kbps);
        EXPECT_EQ(settings->encoderPreset(), QString::fromLatin1(row.preset));
    }
}

// ---- Partner lists

TEST_F(SettingsControllerTest, RecentPartnerIdsAreNewestFirstWithoutDuplicatesAndAtMostTen)
{
    const auto settings = make();
    settings->addRecentPartnerId(QStringLiteral("123 456 789"));
    // Spaces are stripped before storing, so "123 456 789" and "123456789" are the same ID.
    EXPECT_EQ(settings->recentPartnerIds(), QStringList{QStringLiteral("123456789")});

    settings->addRecentPartnerId(QStringLiteral("111111111"));
    // Adding an ID that is already listed moves it to the front instead of adding a second entry.
    settings->addRecentPartnerId(QStringLiteral("123456789"));
    EXPECT_EQ(settings->recentPartnerIds(), (QStringList{QStringLiteral("123456789"), QStringLiteral("111111111")}));

    settings->addRecentPartnerId(QStringLiteral("   "));
    // An ID of only spaces is dropped, so the list stays at two.
    EXPECT_EQ(settings->recentPartnerIds().size(), 2);

    // Ten more IDs make twelve in all. The oldest two, 111111111 and 123456789, fall off the end,
    // and 200000009, added last, leads.
    for (int i = 0; i < 10; ++i) {
        settings->addRecentPartnerId(QString::number(200000000 + i));
    }
    const QStringList recent = settings->recentPartnerIds();
    ASSERT_EQ(recent.size(), 10);
    EXPECT_EQ(recent.first(), QStringLiteral("200000009"));
    EXPECT_EQ(recent.last(), QStringLiteral("200000000"));
    EXPECT_FALSE(recent.contains(QStringLiteral("111111111")));
}

TEST_F(SettingsControllerTest, FavoritePartnerIdsIgnoreDuplicatesAndATwentyFirstEntry)
{
    const auto settings = make();
    settings->addFavoritePartnerId(QStringLiteral("123 456 789"));
    settings->addFavoritePartnerId(QStringLiteral("123456789"));
    settings->addFavoritePartnerId(QStringLiteral(" "));
    EXPECT_EQ(settings->favoritePartnerIds(), QStringList{QStringLiteral("123456789")});

    // With one favorite already stored, adding 300000001 to 300000024 fills the list to 20 at
    // 300000019. Later additions are ignored, not rotated in, and favorites keep their insertion
    // order.
    for (int i = 1; i < 25; ++i) {
        settings->addFavoritePartnerId(QString::number(300000000 + i));
    }
    const QStringList favorites = settings->favoritePartnerIds();
    ASSERT_EQ(favorites.size(), 20);
    EXPECT_EQ(favorites.first(), QStringLiteral("123456789"));
    EXPECT_EQ(favorites.last(), QStringLiteral("300000019"));

    // Removal normalises the ID the same way, so the spaced form removes 123456789.
    settings->removeFavoritePartnerId(QStringLiteral("123 456 789"));
    EXPECT_FALSE(settings->favoritePartnerIds().contains(QStringLiteral("123456789")));
    EXPECT_EQ(settings->favoritePartnerIds().size(), 19);
}

TEST_F(SettingsControllerTest, RemoveFavoriteRemovesEveryEqualEntry)
{
    // The list is stored comma-separated. The hand-written file holds a duplicate that adding
    // could never create, and removal must drop both copies.
    writeText(sandbox.userStoreFile(), "[favorites]\npartnerIds=111, 222, 111\n");
    const auto settings = make();
    settings->removeFavoritePartnerId(QStringLiteral("111"));
    EXPECT_EQ(settings->favoritePartnerIds(), QStringList{QStringLiteral("222")});
}

// ---- Server URLs

TEST_F(SettingsControllerTest, DefaultServerUrlsAreTwoHttpsUrlsOnPort443WithoutPath)
{
    const QList<QUrl> urls = SettingsController::defaultServerUrls();
    ASSERT_EQ(urls.size(), 2);
    // The two defaults must differ, so switching to the second one really changes the server.
    EXPECT_NE(urls[0], urls[1]);
    for (const QUrl& url : urls) {
        SCOPED_TRACE(url.toString().toStdString());
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_EQ(url.port(), 443);
        EXPECT_TRUE(url.path().isEmpty());
        EXPECT_FALSE(url.host().isEmpty());
    }
}

TEST_F(SettingsControllerTest, SwitchToNextServerAlternatesAndLogsTheNewUrl)
{
    LogCapture log;
    const auto settings = make();
    EXPECT_EQ(settings->serverUrls(), kTestUrls);
    EXPECT_EQ(settings->serverUrl(), kTestUrls[0]);
    // A switch moves to the other URL and logs the full new URL at info level; the second switch
    // wraps back to the first.
    settings->switchToNextServer();
    EXPECT_EQ(settings->serverUrl(), kTestUrls[1]);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Server failover: switched to https://fallback.test:443"));
    settings->switchToNextServer();
    EXPECT_EQ(settings->serverUrl(), kTestUrls[0]);

    // Nothing is stored: a new instance starts on the primary URL.
    settings->switchToNextServer();
    // A new controller starts on index 0, although the first one was left on the fallback URL.
    EXPECT_EQ(make()->serverUrl(), kTestUrls[0]);
}

// ---- Credentials

TEST_F(SettingsControllerTest, CredentialsRoundTripAndIsRegisteredNeedsBothHalves)
{
    const auto settings = make();
    // isRegistered needs both a client ID and a device secret: either one alone, or a client ID
    // set back to empty, leaves it false.
    EXPECT_FALSE(settings->isRegistered());
    EXPECT_EQ(settings->savedClientId(), QString());
    EXPECT_EQ(settings->deviceSecret(), QString());
    EXPECT_EQ(settings->savedSessionPassword(), QString());
    EXPECT_FALSE(settings->unattendedAccessEnabled());

    settings->setSavedClientId(QStringLiteral("123456789"));
    EXPECT_FALSE(settings->isRegistered());
    // Commas, equals signs, semicolons and quotes in the secret check that it is written so that
    // it reads back unchanged.
    settings->setDeviceSecret(QStringLiteral("secret, with = signs; and \"quotes\""));
    EXPECT_TRUE(settings->isRegistered());
    settings->setSavedClientId(QString());
    EXPECT_FALSE(settings->isRegistered());
    settings->setSavedClientId(QStringLiteral("123456789"));
    settings->setSavedSessionPassword(QStringLiteral("Pass,word1"));
    settings->setUnattendedAccessEnabled(true);

    // The file itself holds the values, in its two sections.
    const QByteArray file = readText(sandbox.credentialsPath());
    // Raw-text checks: clientId sits under [auth] and unattendedAccess under [advanced], both
    // written without quotes.
    EXPECT_TRUE(file.contains("[auth]"));
    EXPECT_TRUE(file.contains("clientId=123456789"));
    EXPECT_TRUE(file.contains("[advanced]"));
    EXPECT_TRUE(file.contains("unattendedAccess=true"));

    const auto reopened = make();
    EXPECT_EQ(reopened->savedClientId(), QStringLiteral("123456789"));
    EXPECT_EQ(reopened->deviceSecret(), QStringLiteral("secret, with = signs; and \"quotes\""));
    EXPECT_EQ(reopened->savedSessionPassword(), QStringLiteral("Pass,word1"));
    EXPECT_TRUE(reopened->unattendedAccessEnabled());
    EXPECT_TRUE(reopened->isRegistered());
}

TEST_F(SettingsControllerTest, CredentialsFileIsOwnerOnlyWhateverTheUmask)
{
    // Under umask 022 new files would get 0644, yet the controller must still produce 0600; the
    // old mask is saved so it can be restored.
    const mode_t before = ::umask(022);
    {
        const auto settings = make();
        // Construction alone does not create the file; the first write does.
        EXPECT_FALSE(QFileInfo::exists(sandbox.credentialsPath()));
        settings->setSavedClientId(QStringLiteral("123456789"));
        EXPECT_EQ(fileMode(sandbox.credentialsPath()), 0600);

        // A file loosened behind our back is tightened again by the next write and the next start.
        ::chmod(QFile::encodeName(sandbox.credentialsPath()).constData(), 0644);
        settings->setUnattendedAccessEnabled(false);
        EXPECT_EQ(fileMode(sandbox.credentialsPath()), 0600);
        ::chmod(QFile::encodeName(sandbox.credentialsPath()).constData(), 0644);
    }
    // A new controller also sets an existing loosened file back to 0600 at construction.
    make();
    EXPECT_EQ(fileMode(sandbox.credentialsPath()), 0600);
    // The mask is restored after each write.
    EXPECT_EQ(::umask(before), mode_t(022));
}

TEST_F(SettingsControllerTest, UnwritableCredentialsPathWarnsAndNeverCrashes)
{
    LogCapture log;
    const QString path = unwritableCredentialsPath();
    const auto settings = make(path);
    EXPECT_EQ(settings->savedClientId(), QString());
    settings->setSavedClientId(QStringLiteral("123456789"));
    // The failed write is reported as a warning from the chmod step that names the path, and the
    // file is never created.
    EXPECT_TRUE(log.mentions("SettingsController: chmod 0600 on " + path.toStdString() + " failed: "));
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(SettingsControllerTest, MissingCredentialsFileIsSilent)
{
    LogCapture log;
    const auto settings = make();
    EXPECT_TRUE(log.lines().empty());
    // Construction logs nothing and yet leaves the parent directory of the credentials file in
    // place, although the file itself is absent.
    EXPECT_TRUE(QFileInfo(QFileInfo(sandbox.credentialsPath()).absolutePath()).isDir());
}

TEST_F(SettingsControllerTest, GarbageCredentialsFileReadsAsDefaults)
{
    // The length is sizeof minus one because the literal starts with a NUL byte, and a QByteArray
    // built from a plain char pointer would stop there.
    static const char garbage[] = "\x00\xff[auth\n=\n\x01clientId";
    writeText(sandbox.credentialsPath(), QByteArray(garbage, sizeof garbage - 1));
    const auto settings = make();
    EXPECT_EQ(settings->savedClientId(), QString());
    EXPECT_FALSE(settings->isRegistered());
    EXPECT_FALSE(settings->unattendedAccessEnabled());
}

// ---- Migration of legacy credentials

const QByteArray kFullLegacy = "[auth]\nclientId=123456789\ndeviceSecret=legacy-secret\nsessionPassword=Legacy1pw\n"
                               "[advanced]\nunattendedAccess=true\n";

// One migration scenario: which legacy stores hold credentials, whether the credentials path can
// be written, and what the resulting file must contain.
struct MigrationCase {
    const char* what;
    QByteArray userStore;   // legacy copy in the user's preference store
    QByteArray systemStore; // legacy copy in the system-scope service store
    // False sends the controller to a path beneath a regular file, which can never be created.
    bool writable;
    bool migrates;
    const char* password; // expected sessionPassword in the file ("" = absent)
};

TEST_F(SettingsControllerTest, MigrationMatrix)
{
    // clang-format off
    const MigrationCase cases[] = {
        {"user store only", kFullLegacy, "", true, true, "Legacy1pw"},
        {"system store only", "", kFullLegacy, true, true, "Legacy1pw"},
        {"both stores, user wins", kFullLegacy,
         "[auth]\nclientId=999999999\ndeviceSecret=other\nsessionPassword=Other1pw\n", true, true, "Legacy1pw"},
        {"halves in each store make a pair", "[auth]\nclientId=123456789\n",
         "[auth]\ndeviceSecret=legacy-secret\n", true, true, ""},
        {"no legacy copy", "", "", true, false, ""},
        {"incomplete pair", "[auth]\nclientId=123456789\n", "", true, false, ""},
        {"user store only, unwritable", kFullLegacy, "", false, false, ""},
        {"system store only, unwritable", "", kFullLegacy, false, false, ""},
        {"both stores, unwritable", kFullLegacy, kFullLegacy, false, false, ""},
        {"no legacy copy, unwritable", "", "", false, false, ""},
    };
    // clang-format on
    for (const MigrationCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsSandbox box;
        if (!c.userStore.isEmpty()) {
            writeText(box.userStoreFile(), c.userStore);
        }
        if (!c.systemStore.isEmpty()) {
            writeText(box.legacyStoreFile(), c.systemStore);
        }
        QString path = box.credentialsPath();
        if (!c.writable) {
            const QString blocker = QDir(box.root()).filePath(QStringLiteral("blocker"));
            writeText(blocker, "x");
            path = blocker + QStringLiteral("/credentials.conf");
        }
        // Whether any legacy text was planted; unwritable cases with legacy text must still warn
        // and still report as registered.
        const bool hadLegacy = !c.userStore.isEmpty() || !c.systemStore.isEmpty();

        LogCapture log;
        {
            SettingsController settings(path, kTestUrls);
            // An unwritable file still serves the found identity for this run.
            EXPECT_EQ(settings.isRegistered(), c.migrates || (!c.writable && hadLegacy));
            // The flag is never carried over.
            if (c.writable) {
                // Even when the legacy copy had unattendedAccess=true, the controller reports
                // false; this is checked only where the file could be written.
                EXPECT_FALSE(settings.unattendedAccessEnabled());
            }
        }

        // The migration message is matched by its prefix, since the rest names the target path;
        // the unwritable warning is matched in full at warn level.
        const bool migratedLogged = log.mentions("SettingsController: migrated credentials to ");
        const bool keptLogged = log.contains(spdlog::level::warn, "SettingsController: could not write credentials to "
                                                                      + path.toStdString() + "; legacy copies kept");
        EXPECT_EQ(migratedLogged, c.migrates);
        EXPECT_EQ(keptLogged, !c.writable && hadLegacy);

        if (c.migrates) {
            const QByteArray file = readText(path);
            EXPECT_TRUE(file.contains("clientId=123456789"));
            EXPECT_TRUE(file.contains("deviceSecret=legacy-secret"));
            // sessionPassword is in the file exactly when the winning legacy store held one; in
            // the split-halves case neither half has it.
            EXPECT_EQ(file.contains("sessionPassword="), *c.password != '\0');
            if (*c.password != '\0') {
                EXPECT_TRUE(file.contains(QByteArray("sessionPassword=") + c.password));
            }
            EXPECT_FALSE(file.contains("unattendedAccess"));
            EXPECT_EQ(fileMode(path), 0600);
        }

        // Legacy copies are gone exactly when they are no longer the only copy, or were never usable.
        const bool scrubbed = c.writable;
        const QByteArray userAfter = readText(box.userStoreFile());
        const QByteArray systemAfter = readText(box.legacyStoreFile());
        // A store keeps clientId or deviceSecret only when the credentials path is unwritable and
        // that store was planted. A writable path scrubs both stores, even when no full pair was
        // found.
        EXPECT_EQ(userAfter.contains("clientId") || userAfter.contains("deviceSecret"),
                  !scrubbed && !c.userStore.isEmpty());
        EXPECT_EQ(systemAfter.contains("clientId") || systemAfter.contains("deviceSecret"),
                  !scrubbed && !c.systemStore.isEmpty());
        if (scrubbed) {
            EXPECT_FALSE(userAfter.contains("unattendedAccess"));
            // After the scrub nothing is left in the system store, so its file is removed
            // entirely.
            EXPECT_FALSE(QFileInfo::exists(box.legacyStoreFile())) << "small legacy file is deleted";
        }
    }
}

TEST_F(SettingsControllerTest, ExistingCredentialsAreKeptAndLegacyCopiesStillScrubbed)
{
    // A credentials file that already exists wins: legacy values are not merged in, the file stays
    // byte for byte the same, and no migration is logged.
    writeText(sandbox.credentialsPath(), "[auth]\nclientId=555555555\ndeviceSecret=current\n");
    writeText(sandbox.userStoreFile(), kFullLegacy + "[display]\nmode=0\n");
    writeText(sandbox.legacyStoreFile(), kFullLegacy);

    LogCapture log;
    const QByteArray before = readText(sandbox.credentialsPath());
    {
        const auto settings = make();
        EXPECT_EQ(settings->savedClientId(), QStringLiteral("555555555"));
        EXPECT_EQ(settings->deviceSecret(), QStringLiteral("current"));
        EXPECT_EQ(settings->displayMode(), 0);
    }
    EXPECT_EQ(readText(sandbox.credentialsPath()), before);
    EXPECT_FALSE(log.mentions("migrated"));
    const QByteArray userAfter = readText(sandbox.userStoreFile());
    // All four legacy credential keys leave the user store, while the unrelated display preference
    // stays.
    for (const char* key : {"clientId", "deviceSecret", "sessionPassword", "unattendedAccess"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(userAfter.contains(key));
    }
    EXPECT_TRUE(userAfter.contains("mode=0"));
    // The system legacy store held only credentials, so after the scrub its file is deleted.
    EXPECT_FALSE(QFileInfo::exists(sandbox.legacyStoreFile()));
}

TEST_F(SettingsControllerTest, LegacyStoreFileIsDeletedOnlyWhenSmallerThan64Bytes)
{
    struct Row {
        const char* what;
        int padding; // length of an unrelated value left in the legacy store
        bool remains;
    };
    // Padding -1 adds nothing and leaves the scrubbed file empty; 48 and 49 give 63 and 64 bytes,
    // one on each side of the limit.
    const Row rows[] = {{"empty after scrub", -1, false}, {"63 bytes", 48, false}, {"64 bytes", 49, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SettingsSandbox box;
        QByteArray legacy = kFullLegacy;
        if (row.padding >= 0) {
            // "[other]\n" + "value=" + padding + "\n" = 15 + padding bytes after the scrub.
            legacy += "[other]\nvalue=" + QByteArray(row.padding, 'x') + "\n";
        }
        writeText(box.legacyStoreFile(), legacy);
        {
            SettingsController settings(box.credentialsPath(), kTestUrls);
        }
        // Only a file under 64 bytes after the scrub is deleted; the 64-byte one stays, and its
        // size shows that the scrub left exactly the padded section.
        EXPECT_EQ(QFileInfo::exists(box.legacyStoreFile()), row.remains);
        if (row.remains) {
            EXPECT_EQ(QFileInfo(box.legacyStoreFile()).size(), 64);
        }
    }
}

} // namespace
} // namespace kivanto
