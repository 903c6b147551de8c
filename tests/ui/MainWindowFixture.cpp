/*
 * Implements the probe's widget lookups and the fixture's lifecycle for the main-window tests.
 * SetUp wipes the stored client settings, builds a SettingsController on a credentials file in a
 * temporary directory, and primes the fake service to greet each new link with an authenticated
 * Idle STATE. openWindow then connects a real ServiceIpcClient to that fake, builds, shows and
 * activates the window, and by default waits for "Ready". Tests push messages with send or
 * playStates, and sync tells them the client has handled everything sent so far. TearDown closes
 * open dialogs, then destroys probe, window, client and settings in that order, because the probe
 * refers to the window and the window was given the client and the settings.
 */
#include "MainWindowFixture.h"

#include "support/WaitFor.h"

#include <QApplication>
#include <QDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

namespace kivanto {

QString MainWindowProbe::statusColour() const
{
    // Captures the first six-digit hex colour that follows "color: " in the label's style sheet.
    // The pattern is static, so it is compiled once. When no such colour is present, captured(1)
    // is an empty string, and any colour comparison against it fails.
    static const QRegularExpression colour(QStringLiteral("color: (#[0-9a-fA-F]{6})"));
    return colour.match(window.statusLabel->styleSheet()).captured(1);
}

QPushButton* MainWindowProbe::buttonWithToolTip(const QString& toolTip) const
{
    // findChildren searches all descendants, and the first match in its order wins. A later button
    // with the same tool tip is never returned, and nullptr means no button matched.
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->toolTip() == toolTip) {
            return button;
        }
    }
    return nullptr;
}

QPushButton* MainWindowProbe::buttonWithText(const QString& text) const
{
    // Compares the whole text exactly, whereas labelContaining only needs a substring.
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

QLabel* MainWindowProbe::labelContaining(const QString& text) const
{
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // Substring match against the raw text, markup included, so a rich-text label can be found
        // by any fragment of it.
        if (label->text().contains(text)) {
            return label;
        }
    }
    return nullptr;
}

namespace test {

nlohmann::json stateMessage(const std::string& state, const std::string& role, const nlohmann::json& changes)
{
    // Baseline of a logged-in device. update() overwrites top-level keys with those in `changes`
    // and adds any new ones, so a caller can replace any field, including "authenticated" or
    // "type". `changes` must be a JSON object.
    nlohmann::json message = {
        {"type", "STATE"},
        {"authenticated", true},
        {"client_id", "123456789"},
        {"session_password", "Secr3tPw"},
        {"pairing_hash", "MTIzNDU2Nzg5OjQyNDI0Mg=="},
        {"has_secure_password", false},
        {"company_name", ""},
        {"session_state", state},
        {"session_role", role},
        {"unattended_access", false},
    };
    message.update(changes);
    return message;
}

void MainWindowFixture::SetUp()
{
    // Clears the stored client settings before each test, so that values one test writes (such as
    // the Wake-on-LAN addresses the tests read back) do not carry into the next.
    QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).clear();
    // The credentials file lies inside the per-test temporary directory and is removed with it.
    settings = std::make_unique<SettingsController>(credentialsDir.filePath(QStringLiteral("credentials.conf")),
                                                    SettingsController::defaultServerUrls());
    // Default greeting for each link. A single authenticated Idle STATE is what lets openWindow
    // wait for "Ready". Tests that need a different greeting replace it before the fake next
    // listens.
    fake.setGreeting({stateMessage("Idle")});
}

void MainWindowFixture::openWindow(bool waitUntilReady)
{
    // The client is pointed at the fake's socket and frame segment and expects the service to run
    // as this process's effective user. The short back-off (first retry after 50 ms, at most 400
    // ms) keeps the tests that stop and restart the fake quick.
    ServiceIpcClient::Options options;
    options.socketPath = fake.socketPath();
    options.frameSegmentName = fake.frameSegmentName();
    options.serviceUid = ::geteuid();
    options.firstReconnectDelay = std::chrono::milliseconds(50);
    options.maxReconnectDelay = std::chrono::milliseconds(400);
    client = std::make_unique<ServiceIpcClient>(options);
    ASSERT_TRUE(client->connectToService());

    MainWindow::Options windowOptions;
    // The lambda captures the fixture, so the window reads nowMs each time it asks for the time. A
    // test moves the window's clock simply by changing nowMs.
    windowOptions.nowMs = [this] { return nowMs; };
    window = std::make_unique<MainWindow>(client.get(), settings.get(), windowOptions);
    probe = std::make_unique<MainWindowProbe>(*window);
    window->show();
    // Xvfb has no window manager: the window is activated by hand before keys can reach it.
    window->activateWindow();
    // Both sides must be ready before a test proceeds: the window must be active for key clicks to
    // reach it, and the fake must have accepted the link before anything is sent to it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_TRUE(fake.waitForClient());
    if (waitUntilReady) {
        ASSERT_TRUE(waitForStatus(QStringLiteral("Ready")));
    }
}

void MainWindowFixture::TearDown()
{
    // Closes any dialog still open before the window it belongs to is destroyed.
    for (QDialog* dialog : dialogs.openDialogs()) {
        dialog->close();
    }
    probe.reset();
    window.reset();
    client.reset();
    settings.reset();
}

void MainWindowFixture::playStates(const std::vector<nlohmann::json>& states)
{
    for (const nlohmann::json& state : states) {
        fake.send(state);
        // The dumped state goes into the failure message, so a timeout names the STATE the client
        // stalled on. The ASSERT returns from playStates, so the remaining states are not sent.
        ASSERT_TRUE(sync()) << state.dump();
    }
}

bool MainWindowFixture::sync()
{
    // The monitor count is relayed after everything sent before it has been handled; the window does not show it.
    QSignalSpy relayed(client.get(), &ServiceIpcClient::remoteMonitorCountReceived);
    fake.send({{"type", "REMOTE_MONITOR_COUNT"}, {"count", 1}});
    // The spy is made before the send, so it cannot miss the emission. This waits up to 10 s and
    // returns false on timeout.
    return relayed.wait(10000);
}

std::vector<std::string> MainWindowFixture::commandTypes() const
{
    std::vector<std::string> types;
    for (const nlohmann::json& command : fake.commands()) {
        // The list keeps one entry per command. A non-object becomes "<not an object>", and an
        // object without "type" becomes an empty string.
        types.push_back(command.is_object() ? command.value("type", "") : "<not an object>");
    }
    return types;
}

QString MainWindowFixture::statusText() const
{
    QString text = probe->status();
    // Drops the first two characters the window puts before the words, so that tests compare only
    // the status text itself.
    text.remove(0, 2); // the bullet and its blank
    return text;
}

bool MainWindowFixture::waitForStatus(const QString& text)
{
    // Polls with waitFor's default timeout. Capturing `text` by reference is valid because waitFor
    // returns before this function does.
    return waitFor([&] { return statusText() == text; });
}

} // namespace test
} // namespace kivanto
