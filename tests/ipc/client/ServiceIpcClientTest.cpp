/*
 * Checks ServiceIpcClient's outgoing commands and its mirror of the service's state against a
 * FakeIpcService. The connection tests cover when the link comes up and that commands sent before
 * or after a link are dropped. The sender tests compare the JSON each send method produces with
 * what the fake received, including the size limits. The mirror tests feed STATE, AUTH_STATUS,
 * BACKEND_STATUS and relayed messages and compare the signals the client emits. Most tests use
 * ClientFixture's connected client, recorder and log, with sync() so that the fake's messages are
 * handled before each check.
 */
#include "ClientTestSupport.h"

#include "core/InputEvent.h"
#include "ipc/protocol/IpcClipboardText.h"
#include "support/WaitFor.h"

#include <QDateTime>

#include <functional>
#include <string>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

TEST(ServiceIpcClientConnectionTest, ConnectsOnceAndWritesNothingBeforeOrAfterTheLink)
{
    LogCapture log;
    FakeIpcService fake;
    ServiceIpcClient client(clientOptions(fake));
    SignalRecorder recorder(client, {QStringLiteral("connected"), QStringLiteral("disconnected")});

    EXPECT_TRUE(ServiceIpcClient::isServiceRunning(fake.socketPath()));
    EXPECT_FALSE(client.isConnected());
    // Commands sent before any link are dropped; the fake's single command later proves that
    // neither was queued for later.
    client.endSession();
    client.sendChatMessage(QStringLiteral("early"));

    ASSERT_TRUE(client.connectToService());
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(recorder.lines(), QStringList{QStringLiteral("connected()")});
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: connected to service"));
    // No segment yet: the link counts all the same.
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: shared frame buffer not yet available"));

    client.requestCompanyClients();
    ASSERT_TRUE(fake.waitForCommands(1));
    // The fake receives the object exactly as written, with no extra members.
    EXPECT_EQ(fake.commands().front(), json({{"type", "GET_COMPANY_CLIENTS"}}));

    fake.closeClient();
    ASSERT_TRUE(recorder.wait(QStringLiteral("disconnected")));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcClient: disconnected from service"));
    // Once the link is gone, commands are dropped again, so the fake still holds one command.
    client.endSession();
    client.sendChatMessage(QStringLiteral("late"));
    EXPECT_EQ(fake.commands().size(), 1u);
    EXPECT_EQ(recorder.count(QStringLiteral("disconnected")), 1);
}

TEST(ServiceIpcClientConnectionTest, AMissingServiceFailsAtOnceAndIsNotRetried)
{
    LogCapture log;
    FakeIpcService fake;
    fake.stopListening();
    ServiceIpcClient client(clientOptions(fake));
    SignalRecorder recorder(client);

    EXPECT_FALSE(ServiceIpcClient::isServiceRunning(fake.socketPath()));
    // With nothing listening, connectToService fails at once and logs one connect failed line.
    EXPECT_FALSE(client.connectToService());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(log.countStartingWith("ServiceIpcClient: connect failed: "), 1);

    // Start-up's attempt is the only one, also once the service is there.
    ASSERT_TRUE(fake.listen());
    // waitFor returns false: no link follows in the 300 ms after the service appears.
    EXPECT_FALSE(waitFor([&] { return fake.linkCount() > 0; }, std::chrono::milliseconds(300)));
    EXPECT_TRUE(recorder.lines().isEmpty());
}

class ServiceIpcClientSenderTest : public ClientFixture {};

