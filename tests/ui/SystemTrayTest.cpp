// The tray icon: its menu, what the window does with its requests, the status mirror, closing to the tray and the
// program's icon. A stand-in owns the tray selection where a row needs a tray host.

#include "MainWindowFixture.h"
#include "TrayStandIn.h"

#include "ui/SystemTrayIcon.h"

#include "support/WaitFor.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// The menu's entries without the separators, top to bottom.
QList<QAction*> entries(const SystemTrayIcon& tray)
{
    QList<QAction*> found;
    for (QAction* action : tray.contextMenu()->actions()) {
        // Separators are skipped, so indexes 0 to 4 name the five entries whatever separators are
        // added.
        if (!action->isSeparator()) {
            found.append(action);
        }
    }
    return found;
}

TEST(SystemTrayIconTest, MenuSignalsAndTexts)
{
    // The capture is made before the tray, so the message its constructor logs is caught.
    LogCapture log;
    SystemTrayIcon tray;
    EXPECT_TRUE(log.contains(spdlog::level::info, "System tray icon initialized"));
    // A new tray icon starts hidden.
    EXPECT_FALSE(tray.isVisible());
    EXPECT_EQ(tray.toolTip(), MainWindow::baseTitle());
    EXPECT_FALSE(tray.icon().isNull());

    struct Entry {
        const char* text;
        bool enabled;
        const char* signal; // nullptr: none
    };
    // clang-format off
    const Entry expected[] = {
        {"Show", true, "showWindowRequested"},
        {"Status: Disconnected", false, nullptr},
        {"Disconnect", false, "disconnectRequested"},
        {"Check for updates", true, "checkForUpdatesRequested"},
        {"Quit", true, "quitRequested"},
    };
    // clang-format on
    const QList<QAction*> actions = entries(tray);
    ASSERT_EQ(actions.size(), 5);
    // Seven actions: Show, the status, a separator, Disconnect, Check for updates, a separator,
    // Quit, so the separators sit at 2 and 5.
    EXPECT_EQ(tray.contextMenu()->actions().size(), 7); // two separators
    EXPECT_TRUE(tray.contextMenu()->actions()[2]->isSeparator());
    EXPECT_TRUE(tray.contextMenu()->actions()[5]->isSeparator());
    // Disconnect starts disabled, and triggering a disabled action emits nothing, so the session
    // is marked active first.
    tray.setSessionActive(true); // so that each entry with a signal can be triggered
    for (int i = 0; i < actions.size(); ++i) {
        const Entry& entry = expected[i];
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(entry.text));
        const QMetaObject* meta = tray.metaObject();
        for (const char* name :
             {"showWindowRequested", "disconnectRequested", "checkForUpdatesRequested", "quitRequested"}) {
            // Each signal is found by its signature, name plus "()"; each entry is triggered once
            // per signal, four times in all, and only its own signal may count one emission.
            const QMetaMethod signal = meta->method(meta->indexOfSignal((std::string(name) + "()").c_str()));
            QSignalSpy spy(&tray, signal);
            actions[i]->trigger();
            EXPECT_EQ(spy.size(), entry.signal != nullptr && std::string(entry.signal) == name ? 1 : 0) << name;
        }
    }
    // The status entry stays disabled even with a session active.
    EXPECT_FALSE(actions[1]->isEnabled());
    tray.setSessionActive(false);
    EXPECT_FALSE(actions[2]->isEnabled());

    // The status entry takes the text as it is.
    tray.setStatusText(QStringLiteral("Ready"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Ready"));
    EXPECT_FALSE(actions[1]->isEnabled());

    // Only a double-click asks for the window.
    QSignalSpy show(&tray, &SystemTrayIcon::showWindowRequested);
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context}) {
        // activated is emitted directly, as a click on the icon would emit it.
        emit tray.activated(reason);
    }
    EXPECT_TRUE(show.isEmpty());
    emit tray.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(show.size(), 1);
}

TEST(SystemTrayIconTest, NotificationsAreLogged)
{
    LogCapture log;
    SystemTrayIcon tray;
    tray.showIncomingConnectionNotification(QStringLiteral("123456789"));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Tray notification shown: Incoming Connection - Client 123456789 is requesting a remote "
                             "connection."));
}

