/*
 * Drives the main window end to end against the fake service. Each fixture subclass opens the
 * window in SetUp. A test then sends STATE, ERROR, STATS, BACKEND_STATUS or AUTH messages, waits
 * with sync or waitForStatus, and reads the widgets through the probe and the commands the client
 * sent back. ControlPanelTest covers the idle window; SessionFlowTest and ErrorBoxFocusTest run
 * tables of rows named by rowName; SessionTest covers automatic reconnection, whose countdown
 * reads the fixture's nowMs clock. Dialogs are answered ahead of time through ModalDriver
 * (enterText, accept, cancel), because they block inside the click that opens them.
 */
#include "MainWindowFixture.h"
#include "XDesktop.h"

#include "core/PasswordRule.h"
#include "ui/ButtonCursorFilter.h"

#include "support/QtPrinters.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// A row's description as a test name.
std::string rowName(const char* what)
{
    // gtest accepts only letters, digits and underscores in parameter names, so every other byte
    // becomes '_'. For example, "master connected" gives "master_connected", and each byte of a
    // multi-byte UTF-8 character becomes its own '_'.
    std::string name;
    for (const char c : std::string(what)) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// The messages of a login as the service sends them: STATE (its new pairing hash), STATE, AUTH_STATUS.
void sendLogin(FakeIpcService& fake, const std::string& clientId)
{
    // The same STATE is sent twice. The tests that use this check that the repeat neither emits
    // `authenticated` a second time nor shows a second notification.
    const json state = stateMessage("Idle", "none", {{"client_id", clientId}, {"pairing_hash", "bmV3"}});
    fake.send(state);
    fake.send(state);
    fake.send({{"type", "AUTH_STATUS"}, {"authenticated", true}, {"client_id", clientId}, {"company_name", ""}});
}

// ---- Control panel

class ControlPanelTest : public MainWindowFixture {
protected:
    // Every test in this suite starts from a window that already shows "Ready" for the default
    // greeting.
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
    }
};

TEST_F(ControlPanelTest, ShowsTheDeviceOnceAuthenticated)
{
    // The greeting's nine-digit ID is shown in groups of three. Green is the colour of Ready.
    EXPECT_EQ(probe->idText(), QStringLiteral("123 456 789"));
    EXPECT_EQ(probe->passwordText(), QStringLiteral("Secr3tPw"));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#007700"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
    EXPECT_TRUE(probe->disconnectButton()->isEnabled());
    EXPECT_EQ(probe->page(), 0);
    EXPECT_EQ(window->windowTitle(), MainWindow::baseTitle());
    // Found by substring because the label holds more text than the version.
    EXPECT_NE(probe->labelContaining(QStringLiteral("v1.12")), nullptr);
}

TEST_F(ControlPanelTest, CopyButtonsPutTheirValuesOnTheClipboard)
{
    struct Case {
        const char* toolTip;
        QString expected;
    };
    // clang-format off
    const Case cases[] = {
        {"Copy ID", QStringLiteral("123456789")},                        // the label's text without blanks
        {"Copy Password", QStringLiteral("Secr3tPw")},                  // the label's text
        {"Copy Pairing Hash", QStringLiteral("MTIzNDU2Nzg5OjQyNDI0Mg==")}, // the mirrored hash, not the bullets
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toolTip);
        // Clearing first makes each case prove that its own button wrote the clipboard, not an
        // earlier case.
        QApplication::clipboard()->clear();
        QPushButton* button = probe->buttonWithToolTip(QString::fromUtf8(c.toolTip));
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(QApplication::clipboard()->text(), c.expected);
    }
}

TEST_F(ControlPanelTest, ChangePasswordSendsOnlyAPasswordThatPassesTheRule)
{
    struct Case {
        const char* what;
        bool cancel;
        QString typed;
        QString box; // the "Invalid Password" text, empty for none
    };
    // clang-format off
    const Case cases[] = {
        {"cancelled", true, QStringLiteral("Abcdef12"), {}},
        {"confirmed empty", false, QString(), {}},
        {"too short", false, QStringLiteral("Ab1"), sessionPasswordRuleViolation(QStringLiteral("Ab1"))},
        {"no lower case", false, QStringLiteral("ABCDEF1"), QStringLiteral("Password must contain at least one lowercase letter.")},
        {"no upper case", false, QStringLiteral("abcdef1"), QStringLiteral("Password must contain at least one uppercase letter.")},
        {"no digit", false, QStringLiteral("Abcdefg"), QStringLiteral("Password must contain at least one digit.")},
        {"257 characters", false, QStringLiteral("Ab1") + QString(254, QLatin1Char('x')), QStringLiteral("Password must be at most 256 characters.")},
    };
    // clang-format on
    ASSERT_EQ(cases[2].box, QStringLiteral("Password must be at least 7 characters."));
    // The icon buttons have no text, so the button is found by its tool tip.
    QPushButton* change = probe->buttonWithToolTip(QStringLiteral("Change Password"));
    ASSERT_NE(change, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // seen() accumulates over all cases, so only the dialogs from this case onward are
        // compared.
        const qsizetype seenBefore = dialogs.seen().size();
        // The answers are queued before the click because the input dialog blocks inside click().
        // A case that breaks the rule also queues an accept for the "Invalid Password" box that
        // follows.
        if (c.cancel) {
            dialogs.cancel();
        } else {
            dialogs.enterText(c.typed);
        }
        if (!c.box.isEmpty()) {
            dialogs.accept();
        }
        change->click();
        const QList<ModalDriver::Seen> seen = dialogs.seen().mid(seenBefore);
        // One dialog when the input is cancelled or left empty (nothing is sent and no box
        // appears); two when the rule rejects the text.
        ASSERT_EQ(seen.size(), c.box.isEmpty() ? 1 : 2);
        EXPECT_EQ(seen[0].title, QStringLiteral("Change Session Password"));
        EXPECT_EQ(seen[0].text, QStringLiteral("New password (min 7 chars, uppercase + lowercase + digit):"));
        if (!c.box.isEmpty()) {
            EXPECT_EQ(seen[1].title, QStringLiteral("Invalid Password"));
            EXPECT_EQ(seen[1].text, c.box);
        }
        // sync makes sure no SET_SECURE_PASSWORD is still in transit before the test checks that
        // the command list is empty.
        ASSERT_TRUE(sync());
        EXPECT_TRUE(fake.commands().empty());
        EXPECT_EQ(probe->passwordText(), QStringLiteral("Secr3tPw"));
    }

    // A valid one, with markup: sent, and shown at once as typed.
    const QString chosen = QStringLiteral("<b>Bold1</b>");
    dialogs.enterText(chosen);
    change->click();
    EXPECT_EQ(probe->passwordText(), chosen);
    ASSERT_TRUE(fake.waitForCommands(1));
    // The markup travels unescaped inside the JSON string.
    EXPECT_EQ(fake.commands()[0], json({{"type", "SET_SECURE_PASSWORD"}, {"password", "<b>Bold1</b>"}}));
}

