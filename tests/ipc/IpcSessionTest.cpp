// The messages of running sessions: the session engine against the scripted peer over the test relay, the
// server on the engine, and the peer program as the desktop client of test user A.

#include "ipc/IpcLink.h"

#include "core/ConnectionQualityMonitor.h"
#include "ipc/protocol/IpcClipboardText.h"
#include "session/ChatMessage.h"
#include "session/ClipboardMessage.h"
#include "session/FileTransferService.h"
#include "session/FileTransferWire.h"

#include "session/SessionFixture.h"
#include "support/FileMode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// A file-transfer message as a peer sends it: the sub-type, then the body.
QByteArray fileMessage(std::uint8_t subType, const std::vector<std::uint8_t>& body)
{
    // Builds the bytes as the peer's handler gets them after the file-transfer message byte: one
    // sub-type byte, then the body unchanged, so `fileMessage(7, {1,2})` is the three bytes 7, 1,
    // 2.
    QByteArray bytes(1, char(subType));
    bytes.append(reinterpret_cast<const char*>(body.data()), qsizetype(body.size()));
    return bytes;
}

// Runs the session engine of SessionFixture behind a real IPC server with one admitted client
// process; every test here reads the client's received JSON messages as its main evidence.
class IpcSessionTest : public SessionFixture {
public:
    void SetUp() override
    {
        // Skips before the fixture starts anything, so a skipped test leaves no backend, engine or
        // peer to tear down.
        if (const std::string reason = link.unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        SessionFixture::SetUp();
    }

    void TearDown() override
    {
        // The client process goes first so it sees the server close, and the server before the
        // fixture's engine, whose signals it listens to.
        client.reset();
        link.server.reset(); // before the engine, as the service does
        SessionFixture::TearDown();
    }

    // The server is wired to this fixture's engine and settings and to the side's client API, so
    // commands from the IPC client act on the same session the scripted peer talks to.
    void startServer() { link.startServer(nullptr, &engine(), &settings, &side->client().api()); }

    // The client's messages from `from` on, STATE shown with its session state.
    std::vector<std::string> trail(std::size_t from = 0) const
    {
        // Flattens each message to its type, so one vector comparison checks an order such as
        // {"STATE Connected", "START_CAPTURE"} without the other fields.
        std::vector<std::string> found;
        const std::vector<json> messages = client->messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
            const std::string type = messages[i].value("type", "");
            // A STATE message with session_state "Idle" becomes "STATE Idle"; other types stay
            // bare, and a message without a type becomes the empty string.
            found.push_back(type == "STATE" ? "STATE " + messages[i].value("session_state", "") : type);
        }
        return found;
    }

    bool waitTrail(const std::string& last)
    {
        // Checks only the newest message, so a state seen earlier and then passed does not satisfy
        // the wait.
        return waitFor([&] { return !client->messages().empty() && trail().back() == last; });
    }

    // Runs `action` at the first FILE_UPLOAD_PROGRESS the client receives from now on; `ran` tells whether it has.
    void atFirstUploadProgress(bool& ran, std::function<void()> action)
    {
        // The handler keeps the flag by reference and the action by value; it stays installed
        // until a later setEventHandler call, so each test clears it once the upload is done, and
        // the flag makes the action run once however many progress messages follow.
        client->setEventHandler([&ran, action = std::move(action)](const json& event) {
            if (!ran && event.value("event", "") == "message"
                && event.at("message").value("type", "") == "FILE_UPLOAD_PROGRESS") {
                ran = true;
                action();
            }
        });
    }

    const json* lastOfType(const std::string& type) const
    {
        // The match is copied into one static object, so the returned pointer stays valid only
        // until the next call overwrites it; callers dereference it at once. Returns null when no
        // message has the type.
        static json found;
        const std::vector<json> messages = client->messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->value("type", "") == type) {
                found = *it;
                return &found;
            }
        }
        return nullptr;
    }

    // The file-transfer messages the scripted peer received (sub-type first).
    QList<QByteArray> fileRequests() const
    {
        QList<QByteArray> found;
        // Only control-channel messages whose first byte is the file-transfer type count; that
        // byte is dropped, so each entry starts with the sub-type as fileMessage builds it.
        for (const QByteArray& plaintext : peer->opened(ChannelType::Control)) {
            if (!plaintext.isEmpty() && std::uint8_t(plaintext[0]) == SessionManager::MSG_FILE_TRANSFER) {
                found.append(plaintext.mid(1));
            }
        }
        return found;
    }

    // Constructed with the fixture's log sink, so the server's log lines land where `logs` and
    // `link.logged` read them.
    IpcLink link{logs};
    SettingsSandbox sandbox;
    // The settings read their credentials from the sandbox, so nothing the tests set reaches real
    // user settings.
    SettingsController settings{sandbox.credentialsPath(), {QUrl(QStringLiteral("https://127.0.0.1:9"))}};
    // Empty until link.admit() starts a client; tests reset it to make the client leave.
    std::unique_ptr<IpcPeer> client;
};

// Used as a barrier: once its STATE answer arrives, everything the server sent earlier has arrived
// too.
const std::string GetState = R"({"type":"GET_STATE"})";

// ---- Target

