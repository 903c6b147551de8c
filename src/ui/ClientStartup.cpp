/*
 * Helpers that main calls before any window exists: where the log goes and at what level, the
 * login autostart entry, and which translation to load. The log lives under the XDG state folder,
 * and the autostart entry under the home folder's .config/autostart. Failures are logged and
 * turned into exit codes or a false return.
 */
#include "ui/ClientStartup.h"

#include "core/Logging.h"
#include "core/QtFormat.h"
#include "core/SettingsController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

const QString DesktopEntryName = QStringLiteral("kivanto-client.desktop");

QString autostartFolder()
{
    // Always the home folder's .config, whatever XDG_CONFIG_HOME holds.
    return QDir::homePath() + QStringLiteral("/.config/autostart");
}

QString autostartEntryPath()
{
    return autostartFolder() + QLatin1Char('/') + DesktopEntryName;
}

} // namespace

QString clientLogPath()
{
    // An unset variable and an empty one both fall back to the home folder's default.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/kivanto/KivantoClient.log");
}

void openClientLog()
{
    const QString path = clientLogPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    try {
        // true truncates the file, so each run starts a fresh log; a folder that mkpath could not
        // make surfaces here as the exception caught below.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(QFile::encodeName(path).toStdString(), true);
        auto logger = installLogger({sink}, spdlog::get_level());
        // Flushes after every message at debug or above, which covers every level
        // logLevelFromArguments can choose.
        logger->flush_on(spdlog::level::debug);
    } catch (const spdlog::spdlog_ex& error) {
        // Goes to the default logger, which is still the console one.
        spdlog::warn("Cannot open log file '{}' ({}); logging to the console", path, error.what());
    }
}

spdlog::level::level_enum logLevelFromArguments(const QStringList& arguments)
{
    const qsizetype index = arguments.indexOf(QStringLiteral("--log-level"));
    // A trailing "--log-level" with no value, as in ["kivanto", "--log-level"] (index 1, size 2),
    // keeps info.
    if (index < 0 || index + 1 >= arguments.size()) {
        return spdlog::level::info;
    }
    // Lower-cased, so "Debug" counts; "warn" is not a value and gives info.
    const QString value = arguments.at(index + 1).toLower();
    if (value == QLatin1String("debug")) {
        return spdlog::level::debug;
    }
    if (value == QLatin1String("warning")) {
        return spdlog::level::warn;
    }
    if (value == QLatin1String("error")) {
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

int installAutostartEntry(const QString& programFolder)
{
    const QString folder = autostartFolder();
    QDir().mkpath(folder);
    const QStringList candidates = {
        programFolder + QLatin1Char('/') + DesktopEntryName,
        programFolder + QStringLiteral("/../share/applications/") + DesktopEntryName,
        programFolder + QStringLiteral("/../") + DesktopEntryName,
    };
    QString source;
    for (const QString& candidate : candidates) {
        if (QFile::exists(candidate)) {
            source = candidate;
            break;
        }
    }
    if (source.isEmpty()) {
        spdlog::error("Cannot find kivanto-client.desktop to install");
        return 1;
    }
    const QString target = autostartEntryPath();
    // QFile::copy refuses an existing target, so the old copy goes first.
    QFile::remove(target);
    if (!QFile::copy(source, target)) {
        spdlog::error("Failed to install autostart desktop file");
        return 1;
    }
    return 0;
}

int uninstallAutostartEntry()
{
    QFile::remove(autostartEntryPath());
    return 0;
}

bool autostartEntryInstalled()
{
    return QFile::exists(autostartEntryPath());
}

QString interfaceLanguage(const SettingsController& settings)
{
    const QString stored = settings.language();
    // Example: a system locale of "pt_BR" gives "pt".
    return stored.isEmpty() ? QLocale::system().name().left(2) : stored;
}

QString translationsFolder(const QString& programFolder)
{
    const QString beside = programFolder + QStringLiteral("/translations");
    if (QFileInfo(beside).isDir()) {
        return beside;
    }
    return programFolder + QStringLiteral("/../share/kivanto/translations");
}

bool loadTranslation(QTranslator& translator, const QString& language, const QString& folder)
{
    // The loader also tries suffixes such as .qm, so "de" finds kivanto_de.qm in the folder.
    if (translator.load(QStringLiteral("kivanto_") + language, folder)) {
        spdlog::info("Loaded translation: {}", language);
        return true;
    }
    // The untranslated strings are English, so a missing English file is expected and not logged.
    if (language != QLatin1String("en")) {
        spdlog::info("No translation found for '{}', using English", language);
    }
    return false;
}

} // namespace kivanto
