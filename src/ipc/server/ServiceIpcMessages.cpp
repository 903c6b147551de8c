// The messages to the desktop client: the wiring of the collaborators' signals, the frame push into the
// frame segment, and the company list.

#include "ipc/server/ServiceIpcServer.h"

#include "codec/DecodedFrame.h"
#include "core/ConnectionQualityMonitor.h"
#include "core/FileEntry.h"
#include "core/JsonFields.h"
#include "core/StageClock.h"
#include "core/account/AuthController.h"
#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcMessageType.h"
#include "ipc/server/AgentClipboard.h"
#include "session/ChatService.h"
#include "session/FileTransferService.h"
#include "session/SessionManager.h"
#include "shm/SharedFrameBuffer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kivanto {

namespace {

using json = nlohmann::json;

// QString to std::string in UTF-8, the encoding nlohmann::json expects for its strings.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A message with only its type, for the signals that carry no data.
json message(std::string_view type)
{
    return json{{"type", type}};
}

// Used both when the session asks to start and when a new client resumes the capture, so both
// messages carry the same members.
json startCapture(const SessionManager::CaptureSettings& capture)
{
    return json{{"type", ipc::message::StartCapture},
                {"monitor", capture.monitor},
                {"fps", capture.targetFps},
                {"crf", capture.encoderCrf},
                {"bitrate_kbps", capture.encoderBitrateKbps},
                {"preset", capture.encoderPreset},
                {"encode_width", capture.encodeWidth},
                {"encode_height", capture.encodeHeight}};
}

} // namespace

// Each call adds another set of connections, since none is made unique, so it is meant to run once
// per server.
void ServiceIpcServer::wireCollaborators()
{
    if (authController) {
        connect(authController, &AuthController::authenticated, this, &ServiceIpcServer::onAuthenticated);
        connect(authController, &AuthController::authenticationFailed, this, &ServiceIpcServer::onAuthenticationFailed);
        connect(authController, &AuthController::pairingHashChanged, this, &ServiceIpcServer::sendStateUpdate);
        // BACKEND_STATUS goes out without a client check; resendBackendOutage repeats an outage
        // for a client that arrives later.
        connect(authController, &AuthController::backendReachableChanged, this, [this](bool reachable) {
            sendToAgent({{"type", ipc::message::BackendStatus}, {"reachable", reachable}});
        });
    }
    SessionManager* session = sessionManager;
    if (session == nullptr) {
        return;
    }
    // From here on the session's clipboard reads and writes go through the client; without a
    // session manager the clipboard is never handed out and the signals below stay unwired.
    session->setClipboard(agentClipboard.get());
    connect(session, &SessionManager::stateChanged, this, &ServiceIpcServer::onSessionStateChanged);
    // Reuses the state handler: a Connected state is held back until the peer is proven, and this
    // signal sends it then.
    connect(session, &SessionManager::peerAuthenticated, this, &ServiceIpcServer::onSessionStateChanged);
    connect(session, &SessionManager::frameDecoded, this, &ServiceIpcServer::onFrameDecoded);

    // Built only for a connected client: without one they do nothing.
    connect(session, &SessionManager::inputEventReceived, this, [this](const InputEvent& event) {
        if (hasConnectedAgent()) {
            sendToAgent({{"type", ipc::message::InputInject}, {"event", inputEventToJson(event)}});
        }
    });
    // Like the other forwards here, a request or report with no client connected is dropped, not
    // queued for a later one.
    connect(session, &SessionManager::keyFrameRequested, this, [this] {
        if (hasConnectedAgent()) {
            sendToAgent(message(ipc::message::RequestKeyFrame));
        }
    });
    // Unlike most forwards, a monitor switch with no client leaves a warning.
    connect(session, &SessionManager::monitorSwitchRequested, this, [this](int index) {
        if (!hasConnectedAgent()) {
            spdlog::warn("monitorSwitchRequested({}) but no agent connected", index);
            return;
        }
        sendToAgent({{"type", ipc::message::SwitchCaptureMonitor}, {"monitor_index", index}});
    });
    connect(session, &SessionManager::monitorCountReceived, this, [this](int count) {
        if (hasConnectedAgent()) {
            sendToAgent({{"type", ipc::message::RemoteMonitorCount}, {"count", count}});
        }
    });
    connect(session, &SessionManager::encodeResolutionRequested, this, [this](int width, int height) {
        if (hasConnectedAgent()) {
            sendToAgent({{"type", ipc::message::SetEncodeResolution}, {"width", width}, {"height", height}});
        }
    });
    connect(session, &SessionManager::encoderBitrateLimitRequested, this, [this](int kbps) {
        if (hasConnectedAgent()) {
            sendToAgent({{"type", ipc::message::SetBitrateLimit}, {"bitrate_kbps", kbps}});
        }
    });
    connect(session, &SessionManager::captureResolutionReceived, this, [this](int width, int height) {
        if (hasConnectedAgent()) {
            sendToAgent({{"type", ipc::message::RemoteCaptureResolution}, {"width", width}, {"height", height}});
        }
    });
    // Errors go out without the client check, like the authentication messages.
    connect(session, &SessionManager::sessionError, this, [this](const QString& text) {
        sendToAgent({{"type", ipc::message::Error}, {"message", utf8(text)}});
    });
    connect(session, &SessionManager::captureStartRequested, this,
            [this](int monitor, int fps, int crf, int bitrateKbps, const std::string& preset, int encodeWidth,
                   int encodeHeight) {
                if (!hasConnectedAgent()) {
                    spdlog::warn("captureStartRequested but no agent connected");
                    return;
                }
                sendToAgent(startCapture({monitor, fps, crf, bitrateKbps, preset, encodeWidth, encodeHeight}));
            });
    connect(session, &SessionManager::captureStopRequested, this, [this] {
        if (hasConnectedAgent()) {
            sendToAgent(message(ipc::message::StopCapture));
        }
    });
}

