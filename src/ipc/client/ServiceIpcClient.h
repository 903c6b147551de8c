#pragma once

#include "capture/IInputBackend.h"
#include "codec/DecodedFrame.h"
#include "core/ConnectionStats.h"
#include "core/FileEntry.h"
#include "core/InputEvent.h"
#include "core/SessionRole.h"
#include "core/SessionState.h"
#include "ipc/client/AgentCapturePipeline.h"
#include "ipc/protocol/IpcFrame.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalSocket;
class QTimer;

namespace kivanto {

class InputForwarder;
class SharedFrameBuffer;

// The desktop client's end of the local link to the service: length-prefixed JSON both ways, a mirror of the
// service's account and session state, the relay of its session messages as signals, and the read-out of
// decoded pictures from the frame segment.
//
// The service is checked before anything is sent to it: the socket's peer must be the service's uid, and the
// frame segment is read only when that uid owns it. Messages are handled one at a time, in order, never
// re-entered; a handler may run a nested event loop, and the socket is read again when it returns.
//
// After a link loss (not a close of its own: disconnect, a message too large, connectToService, the destructor)
// it reconnects on its own, after 1 s, doubling to 30 s, with no attempt while the socket file is missing. A new
// link resets the mirror, so the service's first STATE announces everything again.
//
// As the session agent of a Target it drives the capture pipeline and injects remote input; both stop when the
// link is lost, since no STOP_CAPTURE comes after a crash or an orderly service stop.
//
// Lives on the GUI thread.
class ServiceIpcClient : public QObject {
    Q_OBJECT

public:
    using InputBackendMaker = std::function<std::unique_ptr<IInputBackend>()>;

    // Values that tests inject; the defaults are production's.
    struct Options {
        QString socketPath = QStringLiteral("/run/kivanto/service.sock");
        std::string frameSegmentName = "/kivanto_frame";
        uid_t serviceUid = 0; // the service runs as root
        std::chrono::milliseconds firstReconnectDelay{1000};
        std::chrono::milliseconds maxReconnectDelay{30000};
        std::string captureSegmentName = "/kivanto_capture";
        AgentCapturePipeline::BackendMaker makeCaptureBackend = AgentCapturePipeline::Options{}.makeBackend;
        InputBackendMaker makeLibeiBackend = [] { return defaultLibeiBackend(); };
        InputBackendMaker makeXTestBackend = [] { return defaultXTestBackend(); };
    };

    explicit ServiceIpcClient(QObject* parent = nullptr);
    ServiceIpcClient(const Options& options, QObject* parent = nullptr);
    ~ServiceIpcClient() override;

    // Whether the service's socket file exists; makes no connection attempt.
    static bool isServiceRunning();
    static bool isServiceRunning(const QString& socketPath);

    static std::unique_ptr<IInputBackend> defaultLibeiBackend();
    static std::unique_ptr<IInputBackend> defaultXTestBackend();

    // Opens the link, waiting up to 3 s; true when the service answered and passed the peer check. Runs once
    // at start-up; never followed by a reconnection when it fails.
    bool connectToService();
    // Closes the link and the frame segment; no reconnection follows. Hides QObject::disconnect in this class.
    void disconnect();
    bool isConnected() const;
    // One message, when connected; dropped silently otherwise. A payload above the link's limit is not
    // written (the service would drop the link for it): one warning with its size.
    void sendCommand(const nlohmann::json& message);

    SessionState sessionState() const { return state; }
    bool unattendedAccessEnabled() const { return unattendedAccess; }
    // The rest of the mirror, as the main window reads it.
    SessionRole sessionRole() const { return role; }
    bool isAuthenticated() const { return deviceAuthenticated; }
    // False while the service says it cannot reach the backend (BACKEND_STATUS).
    bool isBackendReachable() const { return backendReachable; }
    QString mirroredClientId() const { return clientId; }
    QString mirroredSessionPassword() const { return sessionPassword; }
    QString mirroredPairingHash() const { return pairingHash; }

    void endSession();
    void sendInputEvent(const InputEvent& event);
    void regenerateEphemeralPassword();
    void requestCompanyClients();
    void clearSecurePassword();
    void setUnattendedAccess(bool enabled);
    void setClipboardSharing(bool enabled);
    void setDisplayMode(int mode);
    void setMonitorIndex(int monitorIndex);
    void switchRemoteMonitor(int monitorIndex);
    void sendSasToRemote();
    void setRemoteEncodeResolution(int width, int height);
    void initiateSession(const QString& targetId, const QString& password);
    void sendChatMessage(const QString& text);
    void setSecurePassword(const QString& password);
    void setSessionPassword(const QString& password);
    void requestDirectoryListing(const QString& path);
    void requestFileDownload(const QString& remotePath, const QString& localPath);
    void requestFileUpload(const QString& localPath, const QString& remotePath);
    // The desktop's clipboard changed and holds `text` now (empty: no text). A text more than one message of the
    // link carries is not sent: one warning with its size, never the text.
    void sendClipboardChanged(const QString& text);