TEST_F(ServiceIpcClientSenderTest, EachSenderWritesExactlyItsObject)
{
    InputEvent event;
    // Each field gets a distinct value, so a swapped or dropped member shows in the comparison.
    event.type = 3;
    event.timestamp_ms = 1234;
    event.mouse_x = 0.25;
    event.mouse_y = 0.75;
    event.mouse_button = 2;
    event.wheel_delta = -120;
    event.vk_code = 65;
    event.scan_code = 30;
    event.extended = true;

    struct Row {
        const char* what;
        std::function<void(ServiceIpcClient&)> send;
        json expected;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"endSession", [](auto& c) { c.endSession(); }, {{"type", "DISCONNECT"}}},
        {"sendInputEvent", [&](auto& c) { c.sendInputEvent(event); },
            {{"type", "INPUT"}, {"event", {{"type", 3}, {"timestamp_ms", 1234}, {"mouse_x", 0.25}, {"mouse_y", 0.75},
                {"mouse_button", 2}, {"wheel_delta", -120}, {"vk_code", 65}, {"scan_code", 30}, {"extended", true}}}}},
        {"regenerateEphemeralPassword", [](auto& c) { c.regenerateEphemeralPassword(); }, {{"type", "REGENERATE_PASSWORD"}}},
        {"requestCompanyClients", [](auto& c) { c.requestCompanyClients(); }, {{"type", "GET_COMPANY_CLIENTS"}}},
        {"clearSecurePassword", [](auto& c) { c.clearSecurePassword(); }, {{"type", "CLEAR_SECURE_PASSWORD"}}},
        {"setUnattendedAccess", [](auto& c) { c.setUnattendedAccess(true); }, {{"type", "SET_UNATTENDED_ACCESS"}, {"enabled", true}}},
        {"setClipboardSharing", [](auto& c) { c.setClipboardSharing(false); }, {{"type", "SET_CLIPBOARD_SHARING"}, {"enabled", false}}},
        {"setDisplayMode", [](auto& c) { c.setDisplayMode(2); }, {{"type", "SET_DISPLAY_MODE"}, {"mode", 2}}},
        {"setMonitorIndex", [](auto& c) { c.setMonitorIndex(1); }, {{"type", "SET_MONITOR"}, {"monitor_index", 1}}},
        {"switchRemoteMonitor", [](auto& c) { c.switchRemoteMonitor(-1); }, {{"type", "SWITCH_REMOTE_MONITOR"}, {"monitor_index", -1}}},
        {"sendSasToRemote", [](auto& c) { c.sendSasToRemote(); }, {{"type", "SEND_SAS_TO_REMOTE"}}},
        {"setRemoteEncodeResolution", [](auto& c) { c.setRemoteEncodeResolution(0, 0); },
            {{"type", "SET_REMOTE_ENCODE_RESOLUTION"}, {"width", 0}, {"height", 0}}},
        {"initiateSession, empty password", [](auto& c) { c.initiateSession(QStringLiteral("123 456 789"), QString()); },
            {{"type", "CONNECT"}, {"target_id", "123 456 789"}, {"password", ""}}},
        {"sendChatMessage, non-ASCII", [](auto& c) { c.sendChatMessage(QStringLiteral("grüße ✓")); },
            {{"type", "CHAT_SEND"}, {"text", "grüße ✓"}}},
        {"setSecurePassword", [](auto& c) { c.setSecurePassword(QStringLiteral("Secr3t!")); },
            {{"type", "SET_SECURE_PASSWORD"}, {"password", "Secr3t!"}}},
        {"setSessionPassword", [](auto& c) { c.setSessionPassword(QStringLiteral("Secr3t!")); },
            {{"type", "SET_SECURE_PASSWORD"}, {"password", "Secr3t!"}}},
        {"requestDirectoryListing", [](auto& c) { c.requestDirectoryListing(QStringLiteral("/home/a")); },
            {{"type", "FILE_LIST_DIR"}, {"path", "/home/a"}}},
        {"requestFileDownload", [](auto& c) { c.requestFileDownload(QStringLiteral("/r/f"), QStringLiteral("/l/f")); },
            {{"type", "FILE_DOWNLOAD"}, {"remote_path", "/r/f"}, {"local_path", "/l/f"}}},
        {"requestFileUpload", [](auto& c) { c.requestFileUpload(QStringLiteral("/l/f"), QStringLiteral("/r/f")); },
            {{"type", "FILE_UPLOAD"}, {"local_path", "/l/f"}, {"remote_path", "/r/f"}}},
        {"sendClipboardChanged, non-ASCII", [](auto& c) { c.sendClipboardChanged(QStringLiteral("Grüße – ěščř 日本")); },
            {{"type", "CLIPBOARD_CHANGED"}, {"text", "Grüße – ěščř 日本"}}},
        {"sendClipboardChanged, no text", [](auto& c) { c.sendClipboardChanged(QString()); },
            {{"type", "CLIPBOARD_CHANGED"}, {"text", ""}}},
    };
    // clang-format on
    ASSERT_EQ(rows.size(), 21u);
    // All commands are sent before any is checked, so the comparison also checks their order on
    // one link.
    for (const Row& row : rows) {
        row.send(*client);
    }
    ASSERT_TRUE(fake.waitForCommands(rows.size()));
    ASSERT_EQ(fake.commands().size(), rows.size());
    // setSessionPassword and setSecurePassword both produce SET_SECURE_PASSWORD, so their two rows
    // expect the same object.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(fake.commands()[i], rows[i].expected);
    }
    // The text on the wire is UTF-8 as it stands, not escaped.
    EXPECT_FALSE(log.mentions("Secr3t!"));
}

