/*
 * Builds a tabbed settings dialog with Display, Network and Advanced tabs, fills its controls from
 * the settings controller, the service client and the autostart entry, and writes them back when
 * the user applies. The constructor runs setupUi with a monitor list, taken from the options or
 * enumerated, and then loadSettings. applySettings stores each value in the controller, sends the
 * streaming and unattended-access values to the client when there is one, updates the autostart
 * entry through applyStartAtLogin, and emits settingsChanged. OK applies and then closes, Apply
 * applies and stays open, and Cancel closes without writing anything.
 */
#include "ui/SettingsDialog.h"

#include "capture/ScreenCaptureManager.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ui/ClientStartup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kivanto {

namespace {

// The combo shows the name and keeps the code as item data, which is what is compared with the
// controller's language and written back to it.
struct Language {
    const char* name; // in its own language, never translated
    const char* code;
};

// clang-format off
constexpr Language Languages[] = {
    {"Čeština", "cs"}, {"Slovenčina", "sk"}, {"English", "en"}, {"Deutsch", "de"}, {"Polski", "pl"},
    {"Magyar", "hu"}, {"Français", "fr"}, {"Italiano", "it"}, {"Español", "es"}, {"Svenska", "sv"},
    {"Suomi", "fi"}, {"Norsk", "nb"},
};
// clang-format on

QWidget* makeTab(QTabWidget* tabs, const QString& title, QFormLayout*& form)
{
    // addTab makes the tab widget own the page. The form is handed back through the reference so
    // the caller can add rows, and callers here ignore the returned page.
    auto* tab = new QWidget;
    form = new QFormLayout(tab);
    tabs->addTab(tab, title);
    return tab;
}

} // namespace

// Delegates with default Options: no monitors callable, so the monitors are enumerated, and no
// folder, so the program's own folder is used.
SettingsDialog::SettingsDialog(SettingsController* controller, ServiceIpcClient* client, QWidget* parent)
    : SettingsDialog(controller, client, Options(), parent)
{
}

SettingsDialog::SettingsDialog(SettingsController* controller, ServiceIpcClient* client, const Options& options,
                               QWidget* parent)
    : QDialog(parent)
    , controller(controller)
    , client(client)
    , programFolder(options.programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : options.programFolder)
{
    // setupUi must run first, because loadSettings dereferences every control pointer that setupUi
    // creates.
    setupUi(options.monitors ? options.monitors() : ScreenCaptureManager::enumerateMonitors());
    loadSettings();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::setupUi(const QList<QtMonitorInfo>& monitors)
{
    setWindowTitle(tr("Settings"));
    setMinimumSize(460, 380);

    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget;
    layout->addWidget(tabs);

    QFormLayout* display = nullptr;
    makeTab(tabs, tr("Display"), display);
    languageCombo = new QComboBox;
    // The first entry, whose data is an empty string, stands for the system language, and
    // loadSettings falls back to it when the stored code is not in the table.
    languageCombo->addItem(tr("System default"), QString());
    for (const Language& language : Languages) {
        languageCombo->addItem(QString::fromUtf8(language.name), QString::fromLatin1(language.code));
    }
    languageCombo->setToolTip(tr("Application language. Requires restart to take effect."));
    display->addRow(tr("Language:"), languageCombo);

    displayModeCombo = new QComboBox;
    // The item data 0 and 1 are the mode values that are stored and sent. The tooltip asks
    // SettingsController for each mode's frame rate, so its text follows that mapping.
    displayModeCombo->addItem(tr("Optimize Quality"), 0);
    displayModeCombo->addItem(tr("Optimize Speed"), 1);
    displayModeCombo->setToolTip(
        tr("Quality: %1 fps, sharp image, higher bandwidth.").arg(SettingsController::targetFpsForMode(0))
        + QLatin1Char('\n')
        + tr("Speed: %1 fps, lower bandwidth and CPU usage.").arg(SettingsController::targetFpsForMode(1)));
    display->addRow(tr("Display mode:"), displayModeCombo);

    monitorCombo = new QComboBox;
    // Each item keeps the monitor's index as data and shows it one-based. For example, index 0 at
    // 1920x1080 that is primary reads "Monitor 1: <name> (1920x1080, Primary)". This text is not
    // passed through tr.
    for (const QtMonitorInfo& monitor : monitors) {
        monitorCombo->addItem(QStringLiteral("Monitor %1: %2 (%3x%4%5)")
                                  .arg(monitor.index + 1)
                                  .arg(monitor.name)
                                  .arg(monitor.width)
                                  .arg(monitor.height)
                                  .arg(monitor.primary ? QStringLiteral(", Primary") : QString()),
                              monitor.index);
    }
    monitorCombo->setToolTip(tr("Select which monitor to share when someone connects to this device."));
    display->addRow(tr("Capture monitor:"), monitorCombo);

    clipboardCheck = new QCheckBox(tr("Enable clipboard sharing"));
    clipboardCheck->setToolTip(tr("Synchronise clipboard content between the local and remote machines."));
    display->addRow(clipboardCheck);

    QFormLayout* network = nullptr;
    makeTab(tabs, tr("Network"), network);
    autoReconnectCheck = new QCheckBox(tr("Auto-reconnect on disconnect"));
    autoReconnectCheck->setToolTip(
        tr("Automatically attempt to re-establish the connection after an unexpected disconnect."));
    network->addRow(autoReconnectCheck);
    maxAttemptsSpin = new QSpinBox;
    // setValue clamps a stored value outside 1..30 into this range.
    maxAttemptsSpin->setRange(1, 30);
    maxAttemptsSpin->setToolTip(tr("Maximum number of consecutive reconnection attempts before giving up."));
    network->addRow(tr("Max reconnect attempts:"), maxAttemptsSpin);
    // The spin box is usable only while auto-reconnect is checked.
    connect(autoReconnectCheck, &QCheckBox::toggled, maxAttemptsSpin, &QSpinBox::setEnabled);

    QFormLayout* advanced = nullptr;
    makeTab(tabs, tr("Advanced"), advanced);
    startAtLoginCheck = new QCheckBox(tr("Start at login"));
    startAtLoginCheck->setToolTip(tr("Automatically start Kivanto when you log in."));
    advanced->addRow(startAtLoginCheck);
    unattendedAccessCheck = new QCheckBox(tr("Unattended access"));
    unattendedAccessCheck->setToolTip(tr("Allow incoming connections while no one is at this computer.")
                                      + QLatin1Char('\n')
                                      + tr("A user must be logged in to the desktop: without one, connections are "
                                           "declined."));
    advanced->addRow(unattendedAccessCheck);
    minimizeToTrayCheck = new QCheckBox(tr("Minimize to tray on close"));
    minimizeToTrayCheck->setToolTip(tr("Keep the application running in the system tray when the window is closed."));
    advanced->addRow(minimizeToTrayCheck);

    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
    layout->addWidget(buttonBox);
    // Apply leaves the dialog open, so applySettings can run several times during one dialog.
    connect(buttonBox, &QDialogButtonBox::accepted, this, [this] {
        applySettings();
        accept();
    });
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttonBox->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsDialog::applySettings);
}

