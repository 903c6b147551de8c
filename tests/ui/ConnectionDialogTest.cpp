// The login and registration form: its checks, its signals and its getters.

#include "ui/ConnectionDialog.h"

#include "support/ModalDriver.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

// Returns the first line edit whose placeholder matches, or nullptr if none does. A negative tab
// searches the whole dialog; any other tab searches only that page of the dialog's first
// QTabWidget, so the login and register tabs can each have their own "Username" field.
QLineEdit* fieldWithPlaceholder(QWidget& dialog, int tab, const QString& placeholder)
{
    QWidget* page = tab < 0 ? &dialog : dialog.findChild<QTabWidget*>()->widget(tab);
    for (QLineEdit* field : page->findChildren<QLineEdit*>()) {
        if (field->placeholderText() == placeholder) {
            return field;
        }
    }
    return nullptr;
}

// One table case: which tab to fill, the text for each of its fields, and either the expected
// error box text or nullptr when that tab's request signal must fire instead.
struct Row {
    const char* what;
    int tab; // 0 login, 1 register
    const char* user;
    const char* password;
    const char* clientName;
    const char* box; // nullptr: the signal is emitted
};

// Each row gets a fresh dialog. The rows pin down the checks: login needs a non-empty user and
// password, so one space counts as filled. Register also needs a password of at least 7
// characters, so "sixsix" fails and "seven77" passes. " anna " is passed on untrimmed, and an
// empty client name is allowed.
TEST(ConnectionDialogTest, ChecksTheFieldsThenEmits)
{
    // clang-format off
    const Row rows[] = {
        {"login: empty user", 0, "", "secret", "", "Please fill in all fields."},
        {"login: empty password", 0, "anna", "", "", "Please fill in all fields."},
        {"login: filled", 0, "anna", "x", "", nullptr},
        {"login: one space counts", 0, " ", " ", "", nullptr},
        {"register: empty user", 1, "", "secret77", "PC", "Please fill in username and password."},
        {"register: empty password", 1, "anna", "", "PC", "Please fill in username and password."},
        {"register: 6 characters", 1, "anna", "sixsix", "PC", "Password must be at least 7 characters."},
        {"register: 7 characters", 1, "anna", "seven77", "PC", nullptr},
        {"register: no client name", 1, " anna ", "seven77", "", nullptr},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Failures inside the loop are labelled with the row's name.
        SCOPED_TRACE(row.what);
        ConnectionDialog dialog;
        dialog.show();
        // The driver sees the form first and, with no answer queued, leaves it open.
        ModalDriver driver;
        // The form itself is the first dialog the driver records, so an error box, if any, becomes
        // seen()[1].
        ASSERT_TRUE(driver.waitForDialogs(1));
        // The spies are attached after showing, so they count only what the key presses below
        // emit.
        QSignalSpy login(&dialog, &ConnectionDialog::loginRequested);
        QSignalSpy registration(&dialog, &ConnectionDialog::registerRequested);
        dialog.findChild<QTabWidget*>()->setCurrentIndex(row.tab);
        fieldWithPlaceholder(dialog, row.tab, QStringLiteral("Username"))->setText(QString::fromUtf8(row.user));
        QLineEdit* password = fieldWithPlaceholder(
            dialog, row.tab, row.tab == 0 ? QStringLiteral("Password") : QStringLiteral("Password (min 7 chars)"));
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        password->setText(QString::fromUtf8(row.password));
        if (row.tab == 1) {
            fieldWithPlaceholder(dialog, 1, QStringLiteral("My PC"))->setText(QString::fromUtf8(row.clientName));
        }
        // Only rows that expect an error queue an answer, which closes the modal box so the key
        // press can return.
        if (row.box != nullptr) {
            driver.accept();
        }
        // Return in the password field clicks the tab's button, once.
        QTest::keyClick(password, Qt::Key_Return);
        // Return in the user-name field clicks nothing.
        QTest::keyClick(fieldWithPlaceholder(dialog, row.tab, QStringLiteral("Username")), Qt::Key_Return);
        if (row.box != nullptr) {
            // Exactly two dialogs: the form and one box. A second box would mean the Return in the
            // user-name field also ran the checks.
            ASSERT_EQ(driver.seen().size(), 2);
            EXPECT_EQ(driver.seen()[1].title, QStringLiteral("Error"));
            EXPECT_EQ(driver.seen()[1].text, QString::fromUtf8(row.box));
            EXPECT_TRUE(login.isEmpty());
            EXPECT_TRUE(registration.isEmpty());
        } else if (row.tab == 0) {
            // One emission only, even though Return is pressed twice.
            ASSERT_EQ(login.size(), 1);
            EXPECT_EQ(login[0], QVariantList({QString::fromUtf8(row.user), QString::fromUtf8(row.password)}));
            // On a successful login no box opened besides the form itself.
            EXPECT_EQ(driver.seen().size(), 1);
        } else {
            ASSERT_EQ(registration.size(), 1);
            // Registration carries the client name as a third argument, empty or not.
            EXPECT_EQ(registration[0], QVariantList({QString::fromUtf8(row.user), QString::fromUtf8(row.password),
                                                     QString::fromUtf8(row.clientName)}));
        }
        // The getters follow the current tab; neither button closes the dialog.
        EXPECT_EQ(dialog.username(), QString::fromUtf8(row.user));
        EXPECT_EQ(dialog.password(), QString::fromUtf8(row.password));
        // Even after a successful request the dialog stays open; closing it is left to the caller.
        EXPECT_TRUE(dialog.isVisible());
    }
}