TEST_F(IpcSessionTest, TargetSessionCaptureFollowsTheClient)
{
    // The scripted peer plays the Master and sends its opening message as soon as it joins, so the
    // engine is the Target here.
    start(ScriptedPeer::Role::Master, {.opensOnJoin = true});
    startServer();
    client = link.admit();
    // What the capture start carries comes from the client's settings.
    client->send(R"({"type":"SET_DISPLAY_MODE","mode":0})");
    client->send(R"({"type":"SET_MONITOR","monitor_index":1})");
    // One reply means the two settings commands produced no messages of their own, only
    // GET_STATE's STATE.
    ASSERT_EQ(IpcLink::answer(*client, GetState).size(), 1u);
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    // The Master's opening message is a key-frame request: the session shows. The agent is not asked: the first
    // picture it sends is a key frame.
    ASSERT_TRUE(waitFor([&] { return engine().isPeerAuthenticated(); }));
    // What the service sent up to now has reached the client once a later command's answer has.
    IpcLink::answer(*client, GetState);
    {
        SCOPED_TRACE("START_CAPTURE comes right before STATE Connected");
        const std::vector<std::string> seen = trail();
        const auto connected = std::find(seen.begin(), seen.end(), "STATE Connected");
        ASSERT_NE(connected, seen.end());
        ASSERT_NE(connected, seen.begin());
        // The capture must already be asked for when the client is told the session is Connected.
        EXPECT_EQ(*(connected - 1), "START_CAPTURE");
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "REQUEST_KEY_FRAME"), 0);
        // Monitor 1 comes from SET_MONITOR above; encode_width and encode_height stay 0 because no
        // resolution was requested yet.
        EXPECT_EQ(*lastOfType("START_CAPTURE"), (json{{"type", "START_CAPTURE"},
                                                      {"monitor", 1},
                                                      {"fps", 24},
                                                      {"crf", 23},
                                                      {"bitrate_kbps", 3000},
                                                      {"preset", "8"},
                                                      {"encode_width", 0},
                                                      {"encode_height", 0}}));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "START_CAPTURE"), 1);
    }

    // The client goes; the session runs on without one.
    client->endInput();
    client.reset();
    // Messages from the peer are sent only after the server has dropped the agent, so they are
    // handled with no client attached.
    ASSERT_TRUE(waitFor([&] { return !link.server->hasConnectedAgent(); }));
    logs.clear();
    // Both commands go over the control channel in this order, so once the monitor reads 2 the
    // resolution 800x600 has been handled as well.
    ASSERT_TRUE(peer->sendControl(SessionManager::MSG_SESSION_COMMAND, "encode_resolution:800x600"));
    ASSERT_TRUE(peer->sendControl(SessionManager::MSG_SESSION_COMMAND, "switch_monitor:2"));
    ASSERT_TRUE(waitFor([&] { return engine().captureSettings().monitor == 2; }));
    // The engine still takes the new monitor, but the server can only log it, since no client is
    // there to switch.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "monitorSwitchRequested(2) but no agent connected"));
    {
        SCOPED_TRACE("without its client the Target lists nothing for the peer");
        std::vector<std::uint8_t> request;
        // The request body is the path string "/".
        writeString(request, "/");
        const int before = int(peer->received().size());
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_FILE_TRANSFER,
                                      fileMessage(FileTransferService::SUB_LIST_DIR_REQUEST, request)));
        // Waits for exactly one more message at the peer, which is the Target's answer to the
        // listing request.
        ASSERT_TRUE(peer->waitReceived(before + 1));
        std::vector<std::uint8_t> refusal{FileTransferService::SUB_FILE_ERROR};
        writeString(refusal, "Access denied: invalid path");
        // Rebuilds the expected message as fileMessage would: sub-type SUB_FILE_ERROR, then the
        // written reason string.
        EXPECT_EQ(fileRequests().back(), fileMessage(refusal[0], {refusal.begin() + 1, refusal.end()}));
    }

    {
        SCOPED_TRACE("a client admitted now: STATE, then the capture with the session's values");
        client = link.admit();
        // A newly admitted client is caught up with two messages without asking: the state, then
        // the capture carrying the session's current monitor and resolution.
        ASSERT_TRUE(client->waitForMessages(2));
        EXPECT_EQ(trail(), (std::vector<std::string>{"STATE Connected", "START_CAPTURE"}));
        // Monitor 2 and 800x600 are the values the peer set while no client was attached.
        EXPECT_EQ(client->messages()[1], (json{{"type", "START_CAPTURE"},
                                               {"monitor", 2},
                                               {"fps", 24},
                                               {"crf", 23},
                                               {"bitrate_kbps", 3000},
                                               {"preset", "8"},
                                               {"encode_width", 800},
                                               {"encode_height", 600}}));
    }

    {
        SCOPED_TRACE("the user's end");
        // DISCONNECT from the client ends the session as the user's own choice.
        client->send(R"({"type":"DISCONNECT"})");
        ASSERT_TRUE(waitTrail("STATE Idle"));
        // trail(2) skips the two catch-up messages, leaving only what the disconnect produced.
        EXPECT_EQ(trail(2), (std::vector<std::string>{"STATE Closing", "STOP_CAPTURE", "STATE Idle"}));
        ASSERT_TRUE(waitRequests(CloseRoute, 1));
        // The reason sent to the backend's close route tells the user's disconnect apart from
        // other ends.
        EXPECT_EQ(closeReasons(), QStringList{QStringLiteral("user_disconnect")});
    }
}

// A Target whose transport is up starts the capture at once, but shows the session to its user only once a
// message of the Master has opened: with the Master's wrong password it never does.
class IpcTargetProofTest : public IpcSessionTest, public testing::WithParamInterface<bool> {};

