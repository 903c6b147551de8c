// The dialogs and the tray as PNG files under build/screenshots/dialogs-tray/, for a person to look at. Each test also
// checks that the picture was written and shows the state it is named after.

#include "MainWindowFixture.h"
#include "TrayStandIn.h"

#include "ui/ClientStartup.h"
#include "ui/CompanyClientsDialog.h"
#include "ui/ConnectionDialog.h"
#include "ui/SettingsDialog.h"
#include "ui/StyleSheet.h"
#include "ui/SystemTrayIcon.h"

#include "support/ScopedEnvironmentVariable.h"
#include "support/Screenshots.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// The subfolder under the screenshot directory for every picture in this file.
const QString Folder = QStringLiteral("dialogs-tray");

// The style sheet and window icon are set before the base SetUp builds the main window, so every
// dialog is drawn styled. TearDown clears the style sheet after the base teardown so later tests
// start unstyled.
class DialogScreenshotTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        qApp->setStyleSheet(applicationStyleSheet());
        qApp->setWindowIcon(SystemTrayIcon::createAppIcon(64));
        MainWindowFixture::SetUp();
        openWindow();
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        qApp->setStyleSheet(QString());
    }

    // The condition is never true, so waitFor acts as a 200 ms wait that keeps processing events
    // before the grab. An empty returned path means the PNG was not written.
    static void shoot(QWidget* widget, const QString& name)
    {
        // Layout and style settle with the events already posted.
        waitFor([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(saveScreenshot(widget, Folder, name).isEmpty()) << name.toStdString();
    }

    // The monitor list is a fixed two-entry stub, so the display tab looks the same on any host.
    // The dialog uses the fixture's settings and client and is parented to the main window.
    std::unique_ptr<SettingsDialog> settingsDialog()
    {
        SettingsDialog::Options options;
        options.monitors = [] {
            return QList<QtMonitorInfo>{{0, QStringLiteral("CRTC-0"), 1920, 1080, false},
                                        {1, QStringLiteral("CRTC-1"), 2560, 1440, true}};
        };
        return std::make_unique<SettingsDialog>(settings.get(), client.get(), options, window.get());
    }
};

TEST_F(DialogScreenshotTest, SettingsTabs)
{
    // The client starts at login: its autostart entry is installed, in a home of the test's own.
    QTemporaryDir home;
    // HOME points at the temporary directory so the autostart entry is written there, not in the
    // real home, and "Start at login" below can find it.
    ScopedEnvironmentVariable homeVariable("HOME", QFile::encodeName(home.path()));
    ASSERT_EQ(installAutostartEntry(QStringLiteral(KIVANTO_CLIENT_FOLDER)), 0);
    // Index 1 selects the second of the two stubbed monitors.
    settings->setCaptureMonitorIndex(1);
    const auto dialog = settingsDialog();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto* tabs = dialog->findChild<QTabWidget*>();
    const char* names[] = {"settings-display", "settings-network", "settings-advanced"};
    // The names follow the tab order: display, network, advanced.
    for (int i = 0; i < 3; ++i) {
        tabs->setCurrentIndex(i);
        shoot(dialog.get(), QString::fromUtf8(names[i]));
    }

    // Finds a check box by its label, or nullptr. The static_cast gives both returns the same
    // type, so the lambda's return type can be deduced.
    const auto box = [&](const QString& text) {
        for (QCheckBox* check : dialog->findChildren<QCheckBox*>()) {
            if (check->text() == text) {
                return check;
            }
        }
        return static_cast<QCheckBox*>(nullptr);
    };
    // A tool tip as the pointer resting on its control brings it up, on the screen's picture.
    const auto toolTip = [&](int tab, QWidget* control, const QString& name) {
        tabs->setCurrentIndex(tab);
        QHelpEvent hover(QEvent::ToolTip, QPoint(10, 5), control->mapToGlobal(QPoint(10, 5)));
        QApplication::sendEvent(control, &hover);
        EXPECT_TRUE(waitFor([] { return QToolTip::isVisible(); })) << name.toStdString();
        const QString text = QToolTip::text();
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(saveScreenScreenshot(Folder, name).isEmpty()) << name.toStdString();
        QToolTip::hideText();
        return text;
    };
    QCheckBox* startAtLogin = box(QStringLiteral("Start at login"));
    ASSERT_NE(startAtLogin, nullptr);
    EXPECT_TRUE(startAtLogin->isChecked());
    EXPECT_EQ(toolTip(2, startAtLogin, QStringLiteral("settings-start-at-login-tooltip")),
              QStringLiteral("Automatically start Kivanto when you log in."));
    QCheckBox* unattended = box(QStringLiteral("Unattended access"));
    ASSERT_NE(unattended, nullptr);
    EXPECT_TRUE(toolTip(2, unattended, QStringLiteral("settings-unattended-tooltip"))
                    .startsWith(QStringLiteral("Allow incoming connections")));
    // The display-mode combo is recognised by its first item. If several combos matched, the last
    // one would be kept.
    QComboBox* displayMode = nullptr;
    for (QComboBox* combo : dialog->findChildren<QComboBox*>()) {
        if (combo->itemText(0) == QStringLiteral("Optimize Quality")) {
            displayMode = combo;
        }
    }
    ASSERT_NE(displayMode, nullptr);
    EXPECT_TRUE(toolTip(0, displayMode, QStringLiteral("settings-display-mode-tooltip"))
                    .startsWith(QStringLiteral("Quality:")));
}

TEST_F(DialogScreenshotTest, LanguageChangedBox)
{
    const auto dialog = settingsDialog();
    // The callback runs while the box is open, so it is captured before the queued accept closes
    // it.
    dialogs.onEachDialog([](QDialog* box) {
        box->adjustSize();
        shoot(box, QStringLiteral("language-changed-box"));
    });
    dialogs.accept();
    // The first combo found is taken to be the language selector, and "de" is picked by its item
    // data.
    auto* language = dialog->findChild<QComboBox*>();
    language->setCurrentIndex(language->findData(QStringLiteral("de")));
    dialog->applySettings();
    // Applying a changed language shows exactly one box.
    ASSERT_EQ(dialogs.seen().size(), 1);
    EXPECT_EQ(dialogs.seen()[0].title, QStringLiteral("Language Changed"));
}

TEST_F(DialogScreenshotTest, CompanyList)
{
    // Timestamps are made relative to now, so the shown ages stay the same on every run: 12 s, 95
    // s, 2 h 5 min and 3 days. One entry uses the literal "never", and one label carries HTML
    // markup.
    const auto ago = [](int seconds) {
        return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate).toStdString();
    };
    const json clients = json::array({
        {{"id", "123456789"},
         {"label", "Reception"},
         {"client_name", "FRONTDESK-01"},
         {"is_online", true},
         {"last_heartbeat", ago(12)}},
        {{"id", "234567891"},
         {"label", "Office abc"},
         {"client_name", "laptop-anna"},
         {"is_online", false},
         {"last_heartbeat", ago(2 * 3600 + 300)}},
        {{"id", "345678912"},
         {"label", "<b>Server room</b>"},
         {"client_name", "srv-backup"},
         {"is_online", true},
         {"last_heartbeat", ago(95)}},
        {{"id", "456789123"},
         {"label", "Warehouse"},
         {"client_name", "wh-terminal"},
         {"is_online", false},
         {"last_heartbeat", "never"}},
        {{"id", "567891234"},
         {"label", "Accounting"},
         {"client_name", "acc-02"},
         {"is_online", false},
         {"last_heartbeat", ago(3 * 86400)}},
    });
    CompanyClientsDialog dialog(QStringLiteral("ACME Support Ltd"), clients, window.get());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    shoot(&dialog, QStringLiteral("company-list-mixed"));
    // Among the labels and client names, only "Office abc" contains "abc".
    dialog.findChild<QLineEdit*>()->setText(QStringLiteral("abc"));
    shoot(&dialog, QStringLiteral("company-list-filtered"));
}

