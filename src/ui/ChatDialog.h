#pragma once

#include <QDateTime>
#include <QDialog>
#include <QString>

class QLineEdit;
class QTextBrowser;

namespace kivanto {

// One session's chat window: the conversation as bubbles above a one-line input. Sending only emits messageSent;
// the main window carries the text to the service and adds the own bubble.
class ChatDialog : public QDialog {
    Q_OBJECT

public:
    // Longest message sent, in UTF-16 code units.
    static constexpr int MaxMessageUnits = 10000;

    explicit ChatDialog(QWidget* parent);
    ~ChatDialog() override;

    // A bubble of class "me" when `from` is this dialog's own "Me", else "remote"; `from` and `text` show as typed.
    void addMessage(const QString& from, const QString& text, const QDateTime& time);

signals:
    void messageSent(const QString& text);

public slots:
    void onSendClicked();

private:
    friend class ChatDialogProbe; // tests read the conversation and the input through it

    QTextBrowser* messageView = nullptr;
    QLineEdit* messageInput = nullptr;
};

} // namespace kivanto