// Moves the STATS feed to another monitor. Every connection from the old one to this server is cut
// first, so stats never arrive twice; a null monitor just stops them.
void ServiceIpcServer::attachQualityMonitor(ConnectionQualityMonitor* monitor)
{
    if (qualityMonitor) {
        disconnect(qualityMonitor, nullptr, this, nullptr);
    }
    qualityMonitor = monitor;
    if (monitor) {
        connect(monitor, &ConnectionQualityMonitor::statsUpdated, this, &ServiceIpcServer::onStatsUpdated);
    }
}

void ServiceIpcServer::onAuthenticated(const QString& clientId, const QString& name)
{
    // Before the STATE below, which carries it.
    companyName = name;
    // A success clears the stored failure, so resendAuthenticationFailure stays quiet afterwards.
    authenticationFailure.reset();
    sendStateUpdate();
    sendToAgent({{"type", ipc::message::AuthStatus},
                 {"authenticated", true},
                 {"client_id", utf8(clientId)},
                 {"company_name", utf8(name)}});
}

void ServiceIpcServer::onAuthenticationFailed(const QString& error)
{
    // Kept so that a client connecting later can still be told, through
    // resendAuthenticationFailure.
    authenticationFailure = error;
    sendToAgent({{"type", ipc::message::AuthFailed}, {"error", utf8(error)}});
}

void ServiceIpcServer::resendAuthenticationFailure()
{
    // Repeats the last failure only while there is an auth controller, the account is still not
    // authenticated, and a failure was recorded.
    if (authController == nullptr || authController->isAuthenticated() || !authenticationFailure) {
        return;
    }
    sendToAgent({{"type", ipc::message::AuthFailed}, {"error", utf8(*authenticationFailure)}});
}

void ServiceIpcServer::resendBackendOutage()
{
    // Only an outage is repeated; a reachable backend needs no message, and neither does a missing
    // auth controller.
    if (authController != nullptr && !authController->isBackendReachable()) {
        sendToAgent({{"type", ipc::message::BackendStatus}, {"reachable", false}});
    }
}

void ServiceIpcServer::onSessionStateChanged()
{
    // Before the session streams: it opens the capture segment, or writes pictures into the frame segment.
    const SessionState state = sessionManager->state();
    // Called on each of the three early states, so it may run several times for one session before
    // Connected.
    if (state == SessionState::Initiating || state == SessionState::Handshaking || state == SessionState::Connecting) {
        createMissingSegments();
    }
    // A Connected session whose peer is unproven still shows as Connecting: nothing new for the client yet.
    if (state != SessionState::Connected || sessionManager->isPeerAuthenticated()) {
        sendStateUpdate();
    }
    // A session's services appear when it starts streaming and go with its clean-up, and their connections
    // with them; each state change makes sure the current ones have exactly one.
    if (ChatService* chat = sessionManager->chatService()) {
        // Disconnecting first keeps exactly one connection even though this runs on every state
        // change; a plain connect would add one each time.
        disconnect(chat, &ChatService::messageReceived, this, &ServiceIpcServer::onChatMessageReceived);
        connect(chat, &ChatService::messageReceived, this, &ServiceIpcServer::onChatMessageReceived);
    }
    wireFileTransferSignals();
}

