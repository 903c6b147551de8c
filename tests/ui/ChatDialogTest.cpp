// The chat dialog alone (sending, bubbles) and its wiring in the main window against the fake service.

#include "ChatFilesProbe.h"
#include "MainWindowFixture.h"

#include "support/WaitFor.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

namespace kivanto::test {
namespace {

// A lone high surrogate: a sent text ending in one would mean the cut split a pair.
const QString HighSurrogate(QChar(0xD83D));
const QString Smile = QString(QChar(0xD83D)) + QChar(0xDE00); // one character, two UTF-16 units

// ---- Sending

struct SendRow {
    const char* name;
    QString typed;
    bool sent;
    QString expected; // the message sent, or the field's text when nothing was
};

// Each row sets the field, calls the send slot directly and checks the signal. The limit is 10000
// UTF-16 units. For example, 9999 'a' plus Smile is 10001 units; cutting at 10000 would keep only
// Smile's high surrogate, so the whole pair goes and 9999 'a' are sent. With 9998 'a' the pair
// ends exactly at 10000 and is kept.
TEST(ChatDialogSend, WhatIsSentOfTheInput)
{
    // clang-format off
    const std::vector<SendRow> rows = {
        {"only blanks",            QStringLiteral("   "),                      false, QStringLiteral("   ")},
        {"trimmed",                QStringLiteral("  hi there  "),             true,  QStringLiteral("hi there")},
        {"10000 units kept",       QString(10000, QLatin1Char('a')),           true,  QString(10000, QLatin1Char('a'))},
        {"10001 units cut",        QString(10001, QLatin1Char('a')),           true,  QString(10000, QLatin1Char('a'))},
        {"cut through a pair",     QString(9999, QLatin1Char('a')) + Smile + QStringLiteral("bc"),
                                                                               true,  QString(9999, QLatin1Char('a'))},
        {"pair before the cut",    QString(9998, QLatin1Char('a')) + Smile + QStringLiteral("bc"),
                                                                               true,  QString(9998, QLatin1Char('a')) + Smile},
        {"markup as typed",        QStringLiteral("<b>x</b>"),                 true,  QStringLiteral("<b>x</b>")},
    };
    // clang-format on
    for (const SendRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh dialog per row, so one row's cleared field or spy count can't leak into the
        // next.
        ChatDialog dialog(nullptr);
        ChatDialogProbe probe(dialog);
        QSignalSpy sent(&dialog, &ChatDialog::messageSent);
        probe.input()->setText(row.typed);
        // The slot is called directly, so the dialog need not be shown.
        dialog.onSendClicked();
        if (!row.sent) {
            // Blank input sends nothing and stays in the field untrimmed, as typed.
            EXPECT_EQ(sent.count(), 0);
            EXPECT_EQ(probe.input()->text(), row.expected);
            continue;
        }
        ASSERT_EQ(sent.count(), 1);
        const QString text = sent.first().first().toString();
        // Comparing sizes first gives a short message for the long rows when the cut is off by a
        // unit.
        EXPECT_EQ(text.size(), row.expected.size());
        EXPECT_EQ(text, row.expected);
        EXPECT_FALSE(text.endsWith(HighSurrogate));
        // A sent message empties the field.
        EXPECT_TRUE(probe.input()->text().isEmpty());
    }
}

// Return in the field and a click on the button each send exactly one message.
TEST(ChatDialogSend, ReturnSendsOnceAndTheButtonToo)
{
    ChatDialog dialog(nullptr);
    ChatDialogProbe probe(dialog);
    QSignalSpy sent(&dialog, &ChatDialog::messageSent);
    dialog.show();
    probe.input()->setText(QStringLiteral("first"));
    QTest::keyClick(probe.input(), Qt::Key_Return);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_TRUE(dialog.isVisible()) << "Return must not close the dialog through a default button";

    // findChild returns the first QPushButton under the dialog; the test takes it as the send
    // button.
    QPushButton* send = dialog.findChild<QPushButton*>();
    ASSERT_NE(send, nullptr);
    // A default button would also react to Return, which is how Return could close the dialog.
    EXPECT_FALSE(send->isDefault());
    probe.input()->setText(QStringLiteral("second"));
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_EQ(sent.count(), 2);
    EXPECT_EQ(sent.at(1).first().toString(), QStringLiteral("second"));
}

// ---- Bubbles

struct BubbleRow {
    const char* name;
    QString from;
    QString colour;
};

// For each row, adds one message whose body is full of markup and checks that the HTML escapes it,
// that the plain text shows it as typed, that the sender sets the colour, and that the view opens
// no links by itself. The time 09:07:59 shows as 09:07, minutes only.
void expectBubbles(const std::vector<BubbleRow>& rows)
{
    for (const BubbleRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChatDialog dialog(nullptr);
        ChatDialogProbe probe(dialog);
        dialog.addMessage(row.from, QStringLiteral("<b>x</b> & <a href='https://example.org'>y</a>"),
                          QDateTime(QDate(2026, 3, 4), QTime(9, 7, 59)));
        const QString html = probe.html();
        EXPECT_TRUE(html.contains(QStringLiteral("color:%1").arg(row.colour))) << html.toStdString();
        EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=")));
        // The plain text is the sender, a space, HH:mm, a newline, then the raw body.
        EXPECT_EQ(probe.plainText(),
                  row.from + QStringLiteral(" 09:07\n<b>x</b> & <a href='https://example.org'>y</a>"));
        // Both off: clicking a link in the bubble opens nothing, internally or through the
        // desktop.
        EXPECT_FALSE(probe.view()->openLinks());
        EXPECT_FALSE(probe.view()->openExternalLinks());
    }
}

// Only the exact sender text Me gets the own colour #4da6ff; lower case or markup around it falls
// to the partner colour #66bb6a.
TEST(ChatDialogBubbles, OwnAndPartnerLook)
{
    // clang-format off
    expectBubbles({
        {"own",                  QStringLiteral("Me"),     QStringLiteral("#4da6ff")},
        {"partner",              QStringLiteral("Remote"), QStringLiteral("#66bb6a")},
        {"case matters",         QStringLiteral("me"),     QStringLiteral("#66bb6a")},
        {"markup in the sender", QStringLiteral("<i>Me</i>"), QStringLiteral("#66bb6a")},
    });
    // clang-format on
}

// With the German catalogue installed, the translated own name Ich is own and the English Me is
// not, so the own name follows the installed translation.
TEST(ChatDialogBubbles, GermanMeIsStillOwn)
{
    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral("kivanto_de"), QStringLiteral(KIVANTO_TRANSLATIONS_DIR)));
    // Installed for the whole application; removed at the end so later tests in the process see
    // English.
    QApplication::installTranslator(&german);
    // clang-format off
    expectBubbles({
        {"own",        QStringLiteral("Ich"),    QStringLiteral("#4da6ff")},
        {"English Me", QStringLiteral("Me"),     QStringLiteral("#66bb6a")},
    });
    // clang-format on
    QApplication::removeTranslator(&german);
}

