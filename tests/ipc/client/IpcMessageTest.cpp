/*
 * Tests the readers that turn nlohmann::json values into IPC protocol messages. The STATE and
 * AUTH_STATUS readers walk their members in a fixed order, record in readMembers how far they got,
 * and keep the library's exception text in error. The other readers throw that exception instead,
 * so the table test wraps each reader in a check built by equals or reads and compares the caught
 * text. The message type reader and the payload parser are checked against non-objects, a missing
 * type, excessive nesting and payload text leaking into errors.
 */
#include "ipc/protocol/IpcMessage.h"
#include "ipc/protocol/IpcJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kivanto {
namespace {

using json = nlohmann::json;

// The texts are nlohmann::json's own type_error 302 messages and are compared verbatim, so they
// follow that library's wording.
constexpr const char* StringGotNumber = "[json.exception.type_error.302] type must be string, but is number";
constexpr const char* BoolGotString = "[json.exception.type_error.302] type must be boolean, but is string";
constexpr const char* NumberGotBool = "[json.exception.type_error.302] type must be number, but is boolean";
constexpr const char* ObjectGotNumber = "[json.exception.type_error.302] type must be object, but is number";

// Builds the library's out_of_range 406 text for a number that does not fit the named integer
// width.
std::string range(const char* member, const char* width)
{
    return std::string("[json.exception.out_of_range.406] member '") + member + "' out of range for " + width;
}

TEST(IpcMessageTest, StateReadsEveryMemberAndLeavesAbsentOnesAbsent)
{
    // The extra session_id member is not counted and causes no error; readMembers still reaches
    // MemberCount.
    const StateMessage full = StateMessage::read(json::parse(
        R"({"type":"STATE","authenticated":true,"client_id":"123456789","session_password":"pw","pairing_hash":"h",
            "has_secure_password":true,"company_name":"ACME","session_role":"target","session_state":"Connected",
            "unattended_access":true,"session_id":"ignored"})"));
    EXPECT_EQ(full.readMembers, StateMessage::MemberCount);
    EXPECT_FALSE(full.error);
    EXPECT_EQ(full.authenticated, true);
    EXPECT_EQ(full.clientId, QStringLiteral("123456789"));
    EXPECT_EQ(full.sessionPassword, QStringLiteral("pw"));
    EXPECT_EQ(full.pairingHash, QStringLiteral("h"));
    EXPECT_EQ(full.hasSecurePassword, true);
    EXPECT_EQ(full.companyName, QStringLiteral("ACME"));
    EXPECT_EQ(full.sessionRole, QStringLiteral("target"));
    EXPECT_EQ(full.sessionState, QStringLiteral("Connected"));
    EXPECT_EQ(full.unattendedAccess, true);

    // Absent members stay empty optionals, except sessionRole and sessionState, which fall back to
    // "none" and "Idle".
    const StateMessage empty = StateMessage::read(json::parse(R"({"type":"STATE"})"));
    EXPECT_EQ(empty.readMembers, StateMessage::MemberCount);
    EXPECT_FALSE(empty.authenticated || empty.clientId || empty.sessionPassword || empty.pairingHash
                 || empty.hasSecurePassword || empty.companyName || empty.unattendedAccess);
    EXPECT_EQ(empty.sessionRole, QStringLiteral("none"));
    EXPECT_EQ(empty.sessionState, QStringLiteral("Idle"));
}

TEST(IpcMessageTest, AWronglyTypedStateMemberStopsTheReadThere)
{
    struct Row {
        const char* member;
        const char* wrongValue;
        StateMessage::Member step;
        const char* error;
    };
    // clang-format off
    const Row rows[] = {
        {"authenticated", "1", StateMessage::Authenticated, "[json.exception.type_error.302] type must be boolean, but is number"},
        {"client_id", "5", StateMessage::ClientId, StringGotNumber},
        {"session_password", "5", StateMessage::SessionPassword, StringGotNumber},
        {"pairing_hash", "5", StateMessage::PairingHash, StringGotNumber},
        {"has_secure_password", "\"yes\"", StateMessage::HasSecurePassword, BoolGotString},
        {"company_name", "5", StateMessage::CompanyName, StringGotNumber},
        {"session_role", "5", StateMessage::SessionRole, StringGotNumber},
        {"session_state", "5", StateMessage::SessionStateText, StringGotNumber},
        {"unattended_access", "\"yes\"", StateMessage::UnattendedAccess, BoolGotString},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        // Every member starts valid, so the one replaced below is the only one that can stop the
        // read.
        json message = json::parse(R"({"type":"STATE","authenticated":true,"client_id":"1","session_password":"p",
            "pairing_hash":"h","has_secure_password":true,"company_name":"c","session_role":"master",
            "session_state":"Failed","unattended_access":true})");
        message[row.member] = json::parse(row.wrongValue);
        const StateMessage read = StateMessage::read(message);
        // readMembers stops at the failing member's own index. Members before it count as reached
        // and the failing one does not; for the first member, index 0, there is no earlier one to
        // check.
        EXPECT_EQ(read.readMembers, row.step);
        EXPECT_TRUE(row.step == 0 || read.reached(static_cast<StateMessage::Member>(row.step - 1)));
        EXPECT_FALSE(read.reached(row.step));
        EXPECT_EQ(read.error, std::string(row.error));
    }
}