TEST_F(ServiceIpcClientSenderTest, ACommandAboveTheLinksLimitIsNotWrittenAndTheLinkStays)
{
    // 2 MiB of text is over the link's limit. The warning names the command, never its text.
    client->sendChatMessage(QString(2 * 1024 * 1024, QLatin1Char('x')));
    EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::warn, "ServiceIpcClient: outgoing CHAT_SEND too large ("));
    EXPECT_FALSE(log.mentions("xxxxxxxx"));

    // The largest text that fits still goes, and the link is the same one.
    const std::string overhead = R"({"text":"","type":"CHAT_SEND"})";
    client->sendChatMessage(QString(static_cast<qsizetype>(MaxIpcPayloadBytes - overhead.size()), QLatin1Char('y')));
    client->endSession();
    ASSERT_TRUE(fake.waitForCommands(2));
    EXPECT_EQ(fake.commands()[0]["text"].get_ref<const std::string&>().size(), MaxIpcPayloadBytes - overhead.size());
    EXPECT_EQ(fake.commands()[1], json({{"type", "DISCONNECT"}}));
    // Still one link: the oversize command did not close it.
    EXPECT_EQ(fake.linkCount(), 1);
    EXPECT_TRUE(client->isConnected());
}

// What one message cannot carry stays on the desktop, with the clipboard sharing's own warning and never the text;
// the size counts JSON's escapes, as the message carries them.
TEST_F(ServiceIpcClientSenderTest, AClipboardTextAboveWhatTheLinkCarriesIsSkipped)
{
    const qsizetype max = qsizetype(MaxIpcClipboardTextBytes);
    struct Row {
        const char* what;
        QString text;
        std::string warning; // empty: sent
    };
    // Builds the clipboard warning expected for a text of the given measured size.
    const auto tooLarge = [](qsizetype size) {
        return "ClipboardSharing: local clipboard text too large (" + std::to_string(size)
               + " bytes, max 1048538 bytes) — skipping";
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"the most one message carries", QString(max, QLatin1Char('c')), {}},
        {"one byte more", QString(max + 1, QLatin1Char('c')), tooLarge(max + 1)},
        {"line breaks count twice", QString(max / 2 + 1, QLatin1Char('\n')), tooLarge(2 * (max / 2 + 1))},
        {"above the session's 10 MiB", QString(10'485'761, QLatin1Char('c')), tooLarge(10'485'761)},
        {"three bytes a character", QString(max / 3, QChar(0x65E5)), {}},
    };
    // clang-format on
    std::size_t sent = 0;
    // Newlines are escaped as two bytes, so max/2+1 of them measure 2*(max/2+1), one or two above
    // max. U+65E5 takes three bytes in UTF-8 and is not escaped, so max/3 of them stay within max.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        client->sendClipboardChanged(row.text);
        if (row.warning.empty()) {
            // sent counts only the rows that went out, so it is the number of commands the fake
            // should hold.
            ASSERT_TRUE(fake.waitForCommands(++sent));
            EXPECT_EQ(QString::fromStdString(fake.commands().back().at("text").get<std::string>()), row.text);
            // The whole message still fits what the link carries.
            EXPECT_LE(fake.commands().back().dump().size(), MaxIpcPayloadBytes);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(log.contains(spdlog::level::warn, row.warning));
            // The skipped text produces only the clipboard warning, with no second line from the
            // link.
            EXPECT_EQ(log.lines().size(), 1u);
        }
    }
    client->endSession();
    ASSERT_TRUE(fake.waitForCommands(sent + 1));
    EXPECT_EQ(fake.commands().size(), sent + 1);
    // Skipping a text never touched the link.
    EXPECT_EQ(fake.linkCount(), 1);
    EXPECT_FALSE(log.mentions("ccccccccc"));
}

class ServiceIpcClientMirrorTest : public ClientFixture {};

