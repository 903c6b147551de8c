#pragma once

#include "core/ConnectionStats.h"
#include "ipc/protocol/IpcFrame.h"

#include <QDateTime>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;

namespace kivanto {

class AgentClipboard;
class ApiClient;
class AuthController;
class ConnectionQualityMonitor;
struct DecodedFrame;
class SessionManager;
class SettingsController;
class SharedCaptureBuffer;
class SharedFrameBuffer;
class SignalingClient;

// The service's end of the local link to the desktop client (called the agent here): a UNIX socket that
// admits one client at a time (peer credentials, executable check), length-prefixed JSON both ways, and the
// two shared-memory segments. The socket's group is the trust boundary: only the owner and members of the
// service's group can connect at all.
//
// The admitted client's user is the desktop user: its uid (SO_PEERCRED) goes to the session engine at
// admission, and "no user" when the client goes away, so file transfer acts for that user and nobody else.
// Its desktop clipboard is the engine's clipboard (AgentClipboard), the service having none of its own.
//
// Lives on the service's main thread; everything here runs in its event loop. A command's handler may run
// the event loop itself, so the read state is looked at again after every message.
//
// The constructor wires the collaborators' signals to the messages for the client, every connection with the
// server as its context: the service destroys the server before the engine, whose destructor still signals.
class ServiceIpcServer : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint64_t SegmentBytes = 16'777'216; // each of the two segments (16 MiB)
    // Bytes that may wait in the socket for the client (4 MiB, four of the largest messages). A client that
    // reads keeps this near nothing, since the kernel's socket buffer takes the first few hundred KiB; one that
    // stops reading would otherwise grow the root service without bound. Past it the link is dropped.
    static constexpr qint64 MaxWaitingBytes = 4 * 1'048'576;
    // Above this many waiting bytes (256 KiB: on top of what the kernel holds, the client is well behind) FRAME
    // and STATS are dropped, not queued; the next one of each replaces it.
    static constexpr qint64 SupersededDropAboveBytes = 262'144;

    // Values that tests inject; the defaults are production's.
    struct Options {
        QString socketPath = QStringLiteral("/run/kivanto/service.sock"); // its folder is made when missing
        std::string frameSegmentName = "/kivanto_frame";
        std::string captureSegmentName = "/kivanto_capture";
    };

    // The collaborators are not owned and may be null (STATE then leaves out their members); those given must
    // outlive the server. Their signals are wired here.
    ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings, ApiClient* api,
                     SignalingClient* signaling, QObject* parent = nullptr);
    ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings, ApiClient* api,
                     SignalingClient* signaling, const Options& options, QObject* parent = nullptr);
    ~ServiceIpcServer() override;

    // Listens and creates both segments; does nothing while listening. Failures are logged; a segment that
    // could not be made is tried again each time a session starts (Initiating, Handshaking, Connecting).
    void start();
    // Drops the agent, stops listening (the socket file goes) and releases the frame segment. Any number of
    // times.
    void stop();

    bool hasConnectedAgent() const;
    // Writes one message to the agent, or drops it silently without one. A payload above MaxIpcPayloadBytes
    // is dropped with a warning, the link stays up. FRAME and STATS are dropped silently while more than
    // SupersededDropAboveBytes wait for the client; a message that would take the waiting bytes past
    // MaxWaitingBytes drops the link instead, with a warning. Never throws (invalid UTF-8 is replaced).
    void sendToAgent(const nlohmann::json& message);
    // Closes the agent's connection and forgets it; empties the read buffer in every case.
    void disconnectAgent();
    // STATE, built from the collaborators as they are now.
    void sendStateUpdate();
    // STATS follow the monitor's ticks; null detaches the one attached before. Not owned.
    void attachQualityMonitor(ConnectionQualityMonitor* monitor);

signals:
    void agentConnected();
    void agentDisconnected();
    void commandReceived(const nlohmann::json& command);

private slots:
    void onNewConnection();
    void onAgentReadyRead();
    void onAgentDisconnected();

private:
    void processIncomingData();
    void handlePayload(const std::string& payload);
    void processCommand(const nlohmann::json& command);
    void regeneratePassword();
    // While listening, creates each segment that is not there; one that still cannot be made is an error line.
    void createMissingSegments();

    // Messages to the client (ServiceIpcMessages.cpp).
    void wireCollaborators();
    void onAuthenticated(const QString& clientId, const QString& companyName);
    void onAuthenticationFailed(const QString& error);
    // A client admitted while the backend refuses or cannot be reached learns it at once, not at the next attempt.
    void resendAuthenticationFailure();
    // Likewise for a backend that cannot be reached while logged in.
    void resendBackendOutage();
    void onSessionStateChanged();
    void wireFileTransferSignals();
    void onFrameDecoded(std::shared_ptr<DecodedFrame> frame);
    void onStatsUpdated(const ConnectionStats& stats);
    void onChatMessageReceived(const QString& text, const QDateTime& sentAt);
    void onCompanyClientsReply(int status, const nlohmann::json& body);
    // A client admitted while this machine streams as Target: its capture starts again.
    void resumeCapture();
    // Sends a payload already serialised; false, and nothing sent, when it is above MaxIpcPayloadBytes. A
    // client with too much waiting loses the link here (true all the same: the caller has nothing to replace).
    bool sendPayload(const std::string& payload);
    // Cuts a forgotten socket off and has it deleted, once no read handler of the server runs any more.
    void retire(QLocalSocket* socket);
    // The one call into the session engine's desktop-user setter; a client that goes takes its clipboard along.
    void setDesktopUser(std::optional<uid_t> uid);

    AuthController* authController;
    SessionManager* sessionManager;
    SettingsController* settingsController;
    ApiClient* apiClient;                               // for the company list
    [[maybe_unused]] SignalingClient* signalingClient;  // kept, not used
    QLocalServer* server = nullptr;                     // child; null while not listening
    QLocalSocket* agentSocket = nullptr;                // the admitted client's connection; null when there is none
    IpcFrameReader readBuffer;                          // bytes from the agent not yet taken as a whole message
    int readDepth = 0;                                  // read handlers running (a handler may run the event loop)
    std::vector<QPointer<QLocalSocket>> retiredSockets; // forgotten while one ran; deleted once none runs
    QString companyName;
    std::optional<QString> authenticationFailure; // the last attempt's error while not logged in; none after a login
    QPointer<ConnectionQualityMonitor> qualityMonitor;
    std::unique_ptr<SharedFrameBuffer> frameBuffer;
    std::unique_ptr<SharedCaptureBuffer> captureBuffer;
    std::unique_ptr<AgentClipboard> agentClipboard; // the session engine's clipboard
    const Options options;
};

} // namespace kivanto
