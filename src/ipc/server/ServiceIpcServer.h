#pragma once

#include "ipc/protocol/IpcFrame.h"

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

class ApiClient;
class AuthController;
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
//
// Lives on the service's main thread; everything here runs in its event loop. A command's handler may run
// the event loop itself, so the read state is looked at again after every message.
class ServiceIpcServer : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint64_t SegmentBytes = 16'777'216; // each of the two segments (16 MiB)

    // Values that tests inject; the defaults are production's.
    struct Options {
        QString socketPath = QStringLiteral("/run/kivanto/service.sock"); // its folder is made when missing
        std::string frameSegmentName = "/kivanto_frame";
        std::string captureSegmentName = "/kivanto_capture";
    };

    // The collaborators are not owned and may be null (STATE then leaves out their members); those given must
    // outlive the server.
    ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings, ApiClient* api,
                     SignalingClient* signaling, QObject* parent = nullptr);
    ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings, ApiClient* api,
                     SignalingClient* signaling, const Options& options, QObject* parent = nullptr);
    ~ServiceIpcServer() override;

    // Listens and creates both segments; does nothing while listening. Failures are logged.
    void start();
    // Drops the agent, stops listening (the socket file goes) and releases the frame segment. Any number of
    // times.
    void stop();

    bool hasConnectedAgent() const;
    // Writes one message to the agent, or drops it silently without one. A payload above MaxIpcPayloadBytes
    // is dropped with a warning, the link stays up. Never throws (invalid UTF-8 is replaced).
    void sendToAgent(const nlohmann::json& message);
    // Closes the agent's connection and forgets it; empties the read buffer in every case.
    void disconnectAgent();
    // STATE, built from the collaborators as they are now.
    void sendStateUpdate();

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
    // Cuts a forgotten socket off and has it deleted, once no read handler of the server runs any more.
    void retire(QLocalSocket* socket);
    // The one call into the session engine's desktop-user setter.
    void setDesktopUser(std::optional<uid_t> uid);

    AuthController* authController;
    SessionManager* sessionManager;
    SettingsController* settingsController;
    [[maybe_unused]] ApiClient* apiClient;              // for the company list
    [[maybe_unused]] SignalingClient* signalingClient;  // kept, not used
    QLocalServer* server = nullptr;                     // child; null while not listening
    QLocalSocket* agentSocket = nullptr;                // the admitted client's connection; null when there is none
    IpcFrameReader readBuffer;                          // bytes from the agent not yet taken as a whole message
    int readDepth = 0;                                  // read handlers running (a handler may run the event loop)
    std::vector<QPointer<QLocalSocket>> retiredSockets; // forgotten while one ran; deleted once none runs
    QString companyName;
    std::unique_ptr<SharedFrameBuffer> frameBuffer;
    std::unique_ptr<SharedCaptureBuffer> captureBuffer;
    const Options options;
};

} // namespace kivanto
