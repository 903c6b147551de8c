/*
 * Builds a stay-on-top chat window: a read-only transcript styled by one default style sheet, with
 * a line edit and a Send button beneath it. Return in the input and the button both reach
 * onSendClicked, which trims, caps and clears the text before emitting messageSent. addMessage
 * appends one escaped HTML bubble per call and scrolls to it. Nothing here adds the user's own
 * sent text to the transcript.
 */
#include "ui/ChatDialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace kivanto {

namespace {

constexpr int InitialWidth = 340;  // px
constexpr int InitialHeight = 460; // px

// The classes addMessage puts on each bubble's spans; a class missing here renders unstyled.
const QString BubbleStyle = QStringLiteral("body { font-family: sans-serif; font-size: 13px; }"
                                           " .bubble { margin: 4px 0px 4px 0px; }"
                                           " .me { color: #4da6ff; font-weight: bold; }"
                                           " .remote { color: #66bb6a; font-weight: bold; }"
                                           " .time { color: #666; font-size: 10px; }"
                                           " .text { color: #e0e0e0; }");

} // namespace

ChatDialog::ChatDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Chat"));
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    resize(InitialWidth, InitialHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    messageView = new QTextBrowser(this);
    messageView->setReadOnly(true);
    // A partner's link is only text here: neither the browser nor the desktop opens it.
    messageView->setOpenLinks(false);
    messageView->setOpenExternalLinks(false);
    // Set before anything is appended, so every appended fragment picks up these classes.
    messageView->document()->setDefaultStyleSheet(BubbleStyle);
    layout->addWidget(messageView, 1);

    auto* inputRow = new QHBoxLayout;
    messageInput = new QLineEdit(this);
    messageInput->setPlaceholderText(tr("Type a message…"));
    inputRow->addWidget(messageInput, 1);
    auto* sendButton = new QPushButton(tr("Send"), this);
    // Neither default nor auto-default: otherwise the dialog would also press the button on
    // Return, and returnPressed would send the message a second time.
    sendButton->setAutoDefault(false);
    sendButton->setDefault(false);
    inputRow->addWidget(sendButton, 0);
    layout->addLayout(inputRow);

    // The window opens ready for typing; the transcript comes first in the focus chain and would take it.
    messageInput->setFocus();

    connect(messageInput, &QLineEdit::returnPressed, this, &ChatDialog::onSendClicked);
    connect(sendButton, &QPushButton::clicked, this, &ChatDialog::onSendClicked);
}

ChatDialog::~ChatDialog() = default;

void ChatDialog::onSendClicked()
{
    QString text = messageInput->text().trimmed();
    // Blank or all-whitespace input sends nothing and stays in the field.
    if (text.isEmpty()) {
        return;
    }
    if (text.size() > MaxMessageUnits) {
        // Never cut between the two halves of a surrogate pair: the lone half would go out as a replacement mark.
        const bool splitsPair = text.at(MaxMessageUnits - 1).isHighSurrogate();
        text.truncate(splitsPair ? MaxMessageUnits - 1 : MaxMessageUnits);
    }
    messageInput->clear();
    emit messageSent(text);
}

void ChatDialog::addMessage(const QString& from, const QString& text, const QDateTime& time)
{
    // Any sender whose name is exactly the translated "Me" is styled as the user's own.
    const QString bubbleClass = from == tr("Me") ? QStringLiteral("me") : QStringLiteral("remote");
    messageView->append(
        QStringLiteral("<div class='bubble'><span class='%1'>%2</span> <span class='time'>%3</span>"
                       "<br/><span class='text'>%4</span></div>")
            .arg(bubbleClass, from.toHtmlEscaped(), time.toString(QStringLiteral("HH:mm")), text.toHtmlEscaped()));
    // Keeps the newest bubble in view after each append.
    messageView->verticalScrollBar()->setValue(messageView->verticalScrollBar()->maximum());
}

} // namespace kivanto
