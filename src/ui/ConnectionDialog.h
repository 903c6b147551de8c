#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;
class QTabWidget;

namespace kivanto {

// A login and registration form: it checks that its fields are filled and hands the entries on through its signals;
// it talks to no server, and neither button closes it.
class ConnectionDialog : public QDialog {
    Q_OBJECT

public:
    explicit ConnectionDialog(QWidget* parent = nullptr);
    ~ConnectionDialog() override;

    // The register tab's entries while it is the current tab, else the login tab's.
    QString username() const;
    QString password() const;
    QString serverUrl() const;
    QString clientName() const;

    void setServerUrl(const QString& url);
    void setUsername(const QString& name); // always the login tab's field
    void setError(const QString& message);

signals:
    void loginRequested(const QString& username, const QString& password);
    void registerRequested(const QString& username, const QString& password, const QString& clientName);

private:
    void onLoginClicked();
    void onRegisterClicked();
    bool registerTabCurrent() const;

    QTabWidget* tabWidget = nullptr;
    QLineEdit* loginUsernameEdit = nullptr;
    QLineEdit* loginPasswordEdit = nullptr;
    QPushButton* loginButton = nullptr;
    QLineEdit* registerUsernameEdit = nullptr;
    QLineEdit* registerPasswordEdit = nullptr;
    QLineEdit* clientNameEdit = nullptr;
    QPushButton* registerButton = nullptr;
    QLineEdit* serverEdit = nullptr;
};

} // namespace kivanto