TEST(IpcMessageTest, AuthStatusDefaultsAndStopsAtAWrongMember)
{
    const AuthStatusMessage empty = AuthStatusMessage::read(json::parse(R"({"type":"AUTH_STATUS"})"));
    EXPECT_EQ(empty.readMembers, AuthStatusMessage::MemberCount);
    EXPECT_FALSE(empty.authenticated);
    EXPECT_TRUE(empty.clientId.isEmpty());
    // clientId is a plain string that defaults to empty, while companyName stays an absent
    // optional.
    EXPECT_FALSE(empty.companyName);

    const AuthStatusMessage full = AuthStatusMessage::read(
        json::parse(R"({"type":"AUTH_STATUS","authenticated":true,"client_id":"42","company_name":""})"));
    EXPECT_TRUE(full.authenticated);
    EXPECT_EQ(full.clientId, QStringLiteral("42"));
    // An empty company_name gives a present, empty string, which differs from the absent value in
    // the case above.
    EXPECT_EQ(full.companyName, QString());

    const AuthStatusMessage bad =
        AuthStatusMessage::read(json::parse(R"({"authenticated":true,"client_id":7,"company_name":"x"})"));
    EXPECT_EQ(bad.readMembers, AuthStatusMessage::ClientId);
    EXPECT_TRUE(bad.authenticated);
    EXPECT_EQ(bad.error, std::string(StringGotNumber));
}

// One relayed message: `check` reads it and returns true when the values are as expected; an empty `error`
// means the read must succeed.
struct RelayRow {
    const char* what;
    const char* text;
    std::function<bool(const json&)> check;
    std::string error;
};

template <typename Message>
std::function<bool(const json&)> equals(Message expected)
{
    // Compares the whole read message with `expected` through the message type's operator==.
    return [expected](const json& message) { return Message::read(message) == expected; };
}

template <typename Message>
std::function<bool(const json&)> reads()
{
    // The comma operator discards the read message; only whether read throws matters for these
    // rows.
    return [](const json& message) { return (Message::read(message), true); };
}

// Builds an InputEvent with only type, button and wheel set, as the inject rows expect after
// reading.
InputEvent injected(std::uint8_t type, std::uint8_t button, std::int16_t wheel = 0)
{
    InputEvent event;
    event.type = type;
    event.mouse_button = button;
    event.wheel_delta = wheel;
    return event;
}

