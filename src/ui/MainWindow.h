#pragma once

#include "codec/DecodedFrame.h"
#include "core/ConnectionStats.h"
#include "core/SessionRole.h"
#include "core/SessionState.h"

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QMenu;
class QMessageBox;
class QStackedWidget;
class QToolBar;
class QToolButton;

namespace kivanto {

class ChatDialog;
class ConnectionQualityMonitor;
class RemoteDesktopWidget;
class FileManagerDialog;
class ServiceIpcClient;
class SettingsController;
class SystemTrayIcon;
class UpdateService;

// The desktop client's one top-level window: the control panel (this machine's ID and password, the connect form,
// the Target's session card) and the Master's remote page, following the session state the IPC client mirrors.
//
// Every IPC signal is handled without a nested event loop: a box opened from one is shown with open() and deletes
// itself, because the IPC client handles one message at a time and anything arriving meanwhile (STATE, FRAME, the
// agent's commands) would wait for the box.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        // Wall-clock milliseconds since the epoch; the automatic reconnection measures its 30 s window on it.
        std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    };

    MainWindow(ServiceIpcClient* ipcClient, SettingsController* settings, QWidget* parent = nullptr);
    MainWindow(ServiceIpcClient* ipcClient, SettingsController* settings, const Options& options,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // The base title: "Kivanto - " and the tagline; the tray's tool tip shows it too.
    static QString baseTitle();

    // Not owned; the start-up hands it over once its signals are connected. The tray's update check uses it.
    void setUpdateService(UpdateService* service);

public slots:
    // The banner for `updateAvailable`: one per run, whatever later checks offer.
    void showUpdateBanner(const QString& version, const QString& downloadUrl);
    // Opens the downloaded file's folder and tells the user to replace the program by hand.
    void launchInstaller(const QString& installerPath);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onAuthenticated(const QString& clientId);
    void onServiceConnected();
    void onBackendReachableChanged();
    void onServiceDisconnected();
    void onConnectClicked();
    void onDisconnectClicked();
    void onSettingsClicked();
    void onSessionStateChanged(kivanto::SessionState newState);
    void onSessionError(const QString& error);
    void onFrameDecoded(std::shared_ptr<kivanto::DecodedFrame> frame);
    void onStatsUpdated(const kivanto::ConnectionStats& stats);
    // Chat and file transfer: what the tool bar's actions and their shortcuts do.
    void openChatDialog();
    void openFileManager();

private:
    friend class MainWindowProbe; // tests read the widgets and flags through it

    void setupUi();
    QWidget* buildControlPanel();
    QWidget* buildRemotePage();
    void addShortcuts(QAction* fileTransferAction, QAction* fullscreenAction, QAction* disconnectAction);
    void onRemoteMonitorCountReceived(int count);
    void requestAutoEncodeResolution();
    void cycleScaleMode();
    void setupSystemTray();
    void setupChatDialog();
    // The unread marker: the action's text and tool tip, and a badge on its icon (the tool bar shows icons only).
    void markChatUnread(bool unread);
    void onChatMessageReceived(const QString& from, const QString& text, const QDateTime& time);
    void onChatMessageSent(const QString& text);
    void switchToRemoteView();
    void switchToControlPanel();
    void setConnectionStatus(const QString& text, const QString& colour);
    // "Online (Ready)", or the server's absence while the service cannot reach it.
    void showOnlineStatus();
    void tryReconnectStep();
    void startReconnection();
    void fillPartnerIds();

    void copyId();
    void copyPassword();
    void copyPairingHash();
    void changePassword();
    void togglePasswordVisibility();
    void wakeOnLan();
    void openAdminPortal();
    void applyCompanyName(const QString& name);
    void showCompanyClients(const QString& companyName, const nlohmann::json& clients);
    void reportIssue(QLabel* link);
    void onUpdateProgress(int percent);
    void onUpdateError(const QString& error);

    // The tray's part of a status or a notification; nothing while there is no tray.
    void notify(const QString& text, bool warning);
    void setTraySessionActive(bool active);

    ServiceIpcClient* ipcClient;
    SettingsController* settings;
    const Options options;
    SystemTrayIcon* trayIcon = nullptr;
    ConnectionQualityMonitor* qualityMonitor = nullptr;
    UpdateService* updateService = nullptr;
    QWidget* updateBanner = nullptr;
    QPushButton* updateButton = nullptr; // the banner's

    QStackedWidget* pageStack = nullptr;
    QWidget* controlPanel = nullptr;
    QWidget* remotePage = nullptr;
    QLabel* idLabel = nullptr;
    QLabel* passwordLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* companyLabel = nullptr;
    QWidget* pairingSection = nullptr;
    QLabel* pairingHashLabel = nullptr;
    QFrame* connectFrame = nullptr;
    QFrame* targetFrame = nullptr;
    QLabel* connectedFromLabel = nullptr;
    QLabel* uptimeLabel = nullptr;
    QComboBox* partnerIdCombo = nullptr;
    QLineEdit* partnerPasswordEdit = nullptr;
    QAction* passwordVisibilityAction = nullptr;
    QPushButton* connectButton = nullptr;
    QPushButton* disconnectButton = nullptr;
    QPushButton* settingsButton = nullptr;
    QPushButton* companyClientsButton = nullptr;

    // The remote page
    RemoteDesktopWidget* remoteView = nullptr;
    QToolBar* toolbar = nullptr;
    QAction* chatAction = nullptr;
    QToolButton* monitorButton = nullptr;
    QMenu* monitorMenu = nullptr;
    QAction* monitorAction = nullptr;
    QToolButton* sendKeysButton = nullptr;
    QMenu* sendKeysMenu = nullptr;
    QToolButton* encodeButton = nullptr;
    QMenu* encodeMenu = nullptr;

    // Chat and file transfer
    ChatDialog* chatDialog = nullptr;               // child; null outside a session
    FileManagerDialog* fileManagerDialog = nullptr; // child; replaced by each remote view
    QPointer<QMessageBox> sessionErrorBox;          // the one open "Session Error" box; a new error replaces its text

    int remoteCaptureWidth = 0;
    int remoteCaptureHeight = 0;

    QTimer reconnectTimer;
    QString lastPartnerId;
    QString lastPartnerPassword;
    bool userDisconnected = false;
    bool sessionWasConnected = false;
    // Whether the mirrored role was Master when the session reached Connected: the engine has cleared the role by the
    // time Failed arrives, so that row cannot test the role itself.
    bool connectedAsMaster = false;
    // The part this machine played in the latest session; kept past Failed, which comes without a role, for the
    // error that follows it.
    SessionRole sessionSide = SessionRole::None;
    qint64 reconnectStartMs = 0;
    int reconnectAttempts = 0; // CONNECTs sent by the running reconnection
};

} // namespace kivanto