TEST_F(ServiceIpcClientMirrorTest, StateAndAuthStatusChangeTheMirrorAndSignalOnlyChanges)
{
    const json full = {{"type", "STATE"},           {"authenticated", true},    {"client_id", "123456789"},
                       {"session_password", "pw1"}, {"pairing_hash", "h1"},     {"has_secure_password", true},
                       {"company_name", "ACME"},    {"session_role", "target"}, {"session_state", "Connected"},
                       {"unattended_access", true}, {"session_id", "not read"}};
    struct Step {
        const char* what;
        json message;
        QStringList lines;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {"first STATE announces everything", full, {
            "authenticated(\"123456789\")", "sessionPasswordChanged(\"pw1\")", "pairingHashChanged(\"h1\")",
            "hasSecurePasswordChanged(true)", "companyNameChanged(\"ACME\")", "stateChanged(Connected)"}},
        {"the same STATE again: nothing", full, {}},
        {"an empty client_id never clears the ID", {{"type", "STATE"}, {"client_id", ""}, {"session_password", "pw1"},
            {"pairing_hash", "h1"}, {"company_name", "ACME"}, {"session_state", "Connected"}}, {}},
        {"absent has_secure_password is left alone; unknown state text is Idle",
            {{"type", "STATE"}, {"session_state", "Unknown"}}, {"stateChanged(Idle)"}},
        {"a text outside the table is Idle too", {{"type", "STATE"}, {"session_state", "connected"}}, {}},
        {"AUTH_STATUS logged in: authenticated every time", {{"type", "AUTH_STATUS"}, {"authenticated", true},
            {"client_id", "987654321"}, {"company_name", "Other"}},
            {"companyNameChanged(\"Other\")", "authenticated(\"987654321\")"}},
        {"AUTH_STATUS again", {{"type", "AUTH_STATUS"}, {"authenticated", true}, {"client_id", "987654321"}},
            {"authenticated(\"987654321\")"}},
        {"AUTH_FAILED: relayed, and the device counts as logged out", {{"type", "AUTH_FAILED"},
            {"error", "Connection refused"}}, {"authenticationFailed(\"Connection refused\")"}},
        {"AUTH_FAILED without a text", {{"type", "AUTH_FAILED"}}, {"authenticationFailed(\"\")"}},
        {"AUTH_STATUS without members clears the flag and the ID, silently", {{"type", "AUTH_STATUS"}}, {}},
        {"STATE with an ID while logged out: stored, no signal", {{"type", "STATE"}, {"client_id", "111222333"}}, {}},
        // The service's order at a login: STATE (new pairing hash), STATE, AUTH_STATUS; announced once.
        {"a login: STATE with a new ID", {{"type", "STATE"}, {"authenticated", true}, {"client_id", "444555666"}}, {}},
        {"a login: STATE again", {{"type", "STATE"}, {"authenticated", true}, {"client_id", "444555666"}}, {}},
        {"a login: AUTH_STATUS", {{"type", "AUTH_STATUS"}, {"authenticated", true}, {"client_id", "444555666"}},
            {"authenticated(\"444555666\")"}},
    };
    // clang-format on
    for (const Step& step : steps) {
        // Unlike the first step, a STATE with authenticated true after the bare AUTH_STATUS
        // announces nothing; the announcement comes with the AUTH_STATUS that follows.
        SCOPED_TRACE(step.what);
        recorder->clear();
        fake.send(step.message);
        ASSERT_TRUE(sync());
        EXPECT_EQ(signalLines(), step.lines);
    }
    // Idle comes from the "Unknown" step. Unattended access is still true from the first STATE,
    // because no later message carries it.
    EXPECT_EQ(client->sessionState(), SessionState::Idle);
    EXPECT_TRUE(client->unattendedAccessEnabled());
    EXPECT_TRUE(client->isAuthenticated());
}

TEST_F(ServiceIpcClientMirrorTest, AFailedLoginClearsTheAuthenticatedFlag)
{
    fake.send({{"type", "STATE"}, {"authenticated", true}, {"client_id", "123456789"}});
    ASSERT_TRUE(sync());
    ASSERT_TRUE(client->isAuthenticated());
    fake.send({{"type", "AUTH_FAILED"}, {"error", "Token expired"}});
    ASSERT_TRUE(sync());
    EXPECT_FALSE(client->isAuthenticated());
    // AUTH_FAILED clears only the flag; the mirrored client ID survives.
    EXPECT_EQ(client->mirroredClientId(), QStringLiteral("123456789"));
    EXPECT_EQ(signalLines(), (QStringList{"authenticated(\"123456789\")", "authenticationFailed(\"Token expired\")"}));
}

