// The desktop client's real link against the service's real server: the agent program (a ServiceIpcClient) runs
// as a test user with group 0, the server in the test process (root) with its collaborators on a settings store
// of the test's own.

#include "ipc/IpcTestSupport.h"
#include "ipc/OfflineCollaborators.h"

#include "codec/DecodedFrame.h"
#include "core/SessionState.h"
#include "ipc/server/ServiceIpcServer.h"

#include "support/LogCapture.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// FNV-1a over the bytes: XOR each byte into the hash, then multiply, wrapping modulo 2^64; the
// same hash is compared with the agent's reported plane checksums.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::uint8_t byte : bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

// One run of the agent program; its lines arrive while the test runs the event loop.
class Agent {
public:
    Agent(const QString& program, const RunAs& as, const QStringList& arguments)
    {
        // setpriv runs the agent under the user and group in as.setpriv; "--" keeps the program
        // and its arguments apart from setpriv's own options.
        process.setProgram(QStringLiteral("setpriv"));
        process.setArguments(as.setpriv + QStringList{QStringLiteral("--"), program} + arguments);
        // Connected before start, so no output line can arrive unread.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
        process.start();
    }
    ~Agent()
    {
        // Closes the agent's standard input first, waits up to five seconds, then kills it and
        // waits again so the process has ended before QProcess is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }

    void call(const std::string& name, json args = json::array())
    {
        // One call is one JSON line, {"call": name, "args": [...]}, ended by a newline; args
        // defaults to an empty array.
        const std::string line = json{{"call", name}, {"args", std::move(args)}}.dump() + "\n";
        process.write(line.data(), static_cast<qint64>(line.size()));
    }

    // The signal lines of one signal, in order.
    std::vector<json> signalsNamed(const std::string& name) const
    {
        std::vector<json> found;
        for (const json& line : lines) {
            // Lines without a "signal" member give "" and so never match a real name.
            if (line.value("signal", "") == name) {
                found.push_back(line);
            }
        }
        return found;
    }
    bool waitForSignal(const std::string& name, std::size_t count = 1)
    {
        // At least `count` in total, earlier ones included: waiting for 2 after one has arrived
        // needs just one more; lines only grow while waitFor lets the event loop run readOutput.
        return waitFor([&] { return signalsNamed(name).size() >= count; }, 20s);
    }
    // The value of the next result line of `name`, after those seen before.
    std::optional<json> result(const std::string& name)
    {
        const auto count = [&] {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const json& l) { return l.value("result", "") == name; });
        };
        // Counted before the call, so the answer to this call is the first result line beyond
        // `before`.
        const auto before = count();
        call(name);
        if (!waitFor([&] { return count() > before; }, 20s)) {
            return std::nullopt;
        }
        // Searches from the newest line, which is the answer to the call just made.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->value("result", "") == name) {
                // nlohmann's operator[] on a non-const object yields null for a result line
                // without "value".
                return (*it)["value"];
            }
        }
        return std::nullopt;
    }
    // Every signal line, by name only, in order.
    std::vector<std::string> signalNames() const
    {
        std::vector<std::string> names;
        for (const json& line : lines) {
            if (line.contains("signal")) {
                names.push_back(line["signal"]);
            }
        }
        return names;
    }
    std::size_t lineCount() const { return lines.size(); }
    QByteArray log()
    {
        // readAllStandardError drains Qt's buffer, so stderr is gathered into errors to keep
        // everything written so far.
        errors += process.readAllStandardError();
        return errors;
    }

private:
    void readOutput()
    {
        // Output may arrive in chunks that split lines; pending keeps the unfinished tail until
        // its newline comes.
        pending += process.readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            // With pending "{a}\n{b", "{a}" is parsed and "{b" stays; a malformed line makes
            // json::parse throw.
            lines.push_back(json::parse(pending.left(end).toStdString()));
            pending.remove(0, end + 1);
        }
    }

    QProcess process;
    // The unfinished last line of standard output.
    QByteArray pending;
    QByteArray errors;
    // Every parsed output line, signals and results alike, in arrival order.
    std::vector<json> lines;
};

class IpcLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the agent runs as a test user";
        }
        ASSERT_TRUE(user.available()) << user.skipReason().toStdString();
        ASSERT_TRUE(folder.isValid());
        // 0755 lets the test user, who is not the owner, enter the folder and run the copied
        // agent.
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
        agentPath = folder.filePath(QStringLiteral("KivantoClient"));
        // The built agent is copied into the folder, where its permissions are set just below.
        ASSERT_TRUE(QFile::copy(QStringLiteral(KIVANTO_IPC_AGENT), agentPath));
        ASSERT_EQ(::chmod(QFile::encodeName(agentPath).constData(), 0755), 0);
        options.socketPath = folder.filePath(QStringLiteral("run/service.sock"));
        options.frameSegmentName = segments.frame;
        options.captureSegmentName = segments.capture;
        // Created before the server, which keeps pointers into it.
        collaborators.emplace();
        server =
            std::make_unique<ServiceIpcServer>(&collaborators->auth, &collaborators->session, &collaborators->settings,
                                               &collaborators->api, &collaborators->signaling, options);
        server->start();
        // The socket exists as soon as start returns.
        ASSERT_TRUE(QFile::exists(options.socketPath));
        // The run folder was made by the server with root's umask; the test user must reach the socket.
        ASSERT_EQ(::chmod(QFile::encodeName(folder.filePath(QStringLiteral("run"))).constData(), 0755), 0);
    }

    void TearDown() override
    {
        // Agents end first, then the server, both before the collaborators are destroyed with the
        // fixture.
        agents.clear();
        server.reset();
    }

    Agent& startAgent()
    {
        // Each Agent is held by unique_ptr, so the reference returned stays valid when later
        // agents grow the vector; the agent runs as the test user with group 0.
        agents.push_back(std::make_unique<Agent>(
            agentPath, RunAs::userAndGroup(user.uid(), 0),
            QStringList{QStringLiteral("--socket"), options.socketPath, QStringLiteral("--frame-segment"),
                        QString::fromStdString(options.frameSegmentName), QStringLiteral("--reconnect-ms"),
                        QStringLiteral("200,1600"), QStringLiteral("--connect")}));
        return *agents.back();
    }

    // A started agent whose admission STATE has been handled.
    Agent& admittedAgent()
    {
        Agent& agent = startAgent();
        // EXPECT rather than ASSERT because the function returns a reference; a failure prints the
        // agent's stderr.
        EXPECT_TRUE(agent.waitForSignal("sessionPasswordChanged")) << agent.log().toStdString();
        return agent;
    }

    // Neither side logged the session password (nor any password the test used).
    void expectNoPasswordLogged(Agent& agent, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> secrets = more;
        // The session password is read at check time; `more` adds passwords in force earlier in
        // the test.
        secrets.push_back(collaborators->auth.sessionPassword().toStdString());
        const QByteArray agentLog = agent.log();
        for (const std::string& secret : secrets) {
            // Each secret is searched in both the server-side log capture and the agent's stderr.
            EXPECT_FALSE(log.mentions(secret)) << secret;
            EXPECT_FALSE(agentLog.contains(secret.c_str())) << secret;
        }
    }

    TimeLimit limit{240};
    LogCapture log;
    TestUser user;
    QTemporaryDir folder;
    QString agentPath;
    SegmentNames segments;
    ServiceIpcServer::Options options;
    std::optional<OfflineCollaborators> collaborators; // outlives the server
    std::unique_ptr<ServiceIpcServer> server;
    std::vector<std::unique_ptr<Agent>> agents;
};

TEST_F(IpcLinkTest, StateComesFirstAndTheMirrorEqualsTheServersState)
{
    // Set before the agent connects, so the admission state already carries true.
    collaborators->settings.setUnattendedAccessEnabled(true);
    Agent& agent = admittedAgent();
    const std::vector<std::string> names = agent.signalNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "connected");
    // The admission STATE's password is the first message handled.
    EXPECT_EQ(names.at(1), "sessionPasswordChanged");
    EXPECT_EQ(agent.signalsNamed("sessionPasswordChanged").front()["args"][0],
              collaborators->auth.sessionPassword().toStdString());
    // The agent's answer must equal the server's current state in its string form.
    EXPECT_EQ(agent.result("sessionState"), json(sessionStateToString(collaborators->session.state()).toStdString()));
    EXPECT_EQ(agent.result("unattendedAccessEnabled"), json(true));
    EXPECT_EQ(agent.result("isConnected"), json(true));
    expectNoPasswordLogged(agent);
}

