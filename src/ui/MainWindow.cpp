/*
 * The desktop client's main window. A stacked widget switches between the control panel (own ID
 * and password, partner input, the Target's session card, pairing block) and the remote page (tool
 * bar over the RemoteDesktopWidget). Nearly everything shown comes from ServiceIpcClient signals
 * connected in the constructor. onSessionStateChanged drives the page switches, the tray's session
 * state, the chat and file-manager dialogs, and the timed auto-reconnect for a Master whose
 * connected session fails. The connect click, the state handler and the reconnect tick share
 * lastPartnerId, lastPartnerPassword, sessionWasConnected, connectedAsMaster and userDisconnected.
 * Boxes reached from IPC or network handlers use open() or show(); only click handlers use exec().
 */
#include "ui/MainWindow.h"

#include "core/BuildConfig.h"
#include "core/ClientId.h"
#include "core/ConnectionQualityMonitor.h"
#include "core/PasswordRule.h"
#include "core/QtFormat.h"
#include "core/SessionRole.h"
#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ipc/protocol/IpcJson.h"
#include "ui/ChatDialog.h"
#include "ui/ClientVersion.h"
#include "ui/ClipboardRelay.h"
#include "ui/CompanyClientsDialog.h"
#include "ui/FileManagerDialog.h"
#include "ui/HelpDeskReporter.h"
#include "ui/RemoteDesktopWidget.h"
#include "ui/SettingsDialog.h"
#include "ui/SystemTrayIcon.h"
#include "ui/UpdateService.h"
#include "ui/WakeOnLan.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <cmath>

namespace kivanto {

namespace {

// Auto-reconnect timing. One try starts at once, then a tick every 2 s until 30 s have passed:
// ticks at 0, 2, … 28 s, 15 in all. ReconnectWindowSeconds is the same window written in seconds
// for the failure message, so the two must change together.
constexpr int ReconnectTickMs = 2000;
constexpr qint64 ReconnectWindowMs = 30000;
constexpr int ReconnectWindowSeconds = 30;
constexpr int ControlPanelWidth = 420; // px
constexpr int HeaderButtonSize = 32;   // px, also beside the inputs
constexpr int CardButtonSize = 28;     // px, beside the card values

const QString Green = QStringLiteral("#007700");
const QString Blue = QStringLiteral("#0077cc");
const QString Orange = QStringLiteral("#cc7700");
const QString Red = QStringLiteral("#cc0000");
const QString WarningOrange = QStringLiteral("#ffa726"); // the status line's look before the service says more

QLabel* makeCaption(const QString& text, const QString& colour = QStringLiteral("#8892b0"))
{
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-size: 10px; color: %1; letter-spacing: 1px;").arg(colour));
    return label;
}

// The label keeps Qt's automatic text format, so text that looks like markup is rendered. The
// window's own texts use it; texts from the service go through makePlainLabel.
QLabel* makeLabel(const QString& text, const QString& style)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(style);
    return label;
}

// A label for texts that come from the service or the backend: never read as markup.
QLabel* makePlainLabel(const QString& text, const QString& style)
{
    auto* label = makeLabel(text, style);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The object name lets a style sheet select these buttons. The fixed square size keeps the icons
// aligned beside the inputs and card values.
QPushButton* makeIconButton(const QString& icon, const QString& toolTip, int size)
{
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("flatButton"));
    button->setIcon(QIcon(icon));
    button->setToolTip(toolTip);
    button->setFixedSize(size, size);
    return button;
}

QFrame* makeRule()
{
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background-color: #2a3a5e;"));
    return rule;
}

// The object name is what the control panel's style sheet matches to draw the card's background
// and border. The card's layout is a QVBoxLayout, which callers cast back to.
QFrame* makeCard(const QString& objectName, int spacing)
{
    auto* card = new QFrame;
    card->setObjectName(objectName);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(spacing);
    return card;
}

// Boxes of user actions, whose texts may hold what the user typed: shown as plain text.
void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    // exec() runs a nested event loop. The callers are click handlers, where that is fine.
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// For example, 3725 seconds gives "01:02:05". Hours are not wrapped, so 360000 seconds prints
// "100:00:00".
QString uptimeText(qint64 seconds)
{
    const auto field = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("%1:%2:%3").arg(field(seconds / 3600), field(seconds % 3600 / 60), field(seconds % 60));
}

QString adminPortalHint()
{
    // The label this goes into is rich text, so both the address and the host shown are
    // HTML-escaped.
    const QUrl portal(QString::fromUtf8(buildconfig::AdminPortalUrl));
    return MainWindow::tr("Add this device at")
           + QStringLiteral(" <a href=\"%1\" style=\"color: #4da6ff;\">%2</a>")
                 .arg(portal.toString().toHtmlEscaped(), portal.host().toHtmlEscaped());
}

QString helpDeskLink()
{
    // The "#" target is never opened: the label isn't set to open links, and its linkActivated
    // signal starts the report instead.
    return QStringLiteral("<a href=\"#\" style=\"color: #5a6a8a; text-decoration: none;\">%1</a>")
        .arg(MainWindow::tr("Report issue to HelpDesk"));
}

// The chat icon with a red dot on its top right corner, ringed in the tool bar's colour so that it stands off the
// glyph. Drawn on the full-size image: the tool bar scales it down like the plain icon.
QIcon unreadChatIcon()
{
    // For a 96 px image: ring 6, diameter 43.2, and the dot's box starts at x 96 − 43.2 − 3 =
    // 49.8, y 3. The half-ring offsets keep the pen's outer edge inside the image.
    QPixmap pixmap(QStringLiteral(":/icons/chat"));
    const qreal side = pixmap.width();
    const qreal ring = side / 16;
    const qreal diameter = side * 0.45;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x0d, 0x1b, 0x2a), ring));
    painter.setBrush(QColor(0xff, 0x52, 0x52));
    painter.drawEllipse(QRectF(side - diameter - ring / 2, ring / 2, diameter, diameter));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

MainWindow::MainWindow(ServiceIpcClient* ipcClient, SettingsController* settings, QWidget* parent)
    : MainWindow(ipcClient, settings, Options(), parent)
{
}

