// The main window and its dialogs as PNG files under build/screenshots/main-window/, for a person to look at. Each
// test also checks that the picture was written and shows the state it is named after.

#include "MainWindowFixture.h"

#include "support/Screenshots.h"
#include "support/WaitFor.h"

#include "ui/StyleSheet.h"

#include <QApplication>
#include <QDialog>
#include <QTranslator>

namespace kivanto::test {
namespace {

const QString Folder = QStringLiteral("main-window");

class ScreenshotTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        // The style sheet is set before the base SetUp so the window is built under it, and
        // TearDown clears it only after the base teardown; clearing it keeps later tests in the
        // same process on the default style.
        qApp->setStyleSheet(applicationStyleSheet());
        MainWindowFixture::SetUp();
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        qApp->setStyleSheet(QString());
    }

    // The waitFor predicate never becomes true, so each picture waits the full 200 ms while queued
    // events run; an empty path from saveScreenshot fails the test, with the picture's name in the
    // message.
    void shoot(const QString& name)
    {
        // Layout and style settle with the events already posted.
        waitFor([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(saveScreenshot(window.get(), Folder, name).isEmpty()) << name.toStdString();
    }

    // Every dialog the driver sees is photographed before it is answered.
    void shootDialogsAs(const QString& name)
    {
        // The handler is registered before the action that opens a dialog, so it runs inside that
        // action; adjustSize fits the dialog to its contents before it is saved, and the name is
        // captured by value because the handler runs after this method returns.
        dialogs.onEachDialog([this, name](QDialog* dialog) {
            dialog->adjustSize();
            EXPECT_FALSE(saveScreenshot(dialog, Folder, name).isEmpty()) << name.toStdString();
        });
    }
};

TEST_F(ScreenshotTest, Connecting)
{
    // With an empty greeting the fake sends nothing, so the window stays at its first status,
    // which the next check pins.
    fake.setGreeting({});
    // openWindow(false) appears where the test itself waits for, or checks, the state the window
    // reaches.
    openWindow(false);
    EXPECT_EQ(statusText(), QStringLiteral("Connecting..."));
    shoot(QStringLiteral("connecting"));
}

// The backend down: the service is up, not logged in, and its attempts fail.
TEST_F(ScreenshotTest, ServerUnavailable)
{
    // Two messages in order: a STATE that is not authenticated and has an empty client ID, then
    // AUTH_FAILED with an error text; the status must turn to retrying while the ID field still
    // reads Connecting....
    fake.setGreeting({stateMessage("Idle", "none", {{"authenticated", false}, {"client_id", ""}, {"pairing_hash", ""}}),
                      {{"type", "AUTH_FAILED"}, {"error", "Connection refused"}}});
    openWindow(false);
    ASSERT_TRUE(waitForStatus(QStringLiteral("Server unavailable — retrying...")));
    EXPECT_EQ(probe->idText(), QStringLiteral("Connecting..."));
    shoot(QStringLiteral("server-unavailable"));
}

TEST_F(ScreenshotTest, Ready)
{
    // A stored recent partner ID gives the ready picture a filled partner list.
    settings->addRecentPartnerId(QStringLiteral("987654321"));
    openWindow();
    shoot(QStringLiteral("ready"));
}

TEST_F(ScreenshotTest, CompanyMode)
{
    openWindow();
    // An Idle STATE carrying a company name is what makes the company clients button visible,
    // which is checked before the picture is taken.
    playStates({stateMessage("Idle", "none", {{"company_name", "ACME Support Ltd"}})});
    EXPECT_TRUE(probe->companyClientsButton()->isVisible());
    shoot(QStringLiteral("company"));
}

TEST_F(ScreenshotTest, TargetCard)
{
    openWindow();
    playStates({stateMessage("Connected", "target")});
    // 3725 seconds is 1 h 2 min 5 s, so the uptime reads 01:02:05; sync lets the window handle the
    // STATS message before the check.
    fake.send({{"type", "STATS"}, {"uptime_seconds", 3725}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(probe->uptime(), QStringLiteral("01:02:05"));
    shoot(QStringLiteral("target-card"));
}

TEST_F(ScreenshotTest, ReconnectCountdown)
{
    openWindow();
    probe->partnerIdCombo()->setEditText(QStringLiteral("987654321"));
    probe->partnerPasswordEdit()->setText(QStringLiteral("Partner1"));
    probe->connectButton()->click();
    // The session is Connected as master and then Failed, which starts the reconnect countdown at
    // 30 seconds.
    playStates({stateMessage("Connected", "master"), stateMessage("Failed", "none")});
    EXPECT_EQ(statusText(), QStringLiteral("Reconnecting... (30s)"));
    // The window stays on the remote page, which is empty until the remote view comes: the panel behind it shows the
    // countdown.
    EXPECT_EQ(probe->page(), 1);
    QWidget* panel = probe->controlPanel();
    // The panel is saved on its own at 420 wide and its preferred height, because the window
    // itself shows the remote page.
    panel->resize(420, panel->sizeHint().height());
    EXPECT_FALSE(saveScreenshot(panel, Folder, QStringLiteral("reconnect-countdown")).isEmpty());
}

TEST_F(ScreenshotTest, SessionErrorBox)
{
    openWindow();
    // The handler goes in before the ERROR is sent; waitForDialogs(1) keeps the test running until
    // the box has appeared and been photographed.
    shootDialogsAs(QStringLiteral("session-error-box"));
    fake.send({{"type", "ERROR"}, {"message", "Partner is offline or unreachable."}});
    ASSERT_TRUE(dialogs.waitForDialogs(1));
}

TEST_F(ScreenshotTest, PasswordDialog)
{
    openWindow();
    shootDialogsAs(QStringLiteral("password-dialog"));
    // The answer is given before the click that opens the dialog; the size check then shows that
    // exactly one dialog came up.
    dialogs.cancel();
    probe->buttonWithToolTip(QStringLiteral("Change Password"))->click();
    EXPECT_EQ(dialogs.seen().size(), 1);
}

TEST_F(ScreenshotTest, WakeOnLanDialog)
{
    openWindow();
    shootDialogsAs(QStringLiteral("wake-on-lan-dialog"));
    dialogs.cancel();
    probe->buttonWithToolTip(QStringLiteral("Wake-on-LAN"))->click();
    EXPECT_EQ(dialogs.seen().size(), 1);
}

TEST_F(ScreenshotTest, ValidationBox)
{
    openWindow();
    shootDialogsAs(QStringLiteral("validation-box"));
    dialogs.accept();
    // This ID fails the window's check, so the click brings up a box, which the driver accepts
    // after the picture.
    probe->partnerIdCombo()->setEditText(QStringLiteral("12345"));
    probe->connectButton()->click();
    EXPECT_EQ(dialogs.seen().size(), 1);
}

TEST_F(ScreenshotTest, ControlPanelInGerman)
{
    QTranslator translator;
    // The translator is installed before the window opens so every text is created in German;
    // KIVANTO_TRANSLATIONS_DIR comes from the build.
    ASSERT_TRUE(translator.load(QStringLiteral("kivanto_de"), QStringLiteral(KIVANTO_TRANSLATIONS_DIR)));
    QApplication::installTranslator(&translator);
    openWindow(false);
    const bool ready = waitFor([&] { return probe->connectButton()->isEnabled(); });
    // The translator lives on this stack frame, so it is removed before the ASSERT: a failing
    // ASSERT returns early and would otherwise leave a destroyed translator installed.
    QApplication::removeTranslator(&translator);
    ASSERT_TRUE(ready);
    // Texts set while the translator was installed stay in German after its removal.
    EXPECT_EQ(statusText(), QStringLiteral("Bereit"));
    EXPECT_EQ(probe->connectButton()->text(), QStringLiteral("Verbinden  →"));
    shoot(QStringLiteral("control-panel-de"));
}

} // namespace
} // namespace kivanto::test