// The backend's reach is mirrored and signalled on change; a session whose set-up failed while it was out of reach is
// reported as such, any other error as it came.
TEST_F(ServiceIpcClientMirrorTest, BackendStatusIsMirroredAndASetUpThatFailedForItSaysSo)
{
    const auto state = [](const char* sessionState) {
        return json{
            {"type", "STATE"}, {"authenticated", true}, {"client_id", "123456789"}, {"session_state", sessionState}};
    };
    const auto error = [](const char* text) { return json{{"type", "ERROR"}, {"message", text}}; };
    const json down = {{"type", "BACKEND_STATUS"}, {"reachable", false}};
    const json up = {{"type", "BACKEND_STATUS"}, {"reachable", true}};
    // The service's order at a failure: STATE Failed, then ERROR (the sync's own ERROR comes after the step's).
    struct Step {
        const char* what;
        std::vector<json> messages;
        QStringList lines;
        bool reachable;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {"logged in", {state("Idle")}, {"authenticated(\"123456789\")"}, true},
        {"out of reach", {down}, {"backendReachableChanged(false)"}, false},
        {"the same again: nothing", {down}, {}, false},
        {"Connect", {state("Initiating")}, {"stateChanged(Initiating)"}, false},
        {"its request unanswered: the reason replaces the engine's text, once",
            {state("Failed"), error("Session creation failed"), error("Cannot initiate session: not idle")},
            {"stateChanged(Failed)", "sessionError(\"The server cannot be reached, so the session could not be "
             "started. Check the network connection and try again.\")",
             "sessionError(\"Cannot initiate session: not idle\")"}, false},
        {"a session that had connected fails: its own error", {state("Connected"), state("Failed"),
            error("Connection lost")}, {"stateChanged(Connected)", "stateChanged(Failed)",
            "sessionError(\"Connection lost\")"}, false},
        {"back", {up}, {"backendReachableChanged(true)"}, true},
        {"a set-up the backend refused: its own error", {state("Initiating"), state("Failed"),
            error("Target client is offline")}, {"stateChanged(Initiating)", "stateChanged(Failed)",
            "sessionError(\"Target client is offline\")"}, true},
        {"a status without its member: reachable", {{{"type", "BACKEND_STATUS"}}}, {}, true},
    };
    // clang-format on
    for (const Step& step : steps) {
        // While the backend is out of reach, a Failed that follows Initiating turns the next ERROR
        // into the unreachable text and lets later ERRORs through unchanged. A Failed after
        // Connected, or any failure while reachable, keeps the service's own text.
        SCOPED_TRACE(step.what);
        recorder->clear();
        // A step's messages are sent back to back, so the client sees them in the order the
        // service would send them.
        for (const json& message : step.messages) {
            fake.send(message);
        }
        ASSERT_TRUE(sync());
        EXPECT_EQ(signalLines(), step.lines);
        // Reach is checked after every step, including steps that carry no BACKEND_STATUS.
        EXPECT_EQ(client->isBackendReachable(), step.reachable);
    }
}

