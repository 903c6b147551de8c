// The remote page as PNG files under build/screenshots/remote-view/: a test pattern in the three scale modes, each
// tool bar menu open, the unread chat's badge and tool tip, and full screen. Each test also checks that the picture
// shows the state it is named after.

#include "MainWindowFixture.h"
#include "Nv12Frames.h"

#include "ui/RemoteDesktopWidget.h"
#include "ui/StyleSheet.h"

#include "support/Screenshots.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

namespace kivanto::test {
namespace {

const QString Folder = QStringLiteral("remote-view");
constexpr std::size_t SegmentSize = 16 * 1024 * 1024; // bytes

class RemoteViewScreenshotTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        qApp->setStyleSheet(applicationStyleSheet());
        MainWindowFixture::SetUp();
        ASSERT_TRUE(fake.createFrameSegment(SegmentSize));
        openWindow();
        playStates({stateMessage("Connected", "master")});
        view = window->findChild<RemoteDesktopWidget*>();
        ASSERT_NE(view, nullptr);
        window->resize(1280, 720);
        // The partner's screen: the codec tests' desktop scene, through the segment as the service writes it.
        const auto frame = desktopFrame(1920, 1080);
        std::vector<std::uint8_t> bytes = frame->yPlane;
        bytes.insert(bytes.end(), frame->uvPlane.begin(), frame->uvPlane.end());
        ASSERT_TRUE(fake.writePicture(1920, 1080, 1920, 1920, bytes));
        fake.send({{"type", "FRAME"}, {"frame_id", 0}, {"width", 1920}, {"height", 1080}});
        ASSERT_TRUE(sync());
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        qApp->setStyleSheet(QString());
    }

    QImage shoot(const QString& name)
    {
        waitFor([] { return false; }, std::chrono::milliseconds(200));
        const QString path = saveScreenshot(window.get(), Folder, name);
        EXPECT_FALSE(path.isEmpty()) << name.toStdString();
        return QImage(path);
    }

    // Opens the button's menu, photographs the screen while it is open, and closes it. The click waits inside the
    // menu until it closes, so the photograph and the close are scheduled first.
    void shootMenu(const QString& toolTip, const QString& name)
    {
        QToolButton* button = nullptr;
        for (QToolButton* candidate : window->findChildren<QToolButton*>()) {
            if (candidate->toolTip() == toolTip) {
                button = candidate;
            }
        }
        ASSERT_NE(button, nullptr) << toolTip.toStdString();
        bool wasOpen = false;
        QTimer::singleShot(400, button, [&] {
            QMenu* menu = button->menu();
            wasOpen = menu->isVisible();
            EXPECT_FALSE(saveScreenScreenshot(Folder, name).isEmpty()) << name.toStdString();
            menu->close();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        waitFor([&] { return wasOpen; }, std::chrono::seconds(2));
        EXPECT_TRUE(wasOpen) << name.toStdString();
    }

    RemoteDesktopWidget* view = nullptr;
};

TEST_F(RemoteViewScreenshotTest, ScaleModes)
{
    struct Shot {
        RemoteDesktopWidget::ScaleMode mode;
        const char* name;
        bool barsBesideThePicture;
    };
    window->resize(1000, 800); // the view taller than 16:9: fit leaves bars above and below, stretch none
    ASSERT_TRUE(waitFor([&] { return view->height() > view->width() * 9 / 16 + 20; }));
    const Shot shots[] = {{RemoteDesktopWidget::FitToWindow, "fit-to-window", true},
                          {RemoteDesktopWidget::StretchToFill, "stretch-to-fill", false},
                          {RemoteDesktopWidget::OriginalSize, "original-size", false}};
    for (const Shot& shot : shots) {
        view->setScaleMode(shot.mode);
        const QImage image = shoot(QString::fromLatin1(shot.name));
        ASSERT_FALSE(image.isNull());
        const QPoint topOfView = view->mapTo(window.get(), QPoint(view->width() / 2, 4));
        const double dpr = window->devicePixelRatioF();
        const QColor top =
            image.pixelColor(static_cast<int>(topOfView.x() * dpr), static_cast<int>(topOfView.y() * dpr));
        EXPECT_EQ(top == QColor(Qt::black), shot.barsBesideThePicture) << shot.name;
    }
}

TEST_F(RemoteViewScreenshotTest, Menus)
{
    QSignalSpy relayed(client.get(), &ServiceIpcClient::remoteMonitorCountReceived);
    fake.send({{"type", "REMOTE_MONITOR_COUNT"}, {"count", 3}});
    ASSERT_TRUE(relayed.wait(10000));
    shootMenu(QStringLiteral("Scale Mode  (Ctrl+Shift+Q)"), QStringLiteral("menu-scale-mode"));
    shootMenu(QStringLiteral("Switch Monitor"), QStringLiteral("menu-switch-monitor"));
    shootMenu(QStringLiteral("Send Keys"), QStringLiteral("menu-send-keys"));
    shootMenu(QStringLiteral("Encode Resolution"), QStringLiteral("menu-encode-resolution"));
}

TEST_F(RemoteViewScreenshotTest, UnreadChat)
{
    fake.send({{"type", "CHAT_MSG"}, {"text", "Are you there?"}, {"timestamp", 1'700'000'000'000}});
    ASSERT_TRUE(sync());
    auto* toolbar = window->findChild<QToolBar*>();
    QWidget* chatButton = toolbar->widgetForAction(toolbar->actions().first());
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    const QString path = saveScreenshot(toolbar, Folder, QStringLiteral("toolbar-unread-chat"));
    ASSERT_FALSE(path.isEmpty());
    const QImage image(path);
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            red += pixel.red() > 200 && pixel.green() < 130 && pixel.blue() < 130 ? 1 : 0;
        }
    }
    EXPECT_GE(red, 20) << "the badge";

    // The tool tip, as the pointer resting on the button brings it up.
    const QPoint inside(chatButton->width() / 2, chatButton->height() / 2);
    QHelpEvent hover(QEvent::ToolTip, inside, chatButton->mapToGlobal(inside));
    QApplication::sendEvent(chatButton, &hover);
    ASSERT_TRUE(waitFor([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Chat (!)  (Ctrl+Shift+C)"));
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(saveScreenScreenshot(Folder, QStringLiteral("toolbar-unread-chat-tooltip")).isEmpty());
    QToolTip::hideText();
}

TEST_F(RemoteViewScreenshotTest, FullScreen)
{
    QTest::keyClick(window.get(), Qt::Key_F11);
    ASSERT_TRUE(window->isFullScreen());
    // Xvfb runs no window manager to give a full-screen window the screen: the test does it in its place.
    window->setGeometry(window->screen()->geometry());
    ASSERT_TRUE(waitFor([&] { return view->width() == window->screen()->size().width(); }));
    waitFor([] { return false; }, std::chrono::milliseconds(500)); // the view draws at its new size
    EXPECT_FALSE(saveScreenScreenshot(Folder, QStringLiteral("full-screen")).isEmpty());
    QTest::keyClick(window.get(), Qt::Key_F11);
}

} // namespace
} // namespace kivanto::test
