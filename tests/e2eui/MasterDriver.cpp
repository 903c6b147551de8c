// The Master's desktop client played by a script: the objects composed as the program's main composes them, the user's
// clicks and keys sent with QTest. Built under the program's name, because the service admits no other.
//
//   KivantoClient --partner-id ID --password PW --screenshot-dir DIR [--type TEXT] [--expect-colour X,Y,RRGGBB ...]
//                 [--move X,Y] [--report FILE] [--timeout-s N] [--control] [--until-failed] [--log-level LEVEL]
//
// Alone it connects, waits for the picture (the expected colours sampled in the remote view; X,Y in 0..1 are fractions
// of the picture, larger values its pixels), moves the pointer, types TEXT, saves master.png, disconnects from the tool
// bar and exits 0; any failure exits 1 with one line on stderr. With --control it says "@picture" on stdout once the
// picture was seen, then reads one command a line from stdin and answers each with "@ok" or "@fail REASON" (see
// runCommand; "clipboard-sharing on|off" works the settings dialog, so it needs the control panel, not a session;
// "screen-point X,Y" answers "@point SX,SY", the screen position of that point of the picture, before its "@ok";
// "expect-status TEXT" waits for the status line, "expect-connect-error SHOT ID TEXT" connects to ID and expects
// the session error box with TEXT); lines without "@" are not the driver's. With --until-failed as well, the session
// is to fail: "@failed" comes once it has, instead of "@picture". For a benchmark that keeps the view on screen:
// "fullscreen" as F11 gives it, "chat-move X,Y" places the chat dialog on the screen (X,Y in 0..1: 0 at the left or
// top edge, 1 at the right or bottom), "download-start REMOTE LOCALFOLDER" answers once the download is asked for
// and the file manager closed, and "download-status" answers "@download running PERCENT", "@download done MS" (from
// the request), "@download failed REASON" or "@download none" before its "@ok".

#include "core/SessionState.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ui/ButtonCursorFilter.h"
#include "ui/ChatDialog.h"
#include "ui/ClientStartup.h"
#include "ui/ClientVersion.h"
#include "ui/FileManagerDialog.h"
#include "ui/MainWindow.h"
#include "ui/RemoteDesktopWidget.h"
#include "ui/SettingsDialog.h"
#include "ui/StyleSheet.h"
#include "ui/SystemTrayIcon.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kivanto;

namespace {

struct ExpectedColour {
    double x = 0;
    double y = 0;
    QRgb colour = 0;
};

struct Options {
    QString partnerId;
    QString password;
    QString screenshotDir;
    QString typeText;
    std::vector<ExpectedColour> colours;
    QPointF move{0.5, 0.5};
    QString report;
    int timeoutS = 60;
    bool control = false;
    bool untilFailed = false;
};

// A failure of one step, with the line the driver prints.
struct Failure {
    std::string reason;
};

[[noreturn]] void fail(const std::string& reason)
{
    throw Failure{reason};
}

std::optional<ExpectedColour> parseColour(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    bool xOk = false;
    bool yOk = false;
    bool cOk = false;
    if (parts.size() != 3 || parts[2].size() != 6) {
        return std::nullopt;
    }
    ExpectedColour colour{parts[0].toDouble(&xOk), parts[1].toDouble(&yOk), parts[2].toUInt(&cOk, 16)};
    if (!xOk || !yOk || !cOk || colour.x < 0 || colour.y < 0) {
        return std::nullopt;
    }
    return colour;
}

std::optional<QPointF> parsePoint(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    bool xOk = false;
    bool yOk = false;
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const QPointF point(parts[0].toDouble(&xOk), parts[1].toDouble(&yOk));
    if (!xOk || !yOk || point.x() < 0 || point.x() > 1 || point.y() < 0 || point.y() > 1) {
        return std::nullopt;
    }
    return point;
}

// Lines from stdin, read on a thread of their own so the event loop never blocks on them.
class CommandReader {
public:
    CommandReader()
        : thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                const std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            ended = true;
        })
    {
        thread.detach(); // a read blocked in getline cannot be stopped; the process ends with it
    }

    std::optional<std::string> next()
    {
        const std::lock_guard lock(mutex);
        if (lines.empty()) {
            return std::nullopt;
        }
        std::string line = lines.front();
        lines.pop_front();
        return line;
    }
    bool atEnd() const { return ended; }

private:
    std::mutex mutex;
    std::deque<std::string> lines;
    std::atomic<bool> ended{false};
    std::thread thread;
};

