/*
 * Connects the desktop agent to the local service over a local socket and trades length-framed
 * JSON messages with it. A link counts only once SO_PEERCRED shows the listener runs as the
 * service's uid. Incoming messages update a mirror of the session (ID, passwords, state, role) and
 * raise signals. They also drive the capture pipeline, the input forwarder and frame reads from
 * the shared segment, which go through its descriptor. While a readyRead pass is running
 * (handlingDepth above zero), socket deletion, agent stop, link-loss handling and reconnect
 * attempts are only flagged, and onReadyRead carries them out once the pass ends. A lost link
 * schedules reconnect attempts whose delay doubles up to a cap.
 */
#include "ipc/client/ServiceIpcClient.h"

#include "capture/InputForwarder.h"
#include "capture/LibeiInputBackend.h"
#include "capture/XTestInputBackend.h"
#include "core/JsonFields.h"
#include "core/Limits.h"
#include "core/QtFormat.h"
#include "core/StageClock.h"
#include "ipc/client/FrameReadout.h"
#include "ipc/protocol/IpcClipboardText.h"
#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcJson.h"
#include "ipc/protocol/IpcMessage.h"
#include "ipc/protocol/IpcMessageType.h"
#include "shm/SharedFrameBuffer.h"

#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace kivanto {

namespace {

using json = nlohmann::json;

// Bounds only the blocking connectToService; background reconnect attempts are never waited for.
constexpr int ConnectTimeoutMs = 3000;

// QString::toStdString yields UTF-8, which is the encoding every string field sent to the service
// uses.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The match is exact and case-sensitive; any text not in the table, including an empty one, falls
// back to Idle.
SessionState stateFromText(const QString& text)
{
    static const std::pair<const char*, SessionState> states[] = {
        {"Idle", SessionState::Idle},
        {"Initiating", SessionState::Initiating},
        {"Handshaking", SessionState::Handshaking},
        {"Connecting", SessionState::Connecting},
        {"Connected", SessionState::Connected},
        {"Closing", SessionState::Closing},
        {"Failed", SessionState::Failed},
    };
    for (const auto& [name, value] : states) {
        if (text == QLatin1String(name)) {
            return value;
        }
    }
    return SessionState::Idle;
}

// Only the exact lowercase texts map to a role, so "Master" or an empty text gives None.
SessionRole roleFromText(const QString& text)
{
    if (text == QLatin1String("master")) {
        return SessionRole::Master;
    }
    if (text == QLatin1String("target")) {
        return SessionRole::Target;
    }
    return SessionRole::None;
}

// Every outgoing message starts as an object holding only "type"; the senders below add their
// fields to it before sendCommand.
json command(std::string_view type)
{
    return json{{"type", type}};
}

// Registers the types that signals carry, so queued connections can copy them across threads; each
// constructor runs it, and registering a type again is harmless.
void registerMetaTypes()
{
    qRegisterMetaType<SessionState>();
    qRegisterMetaType<std::shared_ptr<DecodedFrame>>();
    qRegisterMetaType<ConnectionStats>();
    qRegisterMetaType<QList<FileEntry>>();
    qRegisterMetaType<nlohmann::json>();
}

} // namespace

ServiceIpcClient::ServiceIpcClient(QObject* parent)
    : ServiceIpcClient(Options{}, parent)
{
}

// The reconnect timer is single-shot, so each scheduleReconnect leads to exactly one
// attemptReconnect.
ServiceIpcClient::ServiceIpcClient(const Options& options, QObject* parent)
    : QObject(parent)
    , reconnectTimer(new QTimer(this))
    , reconnectDelay(options.firstReconnectDelay)
    , options(options)
{
    registerMetaTypes();
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &ServiceIpcClient::attemptReconnect);
}

ServiceIpcClient::~ServiceIpcClient()
{
    // Set first, so the disconnected notification raised while the socket closes below neither
    // reports a loss nor schedules a reconnect.
    ownClose = true;
    reconnectTimer->stop();
    disconnect();
    // The mirrored credentials are cleared explicitly, before the agent's parts and the frame
    // segment are released.
    clientId.clear();
    sessionPassword.clear();
    pairingHash.clear();
    companyName.clear();
    inputForwarder.reset();
    capturePipeline.reset();
    frameBuffer.reset();
}

std::unique_ptr<IInputBackend> ServiceIpcClient::defaultLibeiBackend()
{
    return std::make_unique<LibeiInputBackend>();
}

std::unique_ptr<IInputBackend> ServiceIpcClient::defaultXTestBackend()
{
    return std::make_unique<XTestInputBackend>();
}

bool ServiceIpcClient::isServiceRunning()
{
    // This only checks that the socket file exists at the default path; a file left behind by a
    // stopped service also counts as running.
    return isServiceRunning(Options{}.socketPath);
}

