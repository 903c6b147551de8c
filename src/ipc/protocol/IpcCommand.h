#pragma once

#include "core/InputEvent.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kivanto {

// The commands of the desktop client, each read into a typed value before anything acts on it: every member
// with its default when absent. read() throws the JSON library's exception for a wrongly typed member (see
// IpcJson.h), so a command with one bad member has no effect at all.

struct ConnectCommand {
    QString targetId;
    QString password;
    static ConnectCommand read(const nlohmann::json& command);
    bool operator==(const ConnectCommand&) const = default;
};

struct DisconnectCommand {
    QString reason = QStringLiteral("user_disconnect");
    static DisconnectCommand read(const nlohmann::json& command);
    bool operator==(const DisconnectCommand&) const = default;
};

struct InputCommand {
    std::optional<InputEvent> event; // none when the command has no "event"
    static InputCommand read(const nlohmann::json& command);
    bool operator==(const InputCommand&) const = default;
};

struct ChatSendCommand {
    QString text;
    static ChatSendCommand read(const nlohmann::json& command);
    bool operator==(const ChatSendCommand&) const = default;
};

struct RegeneratePasswordCommand {
    static RegeneratePasswordCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const RegeneratePasswordCommand&) const = default;
};

struct ClearSecurePasswordCommand {
    static ClearSecurePasswordCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const ClearSecurePasswordCommand&) const = default;
};

struct SetSecurePasswordCommand {
    QString password;
    static SetSecurePasswordCommand read(const nlohmann::json& command);
    bool operator==(const SetSecurePasswordCommand&) const = default;
};

struct SetPasswordCommand {
    QString password;
    static SetPasswordCommand read(const nlohmann::json& command);
    bool operator==(const SetPasswordCommand&) const = default;
};

struct GetStateCommand {
    static GetStateCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const GetStateCommand&) const = default;
};

struct SetMonitorCommand {
    std::int32_t monitorIndex = 0;
    static SetMonitorCommand read(const nlohmann::json& command);
    bool operator==(const SetMonitorCommand&) const = default;
};

struct SwitchRemoteMonitorCommand {
    std::int32_t monitorIndex = 0;
    static SwitchRemoteMonitorCommand read(const nlohmann::json& command);
    bool operator==(const SwitchRemoteMonitorCommand&) const = default;
};

struct SendSasToRemoteCommand {
    static SendSasToRemoteCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const SendSasToRemoteCommand&) const = default;
};

struct SetRemoteEncodeResolutionCommand {
    std::int32_t width = 0;
    std::int32_t height = 0;
    static SetRemoteEncodeResolutionCommand read(const nlohmann::json& command);
    bool operator==(const SetRemoteEncodeResolutionCommand&) const = default;
};

struct CaptureInitializedCommand {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t monitorCount = 1;
    static CaptureInitializedCommand read(const nlohmann::json& command);
    bool operator==(const CaptureInitializedCommand&) const = default;
};

struct SetDisplayModeCommand {
    std::int32_t mode = 0;
    static SetDisplayModeCommand read(const nlohmann::json& command);
    bool operator==(const SetDisplayModeCommand&) const = default;
};

struct SetClipboardSharingCommand {
    bool enabled = true;
    static SetClipboardSharingCommand read(const nlohmann::json& command);
    bool operator==(const SetClipboardSharingCommand&) const = default;
};

struct SetUnattendedAccessCommand {
    bool enabled = false;
    static SetUnattendedAccessCommand read(const nlohmann::json& command);
    bool operator==(const SetUnattendedAccessCommand&) const = default;
};

struct GetCompanyClientsCommand {
    static GetCompanyClientsCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const GetCompanyClientsCommand&) const = default;
};

struct FileListDirCommand {
    QString path; // empty: the peer's volumes
    static FileListDirCommand read(const nlohmann::json& command);
    bool operator==(const FileListDirCommand&) const = default;
};

struct FileDownloadCommand {
    QString localPath;
    QString remotePath;
    static FileDownloadCommand read(const nlohmann::json& command);
    bool operator==(const FileDownloadCommand&) const = default;
};

struct FileUploadCommand {
    QString remotePath;
    QString localPath;
    static FileUploadCommand read(const nlohmann::json& command);
    bool operator==(const FileUploadCommand&) const = default;
};

struct DesktopChangedCommand {
    static DesktopChangedCommand read(const nlohmann::json&) { return {}; }
    bool operator==(const DesktopChangedCommand&) const = default;
};

struct ClipboardChangedCommand {
    QString text; // empty: the desktop's clipboard holds no text
    static ClipboardChangedCommand read(const nlohmann::json& command);
    bool operator==(const ClipboardChangedCommand&) const = default;
};

// A type no row of the command table has, the empty one included.
struct UnknownCommand {
    std::string type;
    bool operator==(const UnknownCommand&) const = default;
};

using IpcCommand = std::variant<ConnectCommand, DisconnectCommand, InputCommand, ChatSendCommand,
                                RegeneratePasswordCommand, ClearSecurePasswordCommand, SetSecurePasswordCommand,
                                SetPasswordCommand, GetStateCommand, SetMonitorCommand, SwitchRemoteMonitorCommand,
                                SendSasToRemoteCommand, SetRemoteEncodeResolutionCommand, CaptureInitializedCommand,
                                SetDisplayModeCommand, SetClipboardSharingCommand, SetUnattendedAccessCommand,
                                GetCompanyClientsCommand, FileListDirCommand, FileDownloadCommand, FileUploadCommand,
                                DesktopChangedCommand, ClipboardChangedCommand, UnknownCommand>;

// The command's "type" as sent (UTF-8), empty when absent. Throws the library's type_error when the command
// is no object or its "type" no string.
std::string readCommandType(const nlohmann::json& command);

// The command its "type" names, with all its members read.
IpcCommand readIpcCommand(const nlohmann::json& command);

} // namespace kivanto
