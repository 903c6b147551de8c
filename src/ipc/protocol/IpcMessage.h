#pragma once

#include "core/ConnectionStats.h"
#include "core/FileEntry.h"
#include "core/InputEvent.h"

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kivanto {

// The messages of the service, each read into a typed value for the desktop client's handler. A member the
// handler keeps its own value for when absent is optional here; the others carry their default. read() throws
// the JSON library's exception for a wrongly typed member (see IpcJson.h), except where noted.

// STATE and AUTH_STATUS are applied member by member, and a wrongly typed member stops the handler there with
// the members before it applied. Their readers therefore do not throw: `readMembers` counts the members read
// in order before the first bad one, and `error` holds that member's error text (cut by ipcErrorText).
struct StateMessage {
    // In the order the handler applies them.
    enum Member {
        Authenticated,
        ClientId,
        SessionPassword,
        PairingHash,
        HasSecurePassword,
        CompanyName,
        SessionRole,
        SessionStateText,
        UnattendedAccess,
        MemberCount
    };

    std::optional<bool> authenticated;
    std::optional<QString> clientId;
    std::optional<QString> sessionPassword;
    std::optional<QString> pairingHash;
    std::optional<bool> hasSecurePassword;
    std::optional<QString> companyName;
    QString sessionRole = QStringLiteral("none");
    QString sessionState = QStringLiteral("Idle");
    std::optional<bool> unattendedAccess;
    int readMembers = 0;
    std::optional<std::string> error;

    // Whether the handler may apply `member`.
    bool reached(Member member) const { return member < readMembers; }
    static StateMessage read(const nlohmann::json& message);
};

struct AuthStatusMessage {
    enum Member { Authenticated, ClientId, CompanyName, MemberCount };

    bool authenticated = false;
    QString clientId;
    std::optional<QString> companyName;
    int readMembers = 0;
    std::optional<std::string> error;

    bool reached(Member member) const { return member < readMembers; }
    static AuthStatusMessage read(const nlohmann::json& message);
};

// A registration or login at the backend failed; the service tries again by itself.
struct AuthFailedMessage {
    QString error;
    static AuthFailedMessage read(const nlohmann::json& message);
    bool operator==(const AuthFailedMessage&) const = default;
};

// Whether the service reaches the backend while logged in: false while signaling is down or requests go
// unanswered, so no session can be received.
struct BackendStatusMessage {
    bool reachable = true;
    static BackendStatusMessage read(const nlohmann::json& message);
    bool operator==(const BackendStatusMessage&) const = default;
};

struct ErrorMessage {
    QString message;
    static ErrorMessage read(const nlohmann::json& message);
    bool operator==(const ErrorMessage&) const = default;
};

struct FrameMessage {
    std::optional<std::int32_t> width; // absent: the segment's
    std::optional<std::int32_t> height;
    static FrameMessage read(const nlohmann::json& message);
    bool operator==(const FrameMessage&) const = default;
};

struct StatsMessage {
    ConnectionStats stats;
    static StatsMessage read(const nlohmann::json& message);
    bool operator==(const StatsMessage&) const = default;
};

struct ChatMsgMessage {
    QString text;
    std::int64_t timestampMs = 0; // since the Unix epoch
    static ChatMsgMessage read(const nlohmann::json& message);
    bool operator==(const ChatMsgMessage&) const = default;
};

struct RemoteMonitorCountMessage {
    std::int32_t count = 1;
    static RemoteMonitorCountMessage read(const nlohmann::json& message);
    bool operator==(const RemoteMonitorCountMessage&) const = default;
};

struct RemoteCaptureResolutionMessage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    static RemoteCaptureResolutionMessage read(const nlohmann::json& message);
    bool operator==(const RemoteCaptureResolutionMessage&) const = default;
};

struct CompanyClientsMessage {
    std::optional<QString> error; // present: the request failed, nothing else is read
    QString companyName;
    nlohmann::json clients = nlohmann::json::array(); // a copy, whatever its JSON type
    static CompanyClientsMessage read(const nlohmann::json& message);
    bool operator==(const CompanyClientsMessage&) const = default;
};

struct FileDirListedMessage {
    QString path;
    QList<FileEntry> entries; // empty unless "entries" is an array; an element that is no object throws
    static FileDirListedMessage read(const nlohmann::json& message);
    bool operator==(const FileDirListedMessage&) const = default;
};

struct FileProgressMessage { // FILE_DOWNLOAD_PROGRESS and FILE_UPLOAD_PROGRESS
    QString path;
    std::int32_t percent = 0;
    static FileProgressMessage read(const nlohmann::json& message);
    bool operator==(const FileProgressMessage&) const = default;
};

struct FileDownloadCompleteMessage {
    QString localPath;
    static FileDownloadCompleteMessage read(const nlohmann::json& message);
    bool operator==(const FileDownloadCompleteMessage&) const = default;
};

struct FileErrorMessage {
    QString error;
    static FileErrorMessage read(const nlohmann::json& message);
    bool operator==(const FileErrorMessage&) const = default;
};

struct StartCaptureMessage {
    std::int32_t monitor = 0;
    std::int32_t fps = 20;
    std::int32_t crf = 45;
    std::int32_t bitrateKbps = 1500;
    QString preset = QStringLiteral("13");
    std::int32_t encodeWidth = 0;
    std::int32_t encodeHeight = 0;
    static StartCaptureMessage read(const nlohmann::json& message);
    bool operator==(const StartCaptureMessage&) const = default;
};

struct SwitchCaptureMonitorMessage {
    std::int32_t monitorIndex = 0;
    static SwitchCaptureMonitorMessage read(const nlohmann::json& message);
    bool operator==(const SwitchCaptureMonitorMessage&) const = default;
};

struct SetEncodeResolutionMessage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    static SetEncodeResolutionMessage read(const nlohmann::json& message);
    bool operator==(const SetEncodeResolutionMessage&) const = default;
};

// The most the agent's video may use, as the link allows: "bitrate_kbps", 0 when nothing limits it.
struct SetBitrateLimitMessage {
    std::int32_t bitrateKbps = 0;
    static SetBitrateLimitMessage read(const nlohmann::json& message);
    bool operator==(const SetBitrateLimitMessage&) const = default;
};

struct InputInjectMessage {
    InputEvent event; // "event" absent: every member's default ("mouse_button" 0)
    static InputInjectMessage read(const nlohmann::json& message);
    bool operator==(const InputInjectMessage&) const = default;
};

struct SetClipboardMessage {
    QString text;
    static SetClipboardMessage read(const nlohmann::json& message);
    bool operator==(const SetClipboardMessage&) const = default;
};

// The message's "type" as sent (UTF-8), empty when absent. Throws the library's type_error when the message
// is no object or its "type" no string.
std::string readMessageType(const nlohmann::json& message);

} // namespace kivanto