class Driver {
public:
    Driver(const Options& options, ServiceIpcClient& client, MainWindow& window)
        : options(options)
        , client(client)
        , window(window)
        , timeout(options.timeoutS * 1000)
    {
        QObject::connect(&client, &ServiceIpcClient::frameDecoded, &window,
                         [this](const std::shared_ptr<DecodedFrame>& frame) {
                             if (frame && !firstFrameMs && connectClock.isValid()) {
                                 firstFrameMs = connectClock.elapsed();
                             }
                             if (frame) {
                                 pictureSize = QSize(frame->width, frame->height);
                             }
                         });
        QObject::connect(&client, &ServiceIpcClient::statsUpdated, &window, [this](const ConnectionStats& stats) {
            if (stats.latency_ms > 0) {
                latencies.push_back(stats.latency_ms);
            }
        });
        QObject::connect(&client, &ServiceIpcClient::stateChanged, &window,
                         [this](SessionState state) { states.push_back(state); });
        QObject::connect(&client, &ServiceIpcClient::fileDirectoryListed, &window,
                         [this](const QString& path, const QList<FileEntry>&) { lastListing = path; });
        QObject::connect(&client, &ServiceIpcClient::fileDownloadComplete, &window, [this](const QString&) {
            ++downloadsDone;
            if (started && !started->doneMs && started->error.isEmpty()) {
                started->doneMs = started->clock.elapsed();
            }
        });
        QObject::connect(&client, &ServiceIpcClient::fileDownloadProgress, &window,
                         [this](const QString&, int percent) {
                             if (started) {
                                 started->percent = percent;
                             }
                         });
        QObject::connect(&client, &ServiceIpcClient::fileUploadComplete, &window, [this] { ++uploadsDone; });
        QObject::connect(&client, &ServiceIpcClient::fileError, &window, [this](const QString& error) {
            lastFileError = error;
            if (started && !started->doneMs && started->error.isEmpty()) {
                started->error = error;
            }
        });
    }

    void waitUntil(const std::function<bool()>& condition, const std::string& what, int ms = -1)
    {
        if (!QTest::qWaitFor(condition, ms < 0 ? timeout : ms)) {
            fail("timed out: " + what);
        }
    }

    void waitForService()
    {
        waitUntil([&] { return client.isAuthenticated() && !client.mirroredClientId().isEmpty(); },
                  "the service's authentication");
        waitUntil([&] { return window.isVisible() && QTest::qWaitForWindowExposed(&window, 100); }, "the window");
    }