TEST_F(ServiceIpcClientMirrorTest, AWronglyTypedStateMemberStopsThereWithTheStepsBeforeApplied)
{
    struct Row {
        const char* member;
        json wrong;
        QStringList lines; // of the members before it
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"authenticated", 1, {}},
        {"client_id", 5, {}},
        {"session_password", false, {"authenticated(\"100000001\")"}},
        {"pairing_hash", json::array(), {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")"}},
        {"has_secure_password", "yes", {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")",
            "pairingHashChanged(\"h\")"}},
        {"company_name", 1e300, {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")",
            "pairingHashChanged(\"h\")", "hasSecurePasswordChanged(true)"}},
        {"session_role", json::object(), {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")",
            "pairingHashChanged(\"h\")", "hasSecurePasswordChanged(true)", "companyNameChanged(\"C\")"}},
        {"session_state", 4, {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")",
            "pairingHashChanged(\"h\")", "hasSecurePasswordChanged(true)", "companyNameChanged(\"C\")"}},
        {"unattended_access", -5, {"authenticated(\"100000001\")", "sessionPasswordChanged(\"Secr3tPass\")",
            "pairingHashChanged(\"h\")", "hasSecurePasswordChanged(true)", "companyNameChanged(\"C\")",
            "stateChanged(Connecting)"}},
    };
    // clang-format on
    // The fixture's client would reconnect when a row's link replaces its own, and take the fake's link back.
    recorder.reset();
    client.reset();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        // A fresh mirror for every row.
        ServiceIpcClient fresh(clientOptions(fake));
        SignalRecorder freshRecorder(fresh);
        // links is the fake's count before this row, so the wait below ends once the fresh link
        // has been accepted.
        const int links = fake.linkCount();
        ASSERT_TRUE(fresh.connectToService());
        ASSERT_TRUE(waitFor([&] { return fake.linkCount() > links; }));
        log.clear();
        json state = {{"type", "STATE"},
                      {"authenticated", true},
                      {"client_id", "100000001"},
                      {"session_password", "Secr3tPass"},
                      {"pairing_hash", "h"},
                      {"has_secure_password", true},
                      {"company_name", "C"},
                      {"session_role", "master"},
                      {"session_state", "Connecting"},
                      {"unattended_access", true}};
        // Only this member gets a wrong type. Members are applied in order, so the signals stop at
        // the member before it; for example, a bad client_id leaves no authenticated line.
        state[row.member] = row.wrong;
        fake.send(state);
        // The ERROR is a marker showing that the STATE before it has been handled.
        fake.send({{"type", "ERROR"}, {"message", "end"}});
        ASSERT_TRUE(freshRecorder.wait(QStringLiteral("sessionError")));
        QStringList lines = freshRecorder.lines();
        lines.removeAll(QStringLiteral("connected()"));
        lines.removeAll(QStringLiteral("sessionError(\"end\")"));
        EXPECT_EQ(lines, row.lines);
        // nlohmann's type errors begin with "[json.exception.", so the failed conversion gives
        // exactly one warning.
        EXPECT_EQ(log.countStartingWith("ServiceIpcClient: invalid JSON: [json.exception."), 1);
        EXPECT_FALSE(log.mentions("Secr3tPass"));
        // unattended_access comes last in every row and is either never reached or itself wrong,
        // so the fresh client keeps false.
        EXPECT_FALSE(fresh.unattendedAccessEnabled());
    }
}