TEST_P(IpcTargetProofTest, TheSessionIsPresentedOnlyOnceTheMastersFirstMessageOpened)
{
    // true runs with the session's password, false with another one, so the Master's first message
    // opens only in the first case.
    const bool samePassword = GetParam();
    start(ScriptedPeer::Role::Master, {.password = samePassword ? Password : OtherPassword});
    startServer();
    client = link.admit();
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    // Waits for the relay to pair both sides, so the transport is up before the check below.
    ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(engine().sessionId()); }));
    // The capture starts as soon as the transport is up, before the Master has proved anything.
    ASSERT_TRUE(waitTrail("START_CAPTURE"));
    // The Target's own opening message has crossed: still nothing from the Master.
    ASSERT_TRUE(peer->waitReceived(1));
    // Delivers events already posted in this thread, so a state change already queued would reach
    // the client before the check below reads it.
    QCoreApplication::sendPostedEvents();
    // The engine is Connected, yet the client is still shown Connecting until the Master's message
    // opens.
    EXPECT_EQ(lastOfType("STATE")->at("session_state"), "Connecting");

    // The Master's opening message, sealed with whichever password the parameter chose.
    ASSERT_TRUE(peer->sendOpeningMessage());
    const std::string outcome = samePassword ? "STATE Connected" : "STATE Failed";
    // The ERROR and the Failed STATE may reach the client in either order: wait for both.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> seen = trail();
        // With the right password no ERROR is expected, so that half of the condition holds at
        // once.
        const bool errorSeen = samePassword || std::find(seen.begin(), seen.end(), "ERROR") != seen.end();
        return errorSeen && std::find(seen.begin(), seen.end(), outcome) != seen.end();
    }));
    const std::vector<std::string> seen = trail();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "STATE Connected"), samePassword ? 1 : 0);
    // Compares positions: START_CAPTURE must come before the final state in both cases.
    EXPECT_LT(std::find(seen.begin(), seen.end(), "START_CAPTURE"), std::find(seen.begin(), seen.end(), outcome));
    if (!samePassword) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ERROR"), 1);
        const auto error = lastOfType("ERROR");
        ASSERT_NE(error, nullptr);
        // The wrong password produces exactly one ERROR, and the client gets this text in it.
        EXPECT_EQ(error->at("message"), "Authentication failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, IpcTargetProofTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             // Names the two instances after the password each one uses.
                             return info.param ? "SessionPassword" : "AnotherPassword";
                         });

// The capture segment's name is held by what cannot be removed when the service starts: an error line, and the
// segment is made once the name is free, when the next session starts and before it streams.
TEST_F(IpcSessionTest, ASegmentThatCouldNotBeMadeAtTheStartIsMadeForTheNextSession)
{
    // The capture segment's name is appended straight after /dev/shm, so the directory made here
    // takes the path that segment would use.
    const QString held = QStringLiteral("/dev/shm") + QString::fromStdString(link.segments.capture);
    ASSERT_TRUE(QDir().mkdir(held));
    // The destructor runs however the test leaves, even after a failed ASSERT, clearing the
    // immutable flag and removing what is at the path, so later runs find the name free.
    const struct Sweep {
        QString path;
        ~Sweep()
        {
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
            QDir(path).removeRecursively();
        }
    } sweep{held};
    // A file inside means the directory cannot be removed as an empty one.
    QFile inside(held + QStringLiteral("/kept"));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.close();
    // chattr +i makes the directory immutable, so the service cannot remove it or what it holds
    // when it starts.
    ASSERT_EQ(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), held}), 0);

    start(ScriptedPeer::Role::Master, {.opensOnJoin = true});
    startServer();
    // Exactly one error line comes from the server, naming the capture segment and saying it will
    // try again.
    EXPECT_EQ(link.logged(spdlog::level::err, "ServiceIpcServer:"),
              std::vector<std::string>{"ServiceIpcServer: no capture segment '" + link.segments.capture
                                       + "'; trying again when a session starts"});
    // Only the capture segment is held; the frame segment is made at start as usual.
    EXPECT_TRUE(segmentFile(link.segments.frame).exists);
    EXPECT_TRUE(QFileInfo(held).isDir());

    // Frees the name before the session starts, so the retry at session start can succeed.
    ASSERT_EQ(QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), held}), 0);
    client = link.admit();
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(waitFor([&] { return engine().isPeerAuthenticated(); }));
    // Barrier, so every message sent up to the capture start has arrived before counting.
    IpcLink::answer(*client, GetState);
    const std::vector<std::string> seen = trail();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "START_CAPTURE"), 1);
    // The held directory was replaced by the segment, now a regular file.
    EXPECT_TRUE(QFileInfo(held).isFile());
    const SegmentFile made = segmentFile(link.segments.capture);
    // The segment made on the retry gets mode 0660 and the service's effective user as owner.
    EXPECT_EQ(made.mode, 0660);
    EXPECT_EQ(made.owner, ::geteuid());
}

