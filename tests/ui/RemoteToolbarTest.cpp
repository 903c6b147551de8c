// The remote page's tool bar, its menus, the chat's unread badge and the window's five shortcuts, against the fake
// service. Also run at scale factors 1.5 and 2 (the encode size is in device pixels, the badge is drawn on the icon).

#include "MainWindowFixture.h"

#include "ui/ChatDialog.h"
#include "ui/RemoteDesktopWidget.h"

#include "support/QtPrinters.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace kivanto::test {
namespace {

// Fixture for the remote page. It drives the window onto that page through the fake service and
// keeps the view and the tool bar so the tests can find buttons by tool tip and menu entries by
// text.
class RemoteToolbarTest : public MainWindowFixture {
protected:
    void openRemotePage()
    {
        // A Connected state with the role "master" moves the window to page 1, the remote page;
        // the assertion after it relies on that.
        openWindow();
        playStates({stateMessage("Connected", "master")});
        ASSERT_EQ(probe->page(), 1);
        view = window->findChild<RemoteDesktopWidget*>();
        toolbar = window->findChild<QToolBar*>();
        ASSERT_NE(view, nullptr);
        ASSERT_NE(toolbar, nullptr);
    }

    // Searches every tool button under the tool bar and returns the first whose tool tip matches
    // exactly, or nullptr if none does. The tool tips carry the shortcut after two spaces, as in
    // "Scale Mode  (Ctrl+Shift+Q)".
    QToolButton* button(const QString& toolTip) const
    {
        for (QToolButton* candidate : toolbar->findChildren<QToolButton*>()) {
            if (candidate->toolTip() == toolTip) {
                return candidate;
            }
        }
        return nullptr;
    }

    // Returns nullptr when no button has that tool tip or the button has no menu. Otherwise it
    // returns the first menu action whose text matches exactly.
    QAction* entry(const QString& buttonToolTip, const QString& text) const
    {
        QToolButton* owner = button(buttonToolTip);
        if (owner == nullptr || owner->menu() == nullptr) {
            return nullptr;
        }
        for (QAction* action : owner->menu()->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    // Sends the count and waits until the client relayed it (the fixture's own sync sends a count of 1).
    void monitorCount(int count)
    {
        // The spy is made before the send, so a relay that arrives quickly is still counted.
        QSignalSpy relayed(client.get(), &ServiceIpcClient::remoteMonitorCountReceived);
        fake.send({{"type", "REMOTE_MONITOR_COUNT"}, {"count", count}});
        ASSERT_TRUE(relayed.wait(10000));
    }

    // The last command of this type, after waiting for `count` of them.
    nlohmann::json lastCommand(const std::string& type, std::size_t count = 1)
    {
        // The list is rebuilt on every poll. Without the clear, earlier polls would add duplicates
        // and reach the count too soon.
        std::vector<nlohmann::json> found;
        waitFor([&] {
            found.clear();
            for (const nlohmann::json& command : fake.commands()) {
                if (command.value("type", "") == type) {
                    found.push_back(command);
                }
            }
            return found.size() >= count;
        });
        // When fewer than `count` commands arrive before waitFor gives up, the result is a null
        // json rather than an older command.
        return found.size() >= count ? found.back() : nlohmann::json();
    }

    void chatMessage(const std::string& text)
    {
        fake.send({{"type", "CHAT_MSG"}, {"text", text}, {"timestamp", 1'700'000'000'000}});
        // sync() returns once the client has handled the message, so badge and tool tip checks can
        // follow at once.
        ASSERT_TRUE(sync());
    }

    // Both pointers are set by openRemotePage and stay null until it runs; the window owns the
    // widgets.
    RemoteDesktopWidget* view = nullptr;
    QToolBar* toolbar = nullptr;
};

// The pixels of the unread badge's red in the top right quarter of the button, as it paints itself.
int badgePixels(QWidget* button)
{
    // grab() renders at the device pixel ratio, so at scale 2 a 22-pixel icon's button is scanned
    // at twice its logical size.
    const QImage image = button->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height() / 2; ++y) {
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A pixel counts only if red is strictly above 200 and green and blue are below 130.
            // So (230, 60, 60) counts, while (200, 60, 60) does not.
            count += pixel.red() > 200 && pixel.green() < 130 && pixel.blue() < 130 ? 1 : 0;
        }
    }
    return count;
}

TEST_F(RemoteToolbarTest, LayoutAndItems)
{
    openRemotePage();
    EXPECT_FALSE(toolbar->isMovable());
    EXPECT_EQ(toolbar->iconSize(), QSize(22, 22));
    QStringList items;
    // Separators become "|", buttons with a menu are named by tool tip, and everything else by
    // action text. This matches the expected list below.
    for (QAction* action : toolbar->actions()) {
        if (action->isSeparator()) {
            items << QStringLiteral("|");
        } else if (auto* tool = qobject_cast<QToolButton*>(toolbar->widgetForAction(action));
                   tool != nullptr && tool->menu() != nullptr) {
            items << tool->toolTip();
            // InstantPopup opens the menu on any click of the button, with no separate arrow part.
            EXPECT_EQ(tool->popupMode(), QToolButton::InstantPopup) << tool->toolTip().toStdString();
        } else {
            items << action->text();
        }
        // Only actions with a widget are checked; the guard skips a null widget.
        if (QWidget* widget = toolbar->widgetForAction(action)) {
            EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus) << "tool bar items take no focus";
        }
    }
    EXPECT_EQ(items,
              // The chat wiring of the opened remote view resets the chat item's text to "Chat".
              QStringList({QStringLiteral("Chat"), QStringLiteral("File Transfer  (Ctrl+Shift+F)"),
                           QStringLiteral("Scale Mode  (Ctrl+Shift+Q)"), QStringLiteral("Switch Monitor"),
                           QStringLiteral("Send Keys"), QStringLiteral("Encode Resolution"),
                           QStringLiteral("Fullscreen  (F11)"), QStringLiteral("|"),
                           QStringLiteral("Disconnect  (Ctrl+Shift+D)")}));
    // button() also finds hidden buttons, so the monitor button can be checked before any count
    // arrives.
    EXPECT_FALSE(button(QStringLiteral("Switch Monitor"))->isVisible()) << "hidden at first";
}