bool ServiceIpcClient::isServiceRunning(const QString& socketPath)
{
    return QFile::exists(socketPath);
}

QLocalSocket* ServiceIpcClient::makeSocket()
{
    auto* made = new QLocalSocket(this);
    connect(made, &QLocalSocket::readyRead, this, &ServiceIpcClient::onReadyRead);
    // The lambda compares against the current socket, so a late notification from a socket that
    // was already replaced is ignored.
    connect(made, &QLocalSocket::disconnected, this, [this, made] {
        if (made == socket) {
            onSocketDisconnected();
        }
    });
    // Each new socket starts as an attempt: the connected and error handlers in attemptReconnect
    // act only while this stays false.
    linkEstablished = false;
    return made;
}

bool ServiceIpcClient::connectToService()
{
    // Whatever goes here is closed on purpose: no reconnection follows from it.
    reconnectTimer->stop();
    if (socket) {
        // An existing link is closed through disconnect, which also stops the agent and, with
        // ownClose set, schedules nothing.
        disconnect();
    }
    socket = makeSocket();
    socket->connectToServer(options.socketPath, QIODevice::ReadWrite);
    // This blocks the calling thread for up to ConnectTimeoutMs; on failure the socket is cut from
    // its slots and deleted at once, and no retry follows because the timer was stopped above.
    if (!socket->waitForConnected(ConnectTimeoutMs)) {
        spdlog::warn("ServiceIpcClient: connect failed: {}", socket->errorString());
        QLocalSocket* failed = std::exchange(socket, nullptr);
        QObject::disconnect(failed, nullptr, this, nullptr);
        delete failed;
        return false;
    }
    return completeConnection(Attempt::Blocking);
}

bool ServiceIpcClient::peerIsService()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED reports the credentials of the process that owns the listening end; only its uid
    // is compared, and the pid appears only in the log.
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        spdlog::warn("ServiceIpcClient: connect failed: SO_PEERCRED: {}", std::strerror(errno));
        return false;
    }
    if (peer.uid != options.serviceUid) {
        // Anyone who got the socket path first would otherwise be handed keystrokes and passwords.
        spdlog::warn("ServiceIpcClient: connect failed: the listener is uid {} pid {}, not the service's uid {}",
                     peer.uid, peer.pid, options.serviceUid);
        return false;
    }
    return true;
}

// Shared by the blocking and background paths: a refused peer is aborted and released through
// dropSocket, so it is never deleted under a running handler.
bool ServiceIpcClient::completeConnection(Attempt attempt)
{
    if (!peerIsService()) {
        QLocalSocket* refused = std::exchange(socket, nullptr);
        QObject::disconnect(refused, nullptr, this, nullptr);
        refused->abort();
        dropSocket(refused);
        return false;
    }
    linkEstablished = true;
    spdlog::info("ServiceIpcClient: connected to service");
    frameBuffer = std::make_unique<SharedFrameBuffer>();
    // A segment that is not there yet is not fatal: readFrameFromSharedMemory tries to open it
    // again on each FRAME.
    if (!frameBuffer->open(options.frameSegmentName, options.serviceUid, SegmentAccess::Descriptor)) {
        spdlog::info("ServiceIpcClient: shared frame buffer not yet available");
        frameBuffer.reset();
    }
    readBuffer.clear();
    // Frame IDs start over with a new link; 0 means nothing taken yet, so the first picture of the
    // new link is accepted.
    lastFrameId = 0;
    // Lets applyState recognise the first STATE of this link, the only one that reports a login
    // made before the link existed.
    firstStatePending = true;
    if (attempt == Attempt::Background) {
        // Only a background reconnect clears the mirror, so values from the lost link are not
        // shown as current; a blocking connect keeps them.
        resetMirror();
    }
    emit connected();
    return true;
}

// ownClose is restored to its earlier value at the end, so within the destructor it stays true,
// and elsewhere a later loss from the far side is again handled as a loss.
void ServiceIpcClient::disconnect()
{
    // Closed on purpose (also for a message too large): the disconnected notification it raises is no loss, and
    // no reconnection follows. The destructor's flag stays set.
    const bool closingBefore = std::exchange(ownClose, true);
    // A link this object closes is gone for the agent too.
    if (handlingDepth == 0) {
        stopAgent();
    } else {
        // Inside a handler the stop waits until onReadyRead ends the pass, so a handler does not
        // lose the pipeline or forwarder it is using.
        agentStopPending = true;
    }
    frameBuffer.reset();
    if (QLocalSocket* closing = socket) {
        closing->disconnectFromServer();
        // Bytes still unwritten would hold the close (and its notification) back; none of them matter now.
        if (closing->state() != QLocalSocket::UnconnectedState) {
            closing->abort();
        }
        // disconnectFromServer and abort may emit disconnected synchronously, and a slot on this
        // object's disconnected signal may already have replaced or cleared socket; only a socket
        // that is still current is released here.
        if (socket == closing) {
            socket = nullptr;
            QObject::disconnect(closing, nullptr, this, nullptr);
            dropSocket(closing);
        }
    }
    readBuffer.clear();
    lastFrameId = 0;
    ownClose = closingBefore;
}

