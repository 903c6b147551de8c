#include "ipc/server/ServiceIpcServer.h"

#include "core/JsonFields.h"
#include "core/LogText.h"
#include "core/QtFormat.h"
#include "core/SessionState.h"
#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "ipc/protocol/IpcJson.h"
#include "ipc/protocol/IpcMessageType.h"
#include "ipc/server/AgentClipboard.h"
#include "ipc/server/AgentExecutable.h"
#include "session/SessionManager.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SharedFrameBuffer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace kivanto {

namespace {

using json = nlohmann::json;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

const char* roleName(SessionRole role)
{
    switch (role) {
    case SessionRole::Master:
        return "master";
    case SessionRole::Target:
        return "target";
    case SessionRole::None:
        break;
    }
    return "none";
}

// A connection that is not admitted: closed, and deleted once its events are done.
void reject(QLocalSocket* socket)
{
    socket->disconnectFromServer();
    socket->deleteLater();
}

std::string_view typeOf(const json& message)
{
    const auto type = message.is_object() ? message.find("type") : message.end();
    return type != message.end() && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                      : std::string_view();
}

} // namespace

ServiceIpcServer::ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings,
                                   ApiClient* api, SignalingClient* signaling, QObject* parent)
    : ServiceIpcServer(auth, session, settings, api, signaling, Options{}, parent)
{
}

ServiceIpcServer::ServiceIpcServer(AuthController* auth, SessionManager* session, SettingsController* settings,
                                   ApiClient* api, SignalingClient* signaling, const Options& options, QObject* parent)
    : QObject(parent)
    , authController(auth)
    , sessionManager(session)
    , settingsController(settings)
    , apiClient(api)
    , signalingClient(signaling)
    , options(options)
{
    agentClipboard = std::make_unique<AgentClipboard>(*this);
    wireCollaborators();
}

ServiceIpcServer::~ServiceIpcServer()
{
    stop();
    captureBuffer.reset();
    frameBuffer.reset();
}

void ServiceIpcServer::start()
{
    if (server) {
        return;
    }
    const QString& path = options.socketPath;
    QDir().mkpath(QFileInfo(path).path());
    QLocalServer::removeServer(path);

    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::GroupAccessOption);
    connect(server, &QLocalServer::newConnection, this, &ServiceIpcServer::onNewConnection);
    if (!server->listen(path)) {
        spdlog::error("ServiceIpcServer: listen failed: {}", server->errorString());
        delete server;
        server = nullptr;
        return;
    }
    // The group-access option alone leaves the owner without rights (mode 0070).
    if (::chmod(QFile::encodeName(path).constData(), 0660) != 0) {
        spdlog::warn("ServiceIpcServer: chmod 0660 on {} failed: {}", path, std::strerror(errno));
    }

    frameBuffer = std::make_unique<SharedFrameBuffer>();
    captureBuffer = std::make_unique<SharedCaptureBuffer>();
    createMissingSegments();

    spdlog::info("ServiceIpcServer: listening on {}", path);
}

void ServiceIpcServer::createMissingSegments()
{
    if (!server) {
        return;
    }
    // A name someone else holds may be free by the next session; until then streaming cannot work, and says so.
    if (frameBuffer && !frameBuffer->isOpen() && !frameBuffer->create(options.frameSegmentName, SegmentBytes)) {
        spdlog::error("ServiceIpcServer: no frame segment '{}'; trying again when a session starts",
                      options.frameSegmentName);
    }
    if (captureBuffer && !captureBuffer->isOpen() && !captureBuffer->create(options.captureSegmentName, SegmentBytes)) {
        spdlog::error("ServiceIpcServer: no capture segment '{}'; trying again when a session starts",
                      options.captureSegmentName);
    }
}

void ServiceIpcServer::stop()
{
    disconnectAgent();
    if (server) {
        server->close();
        delete server;
        server = nullptr;
    }
    frameBuffer.reset();
    spdlog::info("ServiceIpcServer: stopped");
}

bool ServiceIpcServer::hasConnectedAgent() const
{
    return agentSocket != nullptr && agentSocket->state() == QLocalSocket::ConnectedState;
}

