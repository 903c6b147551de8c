// The commands of the desktop client: what each one does to the account layer, the settings store and the
// session engine, and what it answers.

#include "ipc/server/ServiceIpcServer.h"

#include "core/LogText.h"
#include "core/QtFormat.h"
#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "ipc/protocol/IpcCommand.h"
#include "ipc/protocol/IpcMessageType.h"
#include "ipc/server/AgentClipboard.h"
#include "network/backend/ApiClient.h"
#include "session/ChatService.h"
#include "session/FileTransferService.h"
#include "session/SessionManager.h"

#include <QMetaObject>
#include <QPointer>

#include <spdlog/spdlog.h>

#include <string>
#include <variant>

namespace kivanto {

namespace {

using json = nlohmann::json;

// Merges the lambdas below into one visitor; std::visit calls the overload whose parameter matches
// the IpcCommand alternative held.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// Text the client chose, for a log line.
std::string forLog(const QString& text)
{
    return escapeForLog(text.toStdString());
}

bool isFileCommand(std::string_view type)
{
    // Exactly the commands whose handlers use the file transfer; the check in processCommand
    // guards the handlers below that dereference it without a null check.
    return type == ipc::command::FileListDir || type == ipc::command::FileDownload || type == ipc::command::FileUpload;
}

} // namespace

void ServiceIpcServer::processCommand(const json& command)
{
    const std::string type = readCommandType(command);
    spdlog::debug("ServiceIpcServer: received command '{}'", escapeForLog(type));
    // Emitted for every command, including an unknown or malformed one, before any member is read
    // or any handler runs.
    emit commandReceived(command);

    // The file commands look for the session's file transfer before they read their members, so that a
    // wrongly typed member outside a session is still answered.
    FileTransferService* files = sessionManager ? sessionManager->fileTransferService() : nullptr;
    if (isFileCommand(type) && files == nullptr) {
        sendToAgent({{"type", ipc::message::FileError}, {"error", "No active session"}});
        return;
    }

    // Every member is read (and a wrongly typed one throws) before anything below acts.
    const IpcCommand parsed = readIpcCommand(command);
    std::visit(
        Overloaded{
            [&](const ConnectCommand& c) {
                // An empty target is answered with ERROR and no session is tried; the password
                // goes on as given, empty or not.
                if (c.targetId.isEmpty()) {
                    sendToAgent({{"type", ipc::message::Error}, {"message", "Missing target_id"}});
                    return;
                }
                spdlog::info("IPC CONNECT -> target={}", forLog(c.targetId));
                // Without a session manager the command is logged and dropped with no answer.
                if (sessionManager) {
                    sessionManager->initiateSession(c.targetId, c.password);
                }
            },
            [&](const DisconnectCommand& c) {
                spdlog::info("IPC DISCONNECT ({})", forLog(c.reason));
                if (sessionManager) {
                    sessionManager->endSession(c.reason);
                }
            },
            [&](const InputCommand& c) {
                // An INPUT whose event did not parse carries none and is dropped silently.
                if (c.event && sessionManager) {
                    sessionManager->sendInputEvent(*c.event);
                }
            },
            [&](const ChatSendCommand& c) {
                ChatService* chat = sessionManager ? sessionManager->chatService() : nullptr;
                // Empty text, or a session with no chat service, drops the message without an
                // answer.
                if (!c.text.isEmpty() && chat != nullptr) {
                    chat->sendMessage(c.text);
                }
            },
            [&](const RegeneratePasswordCommand&) { regeneratePassword(); },
            [&](const ClearSecurePasswordCommand&) { regeneratePassword(); },
            [&](const SetSecurePasswordCommand& c) {
                // validatePassword returns the reason a password is refused, or an empty string
                // when it is accepted; only the reason is logged and sent, never the password.
                const QString broken = AuthController::validatePassword(c.password);
                if (!broken.isEmpty()) {
                    spdlog::warn("IPC SET_SECURE_PASSWORD rejected: {}", broken);
                    sendToAgent({{"type", ipc::message::Error}, {"message", broken.toStdString()}});
                    return;
                }
                if (authController) {
                    authController->setSessionPassword(c.password);
                }
                spdlog::info("IPC: secure password set");
                sendStateUpdate();
            },
            [&](const SetPasswordCommand& c) {
                // Unlike SET_SECURE_PASSWORD, an empty password here is ignored with no answer
                // instead of being validated, and a refused one is answered but not logged.
                if (c.password.isEmpty()) {
                    return;
                }
                const QString broken = AuthController::validatePassword(c.password);
                if (!broken.isEmpty()) {
                    sendToAgent({{"type", ipc::message::Error}, {"message", broken.toStdString()}});
                    return;
                }
                if (authController) {
                    authController->setSessionPassword(c.password);
                }
                sendStateUpdate();
            },
            [&](const GetStateCommand&) { sendStateUpdate(); },
            [&](const SetMonitorCommand& c) {
                // Both the stored setting and the running session get the index; either may be
                // absent, and the other is still updated.
                if (settingsController) {
                    settingsController->setCaptureMonitorIndex(c.monitorIndex);
                }
                if (sessionManager) {
                    sessionManager->setMonitorIndex(c.monitorIndex);
                }
            },
            [&](const SwitchRemoteMonitorCommand& c) {
                spdlog::info("IPC SWITCH_REMOTE_MONITOR -> {}", c.monitorIndex);
                if (sessionManager) {
                    sessionManager->requestMonitorSwitch(c.monitorIndex);
                }
            },
            [&](const SendSasToRemoteCommand&) {
                spdlog::info("IPC SEND_SAS_TO_REMOTE");
                if (sessionManager) {
                    sessionManager->requestSendSas();
                }
            },
            [&](const SetRemoteEncodeResolutionCommand& c) {
                spdlog::info("IPC SET_REMOTE_ENCODE_RESOLUTION -> {}x{}", c.width, c.height);
                if (sessionManager) {
                    sessionManager->setRemoteEncodeResolution(c.width, c.height);
                }
            },
            [&](const CaptureInitializedCommand& c) {
                spdlog::info("IPC CAPTURE_INITIALIZED -> {}x{}, {} monitor(s)", c.width, c.height, c.monitorCount);
                if (sessionManager) {
                    sessionManager->setCaptureResolution(c.width, c.height);
                    sessionManager->setMonitorCount(c.monitorCount);
                }
            },
            [&](const SetDisplayModeCommand& c) {
                // Without settings nothing changes, since the session's frame rate, quality,
                // preset and bitrate are read back from the settings after the mode is set: the
                // mode decides them.
                if (settingsController == nullptr) {
                    return;
                }
                settingsController->setDisplayMode(c.mode);
                if (sessionManager) {
                    sessionManager->setTargetFps(settingsController->targetFps());
                    sessionManager->setEncoderQuality(settingsController->encoderCrf(),
                                                      settingsController->encoderPreset());
                    sessionManager->setEncoderBitrate(settingsController->encoderBitrateKbps());
                }
            },
            [&](const SetClipboardSharingCommand& c) {
                // Same pattern as SET_MONITOR: stored for later and applied to the current
                // session.
                if (settingsController) {
                    settingsController->setClipboardSharingEnabled(c.enabled);
                }
                if (sessionManager) {
                    sessionManager->setClipboardSharingEnabled(c.enabled);
                }
            },
            [&](const SetUnattendedAccessCommand& c) {
                if (settingsController) {
                    settingsController->setUnattendedAccessEnabled(c.enabled);
                }
                spdlog::info("IPC: unattended access set to {}", c.enabled ? "true" : "false");
                sendStateUpdate();
            },
            [&](const GetCompanyClientsCommand&) {
                // companyName is set by onAuthenticated; before a login, or for an account with an
                // empty company name, the client gets the error form of COMPANY_CLIENTS.
                if (apiClient == nullptr || companyName.isEmpty()) {
                    sendToAgent({{"type", ipc::message::CompanyClients}, {"error", "Not part of a company"}});
                    return;
                }
                // The reply may come after the server is gone (the service's exit): then it reaches nobody.
                apiClient->getCompanyClients([server = QPointer<ServiceIpcServer>(this)](int status, const json& body) {
                    if (server) {
                        server->onCompanyClientsReply(status, body);
                    }
                });
            },
            [&](const FileListDirCommand& c) { files->requestDirectoryListing(c.path); },
            [&](const FileDownloadCommand& c) { files->requestFileDownload(c.remotePath, c.localPath); },
            [&](const FileUploadCommand& c) {
                // The upload runs the event loop after each chunk so that commands go on flowing; started from
                // here it would run inside the socket's readyRead, where Qt announces no new bytes. A queued
                // call starts it once this read handler has returned; the file transfer holds a deletion of
                // itself back until its loop has stopped.
                QMetaObject::invokeMethod(
                    this,
                    [this, service = QPointer<FileTransferService>(files), local = c.localPath, remote = c.remotePath] {
                        // The session may have ended meanwhile; its service then only waits for its deletion.
                        if (!service || sessionManager->fileTransferService() != service) {
                            sendToAgent({{"type", ipc::message::FileError}, {"error", "No active session"}});
                            return;
                        }
                        service->requestFileUpload(local, remote);
                    },
                    Qt::QueuedConnection);
            },
            [&](const DesktopChangedCommand&) { spdlog::debug("IPC DESKTOP_CHANGED: no-op on Linux"); },
            // The text is the user's clipboard: it goes to the session and into no log.
            [&](const ClipboardChangedCommand& c) { agentClipboard->onAgentClipboardChanged(c.text); },
            [&](const UnknownCommand& c) {
                // The type is escaped for the log but sent back as received inside the ERROR text.
                spdlog::warn("ServiceIpcServer: unknown command type '{}'", escapeForLog(c.type));
                sendToAgent({{"type", ipc::message::Error}, {"message", "Unknown command: " + c.type}});
            },
        },
        parsed);
}

// Shared by REGENERATE_PASSWORD and CLEAR_SECURE_PASSWORD; the STATE goes out even when there is
// no auth controller, so the client still gets an answer.
void ServiceIpcServer::regeneratePassword()
{
    if (authController) {
        authController->regenerateSessionPassword();
    }
    spdlog::info("IPC: session password regenerated");
    sendStateUpdate();
}

} // namespace kivanto