void ServiceIpcClient::dropSocket(QLocalSocket* gone)
{
    // A handler may have run the event loop and lost the link inside it: the socket's readyRead emission is then
    // still on the stack, and a deletion that nested loop carried out would pull the socket from under it.
    if (handlingDepth > 0) {
        // Held as QPointer, so a socket that is destroyed in the meantime is skipped when
        // onReadyRead releases the retired ones.
        retiredSockets.emplace_back(gone);
    } else {
        gone->deleteLater();
    }
}

bool ServiceIpcClient::isConnected() const
{
    return socket != nullptr && socket->state() == QLocalSocket::ConnectedState;
}

// Commands are dropped without notice while no link is up; nothing is queued for a later link.
void ServiceIpcClient::sendCommand(const json& message)
{
    if (!isConnected()) {
        return;
    }
    const std::string payload = compactJson(message);
    if (payload.size() > MaxIpcPayloadBytes) {
        // The service drops the link for it; dropping the command keeps the link.
        const auto type = message.is_object() ? message.find("type") : message.end();
        spdlog::warn("ServiceIpcClient: outgoing {} too large ({} bytes), not sent",
                     type != message.end() && type->is_string() ? type->get_ref<const std::string&>() : "",
                     payload.size());
        return;
    }
    socket->write(writeIpcFrame(payload));
    // Pushes the bytes out now instead of waiting for the event loop to write them.
    socket->flush();
}

void ServiceIpcClient::onReadyRead()
{
    // A nested event loop run by a handler may deliver readyRead again; that call returns here,
    // and processIncomingData picks up the new bytes itself.
    if (socket == nullptr || handlingDepth > 0) {
        // Busy: the running pass reads the socket again once its handler returns.
        return;
    }
    ++handlingDepth;
    processIncomingData();
    --handlingDepth;
    // Deletions, agent stop, link-loss handling and the reconnect attempt flagged during the pass
    // run here, each once, in this order, after the handler stack has unwound.
    for (const QPointer<QLocalSocket>& retired : std::exchange(retiredSockets, {})) {
        if (retired) {
            retired->deleteLater();
        }
    }
    if (std::exchange(agentStopPending, false)) {
        stopAgent();
    }
    if (std::exchange(linkLossPending, false)) {
        onLinkLost();
    }
    if (std::exchange(attemptPending, false)) {
        attemptReconnect();
    }
}

// A loss from the far side leaves socket set, so messages already received are still handled; only
// disconnect or attemptReconnect clear socket, which ends the loop.
void ServiceIpcClient::processIncomingData()
{
    // Qt's local socket does not announce again bytes that came while its readyRead handler ran (also in a
    // nested loop a handler ran), so the socket is read after every message until nothing is left, also once
    // the link is gone.
    while (socket != nullptr) {
        if (socket->bytesAvailable() > 0) {
            readBuffer.append(socket->readAll());
        }
        // Each call yields at most one complete frame from the bytes gathered so far; a partial
        // frame reports NeedMore and waits for the next readyRead.
        IpcFrameReader::Result next = readBuffer.next();
        if (next.status == IpcFrameReader::Status::NeedMore) {
            return;
        }
        if (next.status == IpcFrameReader::Status::TooLarge) {
            spdlog::warn("ServiceIpcClient: message too large ({})", next.length);
            // A frame too large to read leaves the stream unusable, so the link is closed on
            // purpose and no reconnect is scheduled.
            disconnect();
            return;
        }
        // A link that carried a message worked: the next loss starts the delays from the beginning.
        reconnectDelay = options.firstReconnectDelay;
        handlePayload(next.payload);
    }
}

// Malformed JSON, and JSON exceptions raised while a message's fields are read, are logged and the
// message is skipped, so the link stays up.
void ServiceIpcClient::handlePayload(const std::string& payload)
{
    std::string error;
    const std::optional<json> message = parseIpcPayload(payload, &error);
    if (!message) {
        spdlog::warn("ServiceIpcClient: invalid JSON: {}", error);
        return;
    }
    try {
        processMessage(*message);
    } catch (const json::exception& failure) {
        spdlog::warn("ServiceIpcClient: invalid JSON: {}", ipcErrorText(failure.what()));
    }
}