    // To the partner of the options, or to `partnerId` when given.
    void connect(const QString& partnerId = {})
    {
        auto* combo = window.findChild<QComboBox*>();
        auto* passwordEdit = findChildWhere<QLineEdit>(
            [](QLineEdit* edit) { return edit->echoMode() == QLineEdit::Password && edit->isVisible(); });
        auto* button = findChildWhere<QPushButton>(
            [](QPushButton* b) { return b->text().startsWith(QStringLiteral("Connect")) && b->isVisible(); });
        if (combo == nullptr || combo->lineEdit() == nullptr || passwordEdit == nullptr || button == nullptr) {
            fail("the connect form was not found");
        }
        combo->lineEdit()->clear();
        passwordEdit->clear();
        QTest::mouseClick(combo->lineEdit(), Qt::LeftButton);
        QTest::keyClicks(combo->lineEdit(), partnerId.isEmpty() ? options.partnerId : partnerId);
        QTest::mouseClick(passwordEdit, Qt::LeftButton);
        QTest::keyClicks(passwordEdit, options.password);
        waitUntil([&] { return button->isEnabled(); }, "the Connect button to be enabled");
        firstFrameMs.reset();
        pictureSize = QSize();
        states.clear();
        connectClock.start();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    RemoteDesktopWidget& view()
    {
        auto* widget = window.findChild<RemoteDesktopWidget*>();
        if (widget == nullptr) {
            fail("no remote view");
        }
        return *widget;
    }

    // The remote view on screen with a picture whose sampled colours are the expected ones.
    void waitForPicture()
    {
        waitUntil([&] { return client.sessionState() == SessionState::Connected; }, "the session to connect");
        waitUntil([&] { return firstFrameMs.has_value() && view().isVisible(); }, "the first picture");
        if (options.colours.empty()) {
            return;
        }
        QString mismatch;
        const bool matched = QTest::qWaitFor(
            [&] {
                mismatch = colourMismatch();
                return mismatch.isEmpty();
            },
            timeout);
        if (!matched) {
            fail("the picture does not show the expected colours: " + mismatch.toStdString());
        }
    }

    void waitForFailure()
    {
        waitUntil([&] { return client.sessionState() == SessionState::Failed; }, "the session to fail");
    }

    // Everything the service sent before is handled once the answer to a request sent now is: a listing outside a
    // session is refused at once, over the same link.
    void drainService()
    {
        lastFileError.clear();
        client.requestDirectoryListing(QString());
        waitUntil([&] { return lastFileError == QStringLiteral("No active session"); }, "the service's answer");
    }

    // The window's "Session Error" box is open and shows `text`, with what the service sent before handled.
    void expectErrorBox(const QString& text)
    {
        drainService();
        QMessageBox* box = findChildWhere<QMessageBox>([](QMessageBox* candidate) {
            return candidate->windowTitle() == QStringLiteral("Session Error") && candidate->isVisible();
        });
        if (box == nullptr) {
            fail("no Session Error box is shown");
        }
        if (box->text() != text) {
            fail("the Session Error box shows: " + box->text().toStdString());
        }
    }

    QString colourMismatch()
    {
        RemoteDesktopWidget& remote = view();
        const QImage image = remote.grabFramebuffer();
        const QRect rect = remote.computeVideoRect();
        const double scale = image.width() / std::max(1.0, double(remote.width()));
        for (const ExpectedColour& expected : options.colours) {
            const bool fraction = expected.x <= 1 && expected.y <= 1;
            const double fx = fraction ? expected.x : expected.x / std::max(1, pictureSize.width());
            const double fy = fraction ? expected.y : expected.y / std::max(1, pictureSize.height());
            const int px = std::clamp(int((rect.x() + fx * (rect.width() - 1)) * scale), 0, image.width() - 1);
            const int py = std::clamp(int((rect.y() + fy * (rect.height() - 1)) * scale), 0, image.height() - 1);
            const QRgb seen = image.pixel(px, py);
            // The picture went through a lossy codec: a margin per channel.
            const auto close = [](int a, int b) { return std::abs(a - b) <= 40; };
            if (!close(qRed(seen), qRed(expected.colour)) || !close(qGreen(seen), qGreen(expected.colour))
                || !close(qBlue(seen), qBlue(expected.colour))) {
                return QStringLiteral("%1,%2 shows %3, expected %4")
                    .arg(expected.x)
                    .arg(expected.y)
                    .arg(seen & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                    .arg(expected.colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
            }
        }
        return {};
    }

    // A few motion steps from the view's centre to the point (fractions of the picture).
    void movePointer(QPointF to)
    {
        RemoteDesktopWidget& remote = view();
        const QRect rect = remote.computeVideoRect();
        const QPointF start = rect.center();
        const QPointF end(rect.x() + to.x() * (rect.width() - 1), rect.y() + to.y() * (rect.height() - 1));
        constexpr int Steps = 8;
        for (int i = 1; i <= Steps; ++i) {
            const QPointF point = start + (end - start) * (double(i) / Steps);
            QTest::mouseMove(&remote, point.toPoint());
            QTest::qWait(30);
        }
        // Time for the partner's window under the pointer to take the keyboard before any key follows.
        QTest::qWait(300);
    }

    // Where a point of the picture (fractions) lies on this desktop's screen, for clicks made through the X server.
    QPoint screenPoint(QPointF at)
    {
        RemoteDesktopWidget& remote = view();
        const QRect rect = remote.computeVideoRect();
        const QPointF local(rect.x() + at.x() * (rect.width() - 1), rect.y() + at.y() * (rect.height() - 1));
        return remote.mapToGlobal(local.toPoint());
    }

    void typeText(const QString& text)
    {
        RemoteDesktopWidget& remote = view();
        remote.setFocus();
        // Key by key as a keyboard sends them; a capital is its letter with Shift held, as on the partner's keyboard.
        for (const QChar c : text) {
            const bool shifted = c.isUpper();
            if (shifted) {
                QTest::keyPress(&remote, Qt::Key_Shift);
            }
            QTest::keyClick(&remote, c.toLower().toLatin1(), shifted ? Qt::ShiftModifier : Qt::NoModifier);
            if (shifted) {
                QTest::keyRelease(&remote, Qt::Key_Shift);
            }
            QTest::qWait(40);
        }
    }

    // The keyboard to the remote view as a click into it gives it: its window becomes the X server's focus window, so
    // the keys of this desktop's keyboard reach the view with their native scan codes.
    void focusView()
    {
        RemoteDesktopWidget& remote = view();
        window.activateWindow();
        remote.setFocus();
        waitUntil([&] { return window.isActiveWindow() && remote.hasFocus(); }, "the remote view to take the keyboard");
    }

    QAction* toolbarAction(const QString& prefix)
    {
        auto* toolbar = window.findChild<QToolBar*>();
        if (toolbar == nullptr) {
            fail("no tool bar");
        }
        for (QAction* action : toolbar->actions()) {
            if (action->toolTip().startsWith(prefix) || action->text().startsWith(prefix)) {
                return action;
            }
        }
        fail("no tool bar item " + prefix.toStdString());
    }

    void clickToolbar(const QString& prefix)
    {
        auto* toolbar = window.findChild<QToolBar*>();
        QWidget* button = toolbar->widgetForAction(toolbarAction(prefix));
        if (button == nullptr || !button->isVisible()) {
            fail("the tool bar item " + prefix.toStdString() + " is not shown");
        }
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // After a failure: the session this driver began is ended, so the service is left as it was found.
    void endAnySession()
    {
        if (client.sessionState() == SessionState::Idle) {
            return;
        }
        client.endSession();
        static_cast<void>(QTest::qWaitFor([&] { return client.sessionState() == SessionState::Idle; }, 10000));
    }

    bool onControlPanel()
    {
        auto* stack = window.findChild<QStackedWidget*>();
        return stack != nullptr && stack->currentIndex() == 0;
    }

    void disconnect()
    {
        clickToolbar(QStringLiteral("Disconnect"));
        waitUntil([&] { return onControlPanel() && client.sessionState() == SessionState::Idle; },
                  "the control panel after Disconnect");
    }

    // The partner ended the session: the control panel comes back and stays, with no new attempt.
    void expectEndedByPartner()
    {
        waitUntil([&] { return onControlPanel() && client.sessionState() == SessionState::Idle; },
                  "the control panel after the partner's end");
        const std::size_t seen = states.size();
        QTest::qWait(5000);
        for (std::size_t i = seen; i < states.size(); ++i) {
            if (states[i] != SessionState::Idle) {
                fail("a new attempt followed the partner's end: " + sessionStateToString(states[i]).toStdString());
            }
        }
        if (!onControlPanel()) {
            fail("the remote page came back after the partner's end");
        }
    }

    // The status line under the ID ("● " and the text), waited for.
    void expectStatus(const QString& text)
    {
        const QString wanted = QStringLiteral("● ") + text;
        QString seen;
        const bool shown = QTest::qWaitFor(
            [&] {
                auto* label =
                    findChildWhere<QLabel>([](QLabel* l) { return l->text().startsWith(QStringLiteral("● ")); });
                seen = label ? label->text() : QString();
                return seen == wanted;
            },
            timeout);
        if (!shown) {
            fail("the status line shows \"" + seen.toStdString() + "\", not \"" + wanted.toStdString() + "\"");
        }
    }

    // A Connect to `partnerId` that fails: the session error box comes with `text`; the screen with it is saved as
    // `shot`, then the box is closed.
    void expectConnectError(const QString& shot, const QString& partnerId, const QString& text)
    {
        connect(partnerId);
        QMessageBox* box = nullptr;
        waitUntil(
            [&] {
                box = findChildWhere<QMessageBox>([](QMessageBox* b) { return b->isVisible(); });
                return box != nullptr;
            },
            "a session error box");
        saveScreen(shot);
        const QString shown = box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        if (shown != text) {
            fail("the box says \"" + shown.toStdString() + "\"");
        }
    }

    void saveWindow(const QString& name)
    {
        QDir().mkpath(options.screenshotDir);
        if (!window.grab().save(QDir(options.screenshotDir).filePath(name))) {
            fail("cannot save " + name.toStdString());
        }
    }

    void saveScreen(const QString& name)
    {
        QDir().mkpath(options.screenshotDir);
        // The screen is read from the X server: what changed just before must be painted there first.
        QTest::qWait(300);
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(options.screenshotDir).filePath(name))) {
            fail("cannot save " + name.toStdString());
        }
    }

    ChatDialog& chat()
    {
        auto* dialog = window.findChild<ChatDialog*>();
        if (dialog == nullptr || !dialog->isVisible()) {
            clickToolbar(QStringLiteral("Chat"));
            waitUntil([&] { return (dialog = window.findChild<ChatDialog*>()) != nullptr && dialog->isVisible(); },
                      "the chat dialog");
        }
        return *dialog;
    }

    void chatSend(const QString& text)
    {
        ChatDialog& dialog = chat();
        auto* input = dialog.findChild<QLineEdit*>();
        if (input == nullptr) {
            fail("no chat input");
        }
        QTest::mouseClick(input, Qt::LeftButton);
        QTest::keyClicks(input, text);
        QTest::keyClick(input, Qt::Key_Return);
        waitUntil([&] { return chatShows(dialog, text); }, "the sent chat message in the conversation");
    }

    static bool chatShows(ChatDialog& dialog, const QString& text)
    {
        auto* view = dialog.findChild<QTextBrowser*>();
        return view != nullptr && view->toPlainText().contains(text);
    }

    void chatExpect(const QString& text)
    {
        waitUntil(
            [&] {
                auto* dialog = window.findChild<ChatDialog*>();
                return dialog != nullptr && chatShows(*dialog, text);
            },
            "the chat message " + text.toStdString());
    }

    FileManagerDialog& fileManager()
    {
        auto* dialog = window.findChild<FileManagerDialog*>();
        if (dialog == nullptr || !dialog->isVisible()) {
            clickToolbar(QStringLiteral("File Transfer"));
            waitUntil(
                [&] { return (dialog = window.findChild<FileManagerDialog*>()) != nullptr && dialog->isVisible(); },
                "the file manager");
        }
        return *dialog;
    }

    // An entry by the name the partner listed (the shown text may be decorated).
    static QTreeWidgetItem* remoteItem(QTreeWidget& tree, const QString& name)
    {
        for (int i = 0; i < tree.topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = tree.topLevelItem(i);
            const QString listed = item->data(0, Qt::UserRole + 1).toString();
            if (listed == name || (listed.isEmpty() && item->text(0) == name)) {
                return item;
            }
        }
        return nullptr;
    }

    static void clickItem(QTreeWidget& tree, QTreeWidgetItem* item, bool twice)
    {
        tree.scrollToItem(item);
        const QPoint point = tree.visualItemRect(item).center();
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, point);
        if (twice) {
            // QTest spaces its clicks beyond the double-click interval, so the second press comes as the double-click
            // event the window system would have made of it.
            const QPointF local(point);
            const QPointF global(tree.viewport()->mapToGlobal(point));
            QMouseEvent press(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton, Qt::LeftButton, {});
            QApplication::sendEvent(tree.viewport(), &press);
            QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, {});
            QApplication::sendEvent(tree.viewport(), &release);
        }
    }