TEST(IpcMessageTest, RelayedAndAgentMessagesReadByTable)
{
    // Expected stats for the stats row; uptime_seconds 4.9 there must come out as the 4 given
    // here.
    ConnectionStats stats{30.5, 12, 800, 1, 2, 3, 4};
    FileDirListedMessage listing{QStringLiteral("/home"),
                                 {FileEntry{QStringLiteral("a"), true, 0},
                                  FileEntry{QStringLiteral("b"), false, 18446744073709551615ULL},
                                  FileEntry{QString(), false, 0}}};
    // A clients member that is not an array is kept as it is, and an absent one becomes an empty
    // array.
    CompanyClientsMessage clients{std::nullopt, QStringLiteral("ACME"), json::parse(R"({"not":"an array"})")};
    CompanyClientsMessage noClients{std::nullopt, QString(), json::array()};
    StartCaptureMessage capture{1, 30, 40, 2000, QStringLiteral("8"), 1280, 720};
    // clang-format off
    const RelayRow rows[] = {
        {"login failed", R"({"error":"Connection refused"})", equals(AuthFailedMessage{QStringLiteral("Connection refused")}), ""},
        {"login failed without text", R"({})", equals(AuthFailedMessage{}), ""},
        {"login failed number", R"({"error":5})", reads<AuthFailedMessage>(), StringGotNumber},
        {"backend out of reach", R"({"reachable":false})", equals(BackendStatusMessage{false}), ""},
        {"backend back", R"({"reachable":true})", equals(BackendStatusMessage{true}), ""},
        {"backend status without member", R"({})", equals(BackendStatusMessage{true}), ""},
        {"backend status text", R"({"reachable":"no"})", reads<BackendStatusMessage>(), BoolGotString},
        {"error", R"({"message":"boom"})", equals(ErrorMessage{QStringLiteral("boom")}), ""},
        {"error without text", R"({})", equals(ErrorMessage{}), ""},
        {"frame without sizes", R"({"frame_id":3})", equals(FrameMessage{}), ""},
        {"frame sizes", R"({"width":1920,"height":1080})", equals(FrameMessage{1920, 1080}), ""},
        {"stats", R"({"fps":30.5,"latency_ms":12,"bandwidth_kbps":800,"total_sent":1,"total_received":2,"dropped_frames":3,"uptime_seconds":4.9})", equals(StatsMessage{stats}), ""},
        {"stats absent", R"({})", equals(StatsMessage{}), ""},
        {"stats 1e300", R"({"total_sent":1e300})", reads<StatsMessage>(), range("total_sent", "a signed 64-bit integer")},
        {"stats boolean", R"({"fps":true})", reads<StatsMessage>(), NumberGotBool},
        {"chat", R"({"text":"hi","timestamp":1700000000000})", equals(ChatMsgMessage{QStringLiteral("hi"), 1700000000000}), ""},
        {"chat without time", R"({"text":"hi"})", equals(ChatMsgMessage{QStringLiteral("hi"), 0}), ""},
        {"monitor count default", R"({})", equals(RemoteMonitorCountMessage{1}), ""},
        {"monitor count -5", R"({"count":-5})", equals(RemoteMonitorCountMessage{-5}), ""},
        {"monitor count 2.9", R"({"count":2.9})", equals(RemoteMonitorCountMessage{2}), ""},
        {"monitor count 1e300", R"({"count":1e300})", reads<RemoteMonitorCountMessage>(), range("count", "a signed 32-bit integer")},
        {"monitor count boolean", R"({"count":true})", reads<RemoteMonitorCountMessage>(), NumberGotBool},
        {"resolution", R"({"width":1280,"height":720})", equals(RemoteCaptureResolutionMessage{1280, 720}), ""},
        {"company error", R"({"error":"Not part of a company","clients":5})", equals(CompanyClientsMessage{QStringLiteral("Not part of a company"), {}, json::array()}), ""},
        {"company clients any type", R"({"company_name":"ACME","clients":{"not":"an array"}})", equals(clients), ""},
        {"company clients absent", R"({})", equals(noClients), ""},
        {"company error number", R"({"error":5})", reads<CompanyClientsMessage>(), StringGotNumber},
        {"listing", R"({"path":"/home","entries":[{"name":"a","is_dir":true},{"name":"b","size":18446744073709551615},{}]})", equals(listing), ""},
        {"listing no entries", R"({"path":"/x"})", equals(FileDirListedMessage{QStringLiteral("/x"), {}}), ""},
        {"listing entries object", R"({"path":"/x","entries":{"name":"a"}})", equals(FileDirListedMessage{QStringLiteral("/x"), {}}), ""},
        {"listing non-object entry", R"({"entries":[{"name":"a"},5]})", reads<FileDirListedMessage>(), ObjectGotNumber},
        {"listing negative size", R"({"entries":[{"size":-5}]})", reads<FileDirListedMessage>(), range("size", "an unsigned 64-bit integer")},
        {"progress", R"({"percent":50,"path":"/f"})", equals(FileProgressMessage{QStringLiteral("/f"), 50}), ""},
        {"download complete", R"({"local_path":"/l"})", equals(FileDownloadCompleteMessage{QStringLiteral("/l")}), ""},
        {"file error", R"({"error":"denied"})", equals(FileErrorMessage{QStringLiteral("denied")}), ""},
        {"start capture defaults", R"({})", equals(StartCaptureMessage{}), ""},
        {"start capture", R"({"monitor":1,"fps":30,"crf":40,"bitrate_kbps":2000,"preset":"8","encode_width":1280,"encode_height":720})", equals(capture), ""},
        {"switch monitor", R"({"monitor_index":2})", equals(SwitchCaptureMonitorMessage{2}), ""},
        {"encode resolution", R"({"width":640,"height":2.9})", equals(SetEncodeResolutionMessage{640, 2}), ""},
        {"bitrate limit", R"({"bitrate_kbps":150})", equals(SetBitrateLimitMessage{150}), ""},
        {"bitrate limit lifted", R"({})", equals(SetBitrateLimitMessage{0}), ""},
        {"bitrate limit below zero is none", R"({"bitrate_kbps":-5})", equals(SetBitrateLimitMessage{0}), ""},
        {"inject without event", R"({})", equals(InputInjectMessage{injected(0, 0)}), ""},
        {"inject default button 0", R"({"event":{"type":1}})", equals(InputInjectMessage{injected(1, 0)}), ""},
        {"inject low bits", R"({"event":{"type":300,"mouse_button":257,"wheel_delta":65535}})", equals(InputInjectMessage{injected(44, 1, -1)}), ""},
        {"inject event number", R"({"event":5})", reads<InputInjectMessage>(), ObjectGotNumber},
        {"clipboard text", R"({"text":"Grüße – ěščř 日本\n\t\"x\""})", equals(SetClipboardMessage{QStringLiteral("Grüße – ěščř 日本\n\t\"x\"")}), ""},
        {"clipboard without text", R"({})", equals(SetClipboardMessage{}), ""},
        {"clipboard text number", R"({"text":5})", reads<SetClipboardMessage>(), StringGotNumber},
    };
    // clang-format on
    for (const RelayRow& row : rows) {
        SCOPED_TRACE(row.what);
        const json message = json::parse(row.text);
        // Rows with no expected error must read and match; the rest must throw a json::exception
        // whose text equals row.error.
        if (row.error.empty()) {
            EXPECT_TRUE(row.check(message));
            continue;
        }
        try {
            row.check(message);
            // Reached only if check returned without throwing.
            ADD_FAILURE() << "read without error";
        } catch (const json::exception& failure) {
            EXPECT_EQ(failure.what(), row.error);
        }
    }
}