MainWindow::MainWindow(ServiceIpcClient* ipcClient, SettingsController* settings, const Options& options,
                       QWidget* parent)
    : QMainWindow(parent)
    , ipcClient(ipcClient)
    , settings(settings)
    , options(options)
{
    // The widgets must exist before the connects below, which use remoteView, connectButton, the
    // partner inputs and the buttons.
    setupUi();
    setupSystemTray();

    // Parented to the window, so the relay lives and dies with it. No pointer to it is kept.
    new ClipboardRelay(ipcClient, settings, this);

    qualityMonitor = new ConnectionQualityMonitor(this);
    connect(qualityMonitor, &ConnectionQualityMonitor::statsUpdated, this, &MainWindow::onStatsUpdated);

    connect(ipcClient, &ServiceIpcClient::authenticated, this, &MainWindow::onAuthenticated);
    connect(ipcClient, &ServiceIpcClient::connected, this, &MainWindow::onServiceConnected);
    connect(ipcClient, &ServiceIpcClient::disconnected, this, &MainWindow::onServiceDisconnected);
    // A failed login is shown like an unreachable server, and the status line says the client is
    // retrying.
    connect(ipcClient, &ServiceIpcClient::authenticationFailed, this,
            [this] { setConnectionStatus(tr("Server unavailable — retrying..."), Orange); });
    connect(ipcClient, &ServiceIpcClient::backendReachableChanged, this, &MainWindow::onBackendReachableChanged);
    connect(ipcClient, &ServiceIpcClient::sessionPasswordChanged, this,
            [this](const QString& password) { passwordLabel->setText(password); });
    connect(ipcClient, &ServiceIpcClient::stateChanged, this, &MainWindow::onSessionStateChanged);
    connect(ipcClient, &ServiceIpcClient::sessionError, this, &MainWindow::onSessionError);
    connect(ipcClient, &ServiceIpcClient::frameDecoded, this, &MainWindow::onFrameDecoded);
    connect(ipcClient, &ServiceIpcClient::statsUpdated, this, &MainWindow::onStatsUpdated);
    connect(ipcClient, &ServiceIpcClient::companyNameChanged, this, &MainWindow::applyCompanyName);
    connect(ipcClient, &ServiceIpcClient::companyClientsReceived, this, &MainWindow::showCompanyClients);
    // Kept for requestAutoEncodeResolution, which never asks for more than the partner captures.
    connect(ipcClient, &ServiceIpcClient::remoteCaptureResolutionChanged, this, [this](int width, int height) {
        remoteCaptureWidth = width;
        remoteCaptureHeight = height;
    });
    connect(ipcClient, &ServiceIpcClient::remoteMonitorCountReceived, this, &MainWindow::onRemoteMonitorCountReceived);
    connect(remoteView, &RemoteDesktopWidget::inputEvent, ipcClient, &ServiceIpcClient::sendInputEvent);

    reconnectTimer.setInterval(ReconnectTickMs);
    connect(&reconnectTimer, &QTimer::timeout, this, &MainWindow::tryReconnectStep);

    connect(connectButton, &QPushButton::clicked, this, &MainWindow::onConnectClicked);
    // Enter in the password field or in the ID field's editor acts like the Connect button.
    connect(partnerPasswordEdit, &QLineEdit::returnPressed, this, &MainWindow::onConnectClicked);
    connect(partnerIdCombo->lineEdit(), &QLineEdit::returnPressed, this, &MainWindow::onConnectClicked);
    connect(disconnectButton, &QPushButton::clicked, this, &MainWindow::onDisconnectClicked);
    connect(settingsButton, &QPushButton::clicked, this, &MainWindow::onSettingsClicked);
    // The answer arrives as companyClientsReceived and is shown by showCompanyClients.
    connect(companyClientsButton, &QPushButton::clicked, ipcClient, &ServiceIpcClient::requestCompanyClients);
}

MainWindow::~MainWindow() = default;

QString MainWindow::baseTitle()
{
    return QStringLiteral("Kivanto - Secure Remote Desktop");
}

void MainWindow::setupUi()
{
    setWindowTitle(baseTitle());
    setMinimumSize(ControlPanelWidth, 600);

    // The page order is fixed: index 0 is the control panel and index 1 the remote page. The
    // switch methods and showUpdateBanner use these indices.
    pageStack = new QStackedWidget(this);
    setCentralWidget(pageStack);
    controlPanel = buildControlPanel();
    pageStack->addWidget(controlPanel);
    remotePage = buildRemotePage();
    pageStack->addWidget(remotePage);
    pageStack->setCurrentIndex(0);
}