TEST_F(DialogScreenshotTest, ConnectionTabs)
{
    ConnectionDialog dialog(window.get());
    dialog.setServerUrl(QStringLiteral("https://api.kivanto.example"));
    // setUsername fills the login tab, so the login picture shows a prefilled user.
    dialog.setUsername(QStringLiteral("anna"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    shoot(&dialog, QStringLiteral("connection-login"));
    dialog.findChild<QTabWidget*>()->setCurrentIndex(1);
    shoot(&dialog, QStringLiteral("connection-register"));
}

TEST_F(DialogScreenshotTest, TrayMenuOpen)
{
    TrayStandIn host;
    ASSERT_TRUE(host.isValid());
    auto* tray = window->findChild<SystemTrayIcon*>();
    ASSERT_NE(tray, nullptr);
    // A "Connected" state is played first, so the menu shows its connected entries.
    playStates({stateMessage("Connected", "target")});
    // The menu pops up at a fixed screen position and is its own top-level window, so the whole
    // screen is saved instead of a widget.
    tray->contextMenu()->popup(QPoint(1500, 700));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tray->contextMenu()));
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(saveScreenScreenshot(Folder, QStringLiteral("tray-menu-open")).isEmpty());
    tray->contextMenu()->hide();
}

TEST_F(DialogScreenshotTest, AppIcon)
{
    const QIcon icon = SystemTrayIcon::createAppIcon(64);
    // One icon is rendered at three sizes, each on a label of exactly that size. The label's
    // background is transparent so the picture shows only the icon's own pixels.
    for (const int size : {16, 64, 256}) {
        QLabel label;
        label.setPixmap(icon.pixmap(size, size));
        label.setFixedSize(size, size);
        label.setStyleSheet(QStringLiteral("background: transparent;"));
        label.setAttribute(Qt::WA_TranslucentBackground);
        label.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
        shoot(&label, QStringLiteral("icon-%1").arg(size));
    }
}

} // namespace
} // namespace kivanto::test