void ServiceIpcClient::onSocketDisconnected()
{
    spdlog::info("ServiceIpcClient: disconnected from service");
    // Listeners are told of every close, including one this object made; only a loss from the far
    // side goes on to a reconnect.
    emit disconnected();
    if (ownClose) {
        return;
    }
    if (handlingDepth > 0) {
        linkLossPending = true;
    } else {
        onLinkLost();
    }
}

// The pipeline object is stopped but kept for the next START_CAPTURE, while the forwarder is
// destroyed; the log line appears only when one of them was active.
void ServiceIpcClient::stopAgent()
{
    // Nobody reads the segment or sends input any more; a new link brings a new START_CAPTURE.
    if ((capturePipeline && capturePipeline->isRunning()) || inputForwarder) {
        spdlog::info("ServiceIpcClient: link to the service lost, stopping capture and input");
        if (capturePipeline) {
            capturePipeline->stop();
        }
        inputForwarder.reset();
    }
}

void ServiceIpcClient::onLinkLost()
{
    stopAgent();
    // A timer already running keeps its time, and the delay is not doubled a second time for the
    // same loss.
    if (!reconnectTimer->isActive()) {
        scheduleReconnect();
    }
}

// Example with a first delay of 500 ms and a cap of 4000 ms: attempts follow after 500, 1000,
// 2000, 4000, 4000 ms. Any message received resets the delay in processIncomingData.
void ServiceIpcClient::scheduleReconnect()
{
    reconnectTimer->start(reconnectDelay);
    reconnectDelay = std::min(reconnectDelay * 2, options.maxReconnectDelay);
}

void ServiceIpcClient::attemptReconnect()
{
    if (handlingDepth > 0) {
        // Never inside a message's handler: it runs when the pass has ended.
        attemptPending = true;
        return;
    }
    // Any socket left from the last link or attempt is cut from its slots before it closes, so its
    // disconnected signal cannot report a second loss.
    if (QLocalSocket* lost = std::exchange(socket, nullptr)) {
        QObject::disconnect(lost, nullptr, this, nullptr);
        lost->abort();
        dropSocket(lost);
    }
    frameBuffer.reset();
    readBuffer.clear();
    // No socket file means nothing is listening, so no socket is made and the next attempt is
    // scheduled right away.
    if (!QFile::exists(options.socketPath)) {
        scheduleReconnect();
        return;
    }
    // Not waited for: a listening service answers at once, a missing or stale socket fails at once.
    QLocalSocket* attempt = makeSocket();
    socket = attempt;
    connect(attempt, &QLocalSocket::connected, this, [this, attempt] {
        // linkEstablished keeps the link from being completed twice; a peer with the wrong uid
        // counts as a failed attempt and leads to the next delay.
        if (attempt == socket && !linkEstablished && !completeConnection(Attempt::Background)) {
            scheduleReconnect();
        }
    });
    connect(attempt, &QLocalSocket::errorOccurred, this, [this, attempt] { onAttemptError(attempt); });
    attempt->connectToServer(options.socketPath, QIODevice::ReadWrite);
}

void ServiceIpcClient::onAttemptError(QLocalSocket* attempt)
{
    // Errors from an old attempt, or from a link that is already up, are left to the disconnected
    // path.
    if (attempt != socket || linkEstablished) {
        return; // a link that was up reports its end through disconnected
    }
    spdlog::warn("ServiceIpcClient: connect failed: {}", attempt->errorString());
    socket = nullptr;
    QObject::disconnect(attempt, nullptr, this, nullptr);
    attempt->deleteLater();
    scheduleReconnect();
}

// backendReachable starts as true, so the server is not reported unreachable until the service
// says so.
void ServiceIpcClient::resetMirror()
{
    clientId.clear();
    sessionPassword.clear();
    pairingHash.clear();
    companyName.clear();
    state = SessionState::Idle;
    libeiFailedThisPeriod = false;
    role = SessionRole::None;
    deviceAuthenticated = false;
    backendReachable = true;
    failedInSetup = false;
    unattendedAccess = false;
    hasSecurePassword = false;
}

// Senders.

void ServiceIpcClient::endSession()
{
    sendCommand(command(ipc::command::Disconnect));
}

void ServiceIpcClient::sendInputEvent(const InputEvent& event)
{
    json message = command(ipc::command::Input);
    message["event"] = inputEventToJson(event);
    sendCommand(message);
}

void ServiceIpcClient::regenerateEphemeralPassword()
{
    sendCommand(command(ipc::command::RegeneratePassword));
}

void ServiceIpcClient::requestCompanyClients()
{
    sendCommand(command(ipc::command::GetCompanyClients));
}

void ServiceIpcClient::clearSecurePassword()
{
    sendCommand(command(ipc::command::ClearSecurePassword));
}

