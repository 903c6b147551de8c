/*
 * Paints the program's icon, builds the tray's context menu, and turns tray clicks and menu
 * choices into the class's request signals. The constructor sets the icon, then the menu, then the
 * tool tip, and wires a double click to the same showWindowRequested signal that the Show action
 * emits. The status and disconnect actions start as "Disconnected" and disabled until
 * setStatusText and setSessionActive change them, and both methods rely on setupMenu having run in
 * the constructor. Notifications go through showNotification, which drops them with a warning
 * where the platform tray cannot show balloons.
 */
#include "ui/SystemTrayIcon.h"

#include "ui/MainWindow.h"

#include <QAction>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

// How long a balloon stays up, in milliseconds, as passed to showMessage.
constexpr int NotificationMs = 5000;
// createAppIcon paints one picture for each of these sizes, so QIcon can pick the closest one for
// wherever the icon is shown.
constexpr int IconSizes[] = {16, 24, 32, 48, 64, 128, 256}; // px
constexpr int TrayIconSize = 64;                            // px

// Paints one square picture in which the corner radius and the letter size scale with the side.
// For example, 64 px gives radius 12 and a 36-point letter, and 16 px gives radius 3 and a 9-point
// letter.
QPixmap paintAppIcon(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x22, 0x66, 0xBB));
    const int radius = size * 12 / 64;
    painter.drawRoundedRect(QRect(0, 0, size, size), radius, radius);

    QFont font(QStringLiteral("Segoe UI"));
    font.setWeight(QFont::Bold);
    font.setPointSize(size * 36 / 64);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("K"));
    return pixmap;
}

} // namespace

SystemTrayIcon::SystemTrayIcon(QObject* parent)
    : QSystemTrayIcon(parent)
{
    setupIcon();
    setupMenu();
    setToolTip(MainWindow::baseTitle());
    connect(this, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            spdlog::debug("Tray icon double-clicked, requesting window show");
            emit showWindowRequested();
        }
    });
    spdlog::info("System tray icon initialized");
}

SystemTrayIcon::~SystemTrayIcon()
{
    // The platform's tray still points at the menu until the icon lets go of it.
    setContextMenu(nullptr);
}

void SystemTrayIcon::setupIcon()
{
    setIcon(createAppIcon(TrayIconSize));
}

void SystemTrayIcon::setupMenu()
{
    // setContextMenu below gives the tray only a pointer, and the unique_ptr keeps ownership until
    // the destructor detaches the menu.
    menu = std::make_unique<QMenu>();
    showAction = menu->addAction(tr("Show"));
    connect(showAction, &QAction::triggered, this, &SystemTrayIcon::showWindowRequested);
    // Disabled, so it only shows text; setStatusText replaces its label.
    statusAction = menu->addAction(tr("Status: Disconnected"));
    statusAction->setEnabled(false);
    menu->addSeparator();
    // Stays disabled until setSessionActive(true) is called, and setSessionActive(false) disables
    // it again.
    disconnectAction = menu->addAction(tr("Disconnect"));
    disconnectAction->setEnabled(false);
    connect(disconnectAction, &QAction::triggered, this, &SystemTrayIcon::disconnectRequested);
    QAction* updateAction = menu->addAction(tr("Check for updates"));
    connect(updateAction, &QAction::triggered, this, &SystemTrayIcon::checkForUpdatesRequested);
    menu->addSeparator();
    quitAction = menu->addAction(tr("Quit"));
    connect(quitAction, &QAction::triggered, this, &SystemTrayIcon::quitRequested);
    setContextMenu(menu.get());
}

void SystemTrayIcon::setSessionActive(bool active)
{
    disconnectAction->setEnabled(active);
    spdlog::debug("Tray disconnect action enabled: {}", active);
}

void SystemTrayIcon::setStatusText(const QString& text)
{
    statusAction->setText(text);
    spdlog::debug("Tray status updated: {}", text.toStdString());
}

void SystemTrayIcon::showNotification(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon)
{
    // Checked on each call. Without balloon support the notification is only logged and is not
    // queued.
    if (!QSystemTrayIcon::supportsMessages()) {
        spdlog::warn("System tray does not support balloon notifications");
        return;
    }
    showMessage(title, message, icon, NotificationMs);
    spdlog::info("Tray notification shown: {} - {}", title.toStdString(), message.toStdString());
}

void SystemTrayIcon::showIncomingConnectionNotification(const QString& clientId)
{
    showNotification(tr("Incoming Connection"), tr("Client %1 is requesting a remote connection.").arg(clientId),
                     QSystemTrayIcon::Information);
}

QIcon SystemTrayIcon::createAppIcon(int size)
{
    Q_UNUSED(size)
    QIcon icon;
    // Each pass paints a fresh picture, so seven pixmaps are added under the Normal, Off state.
    for (const int pictureSize : IconSizes) {
        icon.addPixmap(paintAppIcon(pictureSize), QIcon::Normal, QIcon::Off);
    }
    return icon;
}

} // namespace kivanto