void ServiceIpcServer::wireFileTransferSignals()
{
    FileTransferService* files = sessionManager->fileTransferService();
    if (files == nullptr) {
        return;
    }
    // Drops every connection from this service to the server, lambdas included, before the six
    // below are made again, for the same one-connection rule.
    disconnect(files, nullptr, this, nullptr);
    connect(files, &FileTransferService::directoryListed, this,
            [this](const QString& path, const QList<FileEntry>& entries) {
                // Each entry becomes name, is_dir and size; an empty folder still goes out, with
                // an empty array.
                json list = json::array();
                for (const FileEntry& entry : entries) {
                    list.push_back({{"name", utf8(entry.name)}, {"is_dir", entry.is_dir}, {"size", entry.size}});
                }
                const json listed{{"type", ipc::message::FileDirListed}, {"path", utf8(path)}, {"entries", list}};
                // A folder of the peer with many long names would pass the client's limit.
                if (hasConnectedAgent() && !sendPayload(compactJson(listed))) {
                    sendToAgent(
                        {{"type", ipc::message::FileError}, {"error", "Directory listing too large: " + utf8(path)}});
                }
            });
    connect(files, &FileTransferService::fileDownloadProgress, this, [this](const QString& path, int percent) {
        sendToAgent({{"type", ipc::message::FileDownloadProgress}, {"path", utf8(path)}, {"percent", percent}});
    });
    // A finished download reports its local path, while a finished upload reports nothing but its
    // type.
    connect(files, &FileTransferService::fileDownloadComplete, this, [this](const QString& localPath) {
        sendToAgent({{"type", ipc::message::FileDownloadComplete}, {"local_path", utf8(localPath)}});
    });
    connect(files, &FileTransferService::fileUploadProgress, this, [this](const QString& path, int percent) {
        sendToAgent({{"type", ipc::message::FileUploadProgress}, {"path", utf8(path)}, {"percent", percent}});
    });
    connect(files, &FileTransferService::fileUploadComplete, this,
            [this] { sendToAgent(message(ipc::message::FileUploadComplete)); });
    connect(files, &FileTransferService::fileError, this, [this](const QString& error) {
        sendToAgent({{"type", ipc::message::FileError}, {"error", utf8(error)}});
    });
}

void ServiceIpcServer::onFrameDecoded(std::shared_ptr<DecodedFrame> frame)
{
    // No picture is written until a segment exists and is open; frames before that are dropped.
    if (!frame || !frameBuffer || !frameBuffer->isOpen()) {
        return;
    }
    // Our decoder never makes such a picture; treated as none, so that no size below goes negative.
    if (frame->width <= 0 || frame->height <= 0 || frame->yStride <= 0 || frame->uvStride <= 0) {
        return;
    }
    // NV12 sizes: full-height luma rows plus half-height chroma rows, e.g. height 1080 with both
    // strides 1920 gives 2,073,600 + 1,036,800 = 3,110,400 bytes. An odd height rounds the chroma
    // rows down, and the 64-bit products keep large strides from overflowing.
    const std::uint64_t yBytes = std::uint64_t(frame->height) * std::uint64_t(frame->yStride);
    const std::uint64_t uvBytes = std::uint64_t(frame->uvStride) * std::uint64_t(frame->height / 2);
    const std::uint64_t total = yBytes + uvBytes;
    const auto width = std::uint32_t(frame->width);
    const auto height = std::uint32_t(frame->height);
    const auto yStride = std::uint32_t(frame->yStride);
    const auto uvStride = std::uint32_t(frame->uvStride);
    bool written = false;
    if (total > frameBuffer->createdSize()) {
        // Refused by the segment, with its warning, before it reads a byte: no buffer for it either.
        written = frameBuffer->writeFrame(width, height, yStride, uvStride, nullptr, std::size_t(total));
    } else if (frame->yPlane.size() >= yBytes && frame->uvPlane.size() >= uvBytes) {
        // Straight from the planes: the only copy the picture takes on its way into the segment.
        written = frameBuffer->writeFrame(width, height, yStride, uvStride,
                                          std::span(frame->yPlane.data(), std::size_t(yBytes)),
                                          std::span(frame->uvPlane.data(), std::size_t(uvBytes)));
    } else {
        // Planes shorter than their computed size leave zeros; bytes beyond it are not copied.
        std::vector<std::uint8_t> nv12(std::size_t(total), 0);
        // Each copy takes the shorter of the computed and actual sizes, so a short plane fills
        // only the start of its region.
        std::copy_n(frame->yPlane.begin(), std::min<std::uint64_t>(yBytes, frame->yPlane.size()), nv12.begin());
        std::copy_n(frame->uvPlane.begin(), std::min<std::uint64_t>(uvBytes, frame->uvPlane.size()),
                    nv12.begin() + std::ptrdiff_t(yBytes));
        written = frameBuffer->writeFrame(width, height, yStride, uvStride, nv12.data(), nv12.size());
    }
    // FRAME goes out only for a picture the segment accepted and a connected client; frame_id is
    // read back from the segment after the write.
    if (written && hasConnectedAgent()) {
        spdlog::debug("Stage pushed {} us (frame {})", stageClockUs(), frameBuffer->readFrameId());
        sendToAgent({{"type", ipc::message::Frame},
                     {"frame_id", frameBuffer->readFrameId()},
                     {"width", frame->width},
                     {"height", frame->height}});
    }
}

