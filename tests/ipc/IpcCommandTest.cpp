/*
 * Tests the reading side of the IPC protocol. readIpcCommand turns a parsed JSON object into one
 * IpcCommand alternative, and inputEventFromJson and inputEventToJson handle the INPUT event.
 * parseIpcPayload and ipcErrorText turn raw payload text into JSON and keep input out of error
 * texts. Rows pair a JSON text with either the expected command or the exact exception text, so
 * the wording of each failure is part of what is checked. Absent members take defaults, wrong JSON
 * types throw type_error.302, and numbers outside a member's range throw the text built by
 * range().
 */
#include "ipc/protocol/IpcCommand.h"
#include "ipc/protocol/IpcInputEvent.h"
#include "ipc/protocol/IpcJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivanto {

// Shows which command a failed comparison had.
void PrintTo(const IpcCommand& command, std::ostream* out)
{
    *out << "command #" << command.index();
}

namespace {

using json = nlohmann::json;

// Exact texts of the library's type errors, which the reader lets through; rows compare failures
// by their whole text.
constexpr const char* WrongString = "[json.exception.type_error.302] type must be string, but is number";
constexpr const char* NullString = "[json.exception.type_error.302] type must be string, but is null";
constexpr const char* BoolForNumber = "[json.exception.type_error.302] type must be number, but is boolean";
constexpr const char* NumberForBool = "[json.exception.type_error.302] type must be boolean, but is number";

// Text of a range failure for member, naming the integer width it was read into; the 406 id is
// part of the expected text.
std::string range(const char* member, const char* width)
{
    return std::string("[json.exception.out_of_range.406] member '") + member + "' out of range for " + width;
}

// Range text for the mode member of SET_DISPLAY_MODE, which is read as a signed 32-bit integer.
const std::string Int32Range = range("mode", "a signed 32-bit integer");

// The event of an INPUT command whose "event" is `members`.
std::string input(const std::string& members)
{
    // For example, input(R"("type":2)") gives {"type":"INPUT","event":{"type":2}}.
    return R"({"type":"INPUT","event":{)" + members + "}}";
}

// Expected event with every other member at its default. The button defaults to 1 because the
// reader gives an absent mouse_button the value 1, as the "no mouse_button" row shows.
InputEvent event(std::uint8_t type, std::uint8_t button = 1, std::int16_t wheel = 0)
{
    InputEvent e;
    e.type = type;
    e.mouse_button = button;
    e.wheel_delta = wheel;
    return e;
}

struct Row {
    const char* what;
    std::string text;
    std::optional<IpcCommand> expected; // none: the reader must throw `error`
    std::string error;
};

// Returns the library exception's what() text, or "(no error)" when reading succeeds, so a row
// that reads when it should fail shows up as a text mismatch.
std::string readError(const std::string& text)
{
    try {
        readIpcCommand(json::parse(text));
    } catch (const json::exception& failure) {
        return failure.what();
    }
    return "(no error)";
}

// Integers are first read into a 32- or 64-bit range and then narrowed by wrapping: type 257
// becomes 257 − 256 = 1, −1 becomes 255, wheel 70000 becomes 70000 − 65536 = 4464, and 32768
// becomes −32768. Floats are truncated toward zero before the range check, so mode 2147483647.9 is
// accepted as 2147483647 and scan_code −0.5 as 0, while 2147483648.0 and vk_code −1 fail.
TEST(IpcCommandReader, ReadsEveryMemberWithItsDefaultOrFails)
{
    // Every member is off its default here: vk_code sits at the top of the unsigned 32-bit range,
    // and the timestamp and wheel are negative. This event serves the all-nine-members row.
    InputEvent full;
    full.type = 5;
    full.timestamp_ms = -7;
    full.mouse_x = 0.25;
    full.mouse_y = 1.0;
    full.mouse_button = 3;
    full.wheel_delta = -240;
    full.vk_code = 4294967295u;
    full.scan_code = 0x1c;
    full.extended = true;

    // clang-format off
    const Row rows[] = {
        // ---- "type"
        {"absent type: unknown, empty",      R"({"target_id":"1"})",                      UnknownCommand{""}, {}},
        {"types are case-sensitive",         R"({"type":"get_state"})",                   UnknownCommand{"get_state"}, {}},
        {"non-string type",                  R"({"type":7})",                             std::nullopt, WrongString},
        {"payload that is no object",        R"([1,2])",                                  std::nullopt,
                                             "[json.exception.type_error.302] type must be object, but is array"},
        {"a string payload",                 R"("GET_STATE")",                            std::nullopt,
                                             "[json.exception.type_error.302] type must be object, but is string"},
        // ---- strings
        {"CONNECT, all members",             R"({"type":"CONNECT","target_id":"123456789","password":"p"})",
                                             ConnectCommand{"123456789", "p"}, {}},
        {"CONNECT, no members",              R"({"type":"CONNECT"})",                     ConnectCommand{}, {}},
        {"CONNECT, numeric target_id",       R"({"type":"CONNECT","target_id":123})",     std::nullopt, WrongString},
        {"SET_PASSWORD, null password",      R"({"type":"SET_PASSWORD","password":null})", std::nullopt, NullString},
        {"DISCONNECT default reason",        R"({"type":"DISCONNECT"})",                  DisconnectCommand{"user_disconnect"}, {}},
        {"DISCONNECT given reason",          R"({"type":"DISCONNECT","reason":"bye"})",   DisconnectCommand{"bye"}, {}},
        {"CHAT_SEND keeps UTF-8 text",       R"({"type":"CHAT_SEND","text":"h\u00e9 \ud83d\ude00"})",
                                             ChatSendCommand{QString::fromUtf8("h\xc3\xa9 \xf0\x9f\x98\x80")}, {}},
        {"CLIPBOARD_CHANGED keeps its text", R"({"type":"CLIPBOARD_CHANGED","text":"Grüße – ěščř 日本\r\n"})",
                                             ClipboardChangedCommand{QStringLiteral("Grüße – ěščř 日本\r\n")}, {}},
        {"CLIPBOARD_CHANGED without text",   R"({"type":"CLIPBOARD_CHANGED"})",           ClipboardChangedCommand{}, {}},
        {"CLIPBOARD_CHANGED, text null",     R"({"type":"CLIPBOARD_CHANGED","text":null})", std::nullopt, NullString},
        {"SET_SECURE_PASSWORD",              R"({"type":"SET_SECURE_PASSWORD","password":"Abcdef1"})",
                                             SetSecurePasswordCommand{"Abcdef1"}, {}},
        {"FILE_LIST_DIR without path",       R"({"type":"FILE_LIST_DIR"})",               FileListDirCommand{}, {}},
        {"FILE_DOWNLOAD",                    R"({"type":"FILE_DOWNLOAD","local_path":"/l","remote_path":"/r"})",
                                             FileDownloadCommand{"/l", "/r"}, {}},
        {"FILE_UPLOAD",                      R"({"type":"FILE_UPLOAD","remote_path":"/r","local_path":"/l"})",
                                             FileUploadCommand{"/r", "/l"}, {}},
        {"FILE_UPLOAD, array local_path",    R"({"type":"FILE_UPLOAD","local_path":[]})", std::nullopt,
                                             "[json.exception.type_error.302] type must be string, but is array"},
        // ---- integers
        {"mode 2.9 truncates to 2",          R"({"type":"SET_DISPLAY_MODE","mode":2.9})", SetDisplayModeCommand{2}, {}},
        {"mode -2.9 truncates to -2",        R"({"type":"SET_DISPLAY_MODE","mode":-2.9})", SetDisplayModeCommand{-2}, {}},
        {"mode true",                        R"({"type":"SET_DISPLAY_MODE","mode":true})", std::nullopt, BoolForNumber},
        {"mode 1e300",                       R"({"type":"SET_DISPLAY_MODE","mode":1e300})", std::nullopt, Int32Range},
        {"mode -1e300",                      R"({"type":"SET_DISPLAY_MODE","mode":-1e300})", std::nullopt, Int32Range},
        {"mode 2147483647",                  R"({"type":"SET_DISPLAY_MODE","mode":2147483647})", SetDisplayModeCommand{2147483647}, {}},
        {"mode 2147483647.9",                R"({"type":"SET_DISPLAY_MODE","mode":2147483647.9})", SetDisplayModeCommand{2147483647}, {}},
        {"mode 2147483648",                  R"({"type":"SET_DISPLAY_MODE","mode":2147483648})", std::nullopt, Int32Range},
        {"mode 2147483648.0",                R"({"type":"SET_DISPLAY_MODE","mode":2147483648.0})", std::nullopt, Int32Range},
        {"mode -2147483648",                 R"({"type":"SET_DISPLAY_MODE","mode":-2147483648})", SetDisplayModeCommand{-2147483647 - 1}, {}},
        {"mode -2147483649",                 R"({"type":"SET_DISPLAY_MODE","mode":-2147483649})", std::nullopt, Int32Range},
        {"mode 18446744073709551615",        R"({"type":"SET_DISPLAY_MODE","mode":18446744073709551615})", std::nullopt, Int32Range},
        {"mode as a string",                 R"({"type":"SET_DISPLAY_MODE","mode":"1"})", std::nullopt,
                                             "[json.exception.type_error.302] type must be number, but is string"},
        {"SET_MONITOR",                      R"({"type":"SET_MONITOR","monitor_index":2})", SetMonitorCommand{2}, {}},
        {"SWITCH_REMOTE_MONITOR default",    R"({"type":"SWITCH_REMOTE_MONITOR"})",       SwitchRemoteMonitorCommand{0}, {}},
        {"SET_REMOTE_ENCODE_RESOLUTION",     R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":1280,"height":720})",
                                             SetRemoteEncodeResolutionCommand{1280, 720}, {}},
        {"CAPTURE_INITIALIZED: 1 monitor",   R"({"type":"CAPTURE_INITIALIZED","width":1920,"height":1080})",
                                             CaptureInitializedCommand{1920, 1080, 1}, {}},
        {"CAPTURE_INITIALIZED, bad count",   R"({"type":"CAPTURE_INITIALIZED","monitor_count":false})", std::nullopt,
                                             BoolForNumber},
        // ---- booleans
        {"SET_CLIPBOARD_SHARING default on", R"({"type":"SET_CLIPBOARD_SHARING"})",       SetClipboardSharingCommand{true}, {}},
        {"SET_CLIPBOARD_SHARING false",      R"({"type":"SET_CLIPBOARD_SHARING","enabled":false})", SetClipboardSharingCommand{false}, {}},
        {"SET_UNATTENDED_ACCESS default off", R"({"type":"SET_UNATTENDED_ACCESS"})",      SetUnattendedAccessCommand{false}, {}},
        {"SET_UNATTENDED_ACCESS 1",          R"({"type":"SET_UNATTENDED_ACCESS","enabled":1})", std::nullopt, NumberForBool},
        // ---- commands without members
        {"GET_STATE",                        R"({"type":"GET_STATE","extra":[1]})",       GetStateCommand{}, {}},
        {"REGENERATE_PASSWORD",              R"({"type":"REGENERATE_PASSWORD"})",         RegeneratePasswordCommand{}, {}},
        {"CLEAR_SECURE_PASSWORD",            R"({"type":"CLEAR_SECURE_PASSWORD"})",       ClearSecurePasswordCommand{}, {}},
        {"SEND_SAS_TO_REMOTE",               R"({"type":"SEND_SAS_TO_REMOTE"})",          SendSasToRemoteCommand{}, {}},
        {"GET_COMPANY_CLIENTS",              R"({"type":"GET_COMPANY_CLIENTS"})",         GetCompanyClientsCommand{}, {}},
        {"DESKTOP_CHANGED",                  R"({"type":"DESKTOP_CHANGED"})",             DesktopChangedCommand{}, {}},
        // ---- INPUT and the event's form
        {"INPUT without event",              R"({"type":"INPUT"})",                       InputCommand{}, {}},
        {"INPUT, event null",                R"({"type":"INPUT","event":null})",          std::nullopt,
                                             "[json.exception.type_error.302] type must be object, but is null"},
        {"INPUT, event a number",            R"({"type":"INPUT","event":5})",             std::nullopt,
                                             "[json.exception.type_error.302] type must be object, but is number"},
        {"empty event: defaults",            input(""),                                   InputCommand{event(0)}, {}},
        {"no mouse_button: 1",               input(R"("type":2)"),                        InputCommand{event(2)}, {}},
        {"type 257 gives 1",                 input(R"("type":257)"),                      InputCommand{event(1)}, {}},
        {"type -1 gives 255",                input(R"("type":-1)"),                       InputCommand{event(255)}, {}},
        {"button 258 gives 2",               input(R"("mouse_button":258)"),              InputCommand{event(0, 2)}, {}},
        {"wheel 70000 gives 4464",           input(R"("wheel_delta":70000)"),             InputCommand{event(0, 1, 4464)}, {}},
        {"wheel -120",                       input(R"("wheel_delta":-120)"),              InputCommand{event(0, 1, -120)}, {}},
        {"wheel 32768 gives -32768",         input(R"("wheel_delta":32768)"),             InputCommand{event(0, 1, -32768)}, {}},
        {"all nine members",                 input(R"("type":5,"timestamp_ms":-7,"mouse_x":0.25,"mouse_y":1,)"
                                                   R"("mouse_button":3,"wheel_delta":-240,"vk_code":4294967295,)"
                                                   R"("scan_code":28,"extended":true)"),
                                             InputCommand{full}, {}},
        {"extended 1",                       input(R"("extended":1)"),                    std::nullopt, NumberForBool},
        {"vk_code -1",                       input(R"("vk_code":-1)"),                    std::nullopt,
                                             range("vk_code", "an unsigned 32-bit integer")},
        {"vk_code 4294967296",               input(R"("vk_code":4294967296)"),            std::nullopt,
                                             range("vk_code", "an unsigned 32-bit integer")},
        {"scan_code -0.5 truncates to 0",    input(R"("scan_code":-0.5)"),                InputCommand{event(0)}, {}},
        {"type 1e10",                        input(R"("type":1e10)"),                     std::nullopt,
                                             range("type", "a signed 32-bit integer")},
        {"timestamp 2^63",                   input(R"("timestamp_ms":9223372036854775808)"), std::nullopt,
                                             range("timestamp_ms", "a signed 64-bit integer")},
        {"timestamp 9.3e18",                 input(R"("timestamp_ms":9.3e18)"),           std::nullopt,
                                             range("timestamp_ms", "a signed 64-bit integer")},
        {"mouse_x true",                     input(R"("mouse_x":true)"),                  std::nullopt, BoolForNumber},
        {"mouse_y as a string",              input(R"("mouse_y":"0.5")"),                 std::nullopt,
                                             "[json.exception.type_error.302] type must be number, but is string"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A row with an expected command must read equal to it; when it does not, PrintTo above
        // shows the index of the alternative.
        if (row.expected) {
            EXPECT_EQ(readIpcCommand(json::parse(row.text)), *row.expected);
        } else {
            // Otherwise the whole exception text must match.
            EXPECT_EQ(readError(row.text), row.error);
        }
    }
}

// Values at the edges of their types, given as integers, are read without loss: INT64_MIN,
// INT64_MAX and 4294967295. A float inside the int64 range such as −9.2e18 also lands exactly,
// while 9.3e18 in the table above exceeds INT64_MAX (about 9.22e18) and fails.
TEST(IpcCommandReader, ExtremeIntegersThatFitAreTakenExactly)
{
    const json event = json::parse(R"({"timestamp_ms":-9223372036854775808,"vk_code":4294967295,"scan_code":0})");
    const InputEvent read = inputEventFromJson(event);
    EXPECT_EQ(read.timestamp_ms, INT64_MIN);
    EXPECT_EQ(read.vk_code, 4294967295u);
    EXPECT_EQ(inputEventFromJson(json::parse(R"({"timestamp_ms":9223372036854775807})")).timestamp_ms, INT64_MAX);
    EXPECT_EQ(inputEventFromJson(json::parse(R"({"timestamp_ms":-9.2e18})")).timestamp_ms, -9200000000000000000);
}

TEST(IpcInputEventWriter, WritesAllNineMembersWithTheirTypesAndReadsBackEqual)
{
    std::vector<InputEvent> events;
    // A default event is the first case, next to six filled events and one at the extremes.
    events.push_back(InputEvent{});
    for (std::uint8_t type = 1; type <= 6; ++type) {
        InputEvent e;
        e.type = type;
        e.timestamp_ms = 1700000000123 + type;
        e.mouse_x = type / 7.0;
        e.mouse_y = 1.0 - type / 9.0;
        e.mouse_button = std::uint8_t(type % 5 + 1);
        // Odd types get −120·type (type 5 gives −600); even types get 32767, the top of int16.
        e.wheel_delta = std::int16_t(type % 2 ? -120 * type : 32767);
        e.vk_code = 0x41u + type;
        // Scan codes here lie above the signed 32-bit range, which exercises the unsigned writing
        // checked below.
        e.scan_code = 0xE0000000u + type;
        e.extended = type % 2 == 0;
        events.push_back(e);
    }
    // Extremes: type 255 and button 0 at the ends of uint8, wheel −32768, timestamp INT64_MIN, and
    // both codes at 0xFFFFFFFF.
    InputEvent extremes;
    extremes.type = 255;
    extremes.timestamp_ms = INT64_MIN;
    extremes.mouse_button = 0;
    extremes.wheel_delta = -32768;
    extremes.vk_code = 0xFFFFFFFFu;
    extremes.scan_code = 0xFFFFFFFFu;
    events.push_back(extremes);

    for (const InputEvent& e : events) {
        SCOPED_TRACE(int(e.type));
        const json written = inputEventToJson(e);
        // All nine members are written every time, defaults included.
        ASSERT_EQ(written.size(), 9u);
        // Integer members must be written as JSON integers and the codes as unsigned, so they are
        // never read back as floats; the positions are floats and extended is a boolean.
        for (const char* integer : {"type", "timestamp_ms", "mouse_button", "wheel_delta"}) {
            EXPECT_TRUE(written.at(integer).is_number_integer()) << integer;
        }
        EXPECT_TRUE(written.at("mouse_x").is_number_float());
        EXPECT_TRUE(written.at("mouse_y").is_number_float());
        EXPECT_TRUE(written.at("vk_code").is_number_unsigned());
        EXPECT_TRUE(written.at("scan_code").is_number_unsigned());
        EXPECT_TRUE(written.at("extended").is_boolean());
        // A round trip through text: dumping and reparsing must give back an equal event, doubles
        // included.
        EXPECT_EQ(inputEventFromJson(json::parse(written.dump())), e);
    }
}

// parseIpcPayload accepts exactly one JSON value of any kind, with whitespace around it, nested at
// most 64 levels deep. On failure it returns no value and writes an error text that starts with
// the library's id and carries nothing of the payload.
TEST(IpcPayloadParser, ParsesOneValueStrictlyAndKeepsInputOutOfItsErrors)
{
    // 64 opening and 64 closing brackets make the deepest nesting accepted; one level more is
    // refused with the parser's own depth message.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    // 100000 levels fail with the same depth message rather than being parsed.
    const std::string deep100k = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* what;
        std::string payload;
        bool parses;
        std::string errorStart; // what the error text starts with
    };
    // clang-format off
    const Case cases[] = {
        {"an object",                 R"({"type":"GET_STATE"})",        true,  {}},
        {"whitespace around it",      " \n{\"a\":1}\t\r\n ",            true,  {}},
        {"an array is JSON",          "[1,2]",                          true,  {}},
        {"64 levels",                 deep64,                           true,  {}},
        {"65 levels",                 deep65,                           false, "nested deeper than 64 levels"},
        {"100000 levels",             deep100k,                         false, "nested deeper than 64 levels"},
        {"empty payload",             "",                               false, "[json.exception.parse_error.101]"},
        {"a value then garbage",      R"({"a":1} x)",                   false, "[json.exception.parse_error.101]"},
        {"two values",                R"({"a":1}{"b":2})",              false, "[json.exception.parse_error.101]"},
        {"cut-off password",          R"({"type":"CONNECT","target_id":"1","password":"Secr3tPass)",
                                                                        false, "[json.exception.parse_error.101]"},
        {"invalid UTF-8 in a string", "{\"type\":\"CHAT_SEND\",\"text\":\"Secr3t\xff\"}",
                                                                        false, "[json.exception.parse_error.101]"},
        {"comments are not JSON",     "{\"a\":1} // Secr3t",            false, "[json.exception.parse_error.101]"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::optional<json> parsed = parseIpcPayload(c.payload, &error);
        EXPECT_EQ(parsed.has_value(), c.parses) << error;
        if (!c.parses) {
            // rfind from position 0 returns 0 only when the error starts with errorStart.
            EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
            // The library's "last read" part quotes the input, so neither that part nor the
            // password fragment from the payloads may appear.
            EXPECT_EQ(error.find("last read"), std::string::npos) << error;
            EXPECT_EQ(error.find("Secr3t"), std::string::npos) << error;
        }
    }
}

// ipcErrorText keeps the text up to the "; last read:" part and drops it along with everything
// after, including the quoted input; a text without that part is returned whole.
TEST(IpcPayloadParser, ErrorTextsAreCutBeforeTheQuotedInput)
{
    EXPECT_EQ(ipcErrorText("[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
                           "parsing value - invalid literal; last read: '\"Secr3tPass'; expected end of input"),
              "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
              "invalid literal");
    EXPECT_EQ(ipcErrorText("[json.exception.type_error.302] type must be string, but is number"),
              "[json.exception.type_error.302] type must be string, but is number");
}

} // namespace
} // namespace kivanto