TEST_F(IpcLinkTest, EverySenderReachesTheServerWithItsEffect)
{
    Agent& agent = admittedAgent();
    std::vector<json> received;
    // Records each command exactly as the server emitted it.
    QObject::connect(server.get(), &ServiceIpcServer::commandReceived,
                     [&](const json& command) { received.push_back(command); });
    OfflineCollaborators& c = *collaborators;
    const std::string strong = "Str0ngPassw0rd";
    const json event = {{"type", 1},       {"timestamp_ms", 5}, {"mouse_x", 0.5},
                        {"mouse_y", 0.25}, {"mouse_button", 2}, {"wheel_delta", 0},
                        {"vk_code", 0},    {"scan_code", 0},    {"extended", false}};

    // A row pairs an agent call with the exact command the server must receive and a predicate for
    // the visible effect; rows run in order, and some effects build on earlier rows, such as the
    // fileError counts of 2 and 3 after the listing's first error.
    struct Row {
        const char* call;
        json args;
        json command; // as the server received it
        std::function<bool()> effect;
    };
    const auto agentSaw = [&](const std::string& signal, json args) {
        // Signal and args are captured by value because the predicate runs after the arguments it
        // was built from are gone.
        return [&, signal, args] {
            const std::vector<json> seen = agent.signalsNamed(signal);
            return std::any_of(seen.begin(), seen.end(), [&](const json& line) { return line["args"] == args; });
        };
    };
    const auto logged = [&](const std::string& text) { return [&, text] { return log.mentions(text); }; };
    const auto passwordNow = [&] { return c.auth.sessionPassword().toStdString(); };
    // Reassigned before every row; passwordChanged reads it by reference, so it compares against
    // the password in force just before that row's call.
    std::string before = passwordNow();
    const auto passwordChanged = [&] {
        // Needs both a new server password and the agent told of that same password.
        return passwordNow() != before && agentSaw("sessionPasswordChanged", {passwordNow()})();
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"setUnattendedAccess", {true}, {{"type", "SET_UNATTENDED_ACCESS"}, {"enabled", true}},
            [&] { return c.settings.unattendedAccessEnabled() && agent.result("unattendedAccessEnabled") == json(true); }},
        {"setClipboardSharing", {false}, {{"type", "SET_CLIPBOARD_SHARING"}, {"enabled", false}},
            [&] { return !c.settings.clipboardSharingEnabled(); }},
        {"setDisplayMode", {2}, {{"type", "SET_DISPLAY_MODE"}, {"mode", 2}}, [&] { return c.settings.displayMode() == 2; }},
        {"setMonitorIndex", {1}, {{"type", "SET_MONITOR"}, {"monitor_index", 1}},
            [&] { return c.settings.captureMonitorIndex() == 1; }},
        {"switchRemoteMonitor", {2}, {{"type", "SWITCH_REMOTE_MONITOR"}, {"monitor_index", 2}},
            logged("IPC SWITCH_REMOTE_MONITOR -> 2")},
        {"sendSasToRemote", json::array(), {{"type", "SEND_SAS_TO_REMOTE"}}, logged("IPC SEND_SAS_TO_REMOTE")},
        {"setRemoteEncodeResolution", {1280, 720}, {{"type", "SET_REMOTE_ENCODE_RESOLUTION"}, {"width", 1280}, {"height", 720}},
            logged("IPC SET_REMOTE_ENCODE_RESOLUTION -> 1280x720")},
        {"requestCompanyClients", json::array(), {{"type", "GET_COMPANY_CLIENTS"}},
            agentSaw("sessionError", {"Not part of a company"})},
        {"initiateSession", {"", ""}, {{"type", "CONNECT"}, {"target_id", ""}, {"password", ""}},
            agentSaw("sessionError", {"Missing target_id"})},
        {"requestDirectoryListing", {"/"}, {{"type", "FILE_LIST_DIR"}, {"path", "/"}}, agentSaw("fileError", {"No active session"})},
        {"requestFileDownload", {"/r", "/l"}, {{"type", "FILE_DOWNLOAD"}, {"remote_path", "/r"}, {"local_path", "/l"}},
            [&] { return agent.signalsNamed("fileError").size() == 2; }},
        {"requestFileUpload", {"/l", "/r"}, {{"type", "FILE_UPLOAD"}, {"local_path", "/l"}, {"remote_path", "/r"}},
            [&] { return agent.signalsNamed("fileError").size() == 3; }},
        {"sendChatMessage", {"hi"}, {{"type", "CHAT_SEND"}, {"text", "hi"}}, [] { return true; }},
        {"sendInputEvent", {event}, {{"type", "INPUT"}, {"event", event}}, [] { return true; }},
        {"setSecurePassword", {"short"}, {{"type", "SET_SECURE_PASSWORD"}, {"password", "short"}},
            agentSaw("sessionError", {"Password must be at least 7 characters."})},
        {"setSessionPassword", {strong}, {{"type", "SET_SECURE_PASSWORD"}, {"password", strong}},
            [&] { return passwordNow() == strong && agentSaw("sessionPasswordChanged", {strong})(); }},
        {"regenerateEphemeralPassword", json::array(), {{"type", "REGENERATE_PASSWORD"}}, passwordChanged},
        {"clearSecurePassword", json::array(), {{"type", "CLEAR_SECURE_PASSWORD"}}, passwordChanged},
        {"endSession", json::array(), {{"type", "DISCONNECT"}}, logged("IPC DISCONNECT (")},
    };
    // clang-format on
    ASSERT_EQ(rows.size(), 19u);
    std::vector<std::string> passwords;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        before = passwordNow();
        // Every password in force before a row is kept, so the final log check covers them all,
        // strong included.
        passwords.push_back(before);
        // Taken before the call, so the next commandReceived makes received larger.
        const std::size_t count = received.size();
        agent.call(row.call, row.args);
        ASSERT_TRUE(waitFor([&] { return received.size() > count; }, 20s));
        // Exact JSON equality: a missing, extra or differently typed field fails.
        EXPECT_EQ(received.back(), row.command);
        EXPECT_TRUE(waitFor(row.effect, 20s));
    }
    // The agent is still linked to the service after all 19 rows, endSession included.
    EXPECT_EQ(agent.result("isConnected"), json(true));
    expectNoPasswordLogged(agent, passwords);
}