TEST_F(IpcSessionTest, TargetSessionWithoutClientThenTheTransportGoes)
{
    // The session comes up while no client is admitted yet.
    start(ScriptedPeer::Role::Master, {.opensOnJoin = true});
    startServer();
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    // The capture start found no agent, so it was only logged.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "captureStartRequested but no agent connected"));
    client = link.admit();
    // The client admitted later is caught up with the state and the capture start.
    ASSERT_TRUE(client->waitForMessages(2));
    EXPECT_EQ(trail(), (std::vector<std::string>{"STATE Connected", "START_CAPTURE"}));

    {
        SCOPED_TRACE("STATS every second while Connected (the monitor runs as the service entry runs it)");
        ConnectionQualityMonitor monitor;
        // Starts the monitor on Connected and stops it on Closing, Idle or Failed, as the service
        // entry does.
        QObject::connect(&engine(), &SessionManager::stateChanged, &monitor, [&](SessionState state) {
            if (state == SessionState::Connected) {
                monitor.start();
            } else if (state == SessionState::Closing || state == SessionState::Idle || state == SessionState::Failed) {
                monitor.stop();
            }
        });
        link.server->attachQualityMonitor(&monitor);
        // Connected came before the connection was made, so the signal will not fire for it.
        monitor.start(); // Connected already
        // STATS arrive once a second; uptime 2 shows at least two ticks went to the client, within
        // 10 seconds.
        ASSERT_TRUE(waitFor([&] { return lastOfType("STATS") && lastOfType("STATS")->at("uptime_seconds") == 2; },
                            std::chrono::seconds(10)));

        // The relay ends the session from the transport side, not by any command.
        backend.relay().closeSession(engine().sessionId());
        ASSERT_TRUE(waitTrail("STATE Idle"));
        const std::vector<std::string> after = trail(2);
        EXPECT_EQ(std::count(after.begin(), after.end(), "STOP_CAPTURE"), 1);
        ASSERT_GE(after.size(), 2u);
        // STOP_CAPTURE is sent once and is the last message before STATE Idle.
        EXPECT_EQ(after[after.size() - 2], "STOP_CAPTURE");
        // Detaches before the monitor goes out of scope at the end of this block.
        link.server->attachQualityMonitor(nullptr);
    }
}

// ---- Clipboard

// The service has no clipboard: the session's is the client's desktop clipboard. What the client reports goes to the
// peer, the peer's text goes to the client, whose report of it is not sent back; what one message of the link cannot
// carry is skipped with the sharing's warning; without a client nothing is applied and nothing is wrong; with sharing
// off nothing moves. No text reaches the log.
TEST_F(IpcSessionTest, TheClipboardIsTheClientsDesktopClipboard)
{
    start(ScriptedPeer::Role::Master, {.opensOnJoin = true});
    startServer();
    client = link.admit();
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    ASSERT_TRUE(waitFor([&] { return engine().isPeerAuthenticated(); }));

    // The texts of the clipboard messages the peer received, and of the SET_CLIPBOARD the client did.
    const auto atPeer = [&] {
        // Only control messages that ClipboardMessage::check reads as text count; other control
        // traffic is skipped.
        QStringList texts;
        for (const QByteArray& plaintext : peer->opened(ChannelType::Control)) {
            ClipboardMessage message;
            if (ClipboardMessage::check(plaintext, message) == ClipboardMessage::Check::Text) {
                texts.append(QString::fromUtf8(message.text));
            }
        }
        return texts;
    };
    const auto atClient = [&] {
        QStringList texts;
        // Texts the server told the client to put on its desktop clipboard, in arrival order.
        for (const json& message : client->messages()) {
            if (message.value("type", "") == "SET_CLIPBOARD") {
                texts.append(QString::fromStdString(message.at("text").get<std::string>()));
            }
        }
        return texts;
    };
    const auto copiedAtClient = [&](const QString& text) {
        // What a client sends when its desktop clipboard changes.
        client->send(json{{"type", "CLIPBOARD_CHANGED"}, {"text", text.toStdString()}}.dump());
    };
    const auto copiedAtPeer = [&](const QByteArray& utf8) {
        ASSERT_TRUE(peer->sendSealed(ChannelType::Control, ClipboardMessage::write(utf8)));
    };
    // Non-ASCII text on both sides checks that UTF-8 survives the JSON link and the peer's
    // messages.
    const QString local = QStringLiteral("Grüße – ěščř 日本");
    const QString remote = QStringLiteral("from the partner\n\"quoted\" 🌍");
    // The service takes no clipboard of its own, so no such null report should have been logged.
    EXPECT_FALSE(logs.mentions("QApplication::clipboard() returned null"));

    {
        SCOPED_TRACE("both ways, the client's report of the peer's text not sent back");
        copiedAtClient(local);
        ASSERT_TRUE(waitFor([&] { return atPeer().size() == 1; }));
        EXPECT_EQ(atPeer(), QStringList{local});
        copiedAtPeer(remote.toUtf8());
        ASSERT_TRUE(waitFor([&] { return atClient().size() == 1; }));
        EXPECT_EQ(atClient(), QStringList{remote});
        // The client reports the text just set on it; it must not go back to the peer.
        copiedAtClient(remote); // what the client's desktop announces once the text is set
        // An empty clipboard is not sent either: after these three reports the peer holds only
        // local and "typed after".
        copiedAtClient(QString());
        copiedAtClient(QStringLiteral("typed after"));
        ASSERT_TRUE(waitFor([&] { return atPeer().size() == 2; }));
        EXPECT_EQ(atPeer(), QStringList({local, QStringLiteral("typed after")}));
    }
    {
        SCOPED_TRACE("the link's limit, escapes counted");
        // The limit counts bytes of the text as it travels on the link, JSON escapes included.
        const qsizetype max = qsizetype(MaxIpcClipboardTextBytes);
        const struct {
            QByteArray text;
            std::string warning;
        } skipped[] = {
            {QByteArray(max + 1, 'a'), "(1048539 bytes, max 1048538 bytes)"},
            {QByteArray(max / 2 + 1, '"'), "(1048540 bytes, max 1048538 bytes)"},
        };
        for (const auto& row : skipped) {
            logs.clear();
            // Each oversized text is sent by the peer and must be dropped with a warning, never
            // reaching the client.
            copiedAtPeer(row.text);
            EXPECT_TRUE(waitFor([&] {
                return logs.contains(spdlog::level::warn, "ClipboardSharing: remote clipboard text too large "
                                                              + row.warning + " — ignoring");
            })) << row.warning;
        }
        // max letters is exactly the limit, so this text goes through.
        copiedAtPeer(QByteArray(max, 'b'));
        ASSERT_TRUE(waitFor([&] { return atClient().size() == 2; }));
        EXPECT_EQ(atClient().last(), QString(max, QLatin1Char('b')));
        // The client's report of the largest text is not sent back; the next change is.
        copiedAtClient(QString(max, QLatin1Char('b')));
        copiedAtClient(QStringLiteral("after the largest"));
        ASSERT_TRUE(waitFor([&] { return atPeer().size() == 3; }));
        EXPECT_EQ(atPeer().last(), QStringLiteral("after the largest"));
    }
    {
        SCOPED_TRACE("no client: nothing applied, no error, and the next client's first change goes out");
        client->endInput();
        client.reset();
        ASSERT_TRUE(waitFor([&] { return !link.server->hasConnectedAgent(); }));
        logs.clear();
        // The peer's text is received but has nowhere to go.
        copiedAtPeer("while nobody is there");
        ASSERT_TRUE(waitFor([&] {
            // 21 is the byte length of "while nobody is there"; only the length is logged, never
            // the text.
            return logs.contains(spdlog::level::debug, "ClipboardSharing: received 21 bytes of remote clipboard text");
        }));
        client = link.admit();
        copiedAtClient(QStringLiteral("first after the return"));
        ASSERT_TRUE(waitFor([&] { return atPeer().size() == 4; }));
        EXPECT_EQ(atPeer().last(), QStringLiteral("first after the return"));
        // The new client object's messages start empty, and nothing was held back for it from
        // before its arrival.
        EXPECT_TRUE(atClient().isEmpty());
        // An empty prefix matches every line, so this asserts no error line was logged at all.
        EXPECT_FALSE(logs.hasLineStartingWith(spdlog::level::err, ""));
    }
    {
        SCOPED_TRACE("sharing off");
        // Sharing off stops clipboard traffic in both directions.
        client->send(R"({"type":"SET_CLIPBOARD_SHARING","enabled":false})");
        // The peer's copy travels another way than the command: it is made once the engine has the setting.
        ASSERT_TRUE(waitFor([&] { return !engine().isClipboardSharingEnabled(); }));
        copiedAtClient(QStringLiteral("kept here"));
        copiedAtPeer("kept there");
        // Later messages each way that do arrive: what came before them would have too.
        const int commands = peer->opened(ChannelType::Control).size();
        // CAPTURE_INITIALIZED makes the service send a control message to the peer; once that
        // arrives, the earlier "kept here" report was handled too.
        client->send(R"({"type":"CAPTURE_INITIALIZED","width":640,"height":480})");
        ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Control).size() > commands; }));
        // The peer's monitor switch reaches the client as SWITCH_CAPTURE_MONITOR; once it does,
        // the earlier "kept there" was handled too.
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_SESSION_COMMAND, "switch_monitor:1"));
        ASSERT_TRUE(waitTrail("SWITCH_CAPTURE_MONITOR"));
        // Still the four texts from before sharing was turned off.
        EXPECT_EQ(atPeer().size(), 4);
        EXPECT_TRUE(atClient().isEmpty());
    }
    // Short pieces of every text used, the long ones included, so no clipboard content of either
    // side appears in any log line.
    for (const char* text : {"Grüße", "from the partner", "typed after", "aaaaaaaa", "bbbbbbbb", "after the largest",
                             "while nobody is there", "first after the return", "kept here", "kept there"}) {
        EXPECT_FALSE(logs.mentions(text)) << text;
    }
}

