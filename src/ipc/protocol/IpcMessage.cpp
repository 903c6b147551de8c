/*
 * Turns the service's JSON messages into the typed structs of IpcMessage.h, one static read() per
 * message. Most readers call the IpcJson.h member readers directly and let their exceptions
 * escape; STATE and AUTH_STATUS go through readInOrder(), which catches the first failure and
 * records how far reading got. Members the handler keeps its own value for are read through
 * optionalString() and optionalBool().
 */
#include "ipc/protocol/IpcMessage.h"

#include "ipc/protocol/IpcCommand.h"
#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcJson.h"

#include <algorithm>

namespace kivanto {

namespace {

using json = nlohmann::json;

std::optional<QString> optionalString(const json& message, std::string_view name)
{
    // contains() separates absent, giving nullopt, from present; a present null still reaches
    // readString() and throws.
    if (!message.contains(name)) {
        return std::nullopt;
    }
    return readString(message, name);
}

std::optional<bool> optionalBool(const json& message, std::string_view name)
{
    if (!message.contains(name)) {
        return std::nullopt;
    }
    return readBool(message, name, false);
}

// Runs the member readers in order, counting those that succeeded; stops at the first that throws.
template <typename Message, typename... Readers>
void readInOrder(Message& result, Readers&&... readers)
{
    try {
        ((readers(), ++result.readMembers), ...);
    } catch (const json::exception& failure) {
        // Only the library's exceptions are caught; ipcErrorText drops the input the library
        // quotes after "; last read".
        result.error = ipcErrorText(failure.what());
    }
}

} // namespace

StateMessage StateMessage::read(const json& message)
{
    StateMessage result;
    // The readers run in the order of StateMessage::Member; role and state fall back to the
    // struct's own "none" and "Idle".
    readInOrder(
        result, [&] { result.authenticated = optionalBool(message, "authenticated"); },
        [&] { result.clientId = optionalString(message, "client_id"); },
        [&] { result.sessionPassword = optionalString(message, "session_password"); },
        [&] { result.pairingHash = optionalString(message, "pairing_hash"); },
        [&] { result.hasSecurePassword = optionalBool(message, "has_secure_password"); },
        [&] { result.companyName = optionalString(message, "company_name"); },
        [&] { result.sessionRole = readString(message, "session_role", result.sessionRole); },
        [&] { result.sessionState = readString(message, "session_state", result.sessionState); },
        [&] { result.unattendedAccess = optionalBool(message, "unattended_access"); });
    return result;
}

AuthStatusMessage AuthStatusMessage::read(const json& message)
{
    AuthStatusMessage result;
    readInOrder(
        result, [&] { result.authenticated = readBool(message, "authenticated", false); },
        [&] { result.clientId = readString(message, "client_id"); },
        [&] { result.companyName = optionalString(message, "company_name"); });
    return result;
}

AuthFailedMessage AuthFailedMessage::read(const json& message)
{
    return {readString(message, "error")};
}

BackendStatusMessage BackendStatusMessage::read(const json& message)
{
    return {readBool(message, "reachable", true)};
}

ErrorMessage ErrorMessage::read(const json& message)
{
    return {readString(message, "message")};
}

FrameMessage FrameMessage::read(const json& message)
{
    FrameMessage result;
    // Tested first so an absent width stays empty rather than becoming the fallback 0.
    if (message.contains("width")) {
        result.width = readInt32(message, "width", 0);
    }
    if (message.contains("height")) {
        result.height = readInt32(message, "height", 0);
    }
    return result;
}

StatsMessage StatsMessage::read(const json& message)
{
    StatsMessage result;
    ConnectionStats& stats = result.stats;
    // Each counter missing from the message reads as 0; the first wrongly typed one throws and
    // discards the rest.
    stats.fps = readDouble(message, "fps", 0);
    stats.latency_ms = readDouble(message, "latency_ms", 0);
    stats.bandwidth_kbps = readDouble(message, "bandwidth_kbps", 0);
    stats.total_sent = readInt64(message, "total_sent", 0);
    stats.total_received = readInt64(message, "total_received", 0);
    stats.dropped_frames = readInt64(message, "dropped_frames", 0);
    stats.uptime_seconds = readInt64(message, "uptime_seconds", 0);
    return result;
}

ChatMsgMessage ChatMsgMessage::read(const json& message)
{
    QString text = readString(message, "text");
    return {std::move(text), readInt64(message, "timestamp", 0)};
}

RemoteMonitorCountMessage RemoteMonitorCountMessage::read(const json& message)
{
    return {readInt32(message, "count", 1)};
}

RemoteCaptureResolutionMessage RemoteCaptureResolutionMessage::read(const json& message)
{
    const std::int32_t width = readInt32(message, "width", 0);
    return {width, readInt32(message, "height", 0)};
}

CompanyClientsMessage CompanyClientsMessage::read(const json& message)
{
    CompanyClientsMessage result;
    // Any "error" member, even an empty string, ends reading here; company_name and clients keep
    // their defaults.
    if (message.contains("error")) {
        result.error = readString(message, "error");
        return result;
    }
    result.companyName = readString(message, "company_name");
    if (const auto it = message.find("clients"); it != message.end()) {
        // Copied as it is without a type check; when absent the default empty array stays.
        result.clients = *it;
    }
    return result;
}

FileDirListedMessage FileDirListedMessage::read(const json& message)
{
    FileDirListedMessage result;
    result.path = readString(message, "path");
    const auto it = message.find("entries");
    // A missing or non-array "entries" is not an error: the path is kept with no entries.
    if (it == message.end() || !it->is_array()) {
        return result;
    }
    for (const json& element : *it) {
        if (!element.is_object()) {
            // Same id and wording as the library's own type errors; one bad element discards the
            // whole listing.
            throw json::type_error::create(302, std::string("type must be object, but is ") + element.type_name(),
                                           &element);
        }
        FileEntry entry;
        entry.name = readString(element, "name");
        entry.is_dir = readBool(element, "is_dir", false);
        entry.size = readUInt64(element, "size", 0);
        result.entries.append(std::move(entry));
    }
    return result;
}

FileProgressMessage FileProgressMessage::read(const json& message)
{
    // Percent is read before the path, so a bad "percent" is the error thrown even when "path" is
    // also bad.
    const std::int32_t percent = readInt32(message, "percent", 0);
    return {readString(message, "path"), percent};
}

FileDownloadCompleteMessage FileDownloadCompleteMessage::read(const json& message)
{
    return {readString(message, "local_path")};
}

FileErrorMessage FileErrorMessage::read(const json& message)
{
    return {readString(message, "error")};
}

StartCaptureMessage StartCaptureMessage::read(const json& message)
{
    StartCaptureMessage result;
    // Each absent member keeps the struct's default, e.g. fps 20 and bitrate 1500.
    result.monitor = readInt32(message, "monitor", result.monitor);
    result.fps = readInt32(message, "fps", result.fps);
    result.crf = readInt32(message, "crf", result.crf);
    result.bitrateKbps = readInt32(message, "bitrate_kbps", result.bitrateKbps);
    result.preset = readString(message, "preset", result.preset);
    result.encodeWidth = readInt32(message, "encode_width", result.encodeWidth);
    result.encodeHeight = readInt32(message, "encode_height", result.encodeHeight);
    return result;
}

SwitchCaptureMonitorMessage SwitchCaptureMonitorMessage::read(const json& message)
{
    return {readInt32(message, "monitor_index", 0)};
}

SetEncodeResolutionMessage SetEncodeResolutionMessage::read(const json& message)
{
    const std::int32_t width = readInt32(message, "width", 0);
    return {width, readInt32(message, "height", 0)};
}

SetBitrateLimitMessage SetBitrateLimitMessage::read(const json& message)
{
    // Negative limits are clamped: -500 becomes 0, the value meaning nothing limits it.
    return {std::max(readInt32(message, "bitrate_kbps", 0), 0)};
}

InputInjectMessage InputInjectMessage::read(const json& message)
{
    // readObject() throws when "event" is present but not an object; when it is absent an empty
    // object is read, so every member takes its fallback.
    const json* event = readObject(message, "event");
    return {inputEventFromJson(event != nullptr ? *event : json::object(), 0)};
}

SetClipboardMessage SetClipboardMessage::read(const json& message)
{
    return {readString(message, "text")};
}

std::string readMessageType(const json& message)
{
    // Delegates to the command reader, so messages and commands share one reading of "type".
    return readCommandType(message);
}

} // namespace kivanto