TEST(IpcMessageTest, TypeIsReadOnlyFromObjects)
{
    // A missing "type" gives an empty string. An array, a number or a non-string type throws
    // json::type_error.
    EXPECT_EQ(readMessageType(json::parse(R"({"type":"FRAME"})")), "FRAME");
    EXPECT_EQ(readMessageType(json::parse(R"({})")), "");
    for (const char* text : {"[1]", "5", R"({"type":5})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(readMessageType(json::parse(text)), json::type_error);
    }
}

TEST(IpcMessageTest, ParseErrorsKeepNoMessageText)
{
    std::string error;
    // The payload is cut off inside a string. The error text must be non-empty yet contain none of
    // the payload's characters.
    EXPECT_FALSE(parseIpcPayload(R"({"type":"STATE","session_password":"Secr3tPass)", &error));
    EXPECT_EQ(error.find("Secr3tPass"), std::string::npos);
    EXPECT_FALSE(error.empty());

    // 63 arrays around an object make a depth of 64, which parses; one more array makes 65, which
    // is rejected.
    const std::string nested64 = std::string(63, '[') + "{}" + std::string(63, ']');
    const std::string nested65 = std::string(64, '[') + "{}" + std::string(64, ']');
    EXPECT_TRUE(parseIpcPayload(nested64));
    EXPECT_FALSE(parseIpcPayload(nested65, &error));
}

} // namespace
} // namespace kivanto