// Forty messages overflow the shown view; after the last one the scroll bar must sit at its
// maximum.
TEST(ChatDialogBubbles, ScrolledToTheLatest)
{
    ChatDialog dialog(nullptr);
    ChatDialogProbe probe(dialog);
    dialog.show();
    for (int i = 0; i < 40; ++i) {
        dialog.addMessage(QStringLiteral("Remote"), QStringLiteral("line %1").arg(i), QDateTime::currentDateTime());
    }
    QScrollBar* bar = probe.view()->verticalScrollBar();
    // A maximum of 0 would mean nothing overflowed, and the check below would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// ---- The window's wiring

class ChatWiring : public MainWindowFixture {
protected:
    // The first ChatDialog under the window, or nullptr while there is none.
    ChatDialog* chatDialog() const { return window->findChild<ChatDialog*>(); }
    // Matched by prefix because the text changes: Chat, Chat (!) and the tool bar's Chat with its
    // shortcut all start with Chat; the first match wins.
    QAction* chatAction() const
    {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->text().startsWith(QStringLiteral("Chat"))) {
                return action;
            }
        }
        return nullptr;
    }
    // The fake service pushes a CHAT_MSG with a timestamp in milliseconds since the epoch, and
    // sync() must succeed before the helper returns.
    void sendChat(const std::string& text, qint64 timestampMs = 1'700'000'000'000)
    {
        fake.send({{"type", "CHAT_MSG"}, {"text", text}, {"timestamp", timestampMs}});
        ASSERT_TRUE(sync());
    }
};

// A message in one session, then Idle and Connected again: the window still holds one dialog, but
// it shows only the second session's message.
TEST_F(ChatWiring, EachSessionHasAnEmptyConversationAndEachMessageOneBubble)
{
    openWindow();
    playStates({stateMessage("Connected", "master")});
    sendChat("from the first session");
    playStates({stateMessage("Idle"), stateMessage("Connected", "master")});
    ASSERT_EQ(window->findChildren<ChatDialog*>().size(), 1);
    sendChat("hello <b>there</b>");

    ChatDialogProbe probe(*chatDialog());
    EXPECT_EQ(probe.bubbleCount(), 1);
    // section from index 1 is everything after the first line, that is the body.
    EXPECT_EQ(probe.plainText().section(QLatin1Char('\n'), 1), QStringLiteral("hello <b>there</b>"));
    EXPECT_TRUE(probe.plainText().startsWith(QStringLiteral("Remote ")));
}