    // From the volume list to `path`: a double-click on the deepest volume that holds it, then on each folder below.
    QTreeWidget& browseRemote(FileManagerDialog& dialog, const QString& path)
    {
        auto* tree = dialog.findChild<QTreeWidget*>();
        if (tree == nullptr) {
            fail("no remote pane");
        }
        // Back up to the volume list, the listing of the empty path.
        const auto atVolumes = [&] { return lastListing && lastListing->isEmpty(); };
        waitUntil([&] { return lastListing.has_value(); }, "the first listing");
        for (int up = 0; up < 64 && !atVolumes(); ++up) {
            QPushButton* back = nullptr;
            for (auto* button : dialog.findChildren<QPushButton*>()) {
                if (button->toolTip() == QStringLiteral("Go up one directory")) {
                    back = button;
                }
            }
            if (back == nullptr) {
                fail("no Back button");
            }
            lastListing.reset();
            QTest::mouseClick(back, Qt::LeftButton);
            waitUntil([&] { return lastListing.has_value(); }, "the listing after Back");
        }
        waitUntil([&] { return atVolumes() && tree->topLevelItemCount() > 0; }, "the volume list");
        QTest::qWait(50);
        QString volume;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            const QString name = tree->topLevelItem(i)->data(0, Qt::UserRole + 1).toString();
            const bool holds = path == name || path.startsWith(name.endsWith(QLatin1Char('/')) ? name : name + '/');
            if (holds && name.size() > volume.size()) {
                volume = name;
            }
        }
        if (volume.isEmpty()) {
            fail("no volume holds " + path.toStdString());
        }
        QStringList steps{volume};
        steps += path.mid(volume.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString reached;
        for (const QString& step : steps) {
            QTreeWidgetItem* item = nullptr;
            waitUntil([&] { return (item = remoteItem(*tree, step)) != nullptr; },
                      "the remote entry " + step.toStdString());
            reached = reached.isEmpty() || reached.endsWith(QLatin1Char('/')) ? reached + step
                                                                              : reached + QLatin1Char('/') + step;
            clickItem(*tree, item, true);
            waitUntil([&] { return lastListing == reached; }, "the listing of " + reached.toStdString());
            QTest::qWait(50);
        }
        return *tree;
    }

