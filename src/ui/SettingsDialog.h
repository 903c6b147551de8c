#pragma once

#include "capture/MonitorInfo.h"

#include <QDialog>
#include <QList>

#include <functional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QSpinBox;

namespace kivanto {

class ServiceIpcClient;
class SettingsController;

// The user's preferences: language, this machine's streaming as a Target, reconnection, starting at login, unattended
// access and closing to the tray. Values are read from the settings store (unattended access from the service's
// mirrored state, starting at login from the autostart entry) and every one of them is written, and sent to the
// service, on each apply.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    struct Options {
        // The monitors offered for capture; read once, while the dialog is built.
        std::function<QList<QtMonitorInfo>()> monitors;
        // Where the autostart entry is copied from, as "--install" does; empty: the program's own folder.
        QString programFolder;
    };

    // `client` may be null: nothing is sent then, and unattended access starts unchecked.
    SettingsDialog(SettingsController* controller, ServiceIpcClient* client, QWidget* parent = nullptr);
    SettingsDialog(SettingsController* controller, ServiceIpcClient* client, const Options& options,
                   QWidget* parent = nullptr);
    ~SettingsDialog() override;

signals:
    void settingsChanged();

public slots:
    void applySettings();

private:
    friend class SettingsDialogProbe; // tests read the controls through it

    void setupUi(const QList<QtMonitorInfo>& monitors);
    void loadSettings();
    void applyStartAtLogin();

    SettingsController* controller;
    ServiceIpcClient* client;
    QString programFolder;
    QComboBox* languageCombo = nullptr;
    QComboBox* displayModeCombo = nullptr;
    QComboBox* monitorCombo = nullptr;
    QCheckBox* clipboardCheck = nullptr;
    QCheckBox* autoReconnectCheck = nullptr;
    QSpinBox* maxAttemptsSpin = nullptr;
    QCheckBox* startAtLoginCheck = nullptr;
    QCheckBox* unattendedAccessCheck = nullptr;
    QCheckBox* minimizeToTrayCheck = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
};

} // namespace kivanto