// For the target the dialog exists hidden once connected; a partner message shows and activates
// it, and the action is not marked.
TEST_F(ChatWiring, AHiddenTargetChatPopsUp)
{
    openWindow();
    playStates({stateMessage("Connected", "target")});
    ASSERT_NE(chatDialog(), nullptr);
    EXPECT_FALSE(chatDialog()->isVisible());
    sendChat("can you see this?");
    EXPECT_TRUE(chatDialog()->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(chatDialog()));
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat"));
}

// For the master a message leaves the dialog hidden and marks the action with (!) until the action
// is triggered.
TEST_F(ChatWiring, AHiddenMasterChatMarksTheActionUntilItIsUsed)
{
    openWindow();
    playStates({stateMessage("Connected", "master")});
    sendChat("psst");
    EXPECT_FALSE(chatDialog()->isVisible());
    ASSERT_NE(chatAction(), nullptr);
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat (!)"));

    chatAction()->trigger();
    EXPECT_TRUE(chatDialog()->isVisible());
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat"));

    // A visible dialog only gets the bubble.
    sendChat("again");
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat"));
    EXPECT_EQ(ChatDialogProbe(*chatDialog()).bubbleCount(), 2);

    // The next session's dialog starts unmarked.
    chatDialog()->hide();
    sendChat("third");
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat (!)"));
    playStates({stateMessage("Idle"), stateMessage("Connected", "master")});
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat"));
}

// Master first, then target; each case starts with Idle then Connected, so it gets a new dialog.
TEST_F(ChatWiring, ANewChatWindowOpensWithFocusInTheInput)
{
    openWindow();
    struct Case {
        const char* role;
        bool popsUp; // the Target's window comes up with a message; the Master's through the action
    };
    for (const Case& c : {Case{"master", false}, Case{"target", true}}) {
        SCOPED_TRACE(c.role);
        playStates({stateMessage("Idle"), stateMessage("Connected", c.role)});
        if (c.popsUp) {
            sendChat("hello?");
        } else {
            chatAction()->trigger();
        }
        // Activation goes through the X server, so it is waited for rather than checked at once.
        ASSERT_TRUE(QTest::qWaitForWindowActive(chatDialog()));
        QLineEdit* input = ChatDialogProbe(*chatDialog()).input();
        // The window system's activation reaches the widgets a little later than the window's.
        EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == input; }))
            << (QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->metaObject()->className()
                                                       : "no widget")
            << " has the focus";

        // Typed without a click, it goes out (no widget named: the keys go where the focus is).
        const std::size_t before = fake.commands().size();
        QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("ok"));
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
        // The command reaches the fake service asynchronously, so the test waits for the count to
        // grow.
        ASSERT_TRUE(waitFor([&] { return fake.commands().size() > before; }));
        // CHAT_SEND carries only its type and the text.
        EXPECT_EQ(fake.commands().back(), (nlohmann::json{{"type", "CHAT_SEND"}, {"text", "ok"}}));
        chatDialog()->hide();
    }
}

// With no session there is no dialog: neither the action nor an incoming message creates one, and
// the action stays unmarked.
TEST_F(ChatWiring, WithoutASessionMessagesAndTheActionDoNothing)
{
    openWindow();
    chatAction()->trigger();
    sendChat("nobody listens");
    EXPECT_EQ(chatDialog(), nullptr);
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat  (Ctrl+Shift+C)")) << "the tool bar's text, unmarked";

    // Leaving the session deletes the conversation.
    playStates({stateMessage("Connected", "master"), stateMessage("Idle")});
    EXPECT_EQ(chatDialog(), nullptr);
    sendChat("still nobody");
    // After a session the action reads plain Chat, without the shortcut text it had in the fresh
    // window, and a message still marks nothing.
    EXPECT_EQ(chatAction()->text(), QStringLiteral("Chat"));
}