QWidget* MainWindow::buildControlPanel()
{
    auto* panel = new QWidget;
    // The rule applies only to the three card frames, by the object names that makeCard sets.
    panel->setStyleSheet(
        QStringLiteral("QFrame#deviceCard, QFrame#connectCard, QFrame#targetInfoCard {"
                       " background-color: #16213e; border-radius: 8px; border: 1px solid #2a3a5e; }"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    // Header
    auto* header = new QHBoxLayout;
    header->setContentsMargins(4, 0, 4, 0);
    header->addWidget(
        makeLabel(QStringLiteral("Kivanto"),
                  QStringLiteral("font-size: 20px; font-weight: bold; color: #4da6ff; letter-spacing: 1px;")));
    header->addStretch();
    auto* adminButton = makeIconButton(QStringLiteral(":/icons/admin"), tr("Admin Panel"), HeaderButtonSize);
    connect(adminButton, &QPushButton::clicked, this, &MainWindow::openAdminPortal);
    header->addWidget(adminButton);
    settingsButton = makeIconButton(QStringLiteral(":/icons/settings"), tr("Settings"), HeaderButtonSize);
    header->addWidget(settingsButton);
    layout->addLayout(header);

    // Device card
    auto* deviceCard = makeCard(QStringLiteral("deviceCard"), 6);
    auto* deviceLayout = static_cast<QVBoxLayout*>(deviceCard->layout());
    deviceLayout->addWidget(makeCaption(tr("YOUR ID")));
    auto* idRow = new QHBoxLayout;
    idLabel =
        makePlainLabel(tr("Connecting..."),
                       QStringLiteral("font-size: 26px; font-weight: bold; letter-spacing: 3px; color: #e0e0e0;"));
    // Selectable so that the ID can be copied by hand too. copyId removes the grouping spaces,
    // which a hand copy keeps.
    idLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(idLabel);
    idRow->addStretch();
    auto* copyIdButton = makeIconButton(QStringLiteral(":/icons/content_copy"), tr("Copy ID"), CardButtonSize);
    connect(copyIdButton, &QPushButton::clicked, this, &MainWindow::copyId);
    idRow->addWidget(copyIdButton);
    deviceLayout->addLayout(idRow);
    deviceLayout->addWidget(makeRule());
    deviceLayout->addWidget(makeCaption(tr("PASSWORD")));
    auto* passwordRow = new QHBoxLayout;
    passwordLabel = makePlainLabel(QStringLiteral("------"),
                                   QStringLiteral("font-size: 20px; font-weight: bold; font-family: monospace;"
                                                  " letter-spacing: 4px; color: #4da6ff;"));
    passwordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    passwordRow->addWidget(passwordLabel);
    passwordRow->addStretch();
    auto* copyPasswordButton =
        makeIconButton(QStringLiteral(":/icons/content_copy"), tr("Copy Password"), CardButtonSize);
    connect(copyPasswordButton, &QPushButton::clicked, this, &MainWindow::copyPassword);
    passwordRow->addWidget(copyPasswordButton);
    auto* changePasswordButton =
        makeIconButton(QStringLiteral(":/icons/lock_reset"), tr("Change Password"), CardButtonSize);
    connect(changePasswordButton, &QPushButton::clicked, this, &MainWindow::changePassword);
    passwordRow->addWidget(changePasswordButton);
    deviceLayout->addLayout(passwordRow);
    // The starting status until the service connects. setConnectionStatus replaces both the text
    // and the colour later.
    statusLabel = makePlainLabel(QStringLiteral("● ") + tr("Connecting..."),
                                 QStringLiteral("color: #ffa726; font-size: 12px; padding-top: 4px;"));
    deviceLayout->addWidget(statusLabel);
    companyLabel = makePlainLabel(QString(), QStringLiteral("font-size: 11px; color: #8892b0;"));
    // The company line and the company-clients button stay hidden until applyCompanyName receives
    // a non-empty name.
    companyLabel->hide();
    deviceLayout->addWidget(companyLabel);
    layout->addWidget(deviceCard);

    // Connect card
    connectFrame = makeCard(QStringLiteral("connectCard"), 8);
    auto* connectLayout = static_cast<QVBoxLayout*>(connectFrame->layout());
    connectLayout->addWidget(makeCaption(tr("CONNECT TO PARTNER")));
    auto* partnerRow = new QHBoxLayout;
    partnerIdCombo = new QComboBox;
    partnerIdCombo->setEditable(true);
    // IDs typed into the editor are not added to the list. The list is rebuilt from the stored
    // recent IDs on each connect.
    partnerIdCombo->setInsertPolicy(QComboBox::NoInsert);
    partnerIdCombo->lineEdit()->setPlaceholderText(tr("Partner ID  (XXX XXX XXX)"));
    partnerRow->addWidget(partnerIdCombo, 1);
    companyClientsButton = makeIconButton(QStringLiteral(":/icons/group"), tr("Company Clients"), HeaderButtonSize);
    companyClientsButton->hide();
    partnerRow->addWidget(companyClientsButton);
    connectLayout->addLayout(partnerRow);
    partnerPasswordEdit = new QLineEdit;
    partnerPasswordEdit->setPlaceholderText(tr("Password"));
    partnerPasswordEdit->setEchoMode(QLineEdit::Password);
    passwordVisibilityAction =
        partnerPasswordEdit->addAction(QIcon(QStringLiteral(":/icons/visibility")), QLineEdit::TrailingPosition);
    connect(passwordVisibilityAction, &QAction::triggered, this, &MainWindow::togglePasswordVisibility);
    connectLayout->addWidget(partnerPasswordEdit);
    auto* connectRow = new QHBoxLayout;
    connectButton = new QPushButton(tr("Connect") + QStringLiteral("  →"));
    connectButton->setObjectName(QStringLiteral("primaryButton"));
    // Disabled until onAuthenticated: before login, no session can be initiated.
    connectButton->setEnabled(false);
    connectRow->addWidget(connectButton, 1);
    auto* wakeButton = makeIconButton(QStringLiteral(":/icons/power"), tr("Wake-on-LAN"), HeaderButtonSize);
    connect(wakeButton, &QPushButton::clicked, this, &MainWindow::wakeOnLan);
    connectRow->addWidget(wakeButton);
    connectLayout->addLayout(connectRow);
    disconnectButton = new QPushButton(tr("Disconnect"));
    disconnectButton->setEnabled(false);
    connectLayout->addWidget(disconnectButton);
    layout->addWidget(connectFrame);
    // Needs partnerIdCombo, which is built just above.
    fillPartnerIds();

    // Target card
    targetFrame = makeCard(QStringLiteral("targetInfoCard"), 6);
    auto* targetLayout = static_cast<QVBoxLayout*>(targetFrame->layout());
    targetLayout->addWidget(makeCaption(tr("REMOTE SESSION ACTIVE"), QStringLiteral("#ffa726")));
    targetLayout->addWidget(makeLabel(tr("Connected from:"), QStringLiteral("font-size: 11px; color: #8892b0;")));
    connectedFromLabel =
        makePlainLabel(QStringLiteral("---"),
                       QStringLiteral("font-size: 20px; font-weight: bold; letter-spacing: 2px; color: #e0e0e0;"));
    targetLayout->addWidget(connectedFromLabel);
    targetLayout->addWidget(makeRule());
    auto* uptimeRow = new QHBoxLayout;
    uptimeRow->addWidget(makeLabel(tr("Uptime:"), QStringLiteral("font-size: 11px; color: #8892b0;")));
    uptimeLabel = makePlainLabel(QStringLiteral("00:00:00"),
                                 QStringLiteral("font-size: 14px; font-weight: bold; color: #4da6ff;"));
    uptimeRow->addWidget(uptimeLabel);
    uptimeRow->addStretch();
    targetLayout->addLayout(uptimeRow);
    auto* disconnectRemoteButton = new QPushButton(tr("Disconnect Remote"));
    disconnectRemoteButton->setObjectName(QStringLiteral("primaryButton"));
    disconnectRemoteButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #cc3333; color: white; font-weight: bold; }"));
    // Ends the session from the Target's side without going through onDisconnectClicked, so
    // userDisconnected is not set here.
    connect(disconnectRemoteButton, &QPushButton::clicked, ipcClient, &ServiceIpcClient::endSession);
    targetLayout->addWidget(disconnectRemoteButton);
    // Shown only when a session connects with this side as Target.
    targetFrame->hide();
    layout->addWidget(targetFrame);

    // Pairing block
    pairingSection = new QWidget;
    auto* pairingLayout = new QVBoxLayout(pairingSection);
    pairingLayout->setContentsMargins(0, 0, 0, 0);
    pairingLayout->setSpacing(4);
    auto* pairingCaption = makeCaption(tr("PAIRING HASH"));
    pairingCaption->setStyleSheet(pairingCaption->styleSheet() + QStringLiteral(" margin-top: 8px;"));
    pairingLayout->addWidget(pairingCaption);
    auto* hashRow = new QHBoxLayout;
    // 24 bullet characters as a placeholder. The copy button takes the hash itself from the IPC
    // client, not from this label.
    pairingHashLabel = makePlainLabel(QString(24, QChar(0x2022)),
                                      QStringLiteral("font-size: 14px; font-family: monospace; color: #5a6a8a;"));
    hashRow->addWidget(pairingHashLabel);
    hashRow->addStretch();
    auto* copyHashButton =
        makeIconButton(QStringLiteral(":/icons/content_copy"), tr("Copy Pairing Hash"), CardButtonSize);
    connect(copyHashButton, &QPushButton::clicked, this, &MainWindow::copyPairingHash);
    hashRow->addWidget(copyHashButton);
    pairingLayout->addLayout(hashRow);
    auto* hint = makeLabel(adminPortalHint(), QStringLiteral("font-size: 11px; color: #5a6a8a;"));
    // The portal link opens in the system browser straight from the label.
    hint->setTextFormat(Qt::RichText);
    hint->setWordWrap(true);
    hint->setOpenExternalLinks(true);
    pairingLayout->addWidget(hint);
    layout->addWidget(pairingSection);

    layout->addStretch();

    auto* helpDesk = makeLabel(helpDeskLink(), QStringLiteral("font-size: 11px;"));
    helpDesk->setTextFormat(Qt::RichText);
    helpDesk->setAlignment(Qt::AlignCenter);
    // The label is passed on so that reportIssue can show progress in it and restore it when the
    // report is done.
    connect(helpDesk, &QLabel::linkActivated, this, [this, helpDesk] { reportIssue(helpDesk); });
    layout->addWidget(helpDesk);

    auto* version = makeLabel(QStringLiteral("v%1").arg(QString::fromUtf8(ClientVersion)),
                              QStringLiteral("font-size: 10px; color: #4a5568;"));
    version->setAlignment(Qt::AlignRight);
    layout->addWidget(version);
    return panel;
}

QWidget* MainWindow::buildRemotePage()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar = new QToolBar;
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(22, 22));
    // The tool bar takes no focus, so Tab and Shift+Tab stay with the view and reach the partner.
    toolbar->setFocusPolicy(Qt::NoFocus);
    remoteView = new RemoteDesktopWidget;

    // Returns the button and the action the tool bar created for it. That action is what hides or
    // shows the button, which monitorAction needs.
    const auto addMenuButton = [this](const QString& icon, const QString& toolTip, QMenu* menu) {
        auto* button = new QToolButton;
        button->setIcon(QIcon(icon));
        button->setToolTip(toolTip);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setFocusPolicy(Qt::NoFocus);
        return std::pair{button, toolbar->addWidget(button)};
    };

    chatAction = toolbar->addAction(QIcon(QStringLiteral(":/icons/chat")), tr("Chat  (Ctrl+Shift+C)"));
    chatAction->setToolTip(tr("Chat  (Ctrl+Shift+C)"));
    connect(chatAction, &QAction::triggered, this, &MainWindow::openChatDialog);
    QAction* fileTransferAction =
        toolbar->addAction(QIcon(QStringLiteral(":/icons/folder_open")), tr("File Transfer  (Ctrl+Shift+F)"));
    connect(fileTransferAction, &QAction::triggered, this, &MainWindow::openFileManager);

    auto* scaleMenu = new QMenu(page);
    // Each entry sets its mode directly. The shortcut cycles through the same three modes with
    // cycleScaleMode.
    const auto addScaleEntry = [this, scaleMenu](const QString& text, RemoteDesktopWidget::ScaleMode mode) {
        connect(scaleMenu->addAction(text), &QAction::triggered, remoteView,
                [this, mode] { remoteView->setScaleMode(mode); });
    };
    addScaleEntry(tr("Fit to Window"), RemoteDesktopWidget::FitToWindow);
    addScaleEntry(tr("Stretch to Fill"), RemoteDesktopWidget::StretchToFill);
    addScaleEntry(tr("Original Size"), RemoteDesktopWidget::OriginalSize);
    addMenuButton(QStringLiteral(":/icons/aspect_ratio"), tr("Scale Mode  (Ctrl+Shift+Q)"), scaleMenu);

    monitorMenu = new QMenu(page);
    std::tie(monitorButton, monitorAction) =
        addMenuButton(QStringLiteral(":/icons/desktop_windows"), tr("Switch Monitor"), monitorMenu);
    // Hidden until the partner reports more than one monitor.
    monitorAction->setVisible(false);

    sendKeysMenu = new QMenu(page);
    connect(sendKeysMenu->addAction(tr("Ctrl+Alt+Del")), &QAction::triggered, ipcClient,
            &ServiceIpcClient::sendSasToRemote);
    sendKeysButton = addMenuButton(QStringLiteral(":/icons/keyboard"), tr("Send Keys"), sendKeysMenu).first;

    encodeMenu = new QMenu(page);
    // The auto entry sizes from the view at the moment it is chosen. The fixed entries pass their
    // numbers straight to the IPC client.
    connect(encodeMenu->addAction(tr("Auto (match window)")), &QAction::triggered, this,
            &MainWindow::requestAutoEncodeResolution);
    const auto addEncodeEntry = [this](const QString& text, int width, int height) {
        connect(encodeMenu->addAction(text), &QAction::triggered, ipcClient,
                [this, width, height] { ipcClient->setRemoteEncodeResolution(width, height); });
    };
    addEncodeEntry(tr("Native"), 0, 0);
    addEncodeEntry(QStringLiteral("1920 x 1080"), 1920, 1080);
    addEncodeEntry(QStringLiteral("1280 x 720"), 1280, 720);
    addEncodeEntry(QStringLiteral("854 x 480"), 854, 480);
    encodeButton = addMenuButton(QStringLiteral(":/icons/high_quality"), tr("Encode Resolution"), encodeMenu).first;

    QAction* fullscreenAction =
        toolbar->addAction(QIcon(QStringLiteral(":/icons/fullscreen")), tr("Fullscreen  (F11)"));
    connect(fullscreenAction, &QAction::triggered, remoteView, &RemoteDesktopWidget::toggleFullscreen);
    toolbar->addSeparator();
    QAction* disconnectAction =
        toolbar->addAction(QIcon(QStringLiteral(":/icons/link_off")), tr("Disconnect  (Ctrl+Shift+D)"));
    connect(disconnectAction, &QAction::triggered, this, &MainWindow::onDisconnectClicked);
    // Plain actions also get tool-bar buttons. Those buttons must not take focus either, or Tab
    // would stop at them.
    for (QAction* action : toolbar->actions()) {
        if (QWidget* button = toolbar->widgetForAction(action)) {
            button->setFocusPolicy(Qt::NoFocus);
        }
    }

    layout->addWidget(toolbar);
    layout->addWidget(remoteView, 1);
    addShortcuts(fileTransferAction, fullscreenAction, disconnectAction);
    return page;
}