TEST_F(ControlPanelTest, PasswordVisibilityActionTogglesTheEchoMode)
{
    QLineEdit* edit = probe->partnerPasswordEdit();
    // The edit carries exactly one action, the visibility toggle. Triggering it twice returns to
    // Password echo.
    ASSERT_EQ(edit->actions().size(), 1);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    edit->actions().first()->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    edit->actions().first()->trigger();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
}

TEST_F(ControlPanelTest, CompanyNameShowsTheCompanyAndHidesThePairingBlock)
{
    // Markup in the name is shown as typed.
    playStates({stateMessage("Idle", "none", {{"company_name", "<i>ACME</i> & Co"}})});
    EXPECT_TRUE(probe->companyLabel()->isVisible());
    EXPECT_EQ(probe->companyLabel()->text(), QStringLiteral("<i>ACME</i> & Co"));
    // PlainText is what keeps the tags literal instead of rendering them as italics.
    EXPECT_EQ(probe->companyLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(probe->companyClientsButton()->isVisible());
    EXPECT_FALSE(probe->pairingSection()->isVisible());

    // An empty company name reverses the layout: the label and the clients button are hidden, and
    // the pairing section is shown again.
    playStates({stateMessage("Idle", "none", {{"company_name", ""}})});
    EXPECT_FALSE(probe->companyLabel()->isVisible());
    EXPECT_FALSE(probe->companyClientsButton()->isVisible());
    EXPECT_TRUE(probe->pairingSection()->isVisible());
}

TEST_F(ControlPanelTest, CompanyClientsButtonAsksTheService)
{
    playStates({stateMessage("Idle", "none", {{"company_name", "ACME"}})});
    probe->companyClientsButton()->click();
    ASSERT_TRUE(fake.waitForCommands(1));
    EXPECT_EQ(fake.commands()[0], json({{"type", "GET_COMPANY_CLIENTS"}}));
}

TEST_F(ControlPanelTest, AdminPanelAndThePairingHintOpenThePortal)
{
    const QUrl portal(QStringLiteral("https://admin.kivanto.example"));
    probe->buttonWithToolTip(QStringLiteral("Admin Panel"))->click();
    // The URL spy records what the button asks the desktop to open instead of launching a browser.
    ASSERT_EQ(urls.opened().size(), 1);
    EXPECT_EQ(urls.opened()[0], portal);

    QLabel* hint = probe->labelContaining(QStringLiteral("Add this device at"));
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->text().contains(QStringLiteral(">admin.kivanto.example</a>")));
    EXPECT_TRUE(hint->openExternalLinks());
    // A click on the link: the label hands it to the desktop, which the spy stands for.
    hint->adjustSize();
    const QRect area = hint->contentsRect();
    // Where the link lies inside the label is not known. The test therefore clicks a grid in
    // 4-pixel steps, columns from the right edge leftward and rows from the top down, and stops
    // once a second URL is recorded. Clicks that miss the link record nothing.
    for (int x = area.right() - 2; x > area.left() && urls.opened().size() < 2; x -= 4) {
        for (int y = area.top() + 2; y < area.bottom() && urls.opened().size() < 2; y += 4) {
            QTest::mouseClick(hint, Qt::LeftButton, {}, QPoint(x, y));
        }
    }
    // Exactly one URL comes from the link, so the total is two.
    ASSERT_EQ(urls.opened().size(), 2);
    EXPECT_EQ(urls.opened()[1], portal);
}

TEST_F(ControlPanelTest, ALateMadePushButtonGetsThePointingHand)
{
    // The filter is installed only while each widget is being shown. The test checks that a push
    // button made after the window gets the pointing hand, and that a label keeps the arrow.
    ButtonCursorFilter filter;
    qApp->installEventFilter(&filter);
    QPushButton late(QStringLiteral("late"));
    late.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&late));
    // Removed before the check, so widgets made later in the test are not affected.
    qApp->removeEventFilter(&filter);
    EXPECT_EQ(late.cursor().shape(), Qt::PointingHandCursor);

    QLabel notAButton(QStringLiteral("label"));
    qApp->installEventFilter(&filter);
    notAButton.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&notAButton));
    qApp->removeEventFilter(&filter);
    EXPECT_EQ(notAButton.cursor().shape(), Qt::ArrowCursor);
}

// ---- Connect