TEST_F(RemoteToolbarTest, UnreadChatBadgesTheIconAndTheToolTip)
{
    openRemotePage();
    // This relies on the chat action being the tool bar's first action.
    QAction* chat = toolbar->actions().first();
    auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(chat));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly) << "the action's text is never on screen";
    const QString read = QStringLiteral("Chat  (Ctrl+Shift+C)");
    const QString unread = QStringLiteral("Chat (!)  (Ctrl+Shift+C)");
    // A marked state needs at least 20 badge pixels plus the "(!)" tool tip and text. An unmarked
    // state needs no badge pixels at all.
    const auto expectMarked = [&](bool marked) {
        if (marked) {
            EXPECT_GE(badgePixels(button), 20);
        } else {
            EXPECT_EQ(badgePixels(button), 0);
        }
        EXPECT_EQ(button->toolTip(), marked ? unread : read);
        EXPECT_EQ(chat->text(), marked ? QStringLiteral("Chat (!)") : QStringLiteral("Chat"));
    };
    expectMarked(false);

    chatMessage("psst");
    expectMarked(true);
    // Triggering opens the chat, and this clears the mark.
    chat->trigger(); // read
    expectMarked(false);

    // Into the open window: nothing to mark.
    chatMessage("again");
    // The dialog is still visible after the trigger above, so a new message is read at once.
    expectMarked(false);

    // Hidden again and marked; the next session's conversation starts unmarked.
    window->findChild<ChatDialog*>()->hide();
    chatMessage("third");
    expectMarked(true);
    // Going through Idle back to Connected starts a new session, which clears the mark even with
    // an unread message pending.
    playStates({stateMessage("Idle"), stateMessage("Connected", "master")});
    expectMarked(false);
}

TEST_F(RemoteToolbarTest, MonitorMenuFollowsTheRemoteCount)
{
    openRemotePage();
    QToolButton* monitors = button(QStringLiteral("Switch Monitor"));
    // Counts 0 and 1 keep the button hidden. The menu still holds `count` entries, so a count of 1
    // gives one hidden entry.
    for (const int count : {0, 1}) {
        monitorCount(count);
        EXPECT_FALSE(monitors->isVisible()) << count;
        EXPECT_EQ(monitors->menu()->actions().size(), count);
    }
    monitorCount(3);
    // This is polled rather than checked once: after the relay, the button is only expected to
    // become visible eventually.
    EXPECT_TRUE(waitFor([&] { return monitors->isVisible(); }));
    ASSERT_EQ(monitors->menu()->actions().size(), 3);
    for (int i = 0; i < 3; ++i) {
        QAction* action = monitors->menu()->actions().at(i);
        EXPECT_EQ(action->text(), QStringLiteral("Monitor %1").arg(i + 1));
        action->trigger();
        // Each trigger adds one SWITCH_REMOTE_MONITOR command, so the helper waits for the
        // (i+1)th. "Monitor 1" sends index 0.
        EXPECT_EQ(lastCommand("SWITCH_REMOTE_MONITOR", i + 1).value("monitor_index", -1), i);
    }

    // Not through playStates: its sync reports a count of 1 itself.
    QSignalSpy states(client.get(), &ServiceIpcClient::stateChanged);
    fake.send(stateMessage("Idle"));
    ASSERT_TRUE(states.wait(10000));
    EXPECT_EQ(probe->page(), 0);
    EXPECT_TRUE(monitors->menu()->actions().isEmpty()) << "cleared on the return to the control panel";
    fake.send(stateMessage("Connected", "master"));
    ASSERT_TRUE(states.wait(10000));
    EXPECT_EQ(probe->page(), 1);
    EXPECT_FALSE(monitors->isVisible()) << "hidden until the partner reports several";
}