    void selectLocal(FileManagerDialog& dialog, const QString& path)
    {
        auto* local = dialog.findChild<QTreeView*>(QString(), Qt::FindChildrenRecursively);
        for (auto* view : dialog.findChildren<QTreeView*>()) {
            if (qobject_cast<QTreeWidget*>(view) == nullptr) {
                local = view;
            }
        }
        auto* model = local == nullptr ? nullptr : qobject_cast<QFileSystemModel*>(local->model());
        if (model == nullptr) {
            fail("no local pane");
        }
        // The model fills in as folders load, and rows move under a click aimed at them meanwhile: click until
        // the entry is the one selected.
        QModelIndex index;
        waitUntil(
            [&] {
                index = model->index(path);
                if (!index.isValid()) {
                    return false;
                }
                local->scrollTo(index);
                QTest::qWait(200);
                const QRect rect = local->visualRect(index);
                if (rect.isValid() && local->viewport()->rect().contains(rect.center())) {
                    QTest::mouseClick(local->viewport(), Qt::LeftButton, {}, rect.center());
                }
                const QModelIndexList selected = local->selectionModel()->selectedRows();
                return selected.size() == 1 && model->filePath(selected.front()) == path;
            },
            "the local entry " + path.toStdString() + " to be selected");
    }

    QPushButton& dialogButton(FileManagerDialog& dialog, const QString& text)
    {
        for (auto* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == text) {
                return *button;
            }
        }
        fail("no button " + text.toStdString());
    }

    // The remote file and the local folder selected in the file manager, its Download button not yet clicked.
    FileManagerDialog& chooseDownload(const QString& remotePath, const QString& localFolder)
    {
        FileManagerDialog& dialog = fileManager();
        const QFileInfo remote(remotePath);
        QTreeWidget& tree = browseRemote(dialog, remote.path());
        QTreeWidgetItem* item = nullptr;
        waitUntil([&] { return (item = remoteItem(tree, remote.fileName())) != nullptr; },
                  "the remote file " + remotePath.toStdString());
        clickItem(tree, item, false);
        selectLocal(dialog, localFolder);
        return dialog;
    }

    void download(const QString& remotePath, const QString& localFolder)
    {
        FileManagerDialog& dialog = chooseDownload(remotePath, localFolder);
        const int before = downloadsDone;
        lastFileError.clear();
        QTest::mouseClick(&dialogButton(dialog, QStringLiteral("Download")), Qt::LeftButton);
        waitUntil([&] { return downloadsDone > before || !lastFileError.isEmpty(); }, "the download");
        if (!lastFileError.isEmpty()) {
            fail("download: " + lastFileError.toStdString());
        }
    }

    // As download, but it answers once the download is asked for, with the file manager closed; download-status
    // follows it.
    void startDownload(const QString& remotePath, const QString& localFolder)
    {
        FileManagerDialog& dialog = chooseDownload(remotePath, localFolder);
        started.emplace();
        started->clock.start();
        QTest::mouseClick(&dialogButton(dialog, QStringLiteral("Download")), Qt::LeftButton);
        dialog.close();
    }

    void downloadStatus()
    {
        if (!started) {
            std::cout << "@download none" << std::endl;
        } else if (started->doneMs) {
            std::cout << "@download done " << *started->doneMs << std::endl;
        } else if (!started->error.isEmpty()) {
            std::cout << "@download failed " << started->error.toStdString() << std::endl;
        } else {
            std::cout << "@download running " << started->percent << std::endl;
        }
    }

    void fullScreen()
    {
        clickToolbar(QStringLiteral("Fullscreen"));
        waitUntil([&] { return window.isFullScreen(); }, "the window to be full screen");
    }

    // The chat dialog where `at` (fractions) puts it within the screen.
    void moveChat(QPointF at)
    {
        ChatDialog& dialog = chat();
        const QRect screen = dialog.screen()->geometry();
        const QSize size = dialog.frameGeometry().size();
        dialog.move(screen.x() + int(at.x() * std::max(0, screen.width() - size.width())),
                    screen.y() + int(at.y() * std::max(0, screen.height() - size.height())));
    }

    void upload(const QString& localPath, const QString& remoteFolder)
    {
        FileManagerDialog& dialog = fileManager();
        browseRemote(dialog, remoteFolder);
        selectLocal(dialog, localPath);
        const int before = uploadsDone;
        lastFileError.clear();
        QTest::mouseClick(&dialogButton(dialog, QStringLiteral("Upload")), Qt::LeftButton);
        waitUntil([&] { return uploadsDone > before || !lastFileError.isEmpty(); }, "the upload");
        if (!lastFileError.isEmpty()) {
            fail("upload: " + lastFileError.toStdString());
        }
        // The last upload of a queue lists the folder again, which then shows the file.
        auto* tree = dialog.findChild<QTreeWidget*>();
        const QString name = QFileInfo(localPath).fileName();
        waitUntil([&] { return remoteItem(*tree, name) != nullptr; }, "the uploaded file in the remote listing");
    }

    void closeFileManager()
    {
        if (auto* dialog = window.findChild<FileManagerDialog*>()) {
            dialog->close();
        }
    }

    // The settings dialog's clipboard box set to `on` and confirmed, as the user does from the control panel.
    void setClipboardSharing(bool on)
    {
        auto* settingsButton = findChildWhere<QPushButton>(
            [](QPushButton* b) { return b->toolTip() == QStringLiteral("Settings") && b->isVisible(); });
        if (settingsButton == nullptr) {
            fail("no Settings button on the control panel");
        }
        // The dialog runs a loop of its own until it closes: it is worked from a timer inside that loop.
        bool set = false;
        QTimer worker;
        worker.setInterval(50);
        QObject::connect(&worker, &QTimer::timeout, &window, [&] {
            auto* dialog = window.findChild<SettingsDialog*>();
            if (dialog == nullptr || !dialog->isVisible()) {
                return;
            }
            worker.stop();
            QCheckBox* box = nullptr;
            for (auto* check : dialog->findChildren<QCheckBox*>()) {
                if (check->text() == QStringLiteral("Enable clipboard sharing")) {
                    box = check;
                }
            }
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (box == nullptr || buttons == nullptr) {
                dialog->reject();
                return;
            }
            static_cast<void>(QTest::qWaitForWindowExposed(dialog, 2000));
            if (box->isChecked() != on) {
                // On the box itself: the row is wider than the box and its text.
                QStyleOptionButton option;
                option.initFrom(box);
                const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
                QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
            }
            set = box->isChecked() == on;
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        worker.start();
        QTest::mouseClick(settingsButton, Qt::LeftButton);
        worker.stop();
        if (!set) {
            fail("the clipboard box in the settings dialog was not set");
        }
    }

    // One control command; false for "quit".
    bool runCommand(const QString& line)
    {
        const QString verb = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (verb == QStringLiteral("move")) {
            const auto point = parsePoint(rest);
            if (!point) {
                fail("move takes X,Y in 0..1");
            }
            movePointer(*point);
        } else if (verb == QStringLiteral("screen-point")) {
            const auto point = parsePoint(rest);
            if (!point) {
                fail("screen-point takes X,Y in 0..1");
            }
            const QPoint global = screenPoint(*point);
            std::cout << "@point " << global.x() << ',' << global.y() << std::endl;
        } else if (verb == QStringLiteral("type")) {
            typeText(rest);
        } else if (verb == QStringLiteral("focus-view")) {
            focusView();
        } else if (verb == QStringLiteral("chat-send")) {
            chatSend(rest);
        } else if (verb == QStringLiteral("chat-expect")) {
            chatExpect(rest);
        } else if (verb == QStringLiteral("download") && args.size() == 2) {
            download(args[0], args[1]);
        } else if (verb == QStringLiteral("download-start") && args.size() == 2) {
            startDownload(args[0], args[1]);
        } else if (verb == QStringLiteral("download-status")) {
            downloadStatus();
        } else if (verb == QStringLiteral("fullscreen")) {
            fullScreen();
        } else if (verb == QStringLiteral("chat-move")) {
            const auto point = parsePoint(rest);
            if (!point) {
                fail("chat-move takes X,Y in 0..1");
            }
            moveChat(*point);
        } else if (verb == QStringLiteral("upload") && args.size() == 2) {
            upload(args[0], args[1]);
        } else if (verb == QStringLiteral("close-files")) {
            closeFileManager();
        } else if (verb == QStringLiteral("window-shot") && args.size() == 1) {
            saveWindow(args[0]);
        } else if (verb == QStringLiteral("screen-shot") && args.size() == 1) {
            saveScreen(args[0]);
        } else if (verb == QStringLiteral("disconnect")) {
            disconnect();
        } else if (verb == QStringLiteral("connect")) {
            connect();
            waitForPicture();
        } else if (verb == QStringLiteral("clipboard-sharing")
                   && (rest == QStringLiteral("on") || rest == QStringLiteral("off"))) {
            setClipboardSharing(rest == QStringLiteral("on"));
        } else if (verb == QStringLiteral("expect-status")) {
            expectStatus(rest);
        } else if (verb == QStringLiteral("expect-connect-error") && args.size() >= 3) {
            expectConnectError(args[0], args[1], rest.section(QLatin1Char(' '), 2));
        } else if (verb == QStringLiteral("expect-ended")) {
            expectEndedByPartner();
        } else if (verb == QStringLiteral("error-box") && !rest.isEmpty()) {
            expectErrorBox(rest);
        } else if (verb == QStringLiteral("quit")) {
            return false;
        } else {
            fail("unknown command: " + line.toStdString());
        }
        return true;
    }

    void writeReport()
    {
        if (options.report.isEmpty()) {
            return;
        }
        QJsonObject report;
        report[QStringLiteral("connect_to_first_picture_ms")] = firstFrameMs ? double(*firstFrameMs) : 0.0;
        // The Master sees the service's moving average of the round-trip samples, one value a statistics tick.
        std::vector<double> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        const auto percentile = [&](double p) -> QJsonValue {
            if (sorted.empty()) {
                return QJsonValue::Null;
            }
            const auto at = static_cast<std::size_t>(p * double(sorted.size() - 1) + 0.5);
            return qRound(sorted[std::min(at, sorted.size() - 1)]);
        };
        report[QStringLiteral("latency_p50_ms")] = percentile(0.50);
        report[QStringLiteral("latency_p99_ms")] = percentile(0.99);
        // The desktop client is told nothing about the path its service took.
        report[QStringLiteral("transport")] = QStringLiteral("unknown");
        QFile file(options.report);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(report).toJson(QJsonDocument::Compact)) < 0) {
            fail("cannot write the report " + options.report.toStdString());
        }
    }

