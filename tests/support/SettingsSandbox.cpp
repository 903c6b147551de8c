/*
 * Points QSettings' user and system scope paths, for both native and INI format, into a fresh
 * temporary directory on construction and derives store and credential file paths inside it,
 * throwing when the directory cannot be made.
 */
#include "support/SettingsSandbox.h"

#include <QSettings>

#include <stdexcept>

namespace kivanto::test {

SettingsSandbox::SettingsSandbox()
{
    if (!dir.isValid()) {
        throw std::runtime_error("cannot create a temporary settings directory");
    }
    // Both formats get the same directories, so a QSettings opened in either format lands in the
    // sandbox.
    for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, dir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, dir.filePath(QStringLiteral("system")));
    }
}

QString SettingsSandbox::userStoreFile() const
{
    return dir.filePath(QStringLiteral("user/Kivanto/KivantoClient.conf"));
}

QString SettingsSandbox::legacyStoreFile() const
{
    return dir.filePath(QStringLiteral("system/Kivanto/KivantoService.conf"));
}

QString SettingsSandbox::credentialsPath() const
{
    return dir.filePath(QStringLiteral("var/lib/kivanto/credentials.conf"));
}

} // namespace kivanto::test