// ---- Master

class IpcMasterSessionTest : public IpcSessionTest {
public:
    void SetUp() override
    {
        // Stops here when the base skipped or failed, so no session is started against a missing
        // link.
        IpcSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The scripted peer plays the Target, so the engine is the Master and each test connects
        // through the client.
        start(ScriptedPeer::Role::Target, {.opensOnJoin = true});
        startServer();
        client = link.admit();
        ASSERT_TRUE(files.isValid());
        // Gives others read and search rights on the temporary folder, so paths under it can be
        // reached by users other than its owner.
        ASSERT_EQ(::chmod(QFile::encodeName(files.path()).constData(), 0755), 0);
    }

    // CONNECT through the client to `target`, until Connected.
    void connectTo(ScriptedPeer& target)
    {
        // The CONNECT carries the target's client ID and the session password as JSON strings.
        client->send(R"({"type":"CONNECT","target_id":")" + target.clientId().toStdString() + R"(","password":")"
                     + Password.toStdString() + R"("})");
        ASSERT_TRUE(waitState(SessionState::Connected));
        ASSERT_TRUE(target.waitJoined());
        // Waits for the client to be told as well, not only the engine.
        ASSERT_TRUE(waitTrail("STATE Connected"));
    }

    // A file of `bytes` bytes owned by `owner`, mode `mode`.
    QString makeFile(const QString& name, qint64 bytes, uid_t owner, int mode)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'u'));
        file.close();
        // Group 0 for every file; owner and mode are what the tests vary.
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, 0), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
        return path;
    }

    int requestsOf(std::uint8_t subType) const
    {
        const QList<QByteArray> requests = fileRequests();
        // Counts requests the peer got with this sub-type, over all requests so far, so callers
        // compare against a count taken earlier.
        return int(std::count_if(requests.begin(), requests.end(),
                                 [&](const QByteArray& request) { return std::uint8_t(request[0]) == subType; }));
    }

    // The peer answers the `count`th download request with `content`, all in its first answer.
    void answerDownload(int count, const QByteArray& content)
    {
        // Waits until the peer has received at least `count` download requests before answering,
        // so the answer matches one.
        ASSERT_TRUE(waitFor([&] { return requestsOf(FileTransferService::SUB_FILE_DOWNLOAD_REQUEST) >= count; }));
        // The body is a leading zero byte, then the content length as 64 bits little-endian, then
        // the content; "content" goes out as 0, 7, then seven bytes.
        std::vector<std::uint8_t> body{0};
        writeLE(body, std::uint64_t(content.size()));
        body.insert(body.end(), content.begin(), content.end());
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_FILE_TRANSFER,
                                      fileMessage(FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE, body)));
    }

    QTemporaryDir files;
};