void ServiceIpcServer::onNewConnection()
{
    QLocalSocket* socket = server ? server->nextPendingConnection() : nullptr;
    if (socket == nullptr) {
        return;
    }
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0) {
        spdlog::warn("ServiceIpcServer: no peer fd for credential check, rejecting");
        reject(socket);
        return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        spdlog::warn("ServiceIpcServer: SO_PEERCRED failed: {}, rejecting peer", std::strerror(errno));
        reject(socket);
        return;
    }
    spdlog::info("ServiceIpcServer: incoming agent uid={} gid={} pid={}", peer.uid, peer.gid, peer.pid);
    if (peer.uid == 0) {
        spdlog::warn("ServiceIpcServer: rejecting UID 0 peer");
        reject(socket);
        return;
    }

    const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
    std::array<char, 4096> target{}; // the terminating NUL included
    const ssize_t linkLength = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (linkLength < 0) {
        if (errno != EACCES) {
            spdlog::warn("ServiceIpcServer: readlink({}) failed: {}, rejecting peer", link, std::strerror(errno));
            reject(socket);
            return;
        }
        // The service may not look at the peer's process (Yama, or a service that is not root): the socket's
        // group and the uid check above are all that is left.
        spdlog::warn("ServiceIpcServer: cannot readlink({}) (Yama-restricted: {}); accepting on group-membership "
                     "trust boundary",
                     link, std::strerror(errno));
    } else {
        // The peer names its own executable: logged escaped, so a name with a newline forges no line.
        const std::string_view exe(target.data(), static_cast<std::size_t>(linkLength));
        if (!isAgentExecutable(exe)) {
            spdlog::warn("ServiceIpcServer: rejecting peer pid={} with exe='{}'", peer.pid, escapeForLog(exe));
            reject(socket);
            return;
        }
        spdlog::debug("ServiceIpcServer: peer exe='{}' accepted", escapeForLog(exe));
    }

    if (agentSocket != nullptr) {
        spdlog::warn("ServiceIpcServer: rejecting second agent connection");
        reject(socket);
        return;
    }

    // Owned by the server object from here on, so that stop() deleting the listener leaves it to retire().
    socket->setParent(this);
    agentSocket = socket;
    readBuffer.clear();
    setDesktopUser(peer.uid);
    connect(socket, &QLocalSocket::readyRead, this, &ServiceIpcServer::onAgentReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &ServiceIpcServer::onAgentDisconnected);
    spdlog::info("ServiceIpcServer: agent connected");
    emit agentConnected();
    sendStateUpdate();
    resendAuthenticationFailure();
    resendBackendOutage();
    resumeCapture();
}

void ServiceIpcServer::onAgentReadyRead()
{
    ++readDepth;
    processIncomingData();
    if (--readDepth == 0) {
        for (const QPointer<QLocalSocket>& socket : std::exchange(retiredSockets, {})) {
            if (socket) {
                socket->deleteLater();
            }
        }
    }
}

void ServiceIpcServer::processIncomingData()
{
    // Qt's local socket does not announce bytes again that arrived while its readyRead handler ran (also in a
    // loop a command ran), so the socket is read once more after every message until nothing is left. One
    // message at a time: a handler may drop the agent, or another may have been admitted when it returns.
    while (agentSocket != nullptr) {
        if (agentSocket->bytesAvailable() > 0) {
            readBuffer.append(agentSocket->readAll());
        }
        const IpcFrameReader::Result next = readBuffer.next();
        if (next.status == IpcFrameReader::Status::NeedMore) {
            return;
        }
        if (next.status == IpcFrameReader::Status::TooLarge) {
            spdlog::warn("ServiceIpcServer: message too large ({}), disconnecting", next.length);
            disconnectAgent();
            return;
        }
        handlePayload(next.payload);
    }
}

void ServiceIpcServer::handlePayload(const std::string& payload)
{
    std::string error;
    const std::optional<json> command = parseIpcPayload(payload, &error);
    if (!command) {
        spdlog::warn("ServiceIpcServer: invalid JSON: {}", error);
        return;
    }
    // No exception leaves the socket's slot: a bad message is dropped and the link stays up.
    try {
        processCommand(*command);
    } catch (const json::exception& failure) {
        spdlog::warn("ServiceIpcServer: invalid JSON: {}", ipcErrorText(failure.what()));
    } catch (const std::exception& failure) {
        spdlog::error("ServiceIpcServer: command failed: {}", ipcErrorText(failure.what()));
    }
}

void ServiceIpcServer::onAgentDisconnected()
{
    // Connected only to the admitted socket, and cut before that socket is forgotten anywhere else.
    QLocalSocket* socket = agentSocket;
    if (socket == nullptr) {
        return;
    }
    spdlog::info("ServiceIpcServer: agent disconnected");
    retire(socket);
    agentSocket = nullptr;
    readBuffer.clear();
    setDesktopUser(std::nullopt);
    emit agentDisconnected();
}