void ServiceIpcClient::setUnattendedAccess(bool enabled)
{
    json message = command(ipc::command::SetUnattendedAccess);
    message["enabled"] = enabled;
    sendCommand(message);
}

void ServiceIpcClient::setClipboardSharing(bool enabled)
{
    json message = command(ipc::command::SetClipboardSharing);
    message["enabled"] = enabled;
    sendCommand(message);
}

void ServiceIpcClient::setDisplayMode(int mode)
{
    json message = command(ipc::command::SetDisplayMode);
    message["mode"] = mode;
    sendCommand(message);
}

void ServiceIpcClient::setMonitorIndex(int monitorIndex)
{
    json message = command(ipc::command::SetMonitor);
    message["monitor_index"] = monitorIndex;
    sendCommand(message);
}

void ServiceIpcClient::switchRemoteMonitor(int monitorIndex)
{
    json message = command(ipc::command::SwitchRemoteMonitor);
    message["monitor_index"] = monitorIndex;
    sendCommand(message);
}

void ServiceIpcClient::sendSasToRemote()
{
    sendCommand(command(ipc::command::SendSasToRemote));
}

void ServiceIpcClient::setRemoteEncodeResolution(int width, int height)
{
    json message = command(ipc::command::SetRemoteEncodeResolution);
    message["width"] = width;
    message["height"] = height;
    sendCommand(message);
}

void ServiceIpcClient::initiateSession(const QString& targetId, const QString& password)
{
    json message = command(ipc::command::Connect);
    message["target_id"] = utf8(targetId);
    message["password"] = utf8(password);
    sendCommand(message);
}

void ServiceIpcClient::sendChatMessage(const QString& text)
{
    json message = command(ipc::command::ChatSend);
    message["text"] = utf8(text);
    sendCommand(message);
}

void ServiceIpcClient::setSecurePassword(const QString& password)
{
    json message = command(ipc::command::SetSecurePassword);
    message["password"] = utf8(password);
    sendCommand(message);
}

// Uses the same command as setSecurePassword; no separate session-password command is sent.
void ServiceIpcClient::setSessionPassword(const QString& password)
{
    setSecurePassword(password);
}

void ServiceIpcClient::requestDirectoryListing(const QString& path)
{
    json message = command(ipc::command::FileListDir);
    message["path"] = utf8(path);
    sendCommand(message);
}

void ServiceIpcClient::requestFileDownload(const QString& remotePath, const QString& localPath)
{
    json message = command(ipc::command::FileDownload);
    message["remote_path"] = utf8(remotePath);
    message["local_path"] = utf8(localPath);
    sendCommand(message);
}

void ServiceIpcClient::requestFileUpload(const QString& localPath, const QString& remotePath)
{
    json message = command(ipc::command::FileUpload);
    message["local_path"] = utf8(localPath);
    message["remote_path"] = utf8(remotePath);
    sendCommand(message);
}

void ServiceIpcClient::sendClipboardChanged(const QString& text)
{
    std::string utf8 = text.toStdString();
    // The text's own encoded size is checked against the clipboard limit before the message is
    // built, so an oversized text never reaches the overall payload check.
    const std::uint64_t size = ipcClipboardTextBytes(utf8);
    if (size > MaxIpcClipboardTextBytes) {
        // The session's own warning for a local text it cannot take: one text for it, whichever program skips it.
        spdlog::warn("ClipboardSharing: local clipboard text too large ({} bytes, max {} bytes) — skipping", size,
                     MaxIpcClipboardTextBytes);
        return;
    }
    json message = command(ipc::command::ClipboardChanged);
    message["text"] = std::move(utf8);
    sendCommand(message);
}

// Messages.