TEST_F(IpcMasterSessionTest, CommandsReachThePeerAndFilesMoveWithTheClientsRights)
{
    {
        SCOPED_TRACE("CONNECT with an empty password passes it on: no SPAKE2 element");
        // An empty password is passed on as given, and the create request must carry no SPAKE2
        // element.
        client->send(R"({"type":"CONNECT","target_id":")" + peer->clientId().toStdString() + R"(","password":""})");
        ASSERT_TRUE(waitRequests(CreateRoute, 1));
        const json body = backend.requestsTo(CreateRoute).back().json();
        EXPECT_FALSE(body.contains("master_spake2_element")) << body.dump();
        EXPECT_TRUE(logs.contains(spdlog::level::info, "IPC CONNECT -> target=" + peer->clientId().toStdString()));
        // Only the request is checked; this session is ended and the peer replaced below.
        client->send(R"({"type":"DISCONNECT","reason":"retry"})");
        ASSERT_TRUE(waitFor(
            [&] { return engine().state() == SessionState::Idle || engine().state() == SessionState::Failed; }));
    }
    // A fresh target for the real session.
    peer = std::make_unique<ScriptedPeer>(
        backend, ScriptedPeer::Role::Target,
        ScriptedPeer::Options{.password = Password, .answerGate = afterCreationReply(engine()), .opensOnJoin = true});
    // The fresh peer waits to answer until the engine has its creation reply.
    ASSERT_TRUE(peer->start());
    connectTo(*peer);

    {
        SCOPED_TRACE("INPUT: without event nothing; type 257 is 1; no button is button 1");
        const int before = peer->opened(ChannelType::Control).size();
        // An INPUT without event sends nothing, so three commands give two events at the peer.
        client->send(R"({"type":"INPUT"})");
        client->send(R"({"type":"INPUT","event":{"type":257,"mouse_x":0.5,"mouse_y":0.25}})");
        client->send(R"({"type":"INPUT","event":{"type":2,"mouse_button":3}})");
        // Waits for at least two; the size check below catches a third.
        ASSERT_TRUE(waitFor([&] { return peer->opened(ChannelType::Control).size() >= before + 2; }));
        std::vector<InputEvent> events;
        for (const QByteArray& plaintext : peer->opened(ChannelType::Control).mid(before)) {
            // Each message is the input-event type byte followed by the serialized event.
            ASSERT_EQ(std::uint8_t(plaintext[0]), SessionManager::MSG_INPUT_EVENT);
            events.push_back(InputEvent::deserialize(reinterpret_cast<const std::uint8_t*>(plaintext.constData()) + 1,
                                                     std::size_t(plaintext.size() - 1)));
        }
        ASSERT_EQ(events.size(), 2u);
        // The test expects an event sent as type 257 to arrive as type 1.
        EXPECT_EQ(events[0].type, 1);
        // No mouse_button given, so the event carries button 1.
        EXPECT_EQ(events[0].mouse_button, 1);
        EXPECT_EQ(events[0].mouse_x, 0.5);
        EXPECT_EQ(events[1].type, 2);
        EXPECT_EQ(events[1].mouse_button, 3);
    }

    {
        SCOPED_TRACE("uploading a root-only file");
        // Owned by root with mode 0600, so only root can read it, not the client's user.
        const QString secret = makeFile(QStringLiteral("root-only"), 10, 0, 0600);
        client->send(R"({"type":"FILE_UPLOAD","local_path":")" + secret.toStdString() + R"(","remote_path":"/tmp/x"})");
        ASSERT_TRUE(waitTrail("FILE_ERROR"));
        // The upload stops at opening the file with the client's rights, and the client gets the
        // path in the error.
        EXPECT_EQ(lastOfType("FILE_ERROR")->at("error"), "Cannot open local file: " + secret.toStdString());
    }
    {
        SCOPED_TRACE("downloading into a root-owned 0700 folder");
        // Created by the test process and closed to others with 0700, so the client's user cannot
        // write into it.
        const QString closed = files.filePath(QStringLiteral("closed"));
        ASSERT_TRUE(QDir().mkpath(closed));
        ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0700), 0);
        const std::string target = closed.toStdString() + "/got.txt";
        const std::size_t before = client->messages().size();
        client->send(R"({"type":"FILE_DOWNLOAD","remote_path":"/r/got.txt","local_path":")" + target + R"("})");
        // The first download request at the peer gets its answer, which the service cannot write
        // to the local path.
        answerDownload(1, "content");
        ASSERT_TRUE(waitFor([&] { return client->messages().size() > before && trail().back() == "FILE_ERROR"; }));
        EXPECT_EQ(lastOfType("FILE_ERROR")->at("error"), "Cannot write to local file: " + target);
        // No partial file is left behind.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(target)));
    }
    {
        SCOPED_TRACE("downloading into the user's folder");
        const QString open = files.filePath(QStringLiteral("users"));
        ASSERT_TRUE(QDir().mkpath(open));
        // Chowned to the client's user, so the download has rights to write here.
        ASSERT_EQ(::chown(QFile::encodeName(open).constData(), link.user.uid(), link.user.gid()), 0);
        const std::string target = open.toStdString() + "/got.txt";
        client->send(R"({"type":"FILE_DOWNLOAD","remote_path":"/r/got.txt","local_path":")" + target + R"("})");
        // The second download request, as the first one was answered above.
        answerDownload(2, "content");
        ASSERT_TRUE(waitTrail("FILE_DOWNLOAD_COMPLETE"));
        EXPECT_EQ(lastOfType("FILE_DOWNLOAD_PROGRESS")->at("percent"), 100);
        EXPECT_EQ(lastOfType("FILE_DOWNLOAD_COMPLETE")->at("local_path"), target);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, link.user.uid());
        // The file belongs to the client's user and holds the seven bytes of "content".
        EXPECT_EQ(info.st_size, 7);
    }
    {
        SCOPED_TRACE("a listing of 20,000 names of 100 characters");
        client->send(R"({"type":"FILE_LIST_DIR","path":"/big"})");
        ASSERT_TRUE(waitFor([&] { return requestsOf(FileTransferService::SUB_LIST_DIR_REQUEST) == 1; }));
        std::vector<std::uint8_t> body;
        // The response starts with the listed path and a 32-bit count of entries.
        writeString(body, "/big");
        writeLE(body, std::uint32_t(20000));
        for (int i = 0; i < 20000; ++i) {
            // Each entry: a zero byte, a 64-bit value, and a 100-character name, the number padded
            // with 'n'.
            body.push_back(0);
            writeLE(body, std::uint64_t(i));
            std::string name = std::to_string(i);
            name.resize(100, 'n');
            writeString(body, name);
        }
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_FILE_TRANSFER,
                                      fileMessage(FileTransferService::SUB_LIST_DIR_RESPONSE, body)));
        ASSERT_TRUE(waitTrail("FILE_ERROR"));
        // The listing is refused by size with one error naming the path; nothing of it reaches the
        // client.
        EXPECT_EQ(lastOfType("FILE_ERROR")->at("error"), "Directory listing too large: /big");
        const std::vector<json> replies = IpcLink::answer(*client, GetState);
        // The GET_STATE answer holds only STATE, so no piece of the refused listing went out late.
        EXPECT_EQ(IpcLink::types(replies), std::vector<std::string>{"STATE"});
        // The client saw no too_large event, so the refused listing was not sent on the link to
        // it.
        EXPECT_FALSE(client->hasEvent("too_large"));
    }
    {
        SCOPED_TRACE("GET_STATE during a 5 MB upload is answered before its end");
        // 5 × 1024 × 1024 = 5,242,880 bytes, owned by the client's user so the upload can open it.
        const QString upload = makeFile(QStringLiteral("five"), 5 * 1024 * 1024, link.user.uid(), 0600);
        const std::size_t before = client->messages().size();
        const int chunksBefore = requestsOf(FileTransferService::SUB_FILE_UPLOAD_CHUNK);
        const int endsBefore = requestsOf(FileTransferService::SUB_FILE_UPLOAD_DONE);
        bool asked = false;
        // Asks for the state while the upload is still running.
        atFirstUploadProgress(asked, [&] { client->send(GetState); });
        client->send(R"({"type":"FILE_UPLOAD","local_path":")" + upload.toStdString()
                     + R"(","remote_path":"/r/five"})");
        ASSERT_TRUE(waitTrail("FILE_UPLOAD_COMPLETE"));
        client->setEventHandler(nullptr);
        // Waits for the peer's end-of-upload message too, so the chunk count below is final.
        ASSERT_TRUE(waitFor([&] { return requestsOf(FileTransferService::SUB_FILE_UPLOAD_DONE) > endsBefore; }));
        const std::vector<std::string> seen = trail(before);
        const auto state = std::find(seen.begin(), seen.end(), "STATE Connected");
        EXPECT_NE(state, seen.end());
        // One a chunk, whatever size the link had them cut to: 80 of the largest.
        const int chunks = requestsOf(FileTransferService::SUB_FILE_UPLOAD_CHUNK) - chunksBefore;
        EXPECT_GE(chunks, 80);
        // Each chunk gives the client one progress message.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "FILE_UPLOAD_PROGRESS"), chunks);
        // STATE is not the last message, so it was answered while the upload ran, before
        // FILE_UPLOAD_COMPLETE.
        EXPECT_LT(state - seen.begin(), std::ptrdiff_t(seen.size() - 1));
    }
    {
        SCOPED_TRACE("the client leaves during an upload: the service runs on");
        const QString upload = makeFile(QStringLiteral("five-again"), 5 * 1024 * 1024, link.user.uid(), 0600);
        // Counts earlier completions to '/r/five', since the test before used that remote path as
        // well.
        const int completed = logs.countStartingWith("FileTransfer: upload complete '/r/five'");
        bool killed = false;
        // SIGKILL at the first progress ends the client without warning while the upload runs.
        atFirstUploadProgress(killed, [&] { ::kill(pid_t(client->pid()), SIGKILL); }); // while the upload runs
        client->send(R"({"type":"FILE_UPLOAD","local_path":")" + upload.toStdString()
                     + R"(","remote_path":"/r/five"})");
        // The upload runs to the end in the service though its client is gone.
        ASSERT_TRUE(
            waitFor([&] { return logs.countStartingWith("FileTransfer: upload complete '/r/five'") > completed; }));
        EXPECT_TRUE(killed);
        ASSERT_TRUE(waitFor([&] { return !link.server->hasConnectedAgent(); }));
        client.reset();
        // The session outlives the client.
        EXPECT_EQ(engine().state(), SessionState::Connected);
        client = link.admit();
        // A new client gets only the current state, with no messages left over from the upload.
        EXPECT_EQ(trail(), std::vector<std::string>{"STATE Connected"});
    }
    {
        SCOPED_TRACE("DISCONNECT during an upload ends the session and the loop");
        const QString upload = makeFile(QStringLiteral("five-more"), 5 * 1024 * 1024, link.user.uid(), 0600);
        const std::size_t before = client->messages().size();
        bool asked = false;
        // DISCONNECT sent at the first progress must stop the upload early.
        atFirstUploadProgress(asked, [&] { client->send(R"({"type":"DISCONNECT"})"); });
        client->send(R"({"type":"FILE_UPLOAD","local_path":")" + upload.toStdString()
                     + R"(","remote_path":"/r/five"})");
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> seen = trail(before);
            return std::find(seen.begin(), seen.end(), "STATE Idle") != seen.end();
        }));
        client->setEventHandler(nullptr);
        // Barrier, so any late messages of the upload are counted below.
        IpcLink::answer(*client, GetState);
        const std::vector<std::string> seen = trail(before);
        // Fewer than the at least 80 progress messages a full upload gives, and no completion.
        EXPECT_LT(std::count(seen.begin(), seen.end(), "FILE_UPLOAD_PROGRESS"), 80);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "FILE_UPLOAD_COMPLETE"), 0);
        // The chunk during which the end came is the last one.
        const auto idle = std::find(seen.begin(), seen.end(), "STATE Idle");
        // At most the chunk already under way reports after the session is Idle.
        EXPECT_LE(std::count(idle, seen.end(), "FILE_UPLOAD_PROGRESS"), 1) << testing::PrintToString(seen);
        EXPECT_EQ(engine().state(), SessionState::Idle);
    }
}