void MainWindow::addShortcuts(QAction* fileTransferAction, QAction* fullscreenAction, QAction* disconnectAction)
{
    // Each shortcut triggers the tool bar's action (or the same cycle as the scale menu), so a key
    // and its button follow one path.
    const auto addShortcut = [this](const char* keys, auto&& effect) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        connect(shortcut, &QShortcut::activated, this, std::forward<decltype(effect)>(effect));
    };
    addShortcut("Ctrl+Shift+C", [this] { chatAction->trigger(); });
    addShortcut("Ctrl+Shift+F", [fileTransferAction] { fileTransferAction->trigger(); });
    addShortcut("Ctrl+Shift+D", [disconnectAction] { disconnectAction->trigger(); });
    addShortcut("Ctrl+Shift+Q", [this] { cycleScaleMode(); });
    addShortcut("F11", [fullscreenAction] { fullscreenAction->trigger(); });
}

void MainWindow::cycleScaleMode()
{
    // Fit goes to Stretch, Stretch to Original, and Original, or any other mode, goes back to Fit.
    switch (remoteView->currentScaleMode()) {
    case RemoteDesktopWidget::FitToWindow:
        remoteView->setScaleMode(RemoteDesktopWidget::StretchToFill);
        return;
    case RemoteDesktopWidget::StretchToFill:
        remoteView->setScaleMode(RemoteDesktopWidget::OriginalSize);
        return;
    default:
        remoteView->setScaleMode(RemoteDesktopWidget::FitToWindow);
        return;
    }
}

void MainWindow::onRemoteMonitorCountReceived(int count)
{
    // The menu is rebuilt on every count. Entries carry 0-based indices but are labelled from 1: a
    // count of 2 gives "Monitor 1" → 0 and "Monitor 2" → 1.
    monitorMenu->clear();
    for (int i = 0; i < count; ++i) {
        connect(monitorMenu->addAction(tr("Monitor %1").arg(i + 1)), &QAction::triggered, ipcClient,
                [this, i] { ipcClient->switchRemoteMonitor(i); });
    }
    // With 0 or 1 monitors, there is nothing to switch to, so the button stays hidden.
    monitorAction->setVisible(count > 1);
}

void MainWindow::requestAutoEncodeResolution()
{
    // Measured in device pixels. For example, a 1000×600 view at ratio 1.5 gives 1500×900. With a
    // 1280×1024 capture, the result is 1280×900. A capture size of 0 (not yet reported) leaves the
    // view's size.
    const double dpr = remoteView->devicePixelRatioF();
    int width = static_cast<int>(std::lround(remoteView->width() * dpr));
    int height = static_cast<int>(std::lround(remoteView->height() * dpr));
    if (remoteCaptureWidth > 0 && remoteCaptureWidth < width) {
        width = remoteCaptureWidth;
    }
    if (remoteCaptureHeight > 0 && remoteCaptureHeight < height) {
        height = remoteCaptureHeight;
    }
    ipcClient->setRemoteEncodeResolution(width, height);
}

void MainWindow::fillPartnerIds()
{
    for (const QString& id : settings->recentPartnerIds()) {
        // Items show the grouped form and carry the raw ID as data. The editor's text, not the
        // data, is what connect reads.
        partnerIdCombo->addItem(formatClientId(id), id);
    }
    // With no recent IDs, the editor starts empty instead of showing a stale text.
    if (partnerIdCombo->count() > 0) {
        partnerIdCombo->setCurrentIndex(0);
    } else {
        partnerIdCombo->setEditText(QString());
    }
}