private:
    template <typename T>
    T* findChildWhere(const std::function<bool(T*)>& matches)
    {
        for (T* child : window.findChildren<T*>()) {
            if (matches(child)) {
                return child;
            }
        }
        return nullptr;
    }

    const Options& options;
    ServiceIpcClient& client;
    MainWindow& window;
    const int timeout;
    QElapsedTimer connectClock;
    std::optional<qint64> firstFrameMs;
    QSize pictureSize;
    std::vector<double> latencies;
    std::vector<SessionState> states;
    std::optional<QString> lastListing;
    QString lastFileError;
    int downloadsDone = 0;
    int uploadsDone = 0;
    struct StartedDownload {
        QElapsedTimer clock; // from the request
        int percent = 0;
        std::optional<qint64> doneMs;
        QString error;
    };
    std::optional<StartedDownload> started;
};

std::optional<Options> parseOptions(const QStringList& arguments, QString& error)
{
    QCommandLineParser parser;
    const QCommandLineOption partnerId(QStringLiteral("partner-id"), QStringLiteral("ID"), QStringLiteral("id"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("PW"), QStringLiteral("password"));
    const QCommandLineOption screenshotDir(QStringLiteral("screenshot-dir"), QStringLiteral("DIR"),
                                           QStringLiteral("dir"));
    const QCommandLineOption type(QStringLiteral("type"), QStringLiteral("TEXT"), QStringLiteral("text"));
    const QCommandLineOption colour(QStringLiteral("expect-colour"), QStringLiteral("X,Y,RRGGBB"),
                                    QStringLiteral("sample"));
    const QCommandLineOption move(QStringLiteral("move"), QStringLiteral("X,Y"), QStringLiteral("point"));
    const QCommandLineOption report(QStringLiteral("report"), QStringLiteral("FILE"), QStringLiteral("file"));
    const QCommandLineOption timeout(QStringLiteral("timeout-s"), QStringLiteral("N"), QStringLiteral("seconds"));
    const QCommandLineOption control(QStringLiteral("control"), QStringLiteral("commands on stdin"));
    const QCommandLineOption untilFailed(QStringLiteral("until-failed"), QStringLiteral("the session is to fail"));
    const QCommandLineOption logLevel(QStringLiteral("log-level"), QStringLiteral("as the program's"),
                                      QStringLiteral("level"));
    parser.addOptions(
        {partnerId, password, screenshotDir, type, colour, move, report, timeout, control, untilFailed, logLevel});
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    if (!parser.isSet(partnerId) || !parser.isSet(password) || !parser.isSet(screenshotDir)) {
        error = QStringLiteral("--partner-id, --password and --screenshot-dir are required");
        return std::nullopt;
    }
    Options options;
    options.partnerId = parser.value(partnerId);
    options.password = parser.value(password);
    options.screenshotDir = parser.value(screenshotDir);
    options.typeText = parser.value(type);
    options.report = parser.value(report);
    options.control = parser.isSet(control);
    options.untilFailed = parser.isSet(untilFailed);
    if (options.untilFailed && !options.control) {
        error = QStringLiteral("--until-failed needs --control");
        return std::nullopt;
    }
    for (const QString& text : parser.values(colour)) {
        const auto parsed = parseColour(text);
        if (!parsed) {
            error = QStringLiteral("bad --expect-colour %1 (X,Y,RRGGBB)").arg(text);
            return std::nullopt;
        }
        options.colours.push_back(*parsed);
    }
    if (parser.isSet(move)) {
        const auto parsed = parsePoint(parser.value(move));
        if (!parsed) {
            error = QStringLiteral("bad --move (X,Y in 0..1)");
            return std::nullopt;
        }
        options.move = *parsed;
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        options.timeoutS = parser.value(timeout).toInt(&ok);
        if (!ok || options.timeoutS <= 0) {
            error = QStringLiteral("bad --timeout-s");
            return std::nullopt;
        }
    }
    return options;
}

int runControl(Driver& driver)
{
    CommandReader reader;
    int failures = 0;
    // Between commands the driver waits in the event loop, as the program's main does, so what the service sends is
    // handled the moment it comes: QTest's waits sleep between their looks, which would delay each picture.
    std::optional<std::string> line;
    QEventLoop idle;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, &idle, [&] {
        if ((line = reader.next()).has_value() || reader.atEnd()) {
            idle.quit();
        }
    });
    for (;;) {
        line = reader.next();
        if (!line && !reader.atEnd()) {
            look.start();
            idle.exec();
            look.stop();
        }
        if (!line) {
            return 0;
        }
        try {
            const bool more = driver.runCommand(QString::fromStdString(*line).trimmed());
            std::cout << "@ok" << std::endl;
            if (!more) {
                return 0;
            }
        } catch (const Failure& failure) {
            try {
                driver.saveScreen(QStringLiteral("failed-%1.png").arg(++failures));
            } catch (const Failure&) {
            }
            std::cout << "@fail " << failure.reason << std::endl;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivantoClient"));
    QApplication::setOrganizationName(QStringLiteral("Kivanto"));
    QApplication::setApplicationVersion(QString::fromUtf8(ClientVersion));

    QString error;
    const std::optional<Options> options = parseOptions(QApplication::arguments(), error);
    if (!options) {
        std::fprintf(stderr, "KivantoClient (driver): %s\n", qPrintable(error));
        return 2;
    }

    openClientLog();
    spdlog::set_level(logLevelFromArguments(QApplication::arguments()));
    app.installEventFilter(new ButtonCursorFilter(&app));
    app.setStyleSheet(applicationStyleSheet());
    app.setWindowIcon(SystemTrayIcon::createAppIcon(64));
    auto settings = std::make_unique<SettingsController>();

    if (!ServiceIpcClient::isServiceRunning()) {
        std::fprintf(stderr, "KivantoClient (driver): the service is not running\n");
        return 1;
    }
    auto ipcClient = std::make_unique<ServiceIpcClient>();
    if (!ipcClient->connectToService()) {
        std::fprintf(stderr, "KivantoClient (driver): the service did not admit the driver\n");
        return 1;
    }
    auto window = std::make_unique<MainWindow>(ipcClient.get(), settings.get());
    window->show();

    int code = 0;
    Driver driver(*options, *ipcClient, *window);
    try {
        driver.waitForService();
        driver.connect();
        if (options->untilFailed) {
            driver.waitForFailure();
            std::cout << "@failed" << std::endl;
            code = runControl(driver);
        } else if (options->control) {
            driver.waitForPicture();
            std::cout << "@picture" << std::endl;
            code = runControl(driver);
        } else {
            driver.waitForPicture();
            driver.movePointer(options->move);
            if (!options->typeText.isEmpty()) {
                driver.typeText(options->typeText);
            }
            // The partner's first input waits while its input backend starts, and the session's end drops what
            // is still queued there; then a few more pictures, so the saved view shows what the input did.
            QTest::qWait(5000);
            driver.saveWindow(QStringLiteral("master.png"));
            driver.disconnect();
        }
        driver.writeReport();
    } catch (const Failure& failure) {
        driver.endAnySession();
        std::fprintf(stderr, "KivantoClient (driver): %s\n", failure.reason.c_str());
        code = 1;
    }
    window.reset();
    ipcClient.reset();
    settings.reset();
    return code;
}