TEST_F(IpcMasterSessionTest, TwoSessionsInARowSendEachResultOnce)
{
    // Two sessions in a row with one engine and one client; each result must reach the client once
    // per session, not once per session so far.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            // The second round needs a new Target peer, since the first one's session has ended.
            peer = std::make_unique<ScriptedPeer>(backend, ScriptedPeer::Role::Target,
                                                  ScriptedPeer::Options{.password = Password,
                                                                        .answerGate = afterCreationReply(engine()),
                                                                        .opensOnJoin = true});
            ASSERT_TRUE(peer->start());
        }
        connectTo(*peer);
        const std::size_t before = client->messages().size();
        // The timestamp is passed through as a number: CHAT_MSG must carry it unchanged.
        const std::vector<std::uint8_t> chat = ChatMessage::write(1700000000123, "hi");
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_CHAT,
                                      QByteArray(reinterpret_cast<const char*>(chat.data()), qsizetype(chat.size()))));
        std::vector<std::uint8_t> error;
        // A file error from the peer; the client must get its text as FILE_ERROR.
        writeString(error, "Cannot write file: /x");
        ASSERT_TRUE(peer->sendControl(SessionManager::MSG_FILE_TRANSFER,
                                      fileMessage(FileTransferService::SUB_FILE_ERROR, error)));
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> seen = trail(before);
            return std::count(seen.begin(), seen.end(), "CHAT_MSG") > 0
                   && std::count(seen.begin(), seen.end(), "FILE_ERROR") > 0;
        }));
        IpcLink::answer(*client, GetState); // anything sent twice would be in by now
        const std::vector<std::string> seen = trail(before);
        // Exactly one of each in this round, so the first session's handlers add nothing to the
        // second.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "CHAT_MSG"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "FILE_ERROR"), 1);
        EXPECT_EQ(*lastOfType("CHAT_MSG"), (json{{"type", "CHAT_MSG"}, {"text", "hi"}, {"timestamp", 1700000000123}}));
        EXPECT_EQ(lastOfType("FILE_ERROR")->at("error"), "Cannot write file: /x");
        if (round == 0) {
            // Round 0 ends its session; round 1 uses the new peer.
            client->send(R"({"type":"DISCONNECT"})");
            ASSERT_TRUE(waitState(SessionState::Idle));
            ASSERT_TRUE(waitTrail("STATE Idle"));
            continue;
        }
        // An upload whose session ends before its loop can start.
        const QString upload = makeFile(QStringLiteral("late"), 1000, link.user.uid(), 0600);
        const std::size_t last = client->messages().size();
        // Both commands go out in one write, so DISCONNECT is read before the upload can start.
        client->sendRaw(
            {framed(R"({"type":"FILE_UPLOAD","local_path":")" + upload.toStdString() + R"(","remote_path":"/r/late"})")
             + framed(R"({"type":"DISCONNECT"})")});
        ASSERT_TRUE(waitTrail("FILE_ERROR"));
        // The session ends first; the upload then fails because no session remains.
        EXPECT_EQ(trail(last), (std::vector<std::string>{"STATE Closing", "STATE Idle", "FILE_ERROR"}));
        EXPECT_EQ(lastOfType("FILE_ERROR")->at("error"), "No active session");
    }
}

} // namespace
} // namespace kivanto::test