    // One parsed message of the service. The JSON library's errors propagate to the caller.
    void processMessage(const nlohmann::json& message);
    // The picture FRAME announces, or null when there is no new one.
    std::shared_ptr<DecodedFrame> readFrameFromSharedMemory(const nlohmann::json& message);

signals:
    // The device is logged in at the backend: once per login (AUTH_STATUS; the STATE before it is not counted), and
    // once by the first STATE of a link that came after the login.
    void authenticated(const QString& clientId);
    // A registration or login failed (AUTH_FAILED); the service tries again by itself.
    void authenticationFailed(const QString& error);
    void backendReachableChanged(bool reachable);
    void stateChanged(kivanto::SessionState newState);
    void frameDecoded(std::shared_ptr<kivanto::DecodedFrame> frame);
    void sessionError(const QString& error);
    void statsUpdated(const kivanto::ConnectionStats& stats);
    void chatMessageReceived(const QString& from, const QString& text, const QDateTime& timestamp);
    void pairingHashChanged(const QString& hash);
    void sessionPasswordChanged(const QString& password);
    void hasSecurePasswordChanged(bool hasSecure);
    void connected();
    void disconnected();
    void companyNameChanged(const QString& companyName);
    void companyClientsReceived(const QString& companyName, const nlohmann::json& clients);
    void remoteMonitorCountReceived(int count);
    void remoteCaptureResolutionChanged(int width, int height);
    void keyFrameRequested();
    void fileDirectoryListed(const QString& path, const QList<kivanto::FileEntry>& entries);
    void fileDownloadProgress(const QString& path, int percent);
    void fileDownloadComplete(const QString& localPath);
    void fileUploadProgress(const QString& path, int percent);
    void fileUploadComplete();
    void fileError(const QString& error);
    // SET_CLIPBOARD: the session puts the partner's clipboard text on this desktop.
    void clipboardTextReceived(const QString& text);

private:
    // How a link came to be: connectToService waits for it, a reconnection does not.
    enum class Attempt { Blocking, Background };

    QLocalSocket* makeSocket();
    // The steps after the socket connected: peer check, frame segment, `connected`. False (and the socket
    // gone) when the peer is not the service.
    bool completeConnection(Attempt attempt);
    bool peerIsService();
    void onAttemptError(QLocalSocket* attempt);
    void dropSocket(QLocalSocket* gone);
    void onReadyRead();
    void processIncomingData();
    void handlePayload(const std::string& payload);
    void onSocketDisconnected();
    // Stops the capture and drops the input forwarder, with one line when there was something to stop.
    void stopAgent();
    // Reconnection, which never runs inside a message's handler.
    void onLinkLost();
    void scheduleReconnect();
    void attemptReconnect();
    void resetMirror();

    void applyState(const nlohmann::json& message);
    void applyAuthStatus(const nlohmann::json& message);
    void startCapture(const nlohmann::json& message);
    void injectInput(const nlohmann::json& message);
    // The backend for a new Connected period's forwarder, or null when none initialises.
    std::unique_ptr<IInputBackend> chooseInputBackend();

    QLocalSocket* socket = nullptr; // child; null before connectToService and after disconnect
    IpcFrameReader readBuffer;      // received bytes that do not form a whole message yet
    std::unique_ptr<SharedFrameBuffer> frameBuffer;

    QString clientId;
    QString sessionPassword;
    QString pairingHash;
    QString companyName;
    SessionState state = SessionState::Idle;
    SessionRole role = SessionRole::None;
    bool deviceAuthenticated = false;
    bool backendReachable = true;
    bool unattendedAccess = false;
    bool hasSecurePassword = false;
    std::uint64_t lastFrameId = 0;
    // The picture handed out last; its storage takes the next one once the view has let go of it.
    std::shared_ptr<DecodedFrame> lastPicture;
    std::unique_ptr<AgentCapturePipeline> capturePipeline;
    std::unique_ptr<InputForwarder> inputForwarder;
    bool libeiFailedThisPeriod = false; // one consent dialog per Connected period, not one per event

    int handlingDepth = 0;          // 1 while a pass over the socket runs; a nested readyRead only finds it busy
    bool linkLossPending = false;   // a loss reported during a pass, dealt with when the pass ends
    bool agentStopPending = false;  // the link closed by this object during a pass; capture stops when it ends
    bool attemptPending = false;    // a reconnection due during a pass, made when the pass ends
    bool linkEstablished = false;   // the socket passed the peer check
    bool firstStatePending = false; // no STATE yet on this link
    bool failedInSetup = false;     // the last Failed came while the session was being set up at the backend
    bool ownClose = false;          // the link is closed by this object, not lost (disconnect, destructor)
    std::vector<QPointer<QLocalSocket>> retiredSockets; // dropped while a pass ran; deleted after it
    QTimer* reconnectTimer = nullptr;                   // child
    std::chrono::milliseconds reconnectDelay;
    const Options options;
};

} // namespace kivanto
