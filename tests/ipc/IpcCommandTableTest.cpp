// Every command of the desktop client against the real collaborators of the service (no backend reached), one
// row each: the answer the peer gets, the effect on the settings store, the session password and the engine's
// stored streaming values, and the log lines.

#include "ipc/IpcLink.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// Fixture that starts the IPC server on the offline collaborators and admits one peer before each
// test; every row then talks over that single connection.
class IpcCommandTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Where the link cannot be set up, the test is skipped with its reason instead of failing.
        if (const std::string reason = link.unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        link.startServer(&with.auth, &with.session, &with.settings, &with.api);
        peer = link.admit();
    }

    void TearDown() override
    {
        // Drops the peer before the server it is connected to.
        peer.reset();
        link.server.reset();
    }

    // Members are destroyed in reverse order of declaration, so declaring the capture first keeps
    // it alive while the link, the collaborators and the peer are torn down.
    LogCapture log; // first: outlives everything that logs
    IpcLink link{log};
    // Real auth, session, settings and API objects the server acts on; the test reads their state
    // back through the references taken below.
    OfflineCollaborators with;
    std::unique_ptr<IpcPeer> peer;
};

// Start of the warning for a command the server could not read. Rows match it as a prefix because
// the rest is the library's exception text.
const std::string InvalidJson = "ServiceIpcServer: invalid JSON: [json.exception.";

