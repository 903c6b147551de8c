/*
 * Shows a server field above a login tab and a register tab. A click on a tab's button, or Return
 * in its password field, becomes loginRequested or registerRequested once that tab's fields pass
 * their checks. The getters read whichever tab is current, so a receiver reading them in its slot
 * gets the entries of the tab whose button was used. setError shows a failure reported from
 * outside in a modal message box over the dialog.
 */
#include "ui/ConnectionDialog.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kivanto {

namespace {

// Counted with QString::size, so a character outside the Basic Multilingual Plane counts twice:
// six letters and one emoji make 8 and pass.
constexpr int MinimumPasswordLength = 7; // UTF-16 code units

// Returned without a parent; the form layout it is added to places it in the dialog's widget tree.
QLineEdit* makeField(const QString& placeholder, QLineEdit::EchoMode echo = QLineEdit::Normal)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setEchoMode(echo);
    return field;
}

} // namespace

ConnectionDialog::ConnectionDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Kivanto - Connect"));
    setMinimumWidth(350);
    auto* layout = new QVBoxLayout(this);

    auto* serverForm = new QFormLayout;
    // The address is only a placeholder: serverUrl returns the typed text, which is empty when
    // nothing is typed.
    serverEdit = makeField(QStringLiteral("https://api.kivanto.example"));
    serverForm->addRow(tr("Server:"), serverEdit);
    layout->addLayout(serverForm);

    tabWidget = new QTabWidget;
    auto* loginTab = new QWidget;
    auto* loginForm = new QFormLayout(loginTab);
    loginUsernameEdit = makeField(tr("Username"));
    loginPasswordEdit = makeField(tr("Password"), QLineEdit::Password);
    loginButton = new QPushButton(tr("Login"));
    loginForm->addRow(tr("Username:"), loginUsernameEdit);
    loginForm->addRow(tr("Password:"), loginPasswordEdit);
    // A row holding only a widget spans both columns of the form.
    loginForm->addRow(loginButton);
    tabWidget->addTab(loginTab, tr("Login"));

    auto* registerTab = new QWidget;
    auto* registerForm = new QFormLayout(registerTab);
    registerUsernameEdit = makeField(tr("Username"));
    registerPasswordEdit = makeField(tr("Password (min 7 chars)"), QLineEdit::Password);
    clientNameEdit = makeField(tr("My PC"));
    registerButton = new QPushButton(tr("Register"));
    registerForm->addRow(tr("Username:"), registerUsernameEdit);
    registerForm->addRow(tr("Password:"), registerPasswordEdit);
    registerForm->addRow(tr("Client Name:"), clientNameEdit);
    registerForm->addRow(registerButton);
    tabWidget->addTab(registerTab, tr("Register"));
    layout->addWidget(tabWidget);

    // Return reaches the buttons only through the password fields: a dialog's default button would take the same
    // key again after the field's own click, a second check or a second request.
    loginButton->setAutoDefault(false);
    registerButton->setAutoDefault(false);
    connect(loginButton, &QPushButton::clicked, this, &ConnectionDialog::onLoginClicked);
    connect(registerButton, &QPushButton::clicked, this, &ConnectionDialog::onRegisterClicked);
    connect(loginPasswordEdit, &QLineEdit::returnPressed, loginButton, &QPushButton::click);
    connect(registerPasswordEdit, &QLineEdit::returnPressed, registerButton, &QPushButton::click);
}

ConnectionDialog::~ConnectionDialog() = default;

bool ConnectionDialog::registerTabCurrent() const
{
    // The register tab is index 1 only because it is added second; changing the order of the
    // addTab calls changes what the getters return.
    return tabWidget->currentIndex() == 1;
}

QString ConnectionDialog::username() const
{
    return registerTabCurrent() ? registerUsernameEdit->text() : loginUsernameEdit->text();
}

QString ConnectionDialog::password() const
{
    return registerTabCurrent() ? registerPasswordEdit->text() : loginPasswordEdit->text();
}

QString ConnectionDialog::serverUrl() const
{
    return serverEdit->text();
}

QString ConnectionDialog::clientName() const
{
    return clientNameEdit->text();
}

void ConnectionDialog::setServerUrl(const QString& url)
{
    serverEdit->setText(url);
}

void ConnectionDialog::setUsername(const QString& name)
{
    loginUsernameEdit->setText(name);
}

void ConnectionDialog::setError(const QString& message)
{
    // The message may come from a server: shown as plain text.
    QMessageBox box(QMessageBox::Critical, tr("Authentication Error"), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // exec runs a nested event loop and returns when the box is dismissed.
    box.exec();
}

void ConnectionDialog::onLoginClicked()
{
    // Entries are handed on as typed, blanks included.
    const QString user = loginUsernameEdit->text();
    const QString pass = loginPasswordEdit->text();
    if (user.isEmpty() || pass.isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Please fill in all fields."));
        return;
    }
    emit loginRequested(user, pass);
}

void ConnectionDialog::onRegisterClicked()
{
    const QString user = registerUsernameEdit->text();
    const QString pass = registerPasswordEdit->text();
    // The client name is not checked and may be empty.
    if (user.isEmpty() || pass.isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Please fill in username and password."));
        return;
    }
    // "abc1234" has 7 units and passes; "abc123" is refused.
    if (pass.size() < MinimumPasswordLength) {
        QMessageBox::warning(this, tr("Error"), tr("Password must be at least 7 characters."));
        return;
    }
    emit registerRequested(user, pass, clientNameEdit->text());
}

} // namespace kivanto