void ServiceIpcClient::processMessage(const json& message)
{
    // Types that match no branch are ignored without a log line.
    const std::string type = readMessageType(message);
    namespace m = ipc::message;

    if (type == m::AuthStatus) {
        applyAuthStatus(message);
    } else if (type == m::AuthFailed) {
        const AuthFailedMessage failed = AuthFailedMessage::read(message);
        deviceAuthenticated = false;
        emit authenticationFailed(failed.error);
    } else if (type == m::State) {
        applyState(message);
    } else if (type == m::BackendStatus) {
        // The signal fires only on a change, so repeated status reports with the same value stay
        // quiet.
        const bool reachable = BackendStatusMessage::read(message).reachable;
        if (reachable != backendReachable) {
            backendReachable = reachable;
            emit backendReachableChanged(reachable);
        }
    } else if (type == m::Error) {
        // The service only knows its request went unanswered; the user is told why the session did not start.
        if (std::exchange(failedInSetup, false) && !backendReachable && state == SessionState::Failed) {
            emit sessionError(tr("The server cannot be reached, so the session could not be started. Check the "
                                 "network connection and try again."));
        } else {
            emit sessionError(ErrorMessage::read(message).message);
        }
    } else if (type == m::RequestKeyFrame) {
        // The signal is raised even when no pipeline is running.
        if (capturePipeline) {
            capturePipeline->requestKeyFrame();
        }
        emit keyFrameRequested();
    } else if (type == m::StartCapture) {
        startCapture(message);
    } else if (type == m::StopCapture) {
        // The pipeline object is kept, so a later START_CAPTURE reuses it and the
        // captureInitialized connection made with it.
        if (capturePipeline) {
            capturePipeline->stop();
        }
    } else if (type == m::SwitchCaptureMonitor) {
        if (!capturePipeline) {
            spdlog::warn("SWITCH_CAPTURE_MONITOR but no pipeline running");
        } else {
            const int monitorIndex = SwitchCaptureMonitorMessage::read(message).monitorIndex;
            spdlog::info("ServiceIpcClient: switching capture to monitor {}", monitorIndex);
            capturePipeline->switchMonitor(monitorIndex);
        }
    } else if (type == m::InputInject) {
        injectInput(message);
    } else if (type == m::SetEncodeResolution) {
        if (capturePipeline) {
            const SetEncodeResolutionMessage resolution = SetEncodeResolutionMessage::read(message);
            capturePipeline->setEncodeResolution(resolution.width, resolution.height);
        }
    } else if (type == m::SetBitrateLimit) {
        if (capturePipeline) {
            capturePipeline->limitBitrate(SetBitrateLimitMessage::read(message).bitrateKbps);
        }
    } else if (type == m::Frame) {
        // A null result means no new picture (or a bad one, already logged), and nothing is
        // emitted.
        if (std::shared_ptr<DecodedFrame> frame = readFrameFromSharedMemory(message)) {
            spdlog::debug("Stage read out {} us (frame {})", stageClockUs(), lastFrameId);
            emit frameDecoded(std::move(frame));
        }
    } else if (type == m::Stats) {
        emit statsUpdated(StatsMessage::read(message).stats);
    } else if (type == m::ChatMsg) {
        const ChatMsgMessage chat = ChatMsgMessage::read(message);
        // The sender is left empty: the message carries only text and a timestamp in milliseconds
        // since the epoch.
        emit chatMessageReceived(QString(), chat.text, QDateTime::fromMSecsSinceEpoch(chat.timestampMs));
    } else if (type == m::RemoteMonitorCount) {
        emit remoteMonitorCountReceived(RemoteMonitorCountMessage::read(message).count);
    } else if (type == m::RemoteCaptureResolution) {
        const RemoteCaptureResolutionMessage resolution = RemoteCaptureResolutionMessage::read(message);
        emit remoteCaptureResolutionChanged(resolution.width, resolution.height);
    } else if (type == m::CompanyClients) {
        const CompanyClientsMessage company = CompanyClientsMessage::read(message);
        // A company lookup that failed reaches the user as a session error, not as an empty list.
        if (company.error) {
            emit sessionError(*company.error);
        } else {
            emit companyClientsReceived(company.companyName, company.clients);
        }
    } else if (type == m::FileDirListed) {
        const FileDirListedMessage listing = FileDirListedMessage::read(message);
        emit fileDirectoryListed(listing.path, listing.entries);
    } else if (type == m::FileDownloadProgress) {
        const FileProgressMessage progress = FileProgressMessage::read(message);
        emit fileDownloadProgress(progress.path, progress.percent);
    } else if (type == m::FileDownloadComplete) {
        emit fileDownloadComplete(FileDownloadCompleteMessage::read(message).localPath);
    } else if (type == m::FileUploadProgress) {
        const FileProgressMessage progress = FileProgressMessage::read(message);
        emit fileUploadProgress(progress.path, progress.percent);
    } else if (type == m::FileUploadComplete) {
        emit fileUploadComplete();
    } else if (type == m::FileError) {
        emit fileError(FileErrorMessage::read(message).error);
    } else if (type == m::SetClipboard) {
        emit clipboardTextReceived(SetClipboardMessage::read(message).text);
    }
}