void ServiceIpcServer::disconnectAgent()
{
    if (QLocalSocket* socket = agentSocket) {
        // With nothing left to write this emits disconnected at once, and onAgentDisconnected forgets the
        // socket; otherwise it is forgotten here, and its later disconnected reaches nobody.
        socket->disconnectFromServer();
        if (agentSocket == socket) {
            retire(socket);
            agentSocket = nullptr;
            setDesktopUser(std::nullopt);
        }
    }
    readBuffer.clear();
}

void ServiceIpcServer::sendToAgent(const json& message)
{
    if (!hasConnectedAgent()) {
        return;
    }
    const std::string_view type = typeOf(message);
    // A FRAME or STATS only tells what is new now, and the next one replaces it: a client that is behind gets
    // the messages that carry a change first.
    if ((type == ipc::message::Frame || type == ipc::message::Stats)
        && agentSocket->bytesToWrite() > SupersededDropAboveBytes) {
        return;
    }
    const std::string payload = compactJson(message);
    if (!sendPayload(payload)) {
        spdlog::warn("ServiceIpcServer: outgoing {} too large ({} bytes), not sent", type, payload.size());
    }
}

bool ServiceIpcServer::sendPayload(const std::string& payload)
{
    // The client would drop the link for good; dropping the message keeps it.
    if (payload.size() > MaxIpcPayloadBytes) {
        return false;
    }
    if (!hasConnectedAgent()) {
        return true;
    }
    const QByteArray frame = writeIpcFrame(payload);
    const qint64 waiting = agentSocket->bytesToWrite();
    if (waiting + frame.size() > MaxWaitingBytes) {
        // What waits goes with the link: it would hold a close back until the client reads.
        spdlog::warn("ServiceIpcServer: client not reading ({} bytes waiting), disconnecting", waiting);
        agentSocket->abort();
        disconnectAgent();
        return true;
    }
    agentSocket->write(frame);
    agentSocket->flush();
    return true;
}

void ServiceIpcServer::sendStateUpdate()
{
    json state{{"type", ipc::message::State}};
    state["authenticated"] = authController != nullptr && authController->isAuthenticated();
    if (authController) {
        state["client_id"] = utf8(authController->clientId());
        state["session_password"] = utf8(authController->sessionPassword());
        state["pairing_hash"] = utf8(authController->pairingHash());
        if (settingsController) {
            const QString saved = settingsController->savedSessionPassword();
            state["has_secure_password"] = !saved.isEmpty() && saved == authController->sessionPassword();
        }
    }
    if (sessionManager) {
        SessionState shown = sessionManager->state();
        // Until a message of the peer has opened, its password is unproven: the transport is up, yet the
        // session is not presented, nor remembered for reconnection.
        if (shown == SessionState::Connected && !sessionManager->isPeerAuthenticated()) {
            shown = SessionState::Connecting;
        }
        state["session_state"] = utf8(sessionStateToString(shown));
        state["session_id"] = utf8(sessionManager->sessionId());
        state["remote_client_id"] = utf8(sessionManager->peerClientId());
        state["transport_method"] = utf8(sessionManager->transportMethod());
        state["session_role"] = roleName(sessionManager->role());
    }
    state["company_name"] = utf8(companyName);
    if (settingsController) {
        state["clipboard_sharing"] = settingsController->clipboardSharingEnabled();
        state["display_mode"] = settingsController->displayMode();
        state["capture_monitor"] = settingsController->captureMonitorIndex();
        state["unattended_access"] = settingsController->unattendedAccessEnabled();
    }
    sendToAgent(state);
}

void ServiceIpcServer::retire(QLocalSocket* socket)
{
    disconnect(socket, nullptr, this, nullptr);
    // A handler that ran the event loop may have lost the link: the socket's own readyRead emission is then
    // still on the stack, and a deletion the nested loop carried out would pull it from under it.
    if (readDepth > 0) {
        retiredSockets.emplace_back(socket);
    } else {
        socket->deleteLater();
    }
}

void ServiceIpcServer::setDesktopUser(std::optional<uid_t> uid)
{
    if (!uid) {
        agentClipboard->forget();
    }
    if (sessionManager) {
        sessionManager->setDesktopUser(uid);
    }
}

} // namespace kivanto