void MainWindow::setupSystemTray()
{
    trayIcon = new SystemTrayIcon(this);
    connect(trayIcon, &SystemTrayIcon::showWindowRequested, this, [this] {
        showNormal();
        activateWindow();
        raise();
    });
    connect(trayIcon, &SystemTrayIcon::disconnectRequested, this, [this] {
        // Nothing to end when idle; any other state, Failed included, gets an endSession.
        if (ipcClient->sessionState() != SessionState::Idle) {
            ipcClient->endSession();
        }
    });
    connect(trayIcon, &SystemTrayIcon::checkForUpdatesRequested, this, [this] {
        // Without an update service, the tray entry does nothing and no "checking" notice appears.
        if (updateService == nullptr) {
            return;
        }
        updateService->checkForUpdate();
        notify(tr("Checking for updates..."), false);
    });
    connect(trayIcon, &SystemTrayIcon::quitRequested, this, [this] {
        const SessionState state = ipcClient->sessionState();
        // Idle and Failed need no ending; every other state is a session in some phase.
        if (state != SessionState::Idle && state != SessionState::Failed) {
            ipcClient->endSession();
        }
        // exit(), not quit(): QApplication's quit closes every window first, and this window's closeEvent would end
        // the session again, keep the window or hide it to the tray.
        QCoreApplication::exit(0);
    });
    trayIcon->show();
}

void MainWindow::setupChatDialog()
{
    // A new dialog per session, so an earlier conversation's messages don't carry over. The unread
    // mark is cleared with it.
    delete chatDialog;
    chatDialog = new ChatDialog(this);
    markChatUnread(false);
    // Once for the window's life: the handler looks the current dialog up, so each message is shown once.
    connect(ipcClient, &ServiceIpcClient::chatMessageReceived, this, &MainWindow::onChatMessageReceived,
            Qt::UniqueConnection);
    // Bound to this dialog, so the connection goes when the dialog is deleted.
    connect(chatDialog, &ChatDialog::messageSent, this, &MainWindow::onChatMessageSent);
}

void MainWindow::onChatMessageReceived(const QString& from, const QString& text, const QDateTime& time)
{
    Q_UNUSED(from)
    if (chatDialog == nullptr) {
        return;
    }
    chatDialog->addMessage(tr("Remote"), text, time);
    // An open conversation already shows the message: no pop-up and no unread mark.
    if (chatDialog->isVisible()) {
        return;
    }
    if (ipcClient->sessionRole() == SessionRole::Target) {
        // The Target has no tool bar on screen: the conversation comes to the user.
        chatDialog->show();
        chatDialog->raise();
        chatDialog->activateWindow();
    } else {
        markChatUnread(true);
    }
}

void MainWindow::markChatUnread(bool unread)
{
    // The text, the tool tip and the icon all change together, so each form of the action shows
    // the unread state.
    chatAction->setText(unread ? tr("Chat (!)") : tr("Chat"));
    chatAction->setToolTip(unread ? tr("Chat (!)  (Ctrl+Shift+C)") : tr("Chat  (Ctrl+Shift+C)"));
    chatAction->setIcon(unread ? unreadChatIcon() : QIcon(QStringLiteral(":/icons/chat")));
}

void MainWindow::onChatMessageSent(const QString& text)
{
    // The length only: chat often carries passwords, and the client log leaves the machine with a help-desk report.
    spdlog::info("Chat: sending message ({} chars)", text.size());
    ipcClient->sendChatMessage(text);
    // The message is sent even when no dialog exists; only the local echo needs one.
    if (chatDialog != nullptr) {
        chatDialog->addMessage(tr("Me"), text, QDateTime::currentDateTime());
    }
}

void MainWindow::openChatDialog()
{
    // Only during a session: outside one, the dialog is deleted and the pointer is null.
    if (chatDialog == nullptr) {
        return;
    }
    chatDialog->show();
    chatDialog->raise();
    chatDialog->activateWindow();
    markChatUnread(false);
}

void MainWindow::openFileManager()
{
    // The file manager exists only once a remote view has been opened. Before that, the action
    // does nothing.
    if (fileManagerDialog == nullptr) {
        return;
    }
    fileManagerDialog->show();
    fileManagerDialog->raise();
    fileManagerDialog->activateWindow();
}

void MainWindow::notify(const QString& text, bool warning)
{
    if (trayIcon == nullptr) {
        return;
    }
    // The title is always the product name; `warning` only selects the tray's warning icon over
    // the information one.
    trayIcon->showNotification(tr("Kivanto"), text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}

void MainWindow::setTraySessionActive(bool active)
{
    if (trayIcon == nullptr) {
        return;
    }
    trayIcon->setSessionActive(active);
}

void MainWindow::setConnectionStatus(const QString& text, const QString& colour)
{
    // The window's line starts with a dot drawn in `colour`. The tray gets the bare text.
    statusLabel->setText(QStringLiteral("● ") + text);
    statusLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding-top: 4px;").arg(colour));
    if (trayIcon != nullptr) {
        trayIcon->setStatusText(text);
    }
}

// ---- Control panel actions

void MainWindow::copyId()
{
    // The label shows the grouped ID, so "123 456 789" is copied as "123456789".
    QGuiApplication::clipboard()->setText(idLabel->text().remove(QLatin1Char(' ')));
}

void MainWindow::copyPassword()
{
    QGuiApplication::clipboard()->setText(passwordLabel->text());
}

void MainWindow::copyPairingHash()
{
    QGuiApplication::clipboard()->setText(ipcClient->mirroredPairingHash());
}

void MainWindow::changePassword()
{
    bool accepted = false;
    // A click handler, so a nested dialog loop is fine.
    const QString password = QInputDialog::getText(this, tr("Change Session Password"),
                                                   tr("New password (min 7 chars, uppercase + lowercase + digit):"),
                                                   QLineEdit::Normal, QString(), &accepted);
    // Cancel, or an empty text, leaves the password unchanged.
    if (!accepted || password.isEmpty()) {
        return;
    }
    // An empty result means the password passes the rule. Otherwise the returned text, which may
    // hold what the user typed, is shown as plain text.
    const QString problem = sessionPasswordRuleViolation(password);
    if (!problem.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("Invalid Password"), problem);
        return;
    }
    ipcClient->setSessionPassword(password);
    // Shown at once without waiting for the service to echo it back through
    // sessionPasswordChanged.
    passwordLabel->setText(password);
}

void MainWindow::togglePasswordVisibility()
{
    // The trailing action both shows and hides the typed password; its icon tells which click
    // comes next.
    if (partnerPasswordEdit->echoMode() == QLineEdit::Password) {
        partnerPasswordEdit->setEchoMode(QLineEdit::Normal);
        passwordVisibilityAction->setIcon(QIcon(QStringLiteral(":/icons/visibility_off")));
    } else {
        partnerPasswordEdit->setEchoMode(QLineEdit::Password);
        passwordVisibilityAction->setIcon(QIcon(QStringLiteral(":/icons/visibility")));
    }
}

