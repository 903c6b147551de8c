#pragma once

#include "core/SessionState.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ui/MainWindow.h"

#include "support/FakeIpcService.h"
#include "support/LogCapture.h"
#include "support/ModalDriver.h"
#include "support/UrlHandlerSpy.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kivanto {

// What the tests read of the window: its widgets, and whether a reconnection runs.
class MainWindowProbe {
public:
    explicit MainWindowProbe(MainWindow& window)
        : window(window)
    {
    }

    QString status() const { return window.statusLabel->text(); }
    QString statusColour() const;
    int page() const { return window.pageStack->currentIndex(); }
    QWidget* controlPanel() const { return window.controlPanel; }
    bool reconnecting() const { return window.reconnectTimer.isActive(); }
    QString idText() const { return window.idLabel->text(); }
    QString passwordText() const { return window.passwordLabel->text(); }
    QLabel* companyLabel() const { return window.companyLabel; }
    QWidget* pairingSection() const { return window.pairingSection; }
    QFrame* connectFrame() const { return window.connectFrame; }
    QFrame* targetFrame() const { return window.targetFrame; }
    QString connectedFrom() const { return window.connectedFromLabel->text(); }
    QString uptime() const { return window.uptimeLabel->text(); }
    QComboBox* partnerIdCombo() const { return window.partnerIdCombo; }
    QLineEdit* partnerPasswordEdit() const { return window.partnerPasswordEdit; }
    QPushButton* connectButton() const { return window.connectButton; }
    QPushButton* disconnectButton() const { return window.disconnectButton; }
    QPushButton* companyClientsButton() const { return window.companyClientsButton; }
    // The button with this tool tip (the icon buttons have no text).
    QPushButton* buttonWithToolTip(const QString& toolTip) const;
    QPushButton* buttonWithText(const QString& text) const;
    QLabel* labelContaining(const QString& text) const;

private:
    MainWindow& window;
};

namespace test {

// One STATE as the service writes it: this device logged in as 123456789, with the given session state and role.
nlohmann::json stateMessage(const std::string& state, const std::string& role = "none",
                            const nlohmann::json& changes = nlohmann::json::object());

// A fake service with a logged-in greeting, an IPC client connected to it, the settings and the window shown and
// active (keys reach it), the dialogs answered by a driver, URLs caught and the clock in the test's hand.
class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the window and waits for "Ready" (unless told not to); tests that need other settings change them first.
    void openWindow(bool waitUntilReady = true);
    // Sends each STATE and waits until the client has handled it.
    void playStates(const std::vector<nlohmann::json>& states);
    // Waits until the client has handled everything the fake sent so far.
    bool sync();
    // The "type" of every command the client sent, in order.
    std::vector<std::string> commandTypes() const;
    // Waits until the status line shows `text` (after the bullet).
    bool waitForStatus(const QString& text);

    QString statusText() const;

    LogCapture log;
    QTemporaryDir credentialsDir;
    FakeIpcService fake;
    std::unique_ptr<SettingsController> settings;
    std::unique_ptr<ServiceIpcClient> client;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    ModalDriver dialogs;
    UrlHandlerSpy urls;
    qint64 nowMs = 1'700'000'000'000;
};

} // namespace test
} // namespace kivanto
