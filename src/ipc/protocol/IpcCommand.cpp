#include "ipc/protocol/IpcCommand.h"

#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcJson.h"
#include "ipc/protocol/IpcMessageType.h"

#include <fmt/format.h>

namespace kivanto {

namespace {

using json = nlohmann::json;

template <typename Command>
IpcCommand readAs(const json& command)
{
    return Command::read(command);
}

struct Row {
    std::string_view type;
    IpcCommand (*read)(const json&);
};

// clang-format off
constexpr Row Rows[] = {
    {ipc::command::Connect, &readAs<ConnectCommand>},
    {ipc::command::Disconnect, &readAs<DisconnectCommand>},
    {ipc::command::Input, &readAs<InputCommand>},
    {ipc::command::ChatSend, &readAs<ChatSendCommand>},
    {ipc::command::RegeneratePassword, &readAs<RegeneratePasswordCommand>},
    {ipc::command::ClearSecurePassword, &readAs<ClearSecurePasswordCommand>},
    {ipc::command::SetSecurePassword, &readAs<SetSecurePasswordCommand>},
    {ipc::command::SetPassword, &readAs<SetPasswordCommand>},
    {ipc::command::GetState, &readAs<GetStateCommand>},
    {ipc::command::SetMonitor, &readAs<SetMonitorCommand>},
    {ipc::command::SwitchRemoteMonitor, &readAs<SwitchRemoteMonitorCommand>},
    {ipc::command::SendSasToRemote, &readAs<SendSasToRemoteCommand>},
    {ipc::command::SetRemoteEncodeResolution, &readAs<SetRemoteEncodeResolutionCommand>},
    {ipc::command::CaptureInitialized, &readAs<CaptureInitializedCommand>},
    {ipc::command::SetDisplayMode, &readAs<SetDisplayModeCommand>},
    {ipc::command::SetClipboardSharing, &readAs<SetClipboardSharingCommand>},
    {ipc::command::SetUnattendedAccess, &readAs<SetUnattendedAccessCommand>},
    {ipc::command::GetCompanyClients, &readAs<GetCompanyClientsCommand>},
    {ipc::command::FileListDir, &readAs<FileListDirCommand>},
    {ipc::command::FileDownload, &readAs<FileDownloadCommand>},
    {ipc::command::FileUpload, &readAs<FileUploadCommand>},
    {ipc::command::DesktopChanged, &readAs<DesktopChangedCommand>},
    {ipc::command::ClipboardChanged, &readAs<ClipboardChangedCommand>},
};
// clang-format on

} // namespace

ConnectCommand ConnectCommand::read(const json& command)
{
    return {readString(command, "target_id"), readString(command, "password")};
}

DisconnectCommand DisconnectCommand::read(const json& command)
{
    return {readString(command, "reason", DisconnectCommand{}.reason)};
}

InputCommand InputCommand::read(const json& command)
{
    InputCommand result;
    if (const json* event = readObject(command, "event")) {
        result.event = inputEventFromJson(*event);
    }
    return result;
}

ChatSendCommand ChatSendCommand::read(const json& command)
{
    return {readString(command, "text")};
}

SetSecurePasswordCommand SetSecurePasswordCommand::read(const json& command)
{
    return {readString(command, "password")};
}

SetPasswordCommand SetPasswordCommand::read(const json& command)
{
    return {readString(command, "password")};
}

SetMonitorCommand SetMonitorCommand::read(const json& command)
{
    return {readInt32(command, "monitor_index", 0)};
}

SwitchRemoteMonitorCommand SwitchRemoteMonitorCommand::read(const json& command)
{
    return {readInt32(command, "monitor_index", 0)};
}

SetRemoteEncodeResolutionCommand SetRemoteEncodeResolutionCommand::read(const json& command)
{
    const std::int32_t width = readInt32(command, "width", 0);
    return {width, readInt32(command, "height", 0)};
}

CaptureInitializedCommand CaptureInitializedCommand::read(const json& command)
{
    const std::int32_t width = readInt32(command, "width", 0);
    const std::int32_t height = readInt32(command, "height", 0);
    return {width, height, readInt32(command, "monitor_count", 1)};
}

SetDisplayModeCommand SetDisplayModeCommand::read(const json& command)
{
    return {readInt32(command, "mode", 0)};
}

SetClipboardSharingCommand SetClipboardSharingCommand::read(const json& command)
{
    return {readBool(command, "enabled", true)};
}

SetUnattendedAccessCommand SetUnattendedAccessCommand::read(const json& command)
{
    return {readBool(command, "enabled", false)};
}

FileListDirCommand FileListDirCommand::read(const json& command)
{
    return {readString(command, "path")};
}

FileDownloadCommand FileDownloadCommand::read(const json& command)
{
    QString localPath = readString(command, "local_path");
    return {std::move(localPath), readString(command, "remote_path")};
}

FileUploadCommand FileUploadCommand::read(const json& command)
{
    QString remotePath = readString(command, "remote_path");
    return {std::move(remotePath), readString(command, "local_path")};
}

ClipboardChangedCommand ClipboardChangedCommand::read(const json& command)
{
    return {readString(command, "text")};
}

std::string readCommandType(const json& command)
{
    if (!command.is_object()) {
        throw json::type_error::create(302, fmt::format("type must be object, but is {}", command.type_name()),
                                       &command);
    }
    const auto it = command.find("type");
    return it == command.end() ? std::string() : it->get<std::string>();
}

IpcCommand readIpcCommand(const json& command)
{
    std::string type = readCommandType(command);
    for (const Row& row : Rows) {
        if (row.type == type) {
            return row.read(command);
        }
    }
    return UnknownCommand{std::move(type)};
}

} // namespace kivanto