TEST_F(RemoteToolbarTest, EncodeResolutionEntries)
{
    openRemotePage();
    // The odd size shows the rounding into device pixels.
    view->setFixedSize(1001, 701);
    ASSERT_TRUE(waitFor([&] { return view->size() == QSize(1001, 701); }));
    const double dpr = view->devicePixelRatioF();
    // std::lround rounds halves away from zero: at 1.5, 1001 × 1.5 = 1501.5 becomes 1502, and 701
    // × 1.5 = 1051.5 becomes 1052.
    const int wide = static_cast<int>(std::lround(1001 * dpr));
    const int high = static_cast<int>(std::lround(701 * dpr));
    if (dpr == 1.5) {
        EXPECT_EQ(wide, 1502);
        EXPECT_EQ(high, 1052);
    }
    const QString Encode = QStringLiteral("Encode Resolution");
    // This counts the triggers, so each lastCommand call waits for the command the latest trigger
    // sent rather than an earlier one.
    std::size_t sent = 0;
    const auto expectSent = [&](const QString& text, int width, int height) {
        QAction* action = entry(Encode, text);
        ASSERT_NE(action, nullptr) << text.toStdString();
        action->trigger();
        const nlohmann::json command = lastCommand("SET_REMOTE_ENCODE_RESOLUTION", ++sent);
        EXPECT_EQ(command.value("width", -1), width) << text.toStdString();
        EXPECT_EQ(command.value("height", -1), height) << text.toStdString();
    };
    expectSent(QStringLiteral("Auto (match window)"), wide, high); // uncapped before a report
    fake.send({{"type", "REMOTE_CAPTURE_RESOLUTION"}, {"width", 1280}, {"height", 720}});
    ASSERT_TRUE(sync());
    // After the 1280x720 report, Auto is capped per axis. At scale 1 it stays 1001 x 701, while at
    // scale 2 the 2002 x 1402 becomes 1280 x 720.
    expectSent(QStringLiteral("Auto (match window)"), std::min(wide, 1280), std::min(high, 720));
    // Native is sent as 0 x 0.
    expectSent(QStringLiteral("Native"), 0, 0);
    expectSent(QStringLiteral("1920 x 1080"), 1920, 1080);
    expectSent(QStringLiteral("1280 x 720"), 1280, 720);
    expectSent(QStringLiteral("854 x 480"), 854, 480);
}

TEST_F(RemoteToolbarTest, ScaleMenuAndSendKeys)
{
    openRemotePage();
    const QString Scale = QStringLiteral("Scale Mode  (Ctrl+Shift+Q)");
    entry(Scale, QStringLiteral("Original Size"))->trigger();
    // The mode changes synchronously on trigger, so no wait is needed before the check.
    EXPECT_EQ(view->currentScaleMode(), RemoteDesktopWidget::OriginalSize);
    entry(Scale, QStringLiteral("Stretch to Fill"))->trigger();
    EXPECT_EQ(view->currentScaleMode(), RemoteDesktopWidget::StretchToFill);
    entry(Scale, QStringLiteral("Fit to Window"))->trigger();
    EXPECT_EQ(view->currentScaleMode(), RemoteDesktopWidget::FitToWindow);

    entry(QStringLiteral("Send Keys"), QStringLiteral("Ctrl+Alt+Del"))->trigger();
    // A non-null result means at least one SEND_SAS_TO_REMOTE reached the fake service.
    EXPECT_FALSE(lastCommand("SEND_SAS_TO_REMOTE").is_null());
}

TEST_F(RemoteToolbarTest, ShortcutsOnTheRemotePage)
{
    openRemotePage();
    // Three presses walk the whole cycle in this order and end on Fit to Window.
    const RemoteDesktopWidget::ScaleMode cycle[] = {
        RemoteDesktopWidget::StretchToFill, RemoteDesktopWidget::OriginalSize, RemoteDesktopWidget::FitToWindow};
    for (const RemoteDesktopWidget::ScaleMode expected : cycle) {
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(view->currentScaleMode(), expected);
    }

    // F11 toggles, so the second press leaves full screen.
    QTest::keyClick(window.get(), Qt::Key_F11);
    EXPECT_TRUE(window->isFullScreen());
    QTest::keyClick(window.get(), Qt::Key_F11);
    EXPECT_FALSE(window->isFullScreen());

    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(lastCommand("DISCONNECT").is_null());

    // The opened remote view made the session's chat dialog and file manager; the shortcuts show them.
    const auto chatShown = [] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [](const QWidget* widget) {
            return widget->isVisible() && widget->windowTitle() == QStringLiteral("Chat");
        });
    };
    EXPECT_FALSE(chatShown());
    QTest::keyClick(window.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // This is polled, because showing the dialog need not finish inside the key click.
    EXPECT_TRUE(waitFor(chatShown));
}

TEST_F(RemoteToolbarTest, DisconnectShortcutOnTheControlPanelEndsATargetSession)
{
    openWindow();
    // The role "target" keeps the window on the control panel, page 0, yet Ctrl+Shift+D still
    // sends DISCONNECT there.
    playStates({stateMessage("Connected", "target")});
    ASSERT_EQ(probe->page(), 0);
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(lastCommand("DISCONNECT").is_null());
}

} // namespace
} // namespace kivanto::test