TEST_F(IpcLinkTest, PicturesComeThroughTheSegmentOncePerFrame)
{
    Agent& agent = admittedAgent();
    const auto picture = [](int width, int height, int stride, std::uint8_t seed) {
        auto frame = std::make_shared<DecodedFrame>();
        frame->width = width;
        frame->height = height;
        frame->yStride = stride;
        frame->uvStride = stride;
        // Stride can exceed the width: for 4x5 with stride 8 the Y plane holds 8*5 = 40 bytes and
        // the UV plane 8*(5/2) = 16, the odd height rounding down.
        frame->yPlane.resize(std::size_t(stride) * std::size_t(height));
        frame->uvPlane.resize(std::size_t(stride) * std::size_t(height / 2));
        for (std::size_t i = 0; i < frame->yPlane.size(); ++i) {
            // Truncated to 8 bits, i*31+seed varies from byte to byte and differs between the two
            // frames, so a checksum catches swapped, shifted or stale bytes.
            frame->yPlane[i] = static_cast<std::uint8_t>(i * 31 + seed);
        }
        for (std::size_t i = 0; i < frame->uvPlane.size(); ++i) {
            frame->uvPlane[i] = static_cast<std::uint8_t>(i * 17 + seed);
        }
        return frame;
    };
    const std::shared_ptr<DecodedFrame> sent[] = {picture(1920, 1080, 1920, 1), picture(4, 5, 8, 2)};
    std::size_t expected = 0;
    for (const auto& frame : sent) {
        SCOPED_TRACE(frame->height);
        // The frame goes from the session to the server, which passes it on to the agent; the
        // agent reports sizes and checksums in its frameDecoded line.
        emit collaborators->session.frameDecoded(frame);
        ++expected;
        ASSERT_TRUE(agent.waitForSignal("frameDecoded", expected)) << agent.log().toStdString();
        const json got = agent.signalsNamed("frameDecoded").back();
        EXPECT_EQ(got["width"], frame->width);
        EXPECT_EQ(got["height"], frame->height);
        EXPECT_EQ(got["yStride"], frame->yStride);
        EXPECT_EQ(got["uvStride"], frame->uvStride);
        EXPECT_EQ(got["yBytes"], frame->yPlane.size());
        EXPECT_EQ(got["uvBytes"], frame->uvPlane.size());
        // Equal checksums need every byte of each plane to have come through.
        EXPECT_EQ(got["yChecksum"], fnv1a(frame->yPlane));
        EXPECT_EQ(got["uvChecksum"], fnv1a(frame->uvPlane));
    }
    // The same frame ID announced again: nothing new is taken.
    server->sendToAgent({{"type", "FRAME"}, {"frame_id", 2}});
    // Sent after the FRAME on the same link, so once its sessionError arrives the FRAME before it
    // has been handled and the count below is final.
    server->sendToAgent({{"type", "ERROR"}, {"message", "end"}});
    ASSERT_TRUE(agent.waitForSignal("sessionError"));
    EXPECT_EQ(agent.signalsNamed("frameDecoded").size(), expected);
}