// "my password is Hunter2" is 22 characters; the info log must carry that count and never the text
// itself.
TEST_F(ChatWiring, ReturnSendsOneChatSendAndTheLogKeepsOnlyTheLength)
{
    openWindow();
    playStates({stateMessage("Connected", "master")});
    chatAction()->trigger();
    ChatDialogProbe probe(*chatDialog());
    const auto chatSends = [&] {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& command : fake.commands()) {
            if (command.is_object() && command.value("type", "") == "CHAT_SEND") {
                found.push_back(command);
            }
        }
        return found;
    };
    probe.input()->setText(QStringLiteral("my password is Hunter2"));
    QTest::keyClick(probe.input(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !chatSends().empty(); }));
    // Synced after the first send, so a second CHAT_SEND from the same Return would be in before
    // the count is checked.
    ASSERT_TRUE(sync());
    ASSERT_EQ(chatSends().size(), 1U);
    EXPECT_EQ(chatSends()[0], (nlohmann::json{{"type", "CHAT_SEND"}, {"text", "my password is Hunter2"}}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Chat: sending message (22 chars)"));
    // Hunter2 must not appear in any log line, at any level.
    EXPECT_FALSE(log.mentions("Hunter2"));
    EXPECT_EQ(probe.bubbleCount(), 1);
    // The sender's own message gets its own bubble under Me, in the own colour.
    EXPECT_TRUE(probe.plainText().startsWith(QStringLiteral("Me ")));
    EXPECT_TRUE(probe.html().contains(QStringLiteral("color:#4da6ff")));
}

// Under German, a message sent from the window's dialog is labelled Ich and still coloured as own.
TEST_F(ChatWiring, GermanMeOfTheWindowIsTheDialogsMe)
{
    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral("kivanto_de"), QStringLiteral(KIVANTO_TRANSLATIONS_DIR)));
    QApplication::installTranslator(&german);
    openWindow(false);
    playStates({stateMessage("Connected", "master")});
    ChatDialogProbe probe(*chatDialog());
    probe.input()->setText(QStringLiteral("Hallo"));
    chatDialog()->onSendClicked();
    EXPECT_TRUE(probe.plainText().startsWith(QStringLiteral("Ich "))) << probe.plainText().toStdString();
    EXPECT_TRUE(probe.html().contains(QStringLiteral("color:#4da6ff")));
    QApplication::removeTranslator(&german);
}

// clang-format off
struct OddChatRow {
    const char* name;
    std::string text;
    qint64 timestampMs;
    QString time; // as the bubble shows it
};
// clang-format on

QString timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm"));
}

// Each row gets a new session, so the view holds one message: the body shows as typed, the time as
// HH:mm even for the epoch, negative and year-9999 timestamps, and the script tag never reaches
// the HTML as a tag.
TEST_F(ChatWiring, OddMessagesShowAsTyped)
{
    // The IPC payload just under its 1 MiB bound, in words (the service never sends more than 65535 bytes of chat).
    std::string nearLimit;
    // 300 bytes short of 1 MiB leaves room for the JSON around the text; whole words of 8 bytes
    // end the loop at 1048280 bytes.
    while (nearLimit.size() < 1048576 - 300) {
        nearLimit += "chatter ";
    }
    // clang-format off
    const std::vector<OddChatRow> rows = {
        {"markup and controls", "<script>alert(1)</script>\x01\x1b[31m\ttab", 1'700'000'000'000, timeOf(1'700'000'000'000)},
        {"epoch",               "at zero",                                    0,                  timeOf(0)},
        {"before the epoch",    "negative",                                   -86'400'000,        timeOf(-86'400'000)},
        {"far future",          "year 9999",                                  253'402'300'799'000, timeOf(253'402'300'799'000)},
        {"near the limit",      nearLimit,                                    1'700'000'000'000, timeOf(1'700'000'000'000)},
    };
    // clang-format on
    openWindow();
    // Connected once here, so the first row's Idle really ends a session.
    playStates({stateMessage("Connected", "target")});
    for (const OddChatRow& row : rows) {
        SCOPED_TRACE(row.name);
        playStates({stateMessage("Idle"), stateMessage("Connected", "target")});
        fake.send({{"type", "CHAT_MSG"}, {"text", row.text}, {"timestamp", row.timestampMs}});
        // A megabyte of text takes the document a while to lay out.
        ASSERT_TRUE(
            waitFor([&] { return !ChatDialogProbe(*chatDialog()).plainText().isEmpty(); }, std::chrono::seconds(120)));
        ChatDialogProbe probe(*chatDialog());
        const QString plain = probe.plainText();
        EXPECT_TRUE(plain.startsWith(QStringLiteral("Remote ") + row.time + QLatin1Char('\n')));
        // Only the first 25 characters must appear; control characters further in may be shown
        // differently.
        EXPECT_TRUE(plain.contains(QString::fromStdString(row.text).left(25)));
        // The body's script tag must show escaped, not as markup.
        EXPECT_FALSE(probe.html().contains(QStringLiteral("<script>")));
    }
}

} // namespace
} // namespace kivanto::test