TEST_F(ControlPanelTest, ConnectChecksTheIdAndPasswordBeforeSending)
{
    struct Case {
        const char* id;
        const char* password;
        const char* box; // nullptr: CONNECT is sent
    };
    // clang-format off
    const Case cases[] = {
        {"", "pw", "Please enter a partner Client ID."},
        {"   ", "pw", "Please enter a partner Client ID."},
        {"12345678", "pw", "Partner ID must be exactly 9 digits."},
        {"1234567890", "pw", "Partner ID must be exactly 9 digits."},
        {"12345678a", "pw", "Partner ID must be exactly 9 digits."},
        {"１２３４５６７８９", "pw", "Partner ID must be exactly 9 digits."}, // full-width digits
        {"123456789", "", "Please enter the partner's password."},
        {"123456789", "    ", "Please enter the partner's password."},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each rejected case opens one "Error" box, answered by the queued accept, and sends
        // nothing. The full-width digits case shows that only ASCII digits count toward the nine.
        SCOPED_TRACE(c.id);
        probe->partnerIdCombo()->setEditText(QString::fromUtf8(c.id));
        probe->partnerPasswordEdit()->setText(QString::fromUtf8(c.password));
        const qsizetype before = dialogs.seen().size();
        dialogs.accept();
        probe->connectButton()->click();
        ASSERT_EQ(dialogs.seen().size(), before + 1);
        EXPECT_EQ(dialogs.seen().last().title, QStringLiteral("Error"));
        EXPECT_EQ(dialogs.seen().last().text, QString::fromUtf8(c.box));
    }
    // sync rules out a CONNECT still in transit. No rejected ID may reach the recent-partner list
    // either.
    ASSERT_TRUE(sync());
    EXPECT_TRUE(fake.commands().empty());
    EXPECT_TRUE(settings->recentPartnerIds().isEmpty());

    // A spaced ID is accepted, stored without blanks and shown grouped; the password keeps its text.
    probe->partnerIdCombo()->setEditText(QStringLiteral("  123 456 789 "));
    probe->partnerPasswordEdit()->setText(QStringLiteral(" Partner1 "));
    probe->connectButton()->click();
    ASSERT_TRUE(fake.waitForCommands(1));
    // The ID is sent as bare digits, and the password is sent trimmed even though the field keeps
    // its blanks.
    EXPECT_EQ(fake.commands()[0], json({{"type", "CONNECT"}, {"target_id", "123456789"}, {"password", "Partner1"}}));
    EXPECT_EQ(settings->recentPartnerIds(), QStringList({QStringLiteral("123456789")}));
    EXPECT_EQ(probe->partnerIdCombo()->currentText(), QStringLiteral("123 456 789"));
    // The combo entry shows the grouped form, while its item data holds the bare digits used as
    // the key.
    EXPECT_EQ(probe->partnerIdCombo()->itemData(0).toString(), QStringLiteral("123456789"));
    EXPECT_EQ(probe->partnerPasswordEdit()->text(), QStringLiteral(" Partner1 "));
    EXPECT_FALSE(probe->connectButton()->isEnabled());
    // The log names the partner and that a password was given, but never the password itself.
    EXPECT_TRUE(log.contains(spdlog::level::info, "Initiating session to partner: 123456789 (with password)"));
    EXPECT_FALSE(log.mentions("Partner1"));

    // Return in the password field connects again, though the button is off.
    QTest::keyClick(probe->partnerPasswordEdit(), Qt::Key_Return);
    ASSERT_TRUE(fake.waitForCommands(2));
    EXPECT_EQ(fake.commands()[1].value("type", ""), "CONNECT");
}