void MainWindow::wakeOnLan()
{
    // Spaces are removed so that the stored MAC is keyed by the raw ID, whether the editor shows
    // it grouped or not.
    const QString partnerId = partnerIdCombo->currentText().remove(QLatin1Char(' '));
    QString mac = settings->partnerMacAddress(partnerId);
    if (mac.isEmpty()) {
        bool accepted = false;
        mac = QInputDialog::getText(this, tr("Wake-on-LAN"),
                                    tr("Enter MAC address for this partner (XX:XX:XX:XX:XX:XX):"), QLineEdit::Normal,
                                    QString(), &accepted);
        if (!accepted || mac.isEmpty()) {
            return;
        }
        // Stored as typed, before it is checked: a mistyped address is not asked for again.
        settings->setPartnerMacAddress(partnerId, mac);
    }
    // An empty optional means the text is not a valid MAC address. Nothing is sent, and the stored
    // text stays for the next try.
    const std::optional<QByteArray> packet = wakeOnLanPacket(mac);
    if (!packet) {
        showBox(this, QMessageBox::Warning, tr("WoL"), tr("Invalid MAC address."));
        return;
    }
    sendWakeOnLanPacket(*packet);
    spdlog::info("WoL magic packet sent to {}", mac);
    showBox(this, QMessageBox::Information, tr("WoL"), tr("Wake-on-LAN packet sent to %1").arg(mac));
}

void MainWindow::openAdminPortal()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(buildconfig::AdminPortalUrl)));
}

void MainWindow::applyCompanyName(const QString& name)
{
    // Company members see their company's name and the company-clients button. The pairing block,
    // for devices not yet added, is hidden for them.
    const bool inCompany = !name.isEmpty();
    companyLabel->setText(name);
    companyLabel->setVisible(inCompany);
    companyClientsButton->setVisible(inCompany);
    pairingSection->setVisible(!inCompany);
}

void MainWindow::showCompanyClients(const QString& companyName, const nlohmann::json& clients)
{
    if (clients.empty()) { // null, [] or {}
        return;
    }
    // Deferred out of the IPC client's message handling: the dialog's constructor may throw the JSON library's type
    // error, which must not cross the signal emission, and the dialog is shown with open(), not run in a nested loop.
    QMetaObject::invokeMethod(
        this,
        [this, companyName, clients] {
            CompanyClientsDialog* dialog = nullptr;
            // The dialog is created inside the queued call, so a JSON type error thrown while
            // building it is caught here, logged and drops only this list.
            try {
                dialog = new CompanyClientsDialog(companyName, clients, this);
            } catch (const nlohmann::json::exception& failure) {
                spdlog::warn("ServiceIpcClient: invalid JSON: {}", ipcErrorText(failure.what()));
                return;
            }
            // Freed when closed. On accept, the picked ID is put into the editor in grouped form;
            // an empty pick leaves the editor as it was.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            connect(dialog, &QDialog::accepted, this, [this, dialog] {
                const QString picked = dialog->selectedClientId();
                if (!picked.isEmpty()) {
                    partnerIdCombo->setEditText(formatClientId(picked));
                }
            });
            dialog->open();
        },
        Qt::QueuedConnection);
}

void MainWindow::onSettingsClicked()
{
    // From a click, not from IPC handling: a modal loop is fine here.
    SettingsDialog dialog(settings, ipcClient, this);
    connect(&dialog, &SettingsDialog::settingsChanged, this, [] { spdlog::info("Settings updated by user"); });
    dialog.exec();
}

// ---- Session flow

void MainWindow::onConnectClicked()
{
    // Nine ASCII digits: \d would take other scripts' digits too.
    static const QRegularExpression NineDigits(QStringLiteral("^[0-9]{9}$"));

    // Trimmed and stripped of the grouping spaces: " 123 456 789 " becomes "123456789" before the
    // nine-digit check.
    const QString partnerId = partnerIdCombo->currentText().trimmed().remove(QLatin1Char(' '));
    if (partnerId.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("Error"), tr("Please enter a partner Client ID."));
        return;
    }
    if (!NineDigits.match(partnerId).hasMatch()) {
        showBox(this, QMessageBox::Warning, tr("Error"), tr("Partner ID must be exactly 9 digits."));
        return;
    }
    // Leading and trailing whitespace is dropped. The trimmed text is both sent and kept for
    // reconnecting.
    const QString password = partnerPasswordEdit->text().trimmed();
    if (password.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("Error"), tr("Please enter the partner's password."));
        return;
    }

    settings->addRecentPartnerId(partnerId);
    // Clearing and refilling the combo shows the recent list in the order the settings now keep
    // it. The editor then gets this ID back in grouped form.
    partnerIdCombo->clear();
    fillPartnerIds();
    partnerIdCombo->setEditText(formatClientId(partnerId));

    spdlog::info("Initiating session to partner: {} (with password)", partnerId);
    // Enabled again when the session comes back to Idle or Failed, as long as the client is still
    // logged in.
    connectButton->setEnabled(false);
    lastPartnerId = partnerId;
    lastPartnerPassword = password;
    // A fresh attempt. No earlier drop or disconnect counts, and the side is Master because this
    // window initiates.
    userDisconnected = false;
    sessionWasConnected = false;
    connectedAsMaster = false;
    sessionSide = SessionRole::Master;
    // A manual connect ends any reconnect countdown, so the tick can't start a second session
    // beside this one.
    reconnectTimer.stop();
    ipcClient->initiateSession(partnerId, password);
}

void MainWindow::onAuthenticated(const QString& clientId)
{
    idLabel->setText(formatClientId(clientId));
    // The password comes from the client's mirrored copy, which may already be known before
    // sessionPasswordChanged fires.
    passwordLabel->setText(ipcClient->mirroredSessionPassword());
    connectButton->setEnabled(true);
    disconnectButton->setEnabled(true);
    // Logged in but without the backend, no session can come in, so the line shows the retry state
    // instead of ready.
    if (ipcClient->isBackendReachable()) {
        setConnectionStatus(tr("Ready"), Green);
    } else {
        setConnectionStatus(tr("Server unavailable — retrying..."), Orange);
    }
    notify(tr("Ready. Your ID: %1").arg(formatClientId(clientId)), false);
}

void MainWindow::onSessionStateChanged(SessionState newState)
{
    // Taken before the switch. While a reconnect runs, the intermediate states leave the countdown
    // text in place.
    const bool reconnecting = reconnectTimer.isActive();
    // The last known role survives the client reporting None and is cleared only at Idle.
    // onSessionError still knows the side when the role has already gone.
    if (const SessionRole role = ipcClient->sessionRole(); role != SessionRole::None) {
        sessionSide = role;
    } else if (newState == SessionState::Idle) {
        sessionSide = SessionRole::None;
    }
    switch (newState) {
    case SessionState::Idle: {
        // While reconnecting, Idle is a gap between tries. The tick decides what happens next, and
        // the remote page stays up.
        if (reconnecting) {
            return;
        }
        switchToControlPanel();
        const bool authenticated = ipcClient->isAuthenticated();
        connectButton->setEnabled(authenticated);
        if (authenticated) {
            showOnlineStatus();
        }
        // Idle ends the session's memory: nothing is left to reconnect to.
        lastPartnerId.clear();
        lastPartnerPassword.clear();
        sessionWasConnected = false;
        connectedAsMaster = false;
        return;
    }
    case SessionState::Initiating:
        if (!reconnecting) {
            setConnectionStatus(tr("Initiating session..."), Blue);
        }
        return;
    case SessionState::Handshaking:
        if (!reconnecting) {
            setConnectionStatus(tr("Exchanging keys..."), Blue);
        }
        return;
    case SessionState::Connecting:
        if (!reconnecting) {
            setConnectionStatus(tr("Establishing transport..."), Blue);
        }
        return;
    case SessionState::Closing:
        if (!reconnecting) {
            setConnectionStatus(tr("Disconnecting..."), Orange);
        }
        return;
    case SessionState::Connected:
        // A connection, whether first or regained, ends the countdown.
        reconnectTimer.stop();
        sessionWasConnected = true;
        connectedAsMaster = ipcClient->sessionRole() == SessionRole::Master;
        setConnectionStatus(tr("Connected"), Green);
        if (connectedAsMaster) {
            // The Master sees the partner's screen; the Target gets the session card on the
            // control panel instead.
            switchToRemoteView();
            return;
        }
        connectFrame->hide();
        connectedFromLabel->setText(tr("Remote session"));
        uptimeLabel->setText(QStringLiteral("00:00:00"));
        targetFrame->show();
        // The monitor feeds the uptime shown on the Target's card through onStatsUpdated.
        qualityMonitor->start();
        setupChatDialog();
        setTraySessionActive(true);
        notify(tr("Remote session active — sharing your screen."), false);
        return;
    case SessionState::Failed:
        // Auto-reconnect needs all of these: this side was Master, the session had connected, the
        // user didn't end it, the partner is known, no reconnect is already running, and the
        // setting allows it.
        if (connectedAsMaster && sessionWasConnected && !userDisconnected && !lastPartnerId.isEmpty() && !reconnecting
            && settings->autoReconnect()) {
            startReconnection();
            return;
        }
        switchToControlPanel();
        connectButton->setEnabled(ipcClient->isAuthenticated());
        setConnectionStatus(tr("Session failed"), Red);
        notify(tr("Session failed."), true);
        // The credentials are forgotten here, so a later tick finds no partner and stops.
        lastPartnerId.clear();
        lastPartnerPassword.clear();
        sessionWasConnected = false;
        connectedAsMaster = false;
        return;
    }
}

