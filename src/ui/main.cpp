/*
 * Entry point of the client. It takes the single-instance lock, opens the log, handles the
 * autostart switches, and sets up style, icon and translation. It refuses to start unless the
 * system service is running and accepts a connection. It then builds the main window around that
 * connection and the settings, lets an update check follow each authentication, runs the event
 * loop and destroys everything in a fixed order.
 */
#include "core/QtFormat.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ui/ButtonCursorFilter.h"
#include "ui/ClientStartup.h"
#include "ui/ClientVersion.h"
#include "ui/InstanceLock.h"
#include "ui/MainWindow.h"
#include "ui/StyleSheet.h"
#include "ui/SystemTrayIcon.h"
#include "ui/UpdateService.h"

#include <QApplication>
#include <QMessageBox>
#include <QTranslator>

#include <spdlog/spdlog.h>

#include <memory>

using namespace kivanto;

namespace {

// Shows a blocking critical message and returns 1, so a caller can return its result straight away
// as the exit code.
int showStartupError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QObject::tr("Kivanto"), text, QMessageBox::Ok);
    box.exec();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivantoClient"));
    QApplication::setOrganizationName(QStringLiteral("Kivanto"));
    QApplication::setApplicationVersion(QString::fromUtf8(ClientVersion));

    // Taken before the log is opened, so a second start leaves the running instance's log alone.
    InstanceLock lock = InstanceLock::acquire(InstanceLock::choosePath());
    // A refused lock exits with 1, and a lock held by another instance exits quietly with 0; Held
    // and Unlocked both carry on to start the client.
    switch (lock.outcome()) {
    case InstanceLock::Outcome::Refused:
        return 1;
    case InstanceLock::Outcome::HeldElsewhere:
        return 0;
    case InstanceLock::Outcome::Held:
    case InstanceLock::Outcome::Unlocked:
        break;
    }

    openClientLog();
    const QStringList arguments = QApplication::arguments();
    spdlog::set_level(logLevelFromArguments(arguments));

    const QString programFolder = QApplication::applicationDirPath();
    // The autostart switches run after the log is opened but before any window or service
    // connection exists, and their result becomes the exit code.
    if (arguments.contains(QStringLiteral("--install"))) {
        return installAutostartEntry(programFolder);
    }
    if (arguments.contains(QStringLiteral("--uninstall"))) {
        return uninstallAutostartEntry();
    }

    app.installEventFilter(new ButtonCursorFilter(&app));
    app.setStyleSheet(applicationStyleSheet());
    app.setWindowIcon(SystemTrayIcon::createAppIcon(64));

    // Settings are created first because the translation's interface language is read from them.
    auto settings = std::make_unique<SettingsController>();
    auto translator = std::make_unique<QTranslator>();
    // The translator is installed only when loading succeeds. It stays owned here until after the
    // event loop, since installing it does not hand ownership to the application.
    if (loadTranslation(*translator, interfaceLanguage(*settings), translationsFolder(programFolder))) {
        QApplication::installTranslator(translator.get());
    }

    spdlog::info("Kivanto Client starting...");

    if (!ServiceIpcClient::isServiceRunning()) {
        return showStartupError(QObject::tr("The Kivanto system service is not running.\n"
                                            "\n"
                                            "Start it with:\n"
                                            "    sudo systemctl start kivanto"));
    }
    auto ipcClient = std::make_unique<ServiceIpcClient>();
    if (!ipcClient->connectToService()) {
        return showStartupError(QObject::tr("Failed to connect to the Kivanto system service.\n"
                                            "\n"
                                            "Check: sudo systemctl status kivanto"));
    }

    auto window = std::make_unique<MainWindow>(ipcClient.get(), settings.get());
    auto updateService = std::make_unique<UpdateService>();
    // An update check starts on every authenticated signal, not only the first; the signal's text
    // argument is not used.
    QObject::connect(ipcClient.get(), &ServiceIpcClient::authenticated, updateService.get(),
                     [service = updateService.get()](const QString&) { service->checkForUpdate(); });
    QObject::connect(updateService.get(), &UpdateService::updateAvailable, window.get(),
                     [window = window.get()](const QString& version, const QString& downloadUrl, const QString&) {
                         window->showUpdateBanner(version, downloadUrl);
                     });
    QObject::connect(updateService.get(), &UpdateService::readyToInstall, window.get(), &MainWindow::launchInstaller);
    window->setUpdateService(updateService.get());
    window->show();
    const int result = QApplication::exec();

    // The lock is released first, then the update service, window, service client, translator and
    // settings are destroyed in that order. The window goes before the client and settings whose
    // raw pointers it was given.
    lock.release();
    updateService.reset();
    window.reset();
    ipcClient.reset();
    translator.reset();
    settings.reset();
    return result;
}