TEST_F(ControlPanelTest, AFailedLoginShowsTheServerUnavailableAndTheNextLoginIsAnnouncedOnce)
{
    // The spy and the cleared log are set up before the failure, so the counts below cover only
    // what follows.
    QSignalSpy authenticated(client.get(), &ServiceIpcClient::authenticated);
    log.clear();
    fake.send({{"type", "AUTH_FAILED"}, {"error", "Connection refused"}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("Server unavailable — retrying...")));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc7700"));
    // The service's error text is not written to the log.
    EXPECT_FALSE(log.mentions("Connection refused"));

    // A new ID: one `authenticated`, one balloon (and, at the start-up's wiring, one update check).
    sendLogin(fake, "987654321");
    ASSERT_TRUE(sync());
    EXPECT_EQ(authenticated.size(), 1);
    // Matched by prefix because the notification ends with the new ID.
    EXPECT_EQ(log.countStartingWith("Tray notification shown: Kivanto - Ready. Your ID: "), 1);
    EXPECT_EQ(probe->idText(), QStringLiteral("987 654 321"));
    EXPECT_EQ(statusText(), QStringLiteral("Ready"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
}

TEST_F(ControlPanelTest, ServiceLossAndReturn)
{
    // Dropping the listener ends the link. The client then retries on the fixture's 50–400 ms
    // back-off.
    fake.stopListening();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Service disconnected — reconnecting...")));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc7700"));
    EXPECT_EQ(probe->idText(), QStringLiteral("Not connected"));
    EXPECT_EQ(probe->passwordText(), QStringLiteral("------"));
    EXPECT_FALSE(probe->connectButton()->isEnabled());
    EXPECT_FALSE(probe->disconnectButton()->isEnabled());
    EXPECT_EQ(probe->page(), 0);

    // On the new link the greeting is sent again, which restores the ID and password shown.
    ASSERT_TRUE(fake.listen());
    ASSERT_TRUE(waitForStatus(QStringLiteral("Ready")));
    EXPECT_EQ(probe->idText(), QStringLiteral("123 456 789"));
    EXPECT_EQ(probe->passwordText(), QStringLiteral("Secr3tPw"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
}

// Between sessions the status line follows the backend's reach, also across a session and a new link; a running
// session keeps its own status.
TEST_F(ControlPanelTest, TheStatusLineShowsTheServerUnavailableWhileTheBackendIsOutOfReach)
{
    const QString unavailable = QStringLiteral("Server unavailable — retrying...");
    const json down = {{"type", "BACKEND_STATUS"}, {"reachable", false}};
    const json up = {{"type", "BACKEND_STATUS"}, {"reachable", true}};
    // An unreachable backend changes the status and its colour but leaves Connect enabled. Once
    // the backend is reachable again, the status reads "Online (Ready)" rather than "Ready".
    fake.send(down);
    ASSERT_TRUE(waitForStatus(unavailable));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc7700"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
    fake.send(up);
    ASSERT_TRUE(waitForStatus(QStringLiteral("Online (Ready)")));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#007700"));

    fake.send(stateMessage("Connecting", "master"));
    ASSERT_TRUE(waitForStatus(QStringLiteral("Establishing transport...")));
    // While a session is in progress, the backend report does not replace the session's status.
    // There is no status change to wait for, so sync is used instead.
    fake.send(down);
    ASSERT_TRUE(sync());
    EXPECT_EQ(statusText(), QStringLiteral("Establishing transport..."));
    // Back in Idle, the remembered unreachable backend takes over the status line.
    fake.send(stateMessage("Idle"));
    ASSERT_TRUE(waitForStatus(unavailable));
    fake.send(stateMessage("Initiating", "master"));
    fake.send(stateMessage("Failed"));
    ASSERT_TRUE(waitForStatus(QStringLiteral("Session failed")));
    fake.send(up);
    ASSERT_TRUE(waitForStatus(QStringLiteral("Online (Ready)")));

    // A new link to a service that cannot reach the backend: not "Ready".
    fake.stopListening();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Service disconnected — reconnecting...")));
    // The replacement greeting takes effect on the next link, which receives Idle followed at once
    // by the unreachable report.
    fake.setGreeting({stateMessage("Idle"), down});
    ASSERT_TRUE(fake.listen());
    ASSERT_TRUE(fake.waitForClient());
    ASSERT_TRUE(waitForStatus(unavailable));
    EXPECT_EQ(probe->idText(), QStringLiteral("123 456 789"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
}

// A restarted service that has not logged in yet: the window shows what the new link says, not the lost one.
TEST_F(ControlPanelTest, ARelinkShowsTheRestartedServicesState)
{
    fake.stopListening();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Service disconnected — reconnecting...")));
    // The greeting is Idle but not logged in, with an empty ID and hash. The password field is
    // left as in the baseline.
    fake.setGreeting(
        {stateMessage("Idle", "none", {{"authenticated", false}, {"client_id", ""}, {"pairing_hash", ""}})});
    // Spy and log are reset before the new link, so only the login that follows is counted.
    QSignalSpy authenticated(client.get(), &ServiceIpcClient::authenticated);
    log.clear();
    ASSERT_TRUE(fake.listen());
    ASSERT_TRUE(fake.waitForClient());
    ASSERT_TRUE(sync());
    EXPECT_EQ(statusText(), QStringLiteral("Connecting..."));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#ffa726"));
    EXPECT_EQ(probe->idText(), QStringLiteral("Connecting..."));
    // session_password was not overridden in the greeting, so the password label still shows the
    // baseline value.
    EXPECT_EQ(probe->passwordText(), QStringLiteral("Secr3tPw"));
    EXPECT_FALSE(probe->connectButton()->isEnabled());

    fake.send({{"type", "AUTH_FAILED"}, {"error", "Connection refused"}});
    ASSERT_TRUE(waitForStatus(QStringLiteral("Server unavailable — retrying...")));

    sendLogin(fake, "123456789");
    ASSERT_TRUE(sync());
    EXPECT_EQ(statusText(), QStringLiteral("Ready"));
    EXPECT_EQ(probe->idText(), QStringLiteral("123 456 789"));
    EXPECT_TRUE(probe->connectButton()->isEnabled());
    // The login announced once, although its STATE arrived twice.
    EXPECT_EQ(authenticated.size(), 1);
    EXPECT_EQ(log.countStartingWith("Tray notification shown: Kivanto - Ready. Your ID: "), 1);
}

// ---- Wake-on-LAN through the window (the packet itself: WakeOnLanTest)

TEST_F(ControlPanelTest, WakeOnLanStoresTheAddressPerPartnerAndAsksOnce)
{
    // Found by tool tip because it is an icon button.
    QPushButton* wake = probe->buttonWithToolTip(QStringLiteral("Wake-on-LAN"));
    ASSERT_NE(wake, nullptr);

    // Ten digits: stored as typed, refused, and never asked for again.
    probe->partnerIdCombo()->setEditText(QStringLiteral("111 222 333"));
    // Five groups instead of six: the address is stored as typed but then refused.
    dialogs.enterText(QStringLiteral("AA:BB:CC:DD:EE"));
    dialogs.accept();
    wake->click();
    // Two dialogs: the address prompt and the "WoL" error box.
    ASSERT_EQ(dialogs.seen().size(), 2);
    EXPECT_EQ(dialogs.seen()[0].title, QStringLiteral("Wake-on-LAN"));
    EXPECT_EQ(dialogs.seen()[0].text, QStringLiteral("Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):"));
    EXPECT_EQ(dialogs.seen()[1].title, QStringLiteral("WoL"));
    EXPECT_EQ(dialogs.seen()[1].text, QStringLiteral("Invalid MAC address."));
    // The address is stored under the ID with its blanks removed.
    EXPECT_EQ(settings->partnerMacAddress(QStringLiteral("111222333")), QStringLiteral("AA:BB:CC:DD:EE"));
    // The same partner typed without blanks shares the stored address: only the box.
    probe->partnerIdCombo()->setEditText(QStringLiteral("111222333"));
    dialogs.accept();
    wake->click();
    // No prompt this time because an address is already stored, so only the error box appears.
    ASSERT_EQ(dialogs.seen().size(), 3);
    EXPECT_EQ(dialogs.seen()[2].text, QStringLiteral("Invalid MAC address."));

    // Cancelled, or confirmed empty: nothing stored.
    probe->partnerIdCombo()->setEditText(QStringLiteral("444555666"));
    dialogs.cancel();
    wake->click();
    dialogs.enterText(QString());
    wake->click();
    // Cancelled and confirmed-empty each show only the prompt, bringing the total to five.
    ASSERT_EQ(dialogs.seen().size(), 5);
    EXPECT_TRUE(settings->partnerMacAddress(QStringLiteral("444555666")).isEmpty());

    // No partner ID: asked all the same, stored under "wol/".
    probe->partnerIdCombo()->setEditText(QString());
    dialogs.enterText(QStringLiteral("ZZ"));
    dialogs.accept();
    wake->click();
    EXPECT_EQ(settings->partnerMacAddress(QString()), QStringLiteral("ZZ"));
    // Read straight from QSettings: the key is the "wol/" prefix with nothing after it.
    EXPECT_EQ(QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).value(QStringLiteral("wol/")),
              QStringLiteral("ZZ"));
}

// ---- Session flow

struct FlowRow {
    // Row description, also turned into the test name by rowName.
    const char* what;
    // STATE messages played in order after the Ready greeting.
    std::vector<json> states;
    const char* status;
    const char* colour;
    // Index in the page stack: 0 is the control panel, 1 the remote view.
    int page;
    // Whether the Target's card is expected to be visible.
    bool targetCard;
    // Command types the client is expected to have sent, in order.
    std::vector<std::string> commands;
};

// gtest calls this to print a row in failure output instead of dumping its bytes.
void PrintTo(const FlowRow& row, std::ostream* out)
{
    *out << row.what;
}

class SessionFlowTest : public MainWindowFixture, public ::testing::WithParamInterface<FlowRow> {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
    }
};

TEST_P(SessionFlowTest, FollowsTheMirroredState)
{
    const FlowRow& row = GetParam();
    playStates(row.states);
    EXPECT_EQ(statusText(), QString::fromUtf8(row.status));
    EXPECT_EQ(probe->statusColour(), QString::fromUtf8(row.colour));
    EXPECT_EQ(probe->page(), row.page);
    EXPECT_EQ(probe->targetFrame()->isVisible(), row.targetCard);
    // The connect card is shown only on the control panel, and only while the Target's card is
    // hidden.
    EXPECT_EQ(probe->connectFrame()->isVisible(), !row.targetCard && row.page == 0);
    // Only the remote-view page changes the window title.
    EXPECT_EQ(window->windowTitle(), row.page == 1 ? QStringLiteral("Kivanto - Connected") : MainWindow::baseTitle());
    // The Master's remote view brings a file manager, which asks for the partner's volumes.
    ASSERT_TRUE(fake.waitForCommands(row.commands.size()));
    EXPECT_EQ(commandTypes(), row.commands);
}

// Shorthand for the baseline STATE with only state and role set, used throughout the tables.
json st(const char* state, const char* role = "none")
{
    return stateMessage(state, role);
}

// clang-format off
const FlowRow FlowRows[] = {
    {"ready", {}, "Ready", "#007700", 0, false, {}},
    {"master initiating", {st("Initiating", "master")}, "Initiating session...", "#0077cc", 0, false, {}},
    {"master handshaking", {st("Initiating", "master"), st("Handshaking", "master")}, "Exchanging keys...", "#0077cc", 0, false, {}},
    {"master connecting", {st("Connecting", "master")}, "Establishing transport...", "#0077cc", 0, false, {}},
    {"master connected", {st("Initiating", "master"), st("Connected", "master")}, "Connected", "#007700", 1, false, {"FILE_LIST_DIR"}},
    {"closing", {st("Connected", "master"), st("Closing", "master")}, "Disconnecting...", "#cc7700", 1, false, {"FILE_LIST_DIR"}},
    {"target connected", {st("Connected", "target")}, "Connected", "#007700", 0, true, {}},
    {"target failed: never reconnects", {st("Connected", "target"), st("Failed", "none")}, "Session failed", "#cc0000", 0, false, {}},
    {"a session that never connected fails", {st("Initiating", "master"), st("Failed", "none")}, "Session failed", "#cc0000", 0, false, {}},
    {"master closing then idle: no reconnection", {st("Connected", "master"), st("Closing", "master"), st("Idle", "none")}, "Online (Ready)", "#007700", 0, false, {"FILE_LIST_DIR"}},
    // Bad input: an unknown state text is Idle; "MASTER" is no role, so Connected shows the Target's card.
    {"unknown state text", {st("Initiating", "master"), st("Exploded", "master")}, "Online (Ready)", "#007700", 0, false, {}},
    {"role in capitals", {st("Connected", "MASTER")}, "Connected", "#007700", 0, true, {}},
    {"no client_id", {json({{"type", "STATE"}, {"session_state", "Connecting"}, {"session_role", "master"}})}, "Establishing transport...", "#0077cc", 0, false, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, SessionFlowTest, ::testing::ValuesIn(FlowRows),
                         [](const auto& info) { return rowName(info.param.what); });

class SessionTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
    }

    // A Master session started from the connect card that reached Connected.
    void connectAsMaster()
    {
        // Waiting for the CONNECT before playing the states fixes the command order: CONNECT
        // first, then the FILE_LIST_DIR that Connected brings.
        probe->partnerIdCombo()->setEditText(QStringLiteral("987654321"));
        probe->partnerPasswordEdit()->setText(QStringLiteral("Partner1"));
        probe->connectButton()->click();
        ASSERT_TRUE(fake.waitForCommands(1));
        playStates({st("Initiating", "master"), st("Handshaking", "master"), st("Connecting", "master"),
                    st("Connected", "master")});
        // Reaching page 1 confirms the Master's remote view is up before the test goes on.
        ASSERT_EQ(probe->page(), 1);
    }

    // The engine clears its role before Failed, so Failed always comes with "none".
    void dropSession() { playStates({st("Failed", "none")}); }

    int connects() const
    {
        // Counts every CONNECT sent so far, including the first one from connectAsMaster.
        const std::vector<std::string> types = commandTypes();
        return static_cast<int>(std::count(types.begin(), types.end(), "CONNECT"));
    }

    // Moves the clock on and waits for the reconnection's next tick to show `status`.
    bool tick(qint64 ms, const QString& status)
    {
        // Only the clock is moved here. The window's reconnect timer still fires in real time and
        // reads nowMs when it does, so the status is polled for up to 5 s.
        nowMs += ms;
        return waitFor([&] { return statusText() == status; }, std::chrono::seconds(5));
    }
};

TEST_F(SessionTest, MasterConnectedUsesThreeQuartersOfTheScreenUpTo1280x720)
{
    connectAsMaster();
    // 1920x1080: three quarters are 1440x810, above the cap.
    EXPECT_EQ(window->size(), QSize(1280, 720));
    // The remote view raises the minimum size to 800x600.
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    playStates({st("Idle")});
    // Back in Idle, the minimum size returns to 420 wide with no height limit, and the width snaps
    // to 420.
    EXPECT_EQ(window->minimumSize(), QSize(420, 0));
    EXPECT_EQ(window->width(), 420);
}

TEST_F(SessionTest, TargetCardCountsTheUptime)
{
    playStates({st("Connected", "target")});
    EXPECT_EQ(probe->connectedFrom(), QStringLiteral("Remote session"));
    EXPECT_EQ(probe->uptime(), QStringLiteral("00:00:00"));
    struct Case {
        qint64 seconds;
        const char* shown;
    };
    // clang-format off
    const Case cases[] = {{3725, "01:02:05"}, {360000, "100:00:00"}, {59, "00:00:59"}, {-5, "00:00:-5"}};
    // clang-format on
    for (const Case& c : cases) {
        // Uptime is shown as hours:minutes:seconds with no wrap at 24 hours. For example, 3725 s
        // is 1 h 2 min 5 s, giving "01:02:05", and 360000 s gives "100:00:00".
        SCOPED_TRACE(c.seconds);
        fake.send({{"type", "STATS"}, {"uptime_seconds", c.seconds}});
        ASSERT_TRUE(sync());
        EXPECT_EQ(probe->uptime(), QString::fromUtf8(c.shown));
    }

    // The card's button ends the session.
    probe->buttonWithText(QStringLiteral("Disconnect Remote"))->click();
    ASSERT_TRUE(fake.waitForCommands(1));
    EXPECT_EQ(fake.commands()[0], json({{"type", "DISCONNECT"}}));

    // In the Master role the statistics leave the card alone.
    playStates({st("Idle"), st("Connected", "master")});
    // The value before the STATS, compared afterwards to show that the Master role ignores it.
    const QString before = probe->uptime();
    fake.send({{"type", "STATS"}, {"uptime_seconds", 3725}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(probe->uptime(), before);
}

TEST_F(SessionTest, AMasterSessionThatDropsIsReinitiatedAtOnceAndCountsDown)
{
    connectAsMaster();
    ASSERT_EQ(connects(), 1);
    // The drop shows "(30s)" at once and re-initiates straight away. commands[1] is the
    // FILE_LIST_DIR from the first Connected, and commands[2] repeats the CONNECT with the stored
    // ID and password.
    dropSession();
    EXPECT_TRUE(log.contains(spdlog::level::info, "Master session dropped — starting auto-reconnect"));
    EXPECT_EQ(statusText(), QStringLiteral("Reconnecting... (30s)"));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc7700"));
    // The page stays on the remote view while the reconnection runs.
    EXPECT_EQ(probe->page(), 1); // the page stays while the reconnection runs
    ASSERT_TRUE(fake.waitForCommands(3));
    EXPECT_EQ(fake.commands()[1], json({{"type", "FILE_LIST_DIR"}, {"path", ""}}));
    EXPECT_EQ(fake.commands()[2], json({{"type", "CONNECT"}, {"target_id", "987654321"}, {"password", "Partner1"}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Auto-reconnect: re-initiating session to 987654321"));

    // The service works on it: the ticks only count down.
    playStates({st("Initiating", "master")});
    EXPECT_EQ(statusText(), QStringLiteral("Reconnecting... (30s)"));
    // Each 2000 ms step takes 2 s off the countdown (30 to 28, then 26). The CONNECT count stays
    // at two because the service has reported Initiating.
    ASSERT_TRUE(tick(2000, QStringLiteral("Reconnecting... (28s)")));
    ASSERT_TRUE(tick(2000, QStringLiteral("Reconnecting... (26s)")));
    EXPECT_EQ(connects(), 2);

    // Connected ends the reconnection and shows the remote view again.
    playStates({st("Connected", "master")});
    EXPECT_EQ(statusText(), QStringLiteral("Connected"));
    EXPECT_EQ(probe->page(), 1);
}

TEST_F(SessionTest, AFailedReconnectionReturnsToTheControlPanelForGood)
{
    connectAsMaster();
    dropSession();
    // The re-initiated attempt also fails. This time there is no new countdown, and the window
    // returns to page 0.
    playStates({st("Initiating", "master"), st("Failed", "none")});
    EXPECT_EQ(statusText(), QStringLiteral("Session failed"));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc0000"));
    EXPECT_EQ(probe->page(), 0);
    // The next tick stops the timer without another CONNECT.
    nowMs += 2000;
    ASSERT_TRUE(waitFor([&] { return !probe->reconnecting(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(sync());
    // Two CONNECTs: the original one and the single re-initiation.
    EXPECT_EQ(connects(), 2);
    EXPECT_EQ(statusText(), QStringLiteral("Session failed"));
}

TEST_F(SessionTest, AReconnectionGivesUpAfterThirtySecondsAndKeepsThePage)
{
    connectAsMaster();
    dropSession();
    playStates({st("Initiating", "master")});
    // Moving the clock 30 s in one step makes the next tick pass the limit, so the reconnection
    // ends as failed.
    ASSERT_TRUE(tick(30000, QStringLiteral("Session failed")));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#cc0000"));
    // Unlike a failure reported by the service, giving up on time keeps the remote-view page.
    EXPECT_EQ(probe->page(), 1);
    EXPECT_EQ(connects(), 2);
}

TEST_F(SessionTest, DisconnectDuringTheCountdownStopsIt)
{
    connectAsMaster();
    dropSession();
    ASSERT_TRUE(fake.waitForCommands(3));
    ASSERT_EQ(connects(), 2);
    // The re-initiated session has not moved yet: the state is still Failed.
    probe->disconnectButton()->click();
    // The service is still Failed, so Disconnect sends nothing. The window only stops the
    // countdown and shows "Online (Ready)".
    EXPECT_EQ(statusText(), QStringLiteral("Online (Ready)"));
    EXPECT_EQ(probe->statusColour(), QStringLiteral("#007700"));
    EXPECT_FALSE(probe->reconnecting());
    ASSERT_TRUE(sync());
    // The command list shows that no DISCONNECT was sent.
    EXPECT_EQ(commandTypes(), (std::vector<std::string>{"CONNECT", "FILE_LIST_DIR", "CONNECT"}));
}

TEST_F(SessionTest, DisconnectDuringAReconnectingSessionEndsIt)
{
    connectAsMaster();
    dropSession();
    // Once the re-initiated session reports Handshaking, Disconnect does send DISCONNECT to the
    // service.
    playStates({st("Handshaking", "master")});
    probe->disconnectButton()->click();
    ASSERT_TRUE(fake.waitForCommands(4));
    EXPECT_EQ(commandTypes(), (std::vector<std::string>{"CONNECT", "FILE_LIST_DIR", "CONNECT", "DISCONNECT"}));
}

TEST_F(SessionTest, WithoutAutomaticReconnectionAFailedSessionEnds)
{
    // Turned off before connecting, so the drop is handled without a reconnection.
    settings->setAutoReconnect(false);
    connectAsMaster();
    dropSession();
    EXPECT_EQ(statusText(), QStringLiteral("Session failed"));
    EXPECT_EQ(probe->page(), 0);
    ASSERT_TRUE(sync());
    // Only the original CONNECT was sent.
    EXPECT_EQ(connects(), 1);
}

TEST_F(SessionTest, TheAttemptBoundLimitsTheConnectsOfOneReconnection)
{
    // With one attempt allowed, the immediate CONNECT after the drop uses it up.
    settings->setMaxReconnectAttempts(1);
    connectAsMaster();
    dropSession();
    ASSERT_TRUE(fake.waitForCommands(3));
    ASSERT_EQ(connects(), 2);
    // The service stays Failed; later ticks only count down.
    ASSERT_TRUE(tick(2000, QStringLiteral("Reconnecting... (28s)")));
    ASSERT_TRUE(tick(2000, QStringLiteral("Reconnecting... (26s)")));
    ASSERT_TRUE(sync());
    // Later ticks only count down; no third CONNECT is sent.
    EXPECT_EQ(connects(), 2);
}

TEST_F(SessionTest, ClosingTheWindowInASessionEndsTheSessionAndKeepsTheWindow)
{
    connectAsMaster();
    // close() returns false because the close event is ignored. A DISCONNECT is sent instead, and
    // the window switches to the control panel.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(probe->page(), 0);
    ASSERT_TRUE(fake.waitForCommands(3));
    EXPECT_EQ(commandTypes(), (std::vector<std::string>{"CONNECT", "FILE_LIST_DIR", "DISCONNECT"}));

    // Without a session (and without a tray) the window closes.
    playStates({st("Idle")});
    // The test environment has no tray, so nothing keeps the window open once no session is
    // running.
    EXPECT_TRUE(window->close());
}

TEST_F(SessionTest, SessionErrorBoxesDoNotHoldTheLink)
{
    // Empty and markup texts are shown as received; twenty at once give one box, with the newest text.
    fake.send({{"type", "ERROR"}, {"message", ""}});
    fake.send({{"type", "ERROR"}, {"message", "<b>bold</b>"}});
    for (int i = 0; i < 20; ++i) {
        fake.send({{"type", "ERROR"}, {"message", "error " + std::to_string(i)}});
    }
    // While the boxes are open the link goes on: a STATE and a picture are handled.
    ASSERT_TRUE(fake.createFrameSegment(1 << 20));
    // The spy is set up before the FRAME is sent, so the single decode is counted.
    QSignalSpy frames(client.get(), &ServiceIpcClient::frameDecoded);
    fake.send(st("Connected", "target"));
    ASSERT_TRUE(fake.writePicture(16, 8, 16, 16, std::vector<std::uint8_t>(16 * 8 + 16 * 4, 0x80)));
    fake.send({{"type", "FRAME"}, {"frame_id", 1}, {"width", 16}, {"height", 8}});
    // sync shows that the link kept handling the STATE and the FRAME while an error box was open.
    ASSERT_TRUE(sync());
    ASSERT_TRUE(waitFor([&] { return dialogs.openDialogs().size() == 1; }));
    EXPECT_EQ(frames.size(), 1);
    EXPECT_EQ(statusText(), QStringLiteral("Connected"));
    EXPECT_TRUE(probe->targetFrame()->isVisible());
    // Twenty-two ERRORs produce one box, which holds the text of the last one.
    ASSERT_EQ(window->findChildren<QMessageBox*>().size(), 1);
    const QMessageBox* shown = window->findChildren<QMessageBox*>().front();
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Session Error"));
    EXPECT_EQ(shown->text(), QStringLiteral("error 19"));
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);

    // A further ERROR reuses the open box and replaces its text.
    fake.send({{"type", "ERROR"}, {"message", "<b>bold</b>"}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(shown->text(), QStringLiteral("<b>bold</b>"));
    // Each box is a Warning that deletes itself on close.
    for (QDialog* box : dialogs.openDialogs()) {
        EXPECT_EQ(qobject_cast<QMessageBox*>(box)->icon(), QMessageBox::Warning);
        EXPECT_TRUE(box->testAttribute(Qt::WA_DeleteOnClose));
        box->close();
    }
    // WA_DeleteOnClose posts a deferred delete, so posted deletions are flushed until no box is
    // left among the window's children.
    EXPECT_TRUE(waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<QMessageBox*>().isEmpty();
    }));

    // Once it is closed, the next error opens a box of its own.
    fake.send({{"type", "ERROR"}, {"message", "again"}});
    ASSERT_TRUE(sync());
    ASSERT_TRUE(waitFor([&] { return window->findChildren<QMessageBox*>().size() == 1; }));
    EXPECT_EQ(window->findChildren<QMessageBox*>().front()->text(), QStringLiteral("again"));
}

struct ErrorBoxRow {
    // Row description, also turned into the test name by rowName.
    const char* what;
    std::vector<json> states; // before the ERROR
    // true: the box is modal and takes the X input focus. false: the focus stays on the desktop
    // window.
    bool takesKeyboard;
};

// gtest calls this to print a row in failure output.
void PrintTo(const ErrorBoxRow& row, std::ostream* out)
{
    *out << row.what;
}

class ErrorBoxFocusTest : public MainWindowFixture, public ::testing::WithParamInterface<ErrorBoxRow> {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
    }
};

// A window of the desktop has the keyboard when a session's error comes in. On the Target that keyboard is driven
// from the other end (a wrong password there, then the right one, and the typing went into the box); the Master's
// own user gets the usual modal box.
TEST_P(ErrorBoxFocusTest, OnlyTheTargetsBoxLeavesTheKeyboardWhereItIs)
{
    const ErrorBoxRow& row = GetParam();
    // The keys a remote user injects follow the X server's focus, whatever Qt thinks is active.
    const XDesktop x;
    // A separate line edit stands in for a desktop window that holds the keyboard. Its geometry
    // keeps it apart from the main window, and X must report it as focused before the error
    // arrives.
    QLineEdit desktop;
    desktop.setWindowTitle(QStringLiteral("desktop"));
    desktop.setGeometry(1000, 100, 300, 40);
    desktop.show();
    desktop.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&desktop));
    ASSERT_EQ(x.inputFocus(), static_cast<unsigned long>(desktop.winId()));

    playStates(row.states);
    fake.send({{"type", "ERROR"}, {"message", "Authentication failed"}});
    ASSERT_TRUE(sync());
    // The ERROR is handled asynchronously, so the test waits for the box to appear among the
    // window's children.
    ASSERT_TRUE(waitFor([&] { return window->findChildren<QMessageBox*>().size() == 1; }));
    QMessageBox* box = window->findChildren<QMessageBox*>().front();
    // Qt moves the focus as it handles the box's mapping, before the box counts as exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->text(), QStringLiteral("Authentication failed"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Session Error"));
    // Whether the box takes the keyboard depends on the row: it does when the session was the
    // Master's or when no Target session was active.
    if (row.takesKeyboard) {
        EXPECT_TRUE(box->isModal());
        EXPECT_TRUE(QTest::qWaitForWindowActive(box));
        EXPECT_EQ(x.inputFocus(), static_cast<unsigned long>(box->winId()));
    } else {
        EXPECT_EQ(x.inputFocus(), static_cast<unsigned long>(desktop.winId()));
        // Keys typed now still reach the desktop field while the box stays open.
        QTest::keyClicks(&desktop, QStringLiteral("hello"));
        EXPECT_EQ(desktop.text(), QStringLiteral("hello"));
        EXPECT_TRUE(box->isVisible());
    }
    // Closed here so the next row starts without a box.
    box->close();
}

// clang-format off
const ErrorBoxRow ErrorBoxRows[] = {
    {"target, failed before connecting", {st("Handshaking", "target"), st("Failed", "none")}, false},
    {"target, failed while connected", {st("Connected", "target"), st("Failed", "none")}, false},
    {"master, failed before connecting", {st("Initiating", "master"), st("Failed", "none")}, true},
    {"a target session that ended, then an error of the user's own", {st("Connected", "target"), st("Closing", "target"), st("Idle", "none")}, true},
    {"no session", {}, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sides, ErrorBoxFocusTest, ::testing::ValuesIn(ErrorBoxRows),
                         [](const auto& info) { return rowName(info.param.what); });

} // namespace
} // namespace kivanto::test
