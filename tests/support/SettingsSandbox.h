#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kivanto::test {

// Points every Qt settings store of the process (user and system scope, native and INI format) into a
// fresh temporary directory and offers a credentials path inside it, so no test touches the real
// /etc/xdg, ~/.config or /var/lib/kivanto. Construct it before any QSettings of the test.
class SettingsSandbox {
public:
    SettingsSandbox();

    QString root() const { return dir.path(); }
    QString userStoreFile() const;   // the file of Kivanto/KivantoClient, user scope
    QString legacyStoreFile() const; // the file of Kivanto/KivantoService, system scope
    QString credentialsPath() const; // a credentials file path in its own subdirectory

private:
    QTemporaryDir dir;
};

} // namespace kivanto::test
