#pragma once

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <nlohmann/json.hpp>

#include <vector>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace kivanto {

// The company's registered devices, online ones first, each group in list order; a double-click on a row picks its
// client ID and accepts the dialog. The constructor throws the JSON library's type error when a client's member has
// the wrong type; callers catch it.
class CompanyClientsDialog : public QDialog {
    Q_OBJECT

public:
    struct ClientRow {
        QWidget* widget = nullptr; // owned by the dialog's widget tree
        QString clientId;          // as received
        QString label;
        QString clientName;
        bool online = false;
    };

    CompanyClientsDialog(const QString& companyName, const nlohmann::json& clients, QWidget* parent = nullptr);
    ~CompanyClientsDialog() override;

    QString selectedClientId() const { return selectedId; }

    // "%1 s ago", "%1 min ago", "%1 h ago" or "%1 d ago" from an ISO 8601 time (UTC when it names no zone) to `now`;
    // empty for empty, unchanged when it does not parse.
    static QString formatRelativeTime(const QString& isoTime);
    static QString formatRelativeTime(const QString& isoTime, const QDateTime& now);

    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void applyFilter(const QString& text);

private:
    friend class CompanyClientsDialogProbe; // tests read the rows and headers through it

    void setupUi(const QString& companyName);
    void populate(const nlohmann::json& clients);
    void updateHeaders(int online, int offline);

    QString selectedId;
    QLineEdit* searchEdit = nullptr;
    QLabel* onlineHeader = nullptr;
    QLabel* offlineHeader = nullptr;
    QVBoxLayout* onlineList = nullptr;
    QVBoxLayout* offlineList = nullptr;
    QScrollArea* scrollArea = nullptr;
    std::vector<ClientRow> rows;
};

} // namespace kivanto