TEST(ConnectionDialogTest, SettersGettersAndTheErrorBox)
{
    ConnectionDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Kivanto - Connect"));
    EXPECT_EQ(dialog.minimumWidth(), 350);
    auto* tabs = dialog.findChild<QTabWidget*>();
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Login"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Register"));

    dialog.setServerUrl(QStringLiteral("https://backend.example"));
    EXPECT_EQ(dialog.serverUrl(), QStringLiteral("https://backend.example"));
    // The register tab's fields are filled while the login tab is still current, so the getters
    // below must read the tab that is current when they are called.
    fieldWithPlaceholder(dialog, 1, QStringLiteral("Username"))->setText(QStringLiteral("reg"));
    fieldWithPlaceholder(dialog, 1, QStringLiteral("My PC"))->setText(QStringLiteral("Desk"));
    // setUsername fills the login tab, whichever tab is current.
    tabs->setCurrentIndex(1);
    dialog.setUsername(QStringLiteral("anna"));
    // The register tab is current, so username() still returns "reg" rather than the "anna" that
    // setUsername put on the login tab.
    EXPECT_EQ(dialog.username(), QStringLiteral("reg"));
    // clientName() has only the register field to read, so it returns "Desk" whichever tab is
    // current.
    EXPECT_EQ(dialog.clientName(), QStringLiteral("Desk"));
    tabs->setCurrentIndex(0);
    EXPECT_EQ(dialog.username(), QStringLiteral("anna"));
    EXPECT_EQ(dialog.clientName(), QStringLiteral("Desk"));

    ModalDriver driver;
    // The answer is queued before setError because the box is modal and would otherwise block the
    // test.
    driver.accept();
    dialog.setError(QStringLiteral("<b>Wrong</b> password"));
    ASSERT_EQ(driver.seen().size(), 1);
    EXPECT_EQ(driver.seen()[0].title, QStringLiteral("Authentication Error"));
    EXPECT_EQ(driver.seen()[0].text, QStringLiteral("<b>Wrong</b> password"));
    // The markup is shown as plain text, so "<b>" appears literally instead of as bold.
    EXPECT_FALSE(driver.seen()[0].rich);
}

} // namespace
} // namespace kivanto::test