TEST(SystemTrayIconTest, TheAppIconHasSevenSizesWhateverIsAsked)
{
    const QList<QSize> sizes = {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    // Asking for 16 or 256 pixels yields the same seven sizes.
    const QIcon small = SystemTrayIcon::createAppIcon(16);
    const QIcon large = SystemTrayIcon::createAppIcon(256);
    EXPECT_EQ(small.availableSizes(QIcon::Normal, QIcon::Off), sizes);
    EXPECT_EQ(large.availableSizes(QIcon::Normal, QIcon::Off), sizes);
    for (const QSize& size : sizes) {
        SCOPED_TRACE(size.width());
        // Conversion to ARGB32 makes pixel() return values that compare directly with qRgb.
        const QImage picture = large.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(picture.size(), size);
        const int s = size.width();
        // At 16 px the 3 px arc just touches the corner pixel's inner edge: a trace of antialiasing.
        const int cornerAlpha = s == 16 ? 8 : 0;
        EXPECT_LE(qAlpha(picture.pixel(0, 0)), cornerAlpha);
        EXPECT_LE(qAlpha(picture.pixel(s - 1, s - 1)), cornerAlpha);
        // The midpoints of the left and bottom edges carry the fill colour while the corners are
        // transparent.
        EXPECT_EQ(picture.pixel(0, s / 2), qRgb(0x22, 0x66, 0xBB));
        EXPECT_EQ(picture.pixel(s / 2, s - 1), qRgb(0x22, 0x66, 0xBB));
        // The letter: white pixels in the middle quarter.
        bool white = false;
        // The middle quarter runs from s*3/8 up to s*5/8: pixels 6 to 9 at 16 px, 96 to 159 at 256
        // px.
        for (int y = s * 3 / 8; y < s * 5 / 8 && !white; ++y) {
            for (int x = s * 3 / 8; x < s * 5 / 8 && !white; ++x) {
                white = picture.pixel(x, y) == qRgb(255, 255, 255);
            }
        }
        EXPECT_TRUE(white);
    }
}

// ---- Through the window

class TrayWindowTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        openWindow();
        // The tray is found among the window's children; the ASSERT stops the test before any use
        // of a null tray.
        tray = window->findChild<SystemTrayIcon*>();
        ASSERT_NE(tray, nullptr);
    }

    // Indexes skip separators: 1 is the status, 2 Disconnect, 3 Check for updates, 4 Quit.
    QAction* entry(int index) const { return entries(*tray)[index]; }

    // Runs the application's loop until something ends it; a guard ends it with 99 after 10 s.
    static int runUntilQuit(const std::function<void()>& action)
    {
        // The action runs once exec has started the loop; if nothing ends the loop, the guard ends
        // it with 99, so the caller's check for 0 fails instead of hanging.
        QTimer::singleShot(0, qApp, action);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(10000);
        return QApplication::exec();
    }

    // The "type" of every command sent since the first `from`.
    std::vector<std::string> typesSince(std::size_t from) const
    {
        const std::vector<std::string> all = commandTypes();
        // from is clamped to the list's size, so a start past the end gives an empty list.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    SystemTrayIcon* tray = nullptr;
};

TEST_F(TrayWindowTest, IsShownAndMirrorsTheStatusLine)
{
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->parent(), window.get());
    // After opening, the status entry reads Ready, and the notification groups the ID in threes.
    EXPECT_EQ(entry(1)->text(), QStringLiteral("Ready"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Tray notification shown: Kivanto - Ready. Your ID: 123 456 789"));
    struct Case {
        std::vector<json> states;
        bool sessionActive;
    };
    // clang-format off
    const Case cases[] = {
        {{stateMessage("Initiating", "master")}, false},
        {{stateMessage("Connected", "master")}, true},
        {{stateMessage("Idle")}, false},
        {{stateMessage("Connected", "target")}, true},
        {{stateMessage("Failed")}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.states[0].dump());
        playStates(c.states);
        // The status entry repeats the window's status line word for word; Disconnect is enabled
        // only in the Connected rows.
        EXPECT_EQ(entry(1)->text(), statusText());
        EXPECT_EQ(entry(2)->isEnabled(), c.sessionActive);
    }
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Tray notification shown: Kivanto - Remote session active — sharing your screen."));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Tray notification shown: Kivanto - Session failed."));
}

TEST_F(TrayWindowTest, ShowBringsTheWindowBackInItsNormalState)
{
    // Hidden, minimized and maximized: each must end visible in the normal state.
    for (const auto& hideIt : std::vector<std::function<void()>>{
             [this] { window->hide(); }, [this] { window->showMinimized(); }, [this] { window->showMaximized(); }}) {
        hideIt();
        emit tray->showWindowRequested();
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isMinimized());
        EXPECT_FALSE(window->isMaximized());
    }
}