void MainWindow::startReconnection()
{
    spdlog::info("Master session dropped — starting auto-reconnect");
    // The clock comes from `options`, so the window's timing can be driven by another clock.
    reconnectStartMs = options.nowMs();
    reconnectAttempts = 0;
    reconnectTimer.start();
    // The first try happens at once, not after the first 2 s tick.
    tryReconnectStep();
}

void MainWindow::tryReconnectStep()
{
    // The user ended it, or the session was forgotten: the countdown stops without a message.
    if (userDisconnected || lastPartnerId.isEmpty()) {
        reconnectTimer.stop();
        return;
    }
    const qint64 elapsed = options.nowMs() - reconnectStartMs;
    if (elapsed >= ReconnectWindowMs) {
        reconnectTimer.stop();
        setConnectionStatus(tr("Session failed"), Red);
        notify(tr("Reconnect failed after %1s.").arg(ReconnectWindowSeconds), true);
        return;
    }
    // Whole seconds left, by integer division. At 4500 ms elapsed, (30000 − 4500) / 1000 shows
    // "(25s)".
    setConnectionStatus(tr("Reconnecting... (%1s)").arg((ReconnectWindowMs - elapsed) / 1000), Orange);
    const SessionState state = ipcClient->sessionState();
    // A new try starts only after the last one has ended, and no more than the configured number
    // of tries within the window.
    if ((state == SessionState::Idle || state == SessionState::Failed)
        && reconnectAttempts < settings->maxReconnectAttempts()) {
        ++reconnectAttempts;
        spdlog::info("Auto-reconnect: re-initiating session to {}", lastPartnerId);
        ipcClient->initiateSession(lastPartnerId, lastPartnerPassword);
    }
}

void MainWindow::onDisconnectClicked()
{
    // Set first, so a Failed state that comes from ending the session is not taken as a drop to
    // reconnect from.
    userDisconnected = true;
    const SessionState state = ipcClient->sessionState();
    // During a countdown with no try in progress, there is nothing to end: only the status line is
    // put back. A try in progress is ended.
    if (reconnectTimer.isActive()) {
        reconnectTimer.stop();
        if (state == SessionState::Idle || state == SessionState::Failed) {
            showOnlineStatus();
        } else {
            ipcClient->endSession();
        }
        return;
    }
    if (state != SessionState::Idle) {
        ipcClient->endSession();
    }
}

void MainWindow::switchToRemoteView()
{
    // A new session starts on an empty view, never on the last picture of the one before.
    remoteView->clearPicture();
    pageStack->setCurrentIndex(1);
    remoteView->setViewingMode(true);
    qualityMonitor->start();

    // For example, 1920×1080 available gives 1280×720 (3 × 1920 ≥ 5120 and 3 × 1080 ≥ 2880).
    // 1366×768 gives three quarters: 1024×576.
    setMinimumSize(800, 600);
    int width = 1280;
    int height = 720;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        width = 3 * available.width() >= 5120 ? 1280 : available.width() * 3 / 4;
        height = 3 * available.height() >= 2880 ? 720 : available.height() * 3 / 4;
    }
    resize(width, height);
    setWindowTitle(QStringLiteral("Kivanto - Connected"));
    setTraySessionActive(true);
    setupChatDialog();
    // File transfer: a new file manager for each remote view; an open overwrite question goes with the old one.
    delete fileManagerDialog;
    fileManagerDialog = new FileManagerDialog(ipcClient, this);
}

void MainWindow::switchToControlPanel()
{
    // Leaving viewing mode before the page changes; what that mode does inside the view is its own
    // business.
    remoteView->setViewingMode(false);
    pageStack->setCurrentIndex(0);
    targetFrame->hide();
    connectFrame->show();
    qualityMonitor->stop();
    // Back to the panel's width, with a height the panel's size hint sets, so the window shrinks
    // from the remote view's size.
    setMinimumSize(ControlPanelWidth, 0);
    resize(ControlPanelWidth, sizeHint().height());
    setWindowTitle(baseTitle());
    setTraySessionActive(false);
    // The monitor list belonged to the partner just left; the next session reports its own count.
    monitorAction->setVisible(false);
    monitorMenu->clear();
    // Chat: the conversation ends with the session; the file manager stays until the next remote view.
    delete chatDialog;
    chatDialog = nullptr;
}

void MainWindow::onStatsUpdated(const ConnectionStats& stats)
{
    // Only the Target shows uptime. The null check covers calls before the panel has been built.
    if (ipcClient->sessionRole() != SessionRole::Target || uptimeLabel == nullptr) {
        return;
    }
    uptimeLabel->setText(uptimeText(stats.uptime_seconds));
}

void MainWindow::onFrameDecoded(std::shared_ptr<DecodedFrame> frame)
{
    // A null frame, or one arriving before the view exists, is dropped and not counted.
    if (remoteView == nullptr || !frame) {
        return;
    }
    // Counted for the quality monitor before the view takes the frame.
    qualityMonitor->recordFrameRendered();
    remoteView->updateFrame(std::move(frame));
}

void MainWindow::onSessionError(const QString& error)
{
    // One box at a time: errors that come in a row would otherwise stack up for the user to click away.
    if (sessionErrorBox) {
        // The newest error replaces the text of the open box, and the box comes to the front.
        sessionErrorBox->setText(error);
        sessionErrorBox->raise();
        return;
    }
    // Never exec(): this runs inside the IPC client's handling of a message, which a nested loop would hold.
    sessionErrorBox = new QMessageBox(QMessageBox::Warning, tr("Session Error"), error, QMessageBox::Ok, this);
    sessionErrorBox->setTextFormat(Qt::PlainText);
    sessionErrorBox->setAttribute(Qt::WA_DeleteOnClose);
    if (sessionSide == SessionRole::Target) {
        // The keyboard here is the remote user's: a box that took the focus would swallow the keys they inject
        // (and a space would press its OK). Modal windows are activated when shown, so this one is not modal.
        sessionErrorBox->setWindowModality(Qt::NonModal);
        sessionErrorBox->setAttribute(Qt::WA_ShowWithoutActivating);
        sessionErrorBox->show();
        return;
    }
    // open() makes the box window-modal without a nested loop. WA_DeleteOnClose clears the
    // QPointer, so the next error opens a new box.
    sessionErrorBox->open();
}