void ServiceIpcClient::applyState(const json& message)
{
    const StateMessage read = StateMessage::read(message);
    using M = StateMessage::Member;
    // At a login the service sends STATE, then AUTH_STATUS, which announces it; only the STATE a link opens with
    // tells of a login made before the link.
    const bool opensLink = std::exchange(firstStatePending, false);

    // A member is applied only when the read reached it; members after a malformed one keep their
    // values, and the error is logged at the end.
    if (read.reached(M::Authenticated) && read.authenticated) {
        deviceAuthenticated = *read.authenticated;
    }
    if (read.reached(M::ClientId)) {
        // A missing clientId keeps the current one, and an empty new one never replaces it.
        const QString newId = read.clientId.value_or(clientId);
        if (!newId.isEmpty() && newId != clientId) {
            clientId = newId;
        }
        // A login during the link is announced by AUTH_STATUS; only the link's opening STATE
        // repeats one for a device already authenticated.
        if (opensLink && deviceAuthenticated && !clientId.isEmpty()) {
            emit authenticated(clientId);
        }
    }
    if (read.reached(M::SessionPassword) && read.sessionPassword && *read.sessionPassword != sessionPassword) {
        sessionPassword = *read.sessionPassword;
        emit sessionPasswordChanged(sessionPassword);
    }
    if (read.reached(M::PairingHash) && read.pairingHash && *read.pairingHash != pairingHash) {
        pairingHash = *read.pairingHash;
        emit pairingHashChanged(pairingHash);
    }
    if (read.reached(M::HasSecurePassword) && read.hasSecurePassword && *read.hasSecurePassword != hasSecurePassword) {
        hasSecurePassword = *read.hasSecurePassword;
        emit hasSecurePasswordChanged(hasSecurePassword);
    }
    if (read.reached(M::CompanyName) && read.companyName && *read.companyName != companyName) {
        companyName = *read.companyName;
        emit companyNameChanged(companyName);
    }
    if (read.reached(M::SessionRole)) {
        role = roleFromText(read.sessionRole);
    }
    if (read.reached(M::SessionStateText)) {
        const SessionState newState = stateFromText(read.sessionState);
        if (newState != state) {
            // Example: Handshaking → Failed sets it, so the following ERROR can explain the
            // failure; Connected → Failed, or Failed → Idle, clears it.
            failedInSetup = newState == SessionState::Failed
                            && (state == SessionState::Initiating || state == SessionState::Handshaking);
            state = newState;
            // Any change ends a Connected period or begins one: the next forwarder chooses its backend afresh.
            libeiFailedThisPeriod = false;
            // Input is injected only while Connected; leaving that state drops the forwarder, and
            // the next INPUT_INJECT in a new Connected period builds a new one.
            if (newState != SessionState::Connected && inputForwarder) {
                spdlog::info("ServiceIpcClient: tearing down input forwarder (session no longer Connected)");
                inputForwarder.reset();
            }
            emit stateChanged(newState);
        }
    }
    if (read.reached(M::UnattendedAccess) && read.unattendedAccess) {
        unattendedAccess = *read.unattendedAccess;
    }
    if (read.error) {
        spdlog::warn("ServiceIpcClient: invalid JSON: {}", *read.error);
    }
}

// Unlike applyState, a reached clientId replaces the stored one even when empty; a malformed
// message returns before authenticated is emitted.
void ServiceIpcClient::applyAuthStatus(const json& message)
{
    const AuthStatusMessage read = AuthStatusMessage::read(message);
    using M = AuthStatusMessage::Member;

    if (read.reached(M::Authenticated)) {
        deviceAuthenticated = read.authenticated;
    }
    if (read.reached(M::ClientId)) {
        clientId = read.clientId;
    }
    if (read.reached(M::CompanyName) && read.companyName && *read.companyName != companyName) {
        companyName = *read.companyName;
        emit companyNameChanged(companyName);
    }
    if (read.error) {
        spdlog::warn("ServiceIpcClient: invalid JSON: {}", *read.error);
        return;
    }
    if (deviceAuthenticated) {
        emit authenticated(clientId);
    }
}

void ServiceIpcClient::startCapture(const json& message)
{
    // The pipeline is built on the first START_CAPTURE and kept; its captureInitialized is
    // answered by telling the service the capture size and monitor count.
    if (!capturePipeline) {
        AgentCapturePipeline::Options pipelineOptions;
        pipelineOptions.makeBackend = options.makeCaptureBackend;
        pipelineOptions.segmentName = options.captureSegmentName;
        pipelineOptions.segmentOwner = options.serviceUid;
        capturePipeline = std::make_unique<AgentCapturePipeline>(std::move(pipelineOptions));
        connect(capturePipeline.get(), &AgentCapturePipeline::captureInitialized, this,
                [this](int width, int height, int monitorCount) {
                    json initialized = command(ipc::command::CaptureInitialized);
                    initialized["width"] = width;
                    initialized["height"] = height;
                    initialized["monitor_count"] = monitorCount;
                    sendCommand(initialized);
                });
    }
    const StartCaptureMessage start = StartCaptureMessage::read(message);
    // A start that fails leaves the pipeline object in place, so the next START_CAPTURE tries
    // again with its own parameters.
    if (!capturePipeline->start(start.monitor, start.fps, start.crf, start.bitrateKbps, utf8(start.preset),
                                start.encodeWidth, start.encodeHeight)) {
        spdlog::error("ServiceIpcClient: START_CAPTURE failed");
        emit sessionError(tr("Failed to start screen capture in the user session (portal denied or X11 unavailable)."));
    }
}