// Sent on every stats update, with no client check.
void ServiceIpcServer::onStatsUpdated(const ConnectionStats& stats)
{
    sendToAgent({{"type", ipc::message::Stats},
                 {"fps", stats.fps},
                 {"latency_ms", stats.latency_ms},
                 {"bandwidth_kbps", stats.bandwidth_kbps},
                 {"total_sent", stats.total_sent},
                 {"total_received", stats.total_received},
                 {"dropped_frames", stats.dropped_frames},
                 {"uptime_seconds", stats.uptime_seconds}});
}

void ServiceIpcServer::onChatMessageReceived(const QString& text, const QDateTime& sentAt)
{
    // The send time goes as milliseconds since the epoch.
    sendToAgent({{"type", ipc::message::ChatMsg}, {"text", utf8(text)}, {"timestamp", sentAt.toMSecsSinceEpoch()}});
}

void ServiceIpcServer::onCompanyClientsReply(int status, const json& body)
{
    // Runs outside the REST client's guard against JSON errors: nothing here may throw.
    const auto clients = body.is_object() ? body.find("clients") : body.end();
    // Success needs status 200 and an object body with a clients member; anything else gets the
    // error form.
    if (status == 200 && body.is_object() && clients != body.end()) {
        const json list{{"type", ipc::message::CompanyClients},
                        {"company_name", utf8(stringMember(body, "company_name").value_or(QString()))},
                        {"clients", *clients}};
        // A list past the client's limit goes out in the error form.
        if (!hasConnectedAgent() || sendPayload(compactJson(list))) {
            return;
        }
        sendToAgent({{"type", ipc::message::CompanyClients}, {"error", "Failed to load company clients"}});
        return;
    }
    sendToAgent(
        {{"type", ipc::message::CompanyClients},
         {"error", utf8(stringMember(body, "detail").value_or(QStringLiteral("Failed to load company clients")))}});
}

// Only the target side of a connected session runs a capture, and only a connected client can take
// it up; otherwise there is nothing to resume.
void ServiceIpcServer::resumeCapture()
{
    // The client that ran the capture is gone (crashed, or lost its link); the new one would otherwise leave
    // the session with a frozen picture and dead input.
    if (sessionManager == nullptr || sessionManager->role() != SessionRole::Target
        || sessionManager->state() != SessionState::Connected || !hasConnectedAgent()) {
        return;
    }
    // The settings come from the session, so the new client captures with the same monitor, rate,
    // encoder values and encode size as it asked of the last one.
    sendToAgent(startCapture(sessionManager->captureSettings()));
    // A limit of zero or less counts as none, so SET_BITRATE_LIMIT is repeated only when one is in
    // force.
    if (const int limit = sessionManager->encoderBitrateLimit(); limit > 0) {
        sendToAgent({{"type", ipc::message::SetBitrateLimit}, {"bitrate_kbps", limit}});
    }
}

} // namespace kivanto