void MainWindow::showOnlineStatus()
{
    // Logged in is not enough: without the backend no session can come in.
    if (ipcClient->isBackendReachable()) {
        setConnectionStatus(tr("Online (Ready)"), Green);
    } else {
        setConnectionStatus(tr("Server unavailable — retrying..."), Orange);
    }
}

void MainWindow::onBackendReachableChanged()
{
    // A running session, or a reconnection, keeps its own status; the line follows the backend between sessions.
    const SessionState state = ipcClient->sessionState();
    // Only while logged in: before that, the status line shows the login's own progress.
    if (ipcClient->isAuthenticated() && !reconnectTimer.isActive()
        && (state == SessionState::Idle || state == SessionState::Failed)) {
        showOnlineStatus();
    }
}

void MainWindow::onServiceConnected()
{
    // A new link to the service: what the window showed belongs to the old one. Its STATE follows.
    idLabel->setText(tr("Connecting..."));
    setConnectionStatus(tr("Connecting..."), WarningOrange);
}

void MainWindow::onServiceDisconnected()
{
    // Every value shown came from the lost link. The session page goes too, since no frames can
    // come without the service.
    idLabel->setText(tr("Not connected"));
    passwordLabel->setText(QStringLiteral("------"));
    connectButton->setEnabled(false);
    disconnectButton->setEnabled(false);
    setConnectionStatus(tr("Service disconnected — reconnecting..."), Orange);
    switchToControlPanel();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    const SessionState state = ipcClient->sessionState();
    // Closing during a session ends the session and keeps the window on the control panel. A
    // second close then takes the path below.
    if (state != SessionState::Idle && state != SessionState::Failed) {
        ipcClient->endSession();
        switchToControlPanel();
        event->ignore();
        return;
    }
    // Without a tray host the icon still reports itself visible, and a hidden window could never come back.
    if (!settings->minimizeToTray() || trayIcon == nullptr || !trayIcon->isVisible()
        || !QSystemTrayIcon::isSystemTrayAvailable()) {
        event->accept();
        return;
    }
    // Hidden to the tray: the tray's show action brings the window back.
    hide();
    notify(tr("Application minimized to system tray."), false);
    event->ignore();
}

void MainWindow::setUpdateService(UpdateService* service)
{
    // A null service is allowed. The tray's update check and the banner's button then do nothing.
    updateService = service;
    if (service != nullptr) {
        connect(service, &UpdateService::downloadProgress, this, &MainWindow::onUpdateProgress);
        connect(service, &UpdateService::updateError, this, &MainWindow::onUpdateError);
    }
}

void MainWindow::showUpdateBanner(const QString& version, const QString& downloadUrl)
{
    // Only one banner: a later offer is ignored while one is shown.
    if (updateBanner) {
        return;
    }
    updateBanner = new QWidget(controlPanel);
    updateBanner->setStyleSheet(
        QStringLiteral("background-color: #1e3a5e; border: 1px solid #4da6ff; border-radius: 6px; padding: 8px;"));
    auto* bannerLayout = new QHBoxLayout(updateBanner);
    bannerLayout->setContentsMargins(10, 6, 10, 6);
    auto* text = new QLabel(tr("Update available: v%1").arg(version), updateBanner);
    text->setStyleSheet(QStringLiteral("color: #4da6ff; font-size: 12px; background: transparent;"));
    bannerLayout->addWidget(text);
    bannerLayout->addStretch();
    auto* button = new QPushButton(tr("Update Now"), updateBanner);
    button->setObjectName(QStringLiteral("primaryButton"));
    button->setFixedHeight(28);
    button->setStyleSheet(QStringLiteral("background-color: #4da6ff; color: #0d1b2a; font-weight: bold; border: none; "
                                         "border-radius: 4px; padding: 4px 14px; font-size: 12px;"));
    bannerLayout->addWidget(button);
    updateButton = button;
    // The download URL is captured per banner. The service is looked up at click time, so it may
    // be set or replaced after the banner appears.
    connect(button, &QPushButton::clicked, this, [this, button, downloadUrl] {
        button->setEnabled(false);
        // As wide as the longest progress text, so that the button keeps its place while the number grows.
        button->setText(tr("Downloading... %1%").arg(100));
        button->setMinimumWidth(button->sizeHint().width());
        button->setText(tr("Downloading..."));
        if (updateService) {
            updateService->downloadAndInstall(downloadUrl);
        }
    });
    // The banner goes at the top of the panel, above the header.
    if (auto* panelLayout = qobject_cast<QVBoxLayout*>(controlPanel->layout())) {
        panelLayout->insertWidget(0, updateBanner);
    }
    updateBanner->show(); // now rather than from the layout's queued call, so the panel's size hint counts it
    // At the minimum height the banner would squeeze the panel's buttons until their text is cut: grow instead.
    const int needed = height() - controlPanel->height() + controlPanel->sizeHint().height();
    // Only on the control panel: the remote page keeps the size it was given.
    if (pageStack->currentIndex() == 0 && height() < needed) {
        resize(width(), needed);
    }
}

void MainWindow::onUpdateProgress(int percent)
{
    // Nothing to update before a banner's button exists.
    if (updateButton != nullptr) {
        updateButton->setText(tr("Downloading... %1%").arg(percent));
    }
}

void MainWindow::onUpdateError(const QString& error)
{
    // The user may try again: a failed download wrote nothing, or removed what it wrote.
    if (updateButton != nullptr) {
        updateButton->setText(tr("Update Now"));
        updateButton->setEnabled(true);
    }
    // Reached from a network reply's handler: open(), never exec().
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Update Failed"), error, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::launchInstaller(const QString& installerPath)
{
    spdlog::info("Update artifact ready: {}", installerPath);
    const QString folder = QFileInfo(installerPath).absolutePath();
    bool started = false;
    // The folder is opened with the first of these programs that starts. Only when none does is
    // the desktop's handler for the folder used.
    for (const char* program : {"xdg-open", "nautilus", "dolphin", "nemo", "thunar"}) {
        if (QProcess::startDetached(QString::fromLatin1(program), {folder}, QDir::currentPath())) {
            started = true;
            break;
        }
    }
    if (!started) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
    // Reached from a network reply's handler: open(), never exec().
    auto* box = new QMessageBox(QMessageBox::Information, tr("Update Downloaded"),
                                tr("The new version has been downloaded to:\n\n%1\n\nReplace your existing %2 with "
                                   "this file and relaunch Kivanto to apply the update.")
                                    .arg(installerPath, QFileInfo(installerPath).fileName()),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::reportIssue(QLabel* link)
{
    // The link turns into a disabled progress note. repaint() draws it now, because the report
    // reads and writes the log files before control returns to the event loop.
    link->setText(QStringLiteral("<span style=\"color: #ffa726;\">%1</span>").arg(tr("Sending logs...")));
    link->setEnabled(false);
    link->repaint();
    // The label may be gone by the time the reply finishes. The guard then turns null, and
    // restoring the link is skipped.
    QPointer<QLabel> guard(link);
    submitHelpDeskReport(ipcClient->mirroredClientId(), this, [guard] {
        if (guard) {
            guard->setText(helpDeskLink());
            guard->setEnabled(true);
        }
    });
}

} // namespace kivanto