TEST_F(ServiceIpcClientMirrorTest, RelayedMessagesEmitForEveryMessage)
{
    // The expected times are built with the same Qt conversion the printer uses, so the rows hold
    // in any time zone.
    const QString epoch = QDateTime::fromMSecsSinceEpoch(0).toString(Qt::ISODateWithMs);
    const QString later = QDateTime::fromMSecsSinceEpoch(1700000000123).toString(Qt::ISODateWithMs);
    struct Row {
        json message;
        QStringList lines;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {{{"type", "ERROR"}, {"message", "boom"}}, {"sessionError(\"boom\")"}},
        {{{"type", "ERROR"}}, {"sessionError(\"\")"}},
        {{{"type", "REQUEST_KEY_FRAME"}}, {"keyFrameRequested()"}},
        {{{"type", "CHAT_MSG"}, {"text", "hi"}, {"timestamp", 1700000000123}}, {"chatMessageReceived(\"\", \"hi\", \"" + later + "\")"}},
        {{{"type", "CHAT_MSG"}, {"text", "no time"}}, {"chatMessageReceived(\"\", \"no time\", \"" + epoch + "\")"}},
        {{{"type", "REMOTE_MONITOR_COUNT"}, {"count", 3}}, {"remoteMonitorCountReceived(3)"}},
        {{{"type", "REMOTE_MONITOR_COUNT"}}, {"remoteMonitorCountReceived(1)"}},
        {{{"type", "REMOTE_MONITOR_COUNT"}, {"count", 2.9}}, {"remoteMonitorCountReceived(2)"}},
        {{{"type", "REMOTE_MONITOR_COUNT"}, {"count", 1e300}}, {}},
        {{{"type", "REMOTE_MONITOR_COUNT"}, {"count", true}}, {}},
        {{{"type", "REMOTE_CAPTURE_RESOLUTION"}, {"width", 1920}, {"height", -5}}, {"remoteCaptureResolutionChanged(1920, -5)"}},
        {{{"type", "COMPANY_CLIENTS"}, {"error", "Not part of a company"}}, {"sessionError(\"Not part of a company\")"}},
        {{{"type", "COMPANY_CLIENTS"}, {"company_name", "ACME"}, {"clients", {{{"id", "1"}}}}},
            {"companyClientsReceived(\"ACME\", [{\"id\":\"1\"}])"}},
        {{{"type", "COMPANY_CLIENTS"}, {"clients", "odd"}}, {"companyClientsReceived(\"\", \"odd\")"}},
        {{{"type", "FILE_DIR_LISTED"}, {"path", "/p"}, {"entries", {{{"name", "a"}, {"is_dir", true}}, {{"name", "b"}, {"size", 7}}}}},
            {"fileDirectoryListed(\"/p\", [a/0, b 7])"}},
        {{{"type", "FILE_DIR_LISTED"}, {"path", "/p"}, {"entries", "x"}}, {"fileDirectoryListed(\"/p\", [])"}},
        {{{"type", "FILE_DIR_LISTED"}, {"path", "/p"}, {"entries", {1}}}, {}},
        {{{"type", "FILE_DOWNLOAD_PROGRESS"}, {"path", "/r"}, {"percent", 40}}, {"fileDownloadProgress(\"/r\", 40)"}},
        {{{"type", "FILE_DOWNLOAD_COMPLETE"}, {"local_path", "/l"}}, {"fileDownloadComplete(\"/l\")"}},
        {{{"type", "FILE_UPLOAD_PROGRESS"}, {"path", "/r"}, {"percent", 100}}, {"fileUploadProgress(\"/r\", 100)"}},
        {{{"type", "FILE_UPLOAD_COMPLETE"}}, {"fileUploadComplete()"}},
        {{{"type", "FILE_ERROR"}, {"error", "denied"}}, {"fileError(\"denied\")"}},
        {{{"type", "SET_CLIPBOARD"}, {"text", "Grüße – ěščř 日本"}}, {"clipboardTextReceived(\"Grüße – ěščř 日本\")"}},
        {{{"type", "SET_CLIPBOARD"}}, {"clipboardTextReceived(\"\")"}},
        {{{"type", "SET_CLIPBOARD"}, {"text", 5}}, {}},
        {{{"type", "STATS"}, {"fps", 30.5}, {"latency_ms", 12}, {"bandwidth_kbps", 800}, {"total_sent", 10},
            {"total_received", 20}, {"dropped_frames", 1}, {"uptime_seconds", 9}}, {"statsUpdated(30.5 12 800 10 20 1 9)"}},
        {{{"type", "NOT_A_TYPE"}}, {}},
        {{{"no_type", 1}}, {}},
        // No capture segment: the failure is the user's to see, the service is not told.
        {{{"type", "START_CAPTURE"}}, {"sessionError(\"Failed to start screen capture in the user session (portal denied or X11 unavailable).\")"}},
        {{{"type", "INPUT_INJECT"}, {"event", {{"vk_code", 65}}}}, {}},
    };
    // clang-format on
    SignalRecorder::addPrinter<QList<FileEntry>>([](const QList<FileEntry>& entries) {
        // Directories print as name/size and files as name, space, size; the listed directory has
        // no size member and shows 0.
        QStringList shown;
        for (const FileEntry& entry : entries) {
            shown << (entry.is_dir ? entry.name + QStringLiteral("/") + QString::number(entry.size)
                                   : entry.name + QStringLiteral(" ") + QString::number(entry.size));
        }
        return QStringLiteral("[") + shown.join(QStringLiteral(", ")) + QStringLiteral("]");
    });
    SignalRecorder::addPrinter<ConnectionStats>([](const ConnectionStats& s) {
        return QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
            .arg(s.fps)
            .arg(s.latency_ms)
            .arg(s.bandwidth_kbps)
            .arg(s.total_sent)
            .arg(s.total_received)
            .arg(s.dropped_frames)
            .arg(s.uptime_seconds);
    });
    // The quotes match how the expected rows write the time.
    SignalRecorder::addPrinter<QDateTime>([](const QDateTime& time) {
        return QStringLiteral("\"") + time.toString(Qt::ISODateWithMs) + QStringLiteral("\"");
    });
    // A missing count gives 1 and 2.9 gives 2, while 1e300 or true give no signal. A CHAT_MSG
    // without a timestamp gets time 0. Entries that are not an array give an empty list, but an
    // array holding a non-object gives no signal. An unknown or missing type is ignored.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.dump());
        recorder->clear();
        fake.send(row.message);
        ASSERT_TRUE(sync());
        EXPECT_EQ(signalLines(), row.lines);
    }
    // None of the malformed rows dropped the link.
    EXPECT_TRUE(client->isConnected());
}

} // namespace
} // namespace kivanto::test
