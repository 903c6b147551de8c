#pragma once

#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class QAction;
class QMenu;

namespace kivanto {

// The desktop client in the system tray: the program's own icon, the window's title as tool tip, a menu (show the
// window, the status, disconnect, check for updates, quit) and balloon notifications. It only emits requests; the main
// window owns it, mirrors its status into it and carries the requests out.
class SystemTrayIcon : public QSystemTrayIcon {
    Q_OBJECT

public:
    explicit SystemTrayIcon(QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    void setSessionActive(bool active);
    void setStatusText(const QString& text);
    void showNotification(const QString& title, const QString& message,
                          QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);
    void showIncomingConnectionNotification(const QString& clientId);

    // The program's icon in seven sizes from 16 to 256 pixels, whatever `size` asks for.
    static QIcon createAppIcon(int size);

signals:
    void showWindowRequested();
    void disconnectRequested();
    void checkForUpdatesRequested();
    void quitRequested();

private:
    friend class SystemTrayIconProbe; // tests read the menu's actions through it

    void setupIcon();
    void setupMenu();

    // Without a parent: a context menu is a top-level widget, which a tray icon (no widget) cannot own.
    std::unique_ptr<QMenu> menu;
    QAction* showAction = nullptr;
    QAction* statusAction = nullptr;
    QAction* disconnectAction = nullptr;
    QAction* quitAction = nullptr;
};

} // namespace kivanto