void SettingsDialog::loadSettings()
{
    // An unknown stored code gives -1, and the combo then falls back to index 0, the system
    // default.
    const int language = languageCombo->findData(controller->language(), Qt::UserRole,
                                                 Qt::MatchFixedString); // fixed strings match without case
    languageCombo->setCurrentIndex(language >= 0 ? language : 0);

    const int mode = displayModeCombo->findData(controller->displayMode());
    // A stored mode that matches neither item selects index 1, Optimize Speed.
    displayModeCombo->setCurrentIndex(mode >= 0 ? mode : 1);

    clipboardCheck->setChecked(controller->clipboardSharingEnabled());

    const int monitor = monitorCombo->findData(controller->captureMonitorIndex());
    // A stored monitor that is no longer listed selects the first monitor. With no monitors at
    // all, the combo stays empty.
    monitorCombo->setCurrentIndex(monitor >= 0 ? monitor : 0);

    autoReconnectCheck->setChecked(controller->autoReconnect());
    maxAttemptsSpin->setValue(controller->maxReconnectAttempts());
    // setChecked emits toggled only when the state changes, so the spin box's starting enabled
    // state has to be set here.
    maxAttemptsSpin->setEnabled(autoReconnectCheck->isChecked());

    // This reads the entry on disk rather than the settings store.
    startAtLoginCheck->setChecked(autostartEntryInstalled());
    unattendedAccessCheck->setChecked(client != nullptr && client->unattendedAccessEnabled());
    minimizeToTrayCheck->setChecked(controller->minimizeToTray());
}

void SettingsDialog::applySettings()
{
    // Because the system default's data differs from any stored code, choosing it also counts as a
    // change and shows the restart notice.
    const QString language = languageCombo->currentData().toString();
    if (language != controller->language()) {
        controller->setLanguage(language);
        QMessageBox::information(this, tr("Language Changed"),
                                 tr("Please restart the application to apply the new language."));
    }

    // An empty monitor list stores and sends monitor 0.
    const int mode = displayModeCombo->currentData().toInt();
    const bool clipboard = clipboardCheck->isChecked();
    const int monitor = monitorCombo->currentData().toInt();
    // The values are stored first and then sent to the service, so the store and the service
    // receive the same values.
    controller->setDisplayMode(mode);
    controller->setClipboardSharingEnabled(clipboard);
    controller->setCaptureMonitorIndex(monitor);
    if (client != nullptr) {
        client->setDisplayMode(mode);
        client->setClipboardSharing(clipboard);
        client->setMonitorIndex(monitor);
    }

    // Reconnection settings are only stored and are never sent to the client.
    controller->setAutoReconnect(autoReconnectCheck->isChecked());
    controller->setMaxReconnectAttempts(maxAttemptsSpin->value());
    applyStartAtLogin();

    if (client != nullptr) {
        // Unattended access is kept only by the service: it is not stored in the controller, and
        // loadSettings reads it back from the client.
        client->setUnattendedAccess(unattendedAccessCheck->isChecked());
    }
    controller->setMinimizeToTray(minimizeToTrayCheck->isChecked());
    // This signal is emitted on every apply, even when no value changed.
    emit settingsChanged();
}

void SettingsDialog::applyStartAtLogin()
{
    // The entry is touched only when the box disagrees with whether an entry exists now.
    const bool wanted = startAtLoginCheck->isChecked();
    // An entry already there stays as it is: the user may have edited it.
    if (wanted == autostartEntryInstalled()) {
        return;
    }
    if (wanted) {
        // The entry is made from programFolder, which is the program's own folder unless Options
        // named another.
        installAutostartEntry(programFolder);
    } else {
        uninstallAutostartEntry();
    }
    // A failure has been logged; the box shows what the next login will do.
    startAtLoginCheck->setChecked(autostartEntryInstalled());
}

} // namespace kivanto