std::unique_ptr<IInputBackend> ServiceIpcClient::chooseInputBackend()
{
    const char* sessionType = std::getenv("XDG_SESSION_TYPE");
    // libei is tried only in a Wayland session and only until it fails once in this Connected
    // period; with XDG_SESSION_TYPE unset or "x11", XTest is the only choice.
    if (sessionType != nullptr && std::string_view(sessionType) == "wayland" && !libeiFailedThisPeriod) {
        std::unique_ptr<IInputBackend> libei = options.makeLibeiBackend();
        if (libei && libei->initialize()) {
            spdlog::info("ServiceIpcClient: using libei input backend");
            return libei;
        }
        // Another attempt would open another portal session and ask the user again at every event.
        libeiFailedThisPeriod = true;
    }
    std::unique_ptr<IInputBackend> xtest = options.makeXTestBackend();
    if (xtest && xtest->initialize()) {
        spdlog::info("ServiceIpcClient: using XTest input backend");
        return xtest;
    }
    // Returning null leaves inputForwarder empty, so the next INPUT_INJECT runs the choice again,
    // without libei once it has failed in this period.
    spdlog::error("ServiceIpcClient: no input backend available — remote input will be silently dropped");
    return nullptr;
}

void ServiceIpcClient::injectInput(const json& message)
{
    if (state != SessionState::Connected) {
        spdlog::debug("ServiceIpcClient: dropping INPUT_INJECT while session not Connected (state={})",
                      static_cast<int>(state));
        return;
    }
    // The forwarder is built on the first event that needs it, not when the session becomes
    // Connected.
    if (!inputForwarder) {
        std::unique_ptr<IInputBackend> backend = chooseInputBackend();
        if (!backend) {
            return;
        }
        inputForwarder = std::make_unique<InputForwarder>(std::move(backend));
    }
    const InputInjectMessage inject = InputInjectMessage::read(message);
    // The libei set-up may have run a nested loop in which the link went or the state changed.
    if (inputForwarder) {
        inputForwarder->processEvent(inject.event);
    }
}

std::shared_ptr<DecodedFrame> ServiceIpcClient::readFrameFromSharedMemory(const json& message)
{
    if (!frameBuffer) {
        auto opened = std::make_unique<SharedFrameBuffer>();
        // Read through the descriptor, never mapped: any member of the service's group may shrink the object,
        // and a mapping would then fault here.
        if (!opened->open(options.frameSegmentName, options.serviceUid, SegmentAccess::Descriptor)) {
            return nullptr;
        }
        frameBuffer = std::move(opened);
    }
    // lastPicture is offered for reuse: its storage is written into only when the viewer has
    // released every reference to it.
    FrameRead read = readFrameFromDescriptor(frameBuffer->descriptor(), lastFrameId, lastPicture);
    switch (read.result) {
    // NothingNew and Overtaken leave lastFrameId as it is, so the next FRAME can still take a
    // newer picture.
    case FrameReadResult::NothingNew:
        return nullptr;
    case FrameReadResult::Overtaken:
        // The next FRAME announces the picture that overtook this copy.
        spdlog::debug("ServiceIpcClient: FRAME overwritten during the copy, dropped");
        return nullptr;
    case FrameReadResult::Invalid:
        // Invalid and PlanesTooLarge record the ID, so the same bad picture is not read and logged
        // again for a repeated FRAME.
        lastFrameId = read.frameId;
        spdlog::warn("FRAME shared-memory header does not fit the segment ({} bytes)", MaxMessageBytes);
        return nullptr;
    case FrameReadResult::PlanesTooLarge:
        lastFrameId = read.frameId;
        spdlog::warn("FRAME shared-memory dataSize ({}) < computed ({})", read.dataSize, read.needed);
        return nullptr;
    case FrameReadResult::Taken:
        break;
    }
    lastFrameId = read.frameId;
    // Kept so the next read can reuse this picture's planes once the viewer has dropped its copy.
    lastPicture = read.frame;
    const FrameMessage announced = FrameMessage::read(message);
    // The segment's header sets the picture's size; the JSON dimensions only feed a debug line,
    // and missing ones default to the segment's so no mismatch is logged.
    const int width = announced.width.value_or(read.frame->width);
    const int height = announced.height.value_or(read.frame->height);
    if (width != read.frame->width || height != read.frame->height) {
        spdlog::debug("FRAME dims mismatch JSON {}x{} vs SHM {}x{}", width, height, read.frame->width,
                      read.frame->height);
    }
    return std::move(read.frame);
}

} // namespace kivanto
