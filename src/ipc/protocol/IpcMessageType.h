/*
 * Names the "type" strings of the link's JSON messages in two groups: `command` holds what the
 * desktop client sends the service, and `message` holds what the service sends back. Both programs
 * build and match the "type" member from these same constants. Each one is an inline constexpr
 * string_view over a literal, so it has a single definition in every file that includes it. It
 * lives for the whole program and goes straight into an nlohmann::json object, as the server does
 * with {"type", ...}.
 */
#pragma once

#include <string_view>

// The "type" of every message on the local link between the service and the desktop client, written here
// once for both programs. Types are compared exactly, case included.
namespace kivanto::ipc {

// From the desktop client to the service.
namespace command {
inline constexpr std::string_view Connect = "CONNECT";
inline constexpr std::string_view Disconnect = "DISCONNECT";
inline constexpr std::string_view Input = "INPUT";
inline constexpr std::string_view ChatSend = "CHAT_SEND";
inline constexpr std::string_view RegeneratePassword = "REGENERATE_PASSWORD";
inline constexpr std::string_view ClearSecurePassword = "CLEAR_SECURE_PASSWORD";
inline constexpr std::string_view SetSecurePassword = "SET_SECURE_PASSWORD";
inline constexpr std::string_view SetPassword = "SET_PASSWORD";
// The server answers this with a STATE update and nothing else.
inline constexpr std::string_view GetState = "GET_STATE";
inline constexpr std::string_view SetMonitor = "SET_MONITOR";
inline constexpr std::string_view SwitchRemoteMonitor = "SWITCH_REMOTE_MONITOR";
inline constexpr std::string_view SendSasToRemote = "SEND_SAS_TO_REMOTE";
inline constexpr std::string_view SetRemoteEncodeResolution = "SET_REMOTE_ENCODE_RESOLUTION";
// Carries the client's capture width, height and monitor count, which the server hands on to the
// session.
inline constexpr std::string_view CaptureInitialized = "CAPTURE_INITIALIZED";
inline constexpr std::string_view SetDisplayMode = "SET_DISPLAY_MODE";
inline constexpr std::string_view SetClipboardSharing = "SET_CLIPBOARD_SHARING";
inline constexpr std::string_view SetUnattendedAccess = "SET_UNATTENDED_ACCESS";
inline constexpr std::string_view GetCompanyClients = "GET_COMPANY_CLIENTS";
// The three FILE_* commands are answered with FILE_ERROR "No active session" when the session has
// no file transfer, before their members are read.
inline constexpr std::string_view FileListDir = "FILE_LIST_DIR";
inline constexpr std::string_view FileDownload = "FILE_DOWNLOAD";
inline constexpr std::string_view FileUpload = "FILE_UPLOAD";
// Accepted and only logged at debug level on this platform.
inline constexpr std::string_view DesktopChanged = "DESKTOP_CHANGED";
// Its text goes into the agent clipboard and never into a log.
inline constexpr std::string_view ClipboardChanged = "CLIPBOARD_CHANGED";
} // namespace command

// From the service to the desktop client.
namespace message {
inline constexpr std::string_view State = "STATE";
inline constexpr std::string_view AuthStatus = "AUTH_STATUS";
inline constexpr std::string_view AuthFailed = "AUTH_FAILED";
inline constexpr std::string_view BackendStatus = "BACKEND_STATUS";
// Carries only frame_id, width and height; the picture itself travels through the shared frame
// segment.
inline constexpr std::string_view Frame = "FRAME";
inline constexpr std::string_view Stats = "STATS";
inline constexpr std::string_view ChatMsg = "CHAT_MSG";
inline constexpr std::string_view Error = "ERROR";
inline constexpr std::string_view InputInject = "INPUT_INJECT";
inline constexpr std::string_view RequestKeyFrame = "REQUEST_KEY_FRAME";
inline constexpr std::string_view StartCapture = "START_CAPTURE";
inline constexpr std::string_view StopCapture = "STOP_CAPTURE";
inline constexpr std::string_view SwitchCaptureMonitor = "SWITCH_CAPTURE_MONITOR";
inline constexpr std::string_view SetEncodeResolution = "SET_ENCODE_RESOLUTION";
inline constexpr std::string_view SetBitrateLimit = "SET_BITRATE_LIMIT";
inline constexpr std::string_view RemoteCaptureResolution = "REMOTE_CAPTURE_RESOLUTION";
inline constexpr std::string_view RemoteMonitorCount = "REMOTE_MONITOR_COUNT";
// Comes either with company_name and clients, or with nothing but an error member.
inline constexpr std::string_view CompanyClients = "COMPANY_CLIENTS";
inline constexpr std::string_view FileDirListed = "FILE_DIR_LISTED";
inline constexpr std::string_view FileDownloadProgress = "FILE_DOWNLOAD_PROGRESS";
inline constexpr std::string_view FileDownloadComplete = "FILE_DOWNLOAD_COMPLETE";
inline constexpr std::string_view FileUploadProgress = "FILE_UPLOAD_PROGRESS";
inline constexpr std::string_view FileUploadComplete = "FILE_UPLOAD_COMPLETE";
inline constexpr std::string_view FileError = "FILE_ERROR";
// AgentClipboard::setText sends this only while a client is connected.
inline constexpr std::string_view SetClipboard = "SET_CLIPBOARD";
} // namespace message

} // namespace kivanto::ipc
