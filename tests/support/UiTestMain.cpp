#include "support/DBusDaemon.h"
#include "support/SettingsSandbox.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

// For the desktop client's tests: a QApplication on xcb on the test's own Xvfb (1920x1080x24), with a private session
// bus, a fresh 0700 runtime folder and sandboxed homes, all in place before the application exists (with DISPLAY set
// and no bus address, Qt would start a dbus-launch bus that outlives the test). Listing the tests starts nothing.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }

    using kivanto::test::DBusDaemon;
    kivanto::test::XvfbServer xvfb;
    DBusDaemon sessionBus(DBusDaemon::BusType::Session);
    if (!sessionBus.isRunning()) {
        std::fprintf(stderr, "cannot start a private session bus\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");

    QTemporaryDir runtimeDir;
    QTemporaryDir home;
    if (!runtimeDir.isValid() || !home.isValid()
        || !QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        std::fprintf(stderr, "cannot create the test's folders\n");
        return 1;
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    qputenv("XDG_STATE_HOME", QFile::encodeName(home.path() + QStringLiteral("/.local/state")));
    kivanto::test::SettingsSandbox settings;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivantoClient"));
    QApplication::setOrganizationName(QStringLiteral("Kivanto"));
    // Tests close windows; the application outlives them.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