TEST_F(TrayWindowTest, DisconnectSendsUnlessIdle)
{
    struct Case {
        const char* state;
        const char* role;
        bool sends;
    };
    const Case cases[] = {{"Idle", "none", false},
                          {"Connected", "target", true},
                          {"Failed", "none", true},
                          {"Connected", "master", true}};
    // A Master's remote view also asks for the partner's folders; only the DISCONNECTs count here.
    const auto disconnects = [&] {
        const std::vector<std::string> types = commandTypes();
        // Only DISCONNECT entries are counted among all the commands sent.
        return static_cast<std::size_t>(std::count(types.begin(), types.end(), "DISCONNECT"));
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        playStates({stateMessage(c.state, c.role)});
        emit tray->disconnectRequested();
        sent += c.sends ? 1 : 0;
        // waitFor lets an expected command arrive, then sync lets an unexpected one arrive too,
        // before the exact count is compared.
        ASSERT_TRUE(waitFor([&] { return disconnects() >= sent; }));
        ASSERT_TRUE(sync());
        EXPECT_EQ(disconnects(), sent);
    }
}

TEST_F(TrayWindowTest, CheckForUpdatesWithoutAnUpdateServiceDoesNothing)
{
    // Entry 3 is Check for updates.
    entry(3)->trigger();
    ASSERT_TRUE(sync());
    EXPECT_FALSE(log.mentions("Checking for updates..."));
    EXPECT_TRUE(fake.commands().empty());
}

TEST_F(TrayWindowTest, QuitEndsARunningSessionAndSkipsTheCloseHandling)
{
    // A tray host and the setting on: the close handling would hide the window, or keep it in a session.
    TrayStandIn host;
    // The ASSERT stops the test if no host could be set up.
    ASSERT_TRUE(host.isValid());
    struct Case {
        const char* state;
        const char* role;
        std::vector<std::string> commands;
    };
    // clang-format off
    const Case cases[] = {
        {"Idle", "none", {}},
        {"Failed", "none", {}},
        {"Connected", "target", {"DISCONNECT"}},
        {"Handshaking", "master", {"DISCONNECT"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        playStates({stateMessage(c.state, c.role)});
        // The count is taken after the state is played, so only commands caused by Quit are
        // compared.
        const std::size_t from = fake.commands().size();
        // 0 means Quit ended the loop; 99 would mean the guard did.
        EXPECT_EQ(runUntilQuit([this] { entry(4)->trigger(); }), 0);
        ASSERT_TRUE(fake.waitForCommands(from + c.commands.size()));
        ASSERT_TRUE(sync());
        EXPECT_EQ(typesSince(from), c.commands);
        // The window stays visible and no tray message is logged: Quit did not go through the
        // close handling.
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(log.mentions("Application minimized to system tray."));
    }
}

TEST_F(TrayWindowTest, ClosingGoesToTheTrayOnlyWithATrayHost)
{
    struct Case {
        const char* state;
        bool minimizeToTray;
        bool host;
        const char* outcome; // "disconnect", "tray" or "close"
    };
    // The rows without a host come first: Qt keeps a tray host it has seen until the host's destruction reaches
    // it, which a loaded machine can delay past the next row.
    // clang-format off
    const Case cases[] = {
        {"Connected", false, false, "disconnect"},
        {"Idle", true, false, "close"},
        {"Failed", true, false, "close"},
        {"Idle", false, false, "close"},
        {"Connected", true, true, "disconnect"},
        {"Idle", true, true, "tray"},
        {"Failed", true, true, "tray"},
        {"Idle", false, true, "close"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.minimizeToTray ? " setting on" : " setting off")
                     + (c.host ? " host" : " no host"));
        std::optional<TrayStandIn> host;
        if (c.host) {
            host.emplace();
        }
        // The host comes and goes asynchronously, so the row waits until Qt's tray check agrees
        // with it.
        ASSERT_TRUE(waitFor([&] { return QSystemTrayIcon::isSystemTrayAvailable() == c.host; }));
        settings->setMinimizeToTray(c.minimizeToTray);
        // Connected rows use the target role, the others none.
        playStates({stateMessage(c.state, c.state == std::string("Connected") ? "target" : "none")});
        window->show();
        const std::size_t from = fake.commands().size();
        // The log is cleared so any tray message found comes from this close.
        log.clear();

        // close() returns true only when the window accepts the close.
        const bool closed = window->close();
        ASSERT_TRUE(fake.waitForCommands(from + (std::string(c.outcome) == "disconnect" ? 1 : 0)));
        ASSERT_TRUE(sync());
        const std::string outcome(c.outcome);
        EXPECT_EQ(closed, outcome == "close");
        // The window stays visible only in the disconnect case; going to the tray and closing both
        // hide it.
        EXPECT_EQ(window->isVisible(), outcome == "disconnect");
        EXPECT_EQ(typesSince(from),
                  outcome == "disconnect" ? std::vector<std::string>{"DISCONNECT"} : std::vector<std::string>{});
        EXPECT_EQ(log.contains(spdlog::level::info,
                               "Tray notification shown: Kivanto - Application minimized to system tray."),
                  outcome == "tray");
    }
}

} // namespace
} // namespace kivanto::test