// Rows run in order over one server and one set of collaborators, so state carries over.
// SET_MONITOR 3 is still in place for the two malformed rows after it, and Good1Pass set by
// SET_SECURE_PASSWORD is what CLEAR_SECURE_PASSWORD must remove. Display mode 0 also survives the
// boolean row. Reordering rows changes what they check.
TEST_F(IpcCommandTableTest, EveryRow)
{
    struct Row {
        const char* what;
        std::string command;
        std::vector<std::string> replies; // their types
        std::vector<std::string> lines;   // info lines and warnings, in order ("info: ", "warning: ")
        // Optional extra assertions on the replies and the collaborators, run after the reply
        // types and the log lines have matched.
        std::function<void(const std::vector<json>&)> check{};
    };
    SessionManager& engine = with.session;
    SettingsController& settings = with.settings;
    AuthController& auth = with.auth;
    // Session password as it stood before the current row; it is refreshed at the top of each pass
    // of the loop.
    QString passwordBefore;
    const auto unchangedPassword = [&](const std::vector<json>&) { EXPECT_EQ(auth.sessionPassword(), passwordBefore); };
    // Builds a check that the first reply's message equals text. at() throws when no reply came,
    // which gtest reports as a failure.
    const auto error = [](const std::string& text) {
        return [text](const std::vector<json>& replies) { EXPECT_EQ(replies.at(0).at("message"), text); };
    };
    // Text of 1,048,000 bytes, large but still sent as one command; outside a session it must draw
    // neither a reply nor a log line.
    const std::string mib(1'048'000, 'c');
    // 3 + 253 = 256 characters with an uppercase letter, a lowercase letter and a digit: accepted
    // as it is. One more "y" makes 257, which the length rule refuses.
    const std::string longest = "Ab1" + std::string(253, 'x');
    // Would take STATE past the link's limit, while the command itself is within it.
    const std::string stateBreaker = "Ab1" + std::string(1'048'500, 'x');

    // clang-format off
    const Row rows[] = {
        // ---- session
        {"CONNECT without target", R"({"type":"CONNECT","password":"Pw1-unused"})", {"ERROR"}, {},
         [&](const std::vector<json>& r) {
             // The whole reply is compared, so ERROR carries no member besides its message.
             EXPECT_EQ(r.at(0), json::parse(R"({"type":"ERROR","message":"Missing target_id"})"));
             EXPECT_EQ(engine.state(), SessionState::Idle);
         }},
        {"CONNECT with a numeric target", R"({"type":"CONNECT","target_id":123})", {}, {"warning: " + InvalidJson}},
        {"DISCONNECT while Idle", R"({"type":"DISCONNECT"})", {}, {"info: IPC DISCONNECT (user_disconnect)"},
         [&](const std::vector<json>&) { EXPECT_EQ(engine.state(), SessionState::Idle); }},
        {"DISCONNECT with a reason", R"({"type":"DISCONNECT","reason":"bye\nforged"})", {},
         {"info: IPC DISCONNECT (bye\\nforged)"}},
        {"INPUT without event", R"({"type":"INPUT"})", {}, {}},
        {"INPUT outside a session", R"({"type":"INPUT","event":{"type":257}})", {}, {}},
        {"INPUT with extended 1", R"({"type":"INPUT","event":{"type":1,"extended":1}})", {}, {"warning: " + InvalidJson}},
        {"INPUT with an event that is no object", R"({"type":"INPUT","event":[1]})", {}, {"warning: " + InvalidJson}},
        {"CHAT_SEND outside a session", R"({"type":"CHAT_SEND","text":"hello"})", {}, {}},
        {"CHAT_SEND of 1 MiB outside a session", R"({"type":"CHAT_SEND","text":")" + mib + R"("})", {}, {}},

        // ---- passwords
        {"REGENERATE_PASSWORD", R"({"type":"REGENERATE_PASSWORD"})", {"STATE"}, {"info: IPC: session password regenerated"},
         [&](const std::vector<json>& r) {
             // REGENERATE_PASSWORD answers with STATE, whose session_password is the new password.
             EXPECT_NE(auth.sessionPassword(), passwordBefore);
             EXPECT_EQ(r.at(0).at("session_password"), auth.sessionPassword().toStdString());
         }},
        {"SET_SECURE_PASSWORD of three characters", R"({"type":"SET_SECURE_PASSWORD","password":"abc"})", {"ERROR"},
         {"warning: IPC SET_SECURE_PASSWORD rejected: Password must be at least 7 characters."},
         [&](const std::vector<json>& r) {
             // "abc" also lacks an uppercase letter and a digit, yet the length message is the one
             // given, so length is reported first; the session password stays as it was.
             error("Password must be at least 7 characters.")(r);
             unchangedPassword(r);
         }},
        {"SET_SECURE_PASSWORD of seven lower-case letters", R"({"type":"SET_SECURE_PASSWORD","password":"abcdefg"})",
         {"ERROR"}, {"warning: IPC SET_SECURE_PASSWORD rejected: Password must contain at least one uppercase letter."},
         [&](const std::vector<json>& r) {
             // Seven characters pass the length rule, so the message given is the one about the
             // missing uppercase letter.
             error("Password must contain at least one uppercase letter.")(r);
             unchangedPassword(r);
         }},
        {"SET_SECURE_PASSWORD of 257 characters", R"({"type":"SET_SECURE_PASSWORD","password":")" + longest + R"(y"})",
         {"ERROR"}, {"warning: IPC SET_SECURE_PASSWORD rejected: Password must be at most 256 characters."},
         [&](const std::vector<json>& r) {
             error("Password must be at most 256 characters.")(r);
             unchangedPassword(r);
         }},
        {"SET_SECURE_PASSWORD of 256 characters", R"({"type":"SET_SECURE_PASSWORD","password":")" + longest + R"("})",
         {"STATE"}, {"info: IPC: secure password set"},
         [&](const std::vector<json>& r) {
             // Exactly 256 characters is accepted and echoed whole in STATE.
             EXPECT_EQ(auth.sessionPassword().toStdString(), longest);
             EXPECT_EQ(r.at(0).at("session_password"), longest);
         }},
        {"SET_SECURE_PASSWORD accepted", R"({"type":"SET_SECURE_PASSWORD","password":"Good1Pass"})", {"STATE"},
         {"info: IPC: secure password set"},
         [&](const std::vector<json>& r) {
             // A secure password becomes the session password and is also saved in the settings
             // store, and STATE reports has_secure_password.
             EXPECT_EQ(auth.sessionPassword(), QStringLiteral("Good1Pass"));
             EXPECT_EQ(settings.savedSessionPassword(), QStringLiteral("Good1Pass"));
             EXPECT_EQ(r.at(0).at("has_secure_password"), true);
             EXPECT_EQ(r.at(0).at("session_password"), "Good1Pass");
         }},
        {"SET_SECURE_PASSWORD null", R"({"type":"SET_SECURE_PASSWORD","password":null})", {}, {"warning: " + InvalidJson},
         unchangedPassword},
        {"CLEAR_SECURE_PASSWORD", R"({"type":"CLEAR_SECURE_PASSWORD"})", {"STATE"},
         {"info: IPC: session password regenerated"},
         [&](const std::vector<json>& r) {
             // Clearing removes the saved password, turns the flag off and draws a fresh session
             // password, logged the same way as REGENERATE_PASSWORD.
             EXPECT_NE(auth.sessionPassword(), QStringLiteral("Good1Pass"));
             EXPECT_TRUE(settings.savedSessionPassword().isEmpty());
             EXPECT_EQ(r.at(0).at("has_secure_password"), false);
         }},
        {"SET_PASSWORD empty", R"({"type":"SET_PASSWORD","password":""})", {}, {}, unchangedPassword},
        {"SET_PASSWORD absent", R"({"type":"SET_PASSWORD"})", {}, {}, unchangedPassword},
        {"SET_PASSWORD refused", R"({"type":"SET_PASSWORD","password":"ABCDEFG1"})", {"ERROR"}, {},
         [&](const std::vector<json>& r) {
             // Unlike SET_SECURE_PASSWORD, a refused SET_PASSWORD answers ERROR without any log
             // line; the empty and absent passwords just above draw nothing at all.
             error("Password must contain at least one lowercase letter.")(r);
             unchangedPassword(r);
         }},
        {"SET_PASSWORD of the wrong type", R"({"type":"SET_PASSWORD","password":7})", {}, {"warning: " + InvalidJson},
         unchangedPassword},
        {"SET_PASSWORD that would take STATE past the limit", R"({"type":"SET_PASSWORD","password":")" + stateBreaker + R"("})",
         {"ERROR"}, {},
         [&](const std::vector<json>& r) {
             // The 256-character rule refuses this password before any STATE is built, and neither
             // the session password nor the saved password takes it.
             error("Password must be at most 256 characters.")(r);
             unchangedPassword(r);
             EXPECT_FALSE(settings.savedSessionPassword().startsWith(QStringLiteral("Ab1xxx")));
         }},
        {"SET_PASSWORD accepted", R"({"type":"SET_PASSWORD","password":"Other2Pass"})", {"STATE"}, {},
         [&](const std::vector<json>& r) {
             // An accepted SET_PASSWORD changes the session password and answers STATE, but logs
             // nothing.
             EXPECT_EQ(auth.sessionPassword(), QStringLiteral("Other2Pass"));
             EXPECT_EQ(r.at(0).at("session_password"), "Other2Pass");
         }},
        {"GET_STATE", R"({"type":"GET_STATE"})", {"STATE"}, {}},

        // ---- capture and display
        {"SET_MONITOR", R"({"type":"SET_MONITOR","monitor_index":3})", {}, {},
         [&](const std::vector<json>&) {
             // SET_MONITOR writes both the settings store and the engine's capture settings; the
             // two malformed rows after it must leave 3 in place.
             EXPECT_EQ(settings.captureMonitorIndex(), 3);
             EXPECT_EQ(engine.captureSettings().monitor, 3);
         }},
        {"SET_MONITOR with a text", R"({"type":"SET_MONITOR","monitor_index":"1"})", {}, {"warning: " + InvalidJson},
         [&](const std::vector<json>&) { EXPECT_EQ(settings.captureMonitorIndex(), 3); }},
        {"SET_MONITOR out of range", R"({"type":"SET_MONITOR","monitor_index":1e12})", {}, {"warning: " + InvalidJson},
         [&](const std::vector<json>&) { EXPECT_EQ(settings.captureMonitorIndex(), 3); }},
        {"SWITCH_REMOTE_MONITOR", R"({"type":"SWITCH_REMOTE_MONITOR","monitor_index":2})", {},
         {"info: IPC SWITCH_REMOTE_MONITOR -> 2"}},
        {"SWITCH_REMOTE_MONITOR default", R"({"type":"SWITCH_REMOTE_MONITOR"})", {}, {"info: IPC SWITCH_REMOTE_MONITOR -> 0"}},
        {"SEND_SAS_TO_REMOTE", R"({"type":"SEND_SAS_TO_REMOTE"})", {}, {"info: IPC SEND_SAS_TO_REMOTE"}},
        {"SET_REMOTE_ENCODE_RESOLUTION", R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":1280,"height":720.9})", {},
         {"info: IPC SET_REMOTE_ENCODE_RESOLUTION -> 1280x720"}},
        {"SET_REMOTE_ENCODE_RESOLUTION with a text height", R"({"type":"SET_REMOTE_ENCODE_RESOLUTION","width":1,"height":"2"})",
         {}, {"warning: " + InvalidJson}},
        {"CAPTURE_INITIALIZED without count", R"({"type":"CAPTURE_INITIALIZED","width":1920,"height":1080})", {},
         {"info: IPC CAPTURE_INITIALIZED -> 1920x1080, 1 monitor(s)"}},
        {"CAPTURE_INITIALIZED with a boolean count", R"({"type":"CAPTURE_INITIALIZED","width":1,"monitor_count":false})",
         {}, {"warning: " + InvalidJson}},
        {"SET_DISPLAY_MODE 0", R"({"type":"SET_DISPLAY_MODE","mode":0})", {}, {},
         [&](const std::vector<json>&) {
             // A display mode sets frame rate, quality, preset and bitrate in the engine, and the
             // settings store keeps the mode number; mode 0 gives the values below.
             const SessionManager::CaptureSettings c = engine.captureSettings();
             EXPECT_EQ(settings.displayMode(), 0);
             EXPECT_EQ(c.targetFps, 24);
             EXPECT_EQ(c.encoderCrf, 23);
             EXPECT_EQ(c.encoderPreset, "8");
             EXPECT_EQ(c.encoderBitrateKbps, 3000);
         }},
        {"SET_DISPLAY_MODE with a boolean", R"({"type":"SET_DISPLAY_MODE","mode":true})", {}, {"warning: " + InvalidJson},
         [&](const std::vector<json>&) { EXPECT_EQ(settings.displayMode(), 0); }},
        {"SET_DISPLAY_MODE 7", R"({"type":"SET_DISPLAY_MODE","mode":7})", {}, {},
         [&](const std::vector<json>&) {
             // The boolean row before this one left mode 0 in place, so this row is the one that
             // changes it; mode 7 gives fewer frames and half the bitrate of mode 0.
             const SessionManager::CaptureSettings c = engine.captureSettings();
             EXPECT_EQ(settings.displayMode(), 7);
             EXPECT_EQ(c.targetFps, 20);
             EXPECT_EQ(c.encoderCrf, 45);
             EXPECT_EQ(c.encoderPreset, "13");
             EXPECT_EQ(c.encoderBitrateKbps, 1500);
         }},
        {"SET_CLIPBOARD_SHARING off", R"({"type":"SET_CLIPBOARD_SHARING","enabled":false})", {}, {},
         [&](const std::vector<json>&) { EXPECT_FALSE(settings.clipboardSharingEnabled()); }},
        {"SET_CLIPBOARD_SHARING with 1", R"({"type":"SET_CLIPBOARD_SHARING","enabled":1})", {}, {"warning: " + InvalidJson},
         [&](const std::vector<json>&) { EXPECT_FALSE(settings.clipboardSharingEnabled()); }},
        {"SET_CLIPBOARD_SHARING without enabled", R"({"type":"SET_CLIPBOARD_SHARING"})", {}, {},
         [&](const std::vector<json>&) { EXPECT_TRUE(settings.clipboardSharingEnabled()); }},
        {"SET_UNATTENDED_ACCESS on", R"({"type":"SET_UNATTENDED_ACCESS","enabled":true})", {"STATE"},
         {"info: IPC: unattended access set to true"},
         [&](const std::vector<json>& r) {
             // Turning unattended access on is saved and logged, and it is answered with a STATE
             // that reflects it.
             EXPECT_TRUE(settings.unattendedAccessEnabled());
             EXPECT_EQ(r.at(0).at("unattended_access"), true);
         }},
        {"SET_UNATTENDED_ACCESS with a text", R"({"type":"SET_UNATTENDED_ACCESS","enabled":"no"})", {},
         {"warning: " + InvalidJson},
         [&](const std::vector<json>&) { EXPECT_TRUE(settings.unattendedAccessEnabled()); }},
        {"SET_UNATTENDED_ACCESS without enabled", R"({"type":"SET_UNATTENDED_ACCESS"})", {"STATE"},
         {"info: IPC: unattended access set to false"},
         [&](const std::vector<json>& r) {
             // A missing enabled counts as false here, while SET_CLIPBOARD_SHARING without
             // enabled, above, counts as true and turns sharing back on.
             EXPECT_FALSE(settings.unattendedAccessEnabled());
             EXPECT_EQ(r.at(0).at("unattended_access"), false);
         }},

        // ---- company and files
        {"GET_COMPANY_CLIENTS before a company", R"({"type":"GET_COMPANY_CLIENTS"})", {"COMPANY_CLIENTS"}, {},
         [&](const std::vector<json>& r) {
             // Before joining a company, the reply is COMPANY_CLIENTS carrying an error member
             // rather than an ERROR message.
             EXPECT_EQ(r.at(0), json::parse(R"({"type":"COMPANY_CLIENTS","error":"Not part of a company"})"));
         }},
        {"FILE_LIST_DIR while Idle", R"({"type":"FILE_LIST_DIR"})", {"FILE_ERROR"}, {},
         [&](const std::vector<json>& r) {
             // File commands answer FILE_ERROR even when malformed: the rows below give a numeric
             // or null path and draw FILE_ERROR with no invalid-JSON warning.
             EXPECT_EQ(r.at(0), json::parse(R"({"type":"FILE_ERROR","error":"No active session"})"));
         }},
        {"FILE_LIST_DIR with a numeric path", R"({"type":"FILE_LIST_DIR","path":5})", {"FILE_ERROR"}, {}},
        {"FILE_DOWNLOAD with a wrong local path", R"({"type":"FILE_DOWNLOAD","local_path":[],"remote_path":"/x"})",
         {"FILE_ERROR"}, {}},
        {"FILE_UPLOAD with a null remote path", R"({"type":"FILE_UPLOAD","remote_path":null})", {"FILE_ERROR"}, {}},
        {"DESKTOP_CHANGED", R"({"type":"DESKTOP_CHANGED"})", {}, {},
         [&](const std::vector<json>&) {
             // The no-op is logged at debug level, below what the row filter keeps, so it is
             // looked up in the capture directly.
             EXPECT_TRUE(link.log.contains(spdlog::level::debug, "IPC DESKTOP_CHANGED: no-op on Linux"));
         }},
        {"an unknown type", R"({"type":"get_state"})", {"ERROR"},
         {"warning: ServiceIpcServer: unknown command type 'get_state'"}, error("Unknown command: get_state")},
    };
    // clang-format on

    QStringList passwordsSeen{QStringLiteral("Good1Pass"), QStringLiteral("Other2Pass"), QStringLiteral("Pw1-unused"),
                              QStringLiteral("abcdefg")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Taking this snapshot before the command lets unchangedPassword compare against this
        // row's starting password.
        passwordBefore = auth.sessionPassword();
        passwordsSeen << passwordBefore;
        // Clearing the capture on every row keeps each row's expected lines to its own command.
        link.log.clear();
        // Sends the command text and returns the parsed replies the peer received for it.
        const std::vector<json> replies = IpcLink::answer(*peer, row.command);
        EXPECT_EQ(IpcLink::types(replies), row.replies);
        std::vector<std::string> lines;
        for (const LogCapture::Line& line : link.log.lines()) {
            // Only lines from command handling count: IPC lines and the server's invalid-JSON and
            // unknown-command warnings, at info level or above. Lines quoting 'MARK' are dropped.
            const bool ours = line.text.starts_with("IPC") || line.text.starts_with("ServiceIpcServer: invalid JSON")
                              || line.text.starts_with("ServiceIpcServer: unknown");
            if (ours && line.level >= spdlog::level::info && line.text.find("'MARK'") == std::string::npos) {
                // Written as "info: text" or "warning: text" so they compare with the rows'
                // expected lines.
                lines.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + ": " + line.text);
            }
        }
        // ASSERT stops here on a count mismatch so the indexed loop below stays in range, and it
        // prints the lines actually seen.
        ASSERT_EQ(lines.size(), row.lines.size()) << testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A prefix match, because invalid-JSON warnings end in varying exception text.
            EXPECT_TRUE(lines[i].starts_with(row.lines[i])) << lines[i];
        }
        if (row.check) {
            row.check(replies);
        }
        // No command in the table, valid or not, may make the server lose the connected peer.
        EXPECT_TRUE(link.server->hasConnectedAgent());
        // Every password held before or after any row, plus the candidates seeded above, must be
        // absent from the whole log of the row.
        passwordsSeen << auth.sessionPassword();
        for (const QString& password : passwordsSeen) {
            EXPECT_FALSE(link.log.mentions(password.toStdString())) << "a password reached the log";
        }
    }
}

} // namespace
} // namespace kivanto::test