TEST_F(IpcLinkTest, AServiceRestartGivesOneDisconnectedThenAFreshState)
{
    Agent& agent = admittedAgent();
    // Stopping the server drops the link, and the agent reports it.
    server->stop();
    ASSERT_TRUE(agent.waitForSignal("disconnected"));
    server->start();
    // Set again as in SetUp, so the agent's reconnect can reach the restarted server's socket.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.filePath(QStringLiteral("run"))).constData(), 0755), 0);
    // A second password signal marks the admission state of the new connection.
    ASSERT_TRUE(agent.waitForSignal("sessionPasswordChanged", 2)) << agent.log().toStdString();
    // One disconnected and two connected: retries before the restart add neither signal.
    EXPECT_EQ(agent.signalsNamed("disconnected").size(), 1u);
    EXPECT_EQ(agent.signalsNamed("connected").size(), 2u);
    // The newest password the agent holds is the server's current one.
    EXPECT_EQ(agent.signalsNamed("sessionPasswordChanged").back()["args"][0],
              collaborators->auth.sessionPassword().toStdString());
    EXPECT_EQ(agent.result("isConnected"), json(true));
    expectNoPasswordLogged(agent);
}

TEST_F(IpcLinkTest, ASecondProgramIsRefusedAndItsAttemptsSpreadOut)
{
    Agent& first = admittedAgent();
    Agent& second = startAgent();
    // Each attempt reaches the socket and is dropped by the server; waits 200, 400, 800 ms between them.
    ASSERT_TRUE(second.waitForSignal("disconnected", 4)) << second.log().toStdString();
    const std::vector<json> links = second.signalsNamed("connected");
    ASSERT_GE(links.size(), 4u);
    std::int64_t previous = 0;
    for (std::size_t i = 1; i < 4; ++i) {
        // Gap i between successive connected timestamps must exceed gap i-1, the first against 0:
        // gaps of 200, 400 and 800 ms pass, 200 then 200 fails.
        const std::int64_t waited = links[i]["t_ns"].get<std::int64_t>() - links[i - 1]["t_ns"].get<std::int64_t>();
        EXPECT_GT(waited, previous) << "attempt " << i;
        previous = waited;
    }
    // The server logs one rejection per refused attempt.
    EXPECT_GE(log.countStartingWith("ServiceIpcServer: rejecting second agent connection"), 4);
    // Never admitted, the second agent never received a session password.
    EXPECT_TRUE(second.signalsNamed("sessionPasswordChanged").empty());
    // The first agent keeps its link throughout the second one's attempts.
    EXPECT_EQ(first.result("isConnected"), json(true));
    EXPECT_EQ(first.signalsNamed("disconnected").size(), 0u);
    expectNoPasswordLogged(first);
    expectNoPasswordLogged(second);
}

} // namespace
} // namespace kivanto::test
