#pragma once

#include <QString>
#include <QStringList>

#include <spdlog/common.h>

class QTranslator;

namespace kivanto {

class SettingsController;

// The steps of the desktop client's start-up that need no window, one function each, in the order main runs them.

// $XDG_STATE_HOME (or ~/.local/state)/kivanto/KivantoClient.log.
QString clientLogPath();

// Creates the log folder and makes a logger "kivanto" over the truncated file the default, flushing every line. When
// the file cannot be opened the console logger stays the default and says so once: the program runs on without it.
void openClientLog();

// The first "--log-level" decides; its value, lower-cased, is debug, info, warning or error. Anything else is info.
spdlog::level::level_enum logLevelFromArguments(const QStringList& arguments);

// "--install": copies the first kivanto-client.desktop found beside the program (or in its share/applications, or
// one folder up) into ~/.config/autostart, replacing an older copy. Returns the exit code.
int installAutostartEntry(const QString& programFolder);
// "--uninstall": removes ~/.config/autostart/kivanto-client.desktop; a missing file is fine. Returns the exit code.
int uninstallAutostartEntry();
// Whether the entry "--install" writes is in ~/.config/autostart: the client then starts at login.
bool autostartEntryInstalled();

// The stored language, or the system locale's first two letters when none is stored.
QString interfaceLanguage(const SettingsController& settings);
// <program>/translations when it exists, else <program>/../share/kivanto/translations.
QString translationsFolder(const QString& programFolder);
// Loads kivanto_<language> into `translator` and logs the outcome; true when the translator should be installed.
bool loadTranslation(QTranslator& translator, const QString& language, const QString& folder);

} // namespace kivanto
