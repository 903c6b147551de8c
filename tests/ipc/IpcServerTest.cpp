// The server in the test process (root, group 0), its peers run as a test user with group 0.

#include "ipc/IpcTestSupport.h"
#include "ipc/OfflineCollaborators.h"

#include "codec/DecodedFrame.h"
#include "core/ConnectionQualityMonitor.h"
#include "core/JsonFields.h"
#include "core/SettingsController.h"
#include "core/account/AuthController.h"
#include "ipc/server/ServiceIpcServer.h"
#include "session/SessionManager.h"

#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/SignalRecorder.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// STATE as a server without collaborators sends it.
const std::string BareState = R"({"authenticated":false,"company_name":"","type":"STATE"})";
// Tests send it after other input. Its STATE reply comes only after the replies to everything sent
// before it, so that reply shows that the earlier input was handled and that the link is still up.
const std::string GetState = R"({"type":"GET_STATE"})";

// Turns messages[from..] into their dump() texts so that whole sequences compare as plain strings.
// With from = 1 the admission STATE, which every admitted peer gets first, is left out. A from
// past the end gives an empty vector. The default nlohmann json stores object keys sorted, so
// dump() writes them in alphabetical order; that is why every expected text lists its keys
// alphabetically.
std::vector<std::string> compact(const std::vector<json>& messages, std::size_t from = 0)
{
    std::vector<std::string> texts;
    for (std::size_t i = from; i < messages.size(); ++i) {
        texts.push_back(messages[i].dump());
    }
    return texts;
}

// Each test gets a fresh fixture: its own log capture, test user, built peer programs, segment
// names and server options. The server is created only when a test calls startServer, so tests can
// first prepare files, segments or collaborators.
class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peers are started under another user's identity, which needs root; without it the
        // whole test is skipped rather than failed.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the peers run as a test user";
        }
        ASSERT_TRUE(user.available()) << user.skipReason().toStdString();
        ASSERT_TRUE(programs.ready());
        // The socket lives under the programs' root, so each fixture has its own path. The
        // listen-failure test overrides this before startServer.
        options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
        options.frameSegmentName = segments.frame;
        options.captureSegmentName = segments.capture;
    }

    // A null collaborator means the server has none of that kind; with all null it sends the bare
    // STATE seen in BareState. The two further collaborator slots are null in every test here.
    void startServer(AuthController* auth = nullptr, SessionManager* session = nullptr,
                     SettingsController* settings = nullptr)
    {
        server = std::make_unique<ServiceIpcServer>(auth, session, settings, nullptr, nullptr, options);
        // start() creates the listening socket and the two segments. The listen-failure test shows
        // the segments are left out when listening fails, and the server is still stoppable then.
        server->start();
    }

    // The test user's uid with group 0 instead of that user's own group. The socket is made 0660
    // with the server's group, so a peer can reach it only through the group bits.
    RunAs peerIdentity() const { return RunAs::userAndGroup(user.uid(), 0); }

    // A KivantoClient of the test user, admitted: the STATE of its admission has arrived.
    std::unique_ptr<IpcPeer> admittedPeer(const QStringList& peerOptions = {QStringLiteral("--hold")})
    {
        // Options go straight to the peer program. With --hold the link outlives the peer's stdin;
        // with an empty list, ending the input closes the link.
        auto peer = std::make_unique<IpcPeer>(programs.client(), options.socketPath, peerIdentity(), peerOptions);
        // The first message of an admitted peer is its admission STATE. EXPECT rather than ASSERT:
        // gtest's fatal assertions return from the function, which a function returning a value
        // cannot do. The caller still gets a peer and its own checks then fail.
        EXPECT_TRUE(peer->waitForMessages(1)) << peer->errors().toStdString();
        return peer;
    }

    // Only warn-level lines, in the order they were logged. Several tests compare this list
    // exactly, so an empty vector means no warning at all was logged since the last log.clear().
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> found;
        for (const LogCapture::Line& line : log.lines()) {
            if (line.level == spdlog::level::warn) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    bool logMentions(const std::string& fragment) const { return log.mentions(fragment); }

    TimeLimit limit{240};
    LogCapture log;
    TestUser user;
    IpcPrograms programs;
    SegmentNames segments;
    ServiceIpcServer::Options options;
    std::optional<OfflineCollaborators> collaborators; // outlives the server
    // Members are destroyed in reverse order, so the server goes before the collaborators it
    // points into.
    std::unique_ptr<ServiceIpcServer> server;
};

// ---- framing and commands over the socket

TEST_F(IpcServerTest, FramingAndBadInputOverTheSocket)
{
    // What each row expects of the link. With Up, a further GET_STATE must still be answered. With
    // DroppedByService, the peer must see the service close the link. With LeftByClient, the peer
    // closes it by ending its input without --hold.
    enum class Link { Up, DroppedByService, LeftByClient };
    struct Row {
        const char* what;
        std::vector<std::string> lines; // the peer's stdin
        std::vector<std::string> replies;
        std::vector<std::string> warnings;
        Link link = Link::Up;
    };
    // The expected warning texts are this prefix plus nlohmann's own exception message. For parse
    // errors the message gives only a column, never the offending bytes; row 552 relies on that to
    // keep "Secr3t" out of the log.
    const std::string invalid = "ServiceIpcServer: invalid JSON: ";
    const std::string parseError = "[json.exception.parse_error.101] parse error at line 1, column ";
    // 300 bytes: the reply carries the type whole, while the log keeps its first 200 bytes
    // followed by " ... (300 bytes in all)".
    const std::string longType(300, 'T');
    // The padding makes the payload exactly MaxIpcPayloadBytes. With P the length of this opening,
    // P + (Max − P − 2) x's + the closing two bytes `"}` gives Max. The row name shows the limit
    // is accepted inclusively, while the "1048577 announced" row is dropped.
    std::string padded = R"({"type":"GET_STATE","pad":")";
    padded += std::string(MaxIpcPayloadBytes - padded.size() - 2, 'x') + "\"}";

    // clang-format off
    const Row rows[] = {
        {"GET_STATE",                        {GetState},                     {BareState}, {}},
        {"types are case-sensitive",         {R"({"type":"get_state"})"},
                                             {R"({"message":"Unknown command: get_state","type":"ERROR"})"},
                                             {"ServiceIpcServer: unknown command type 'get_state'"}},
        {"no type: the empty one",           {R"({"target_id":"1"})"},
                                             {R"({"message":"Unknown command: ","type":"ERROR"})"},
                                             {"ServiceIpcServer: unknown command type ''"}},
        {"a type with a forged log line",    {R"({"type":"x\n[error] forged\\"})"},
                                             {R"({"message":"Unknown command: x\n[error] forged\\","type":"ERROR"})"},
                                             {R"(ServiceIpcServer: unknown command type 'x\n[error] forged\\')"}},
        {"a long type is cut in the log",    {R"({"type":")" + longType + R"("})"},
                                             {R"({"message":"Unknown command: )" + longType + R"(","type":"ERROR"})"},
                                             {"ServiceIpcServer: unknown command type '" + longType.substr(0, 200)
                                              + " ... (300 bytes in all)'"}},
        {"prefix, then payload in three",    {hexLine({lengthPrefix(20), R"({"type":)", R"("GET_)", R"(STATE"})"})},
                                             {BareState}, {}},
        {"two messages in one write",        {hexLine({framed(GetState) + framed(R"({"type":"nope"})")})},
                                             {BareState, R"({"message":"Unknown command: nope","type":"ERROR"})"},
                                             {"ServiceIpcServer: unknown command type 'nope'"}},
        {"exactly 1048576 bytes",            {padded},                       {BareState}, {}},
        {"length 0",                         {hexLine({lengthPrefix(0)})},   {},
                                             {invalid + parseError + "1: syntax error while parsing value - unexpected "
                                              "end of input; expected '[', '{', or a literal"}},
        {"an array",                         {"[1,2]"},                      {},
                                             {invalid + "[json.exception.type_error.302] type must be object, but is array"}},
        {"a value, then garbage",            {R"({"type":"GET_STATE"} x)"},  {},
                                             {invalid + parseError + "22: syntax error while parsing value - invalid literal"}},
        {"invalid UTF-8 in a string",        {hexLine({framed("{\"type\":\"GET_STATE\",\"x\":\"Secr3t\xff\"}")})}, {},
                                             {invalid + parseError + "32: syntax error while parsing value - invalid string: "
                                              "ill-formed UTF-8 byte"}},
        {"a type that is no string",         {R"({"type":5})"},              {},
                                             {invalid + "[json.exception.type_error.302] type must be string, but is number"}},
        {"nested 100000 deep",               {std::string(100000, '[') + std::string(100000, ']')}, {},
                                             {invalid + "nested deeper than 64 levels"}},
        {"a cut-off password",               {R"({"type":"CONNECT","target_id":"123","password":"Secr3tPass)"}, {},
                                             {invalid + parseError + "59: syntax error while parsing value - invalid "
                                              "string: missing closing quote"}},
        {"1048577 announced",                {hexLine({lengthPrefix(1048577)})}, {},
                                             {"ServiceIpcServer: message too large (1048577), disconnecting"},
                                             Link::DroppedByService},
        {"largest length announced",         {hexLine({"\xff\xff\xff\xff"})}, {},
                                             {"ServiceIpcServer: message too large (4294967295), disconnecting"},
                                             Link::DroppedByService},
        {"a prefix, then the client leaves", {hexLine({lengthPrefix(10)})},  {}, {}, Link::LeftByClient},
        {"a payload cut off by leaving",     {hexLine({lengthPrefix(10) + "{\"ty"})}, {}, {}, Link::LeftByClient},
    };
    // clang-format on

    startServer();
    // Each row uses a fresh peer and starts from an empty log. Row effects such as a dropped link
    // therefore cannot leak into the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool leaves = row.link == Link::LeftByClient;
        // Rows that end with the client leaving need the peer without --hold, so that endInput
        // closes its end of the link.
        auto peer = admittedPeer(leaves ? QStringList() : QStringList{QStringLiteral("--hold")});
        ASSERT_EQ(compact(peer->messages()), std::vector<std::string>{BareState});
        // Cleared after admission so that warnings() below holds only what this row's input
        // caused.
        log.clear();
        for (const std::string& line : row.lines) {
            peer->send(line);
        }
        switch (row.link) {
        case Link::Up:
            // The link is still up when a STATE answers one more GET_STATE, after everything before it.
            peer->send(GetState);
            // The admission STATE, the row's replies and the final STATE. For "two messages in one
            // write" that is 1 + 2 + 1 = 4 messages.
            ASSERT_TRUE(peer->waitForMessages(row.replies.size() + 2));
            EXPECT_EQ(compact(peer->messages(), 1), [&] {
                auto expected = row.replies;
                expected.push_back(BareState);
                return expected;
            }());
            // For Up rows even an error reply leaves the agent connected.
            EXPECT_TRUE(server->hasConnectedAgent());
            break;
        case Link::DroppedByService:
            ASSERT_TRUE(peer->waitForEvent("closed"));
            // Both dropping rows expect no reply: the service disconnects as soon as the announced
            // length is above the limit, without waiting for a payload.
            EXPECT_EQ(compact(peer->messages(), 1), row.replies);
            EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcServer: agent disconnected"));
            break;
        case Link::LeftByClient:
            // The peer then closes the link with a bare prefix or a partial payload still pending
            // at the service. The row only needs the disconnect to be logged and no warning for
            // the cut-off data.
            peer->endInput();
            ASSERT_TRUE(waitFor([&] { return log.hasLineStartingWith("ServiceIpcServer: agent disconnected"); }));
            break;
        }
        EXPECT_EQ(warnings(), row.warnings);
        // The invalid-UTF-8 and cut-off-password rows carry "Secr3t" inside their payloads; no log
        // line may contain it.
        EXPECT_FALSE(logMentions("Secr3t"));
        peer.reset();
        // The next row's admittedPeer must start with no agent connected, so the loop waits until
        // the server has noticed this peer going.
        ASSERT_TRUE(waitFor([&] { return !server->hasConnectedAgent(); }));
    }
}

// Many small messages in one read are all handled, in order, and the link stays up.
TEST_F(IpcServerTest, HundredThousandTenByteMessagesInOneWrite)
{
    // Each of these messages is valid JSON whose type is a number, so each one is logged as
    // invalid and gets no reply.
    constexpr int Count = 100000;
    startServer();
    auto peer = admittedPeer();
    std::string batch;
    // Each framed `{"type":1}` is 10 payload bytes plus the 4-byte length prefix = 14 bytes. The
    // extra 32 hold the framed GET_STATE: 20 + 4 = 24 bytes.
    batch.reserve(Count * 14 + 32);
    for (int i = 0; i < Count; ++i) {
        batch += framed(R"({"type":1})");
    }
    batch += framed(GetState);
    log.clear();
    // One hex part with no "|", so the peer sends the whole batch, about 1.4 MB, as a single
    // write.
    peer->send(hexLine({batch}));
    // Only two replies are expected: the admission STATE and the answer to the trailing GET_STATE.
    // That second STATE also proves the 100000 messages before it were worked through.
    ASSERT_TRUE(peer->waitForMessages(2));
    EXPECT_EQ(compact(peer->messages()), (std::vector<std::string>{BareState, BareState}));
    EXPECT_EQ(log.countStartingWith(
                  "ServiceIpcServer: invalid JSON: [json.exception.type_error.302] type must be string, but is number"),
              Count);
    EXPECT_TRUE(server->hasConnectedAgent());
}

TEST_F(IpcServerTest, EveryCommandIsAnnouncedBeforeItIsAnswered)
{
    startServer();
    auto peer = admittedPeer();
    // Records each commandReceived emission with its argument, in order, for comparison below.
    SignalRecorder recorder(*server, {QStringLiteral("commandReceived")});
    log.clear();
    peer->send(R"({"type":"GET_STATE","x":[1]})");
    peer->send(R"({"type":"nope"})");
    // An array is not a command object. It fails parsing, so it is neither announced nor answered,
    // which is why the recorder and the log show three commands while four lines are sent.
    peer->send("[1]");
    peer->send(GetState);
    // The admission STATE, the STATE, the ERROR for "nope", and the last STATE.
    ASSERT_TRUE(peer->waitForMessages(4));
    // The announced command keeps members the server does not use, such as "x".
    EXPECT_EQ(recorder.lines(), (QStringList{QStringLiteral(R"(commandReceived({"type":"GET_STATE","x":[1]}))"),
                                             QStringLiteral(R"(commandReceived({"type":"nope"}))"),
                                             QStringLiteral(R"(commandReceived({"type":"GET_STATE"}))")}));
    // The log names only the command type, never the rest of the command.
    EXPECT_EQ(log.textsStartingWith("ServiceIpcServer: received command"),
              (std::vector<std::string>{"ServiceIpcServer: received command 'GET_STATE'",
                                        "ServiceIpcServer: received command 'nope'",
                                        "ServiceIpcServer: received command 'GET_STATE'"}));
}

// A handler may run the event loop (a listener of commandReceived stands in for one here) or drop the agent:
// the messages behind it are still handled, in order, once it returns, although the socket announces them no
// more; a link lost meanwhile ends the reading; the socket goes once.
TEST_F(IpcServerTest, AHandlerMayRunTheEventLoopOrDropTheAgent)
{
    startServer();
    // Swapped for each scenario below. While it is empty, the connected lambda does nothing.
    std::function<void(const json&)> handler;
    // With server.get() as context and both in this thread, the lambda runs directly inside the
    // server's emission. So a handler that waits here runs the event loop while the server is in
    // the middle of handling a command.
    QObject::connect(server.get(), &ServiceIpcServer::commandReceived, server.get(), [&](const json& command) {
        if (handler) {
            handler(command);
        }
    });
    SignalRecorder recorder(*server, {QStringLiteral("agentDisconnected")});

    {
        SCOPED_TRACE("more messages arrive while the handler runs the event loop");
        auto peer = admittedPeer();
        bool nested = false;
        handler = [&](const json& command) {
            if (command.contains("nest")) {
                nested = true;
                // Until the peer knows the service's socket has taken both messages behind this one: its
                // third write waits for that.
                peer->sendRaw({framed(R"({"type":"second"})"), framed(R"({"type":"third"})"), ""});
                // connected, the admission message, "sent" for the nest line, then one "sent" per
                // raw part. The sixth event, for the empty part, is reported only after the second
                // part was read. No reply can come in between, since the nest command is still
                // being handled.
                EXPECT_TRUE(waitFor([&] { return peer->events().size() >= 6; }));
            }
        };
        peer->send(R"({"type":"GET_STATE","nest":1})");
        // The admission STATE, the STATE answering the nest command, then the ERRORs for "second"
        // and "third" in the order they were written.
        ASSERT_TRUE(peer->waitForMessages(4));
        EXPECT_TRUE(nested);
        EXPECT_EQ(peer->messageTypes(), (std::vector<std::string>{"STATE", "STATE", "ERROR", "ERROR"}));
        EXPECT_EQ(peer->messages()[2].at("message"), "Unknown command: second");
        EXPECT_EQ(peer->messages()[3].at("message"), "Unknown command: third");
    }
    // Waits until the first peer, gone at the end of its scope, is seen to disconnect before the
    // next scenario admits another.
    ASSERT_TRUE(recorder.wait(QStringLiteral("agentDisconnected")));
    {
        SCOPED_TRACE("the client leaves while the handler runs the event loop");
        // No --hold: ending the input closes the peer's end of the link while the handler is still
        // waiting.
        auto peer = admittedPeer({});
        handler = [&](const json&) {
            // The agent's socket: the one socket the server object holds directly.
            const QPointer<QLocalSocket> socket =
                server->findChild<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly);
            EXPECT_TRUE(recorder.wait(QStringLiteral("agentDisconnected"), 2));
            // The loop runs on: a deletion of the socket scheduled meanwhile would be carried out in it, under
            // the socket's own readyRead emission.
            bool ran = false;
            QTimer::singleShot(std::chrono::milliseconds(50), [&] { ran = true; });
            EXPECT_TRUE(waitFor([&] { return ran; }));
            EXPECT_TRUE(socket) << "the socket was deleted while its readyRead handler ran";
        };
        // Both messages in one write. The server has them when the GET_STATE handler starts, and
        // endInput closes the link during that handler.
        peer->send(hexLine({framed(GetState) + framed(R"({"type":"after"})")}));
        peer->endInput();
        ASSERT_TRUE(recorder.wait(QStringLiteral("agentDisconnected"), 2));
        ASSERT_TRUE(waitFor([&] { return log.hasLineStartingWith("ServiceIpcServer: received command 'GET_STATE'"); }));
        // The link was lost while the first message was being handled, so the one queued behind it
        // is never taken up.
        EXPECT_FALSE(log.hasLineStartingWith("ServiceIpcServer: received command 'after'"));
    }
    {
        SCOPED_TRACE("the handler drops the agent");
        auto peer = admittedPeer();
        handler = [&](const json& command) {
            if (command.contains("drop")) {
                // Drops the agent from inside the command's own handler. The GET_STATE that
                // triggered it is then not answered.
                server->disconnectAgent();
            }
        };
        log.clear();
        peer->send(hexLine({framed(R"({"type":"GET_STATE","drop":1})") + framed(R"({"type":"after"})")}));
        ASSERT_TRUE(peer->waitForEvent("closed"));
        // Only the admission STATE: neither the dropping GET_STATE nor "after" got a reply.
        EXPECT_EQ(peer->messages().size(), 1u);
        EXPECT_FALSE(log.hasLineStartingWith("ServiceIpcServer: received command 'after'"));
        EXPECT_FALSE(server->hasConnectedAgent());
    }
    // Cleared so that the last admission runs with no handler. Its success shows the server still
    // takes a new agent after all three scenarios.
    handler = nullptr;
    auto last = admittedPeer();
    EXPECT_TRUE(server->hasConnectedAgent());
}

// ---- lifecycle

TEST_F(IpcServerTest, StartReplacesAStaleSocketAndSetsModes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(options.socketPath).path()));
    const QByteArray path = QFile::encodeName(options.socketPath);
    {
        // Binding creates the socket file. Closing without unlinking leaves that file behind with
        // no listener, so start() must deal with an existing path.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale); // the file stays, as after a killed service
    }
    startServer();
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcServer: listening on " + path.toStdString()));

    struct stat socketInfo {};
    ASSERT_EQ(::stat(path.constData(), &socketInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    // Owner and group read and write, nothing for others. Peers therefore connect through the
    // group, as peerIdentity arranges.
    EXPECT_EQ(socketInfo.st_mode & 07777, 0660u);
    EXPECT_EQ(socketInfo.st_gid, ::getegid());
    const SegmentFile frame = segmentFile(segments.frame);
    const SegmentFile capture = segmentFile(segments.capture);
    ASSERT_TRUE(frame.exists);
    ASSERT_TRUE(capture.exists);
    // The frame segment gives the group read access only, while the capture segment also lets the
    // group write.
    EXPECT_EQ(frame.mode, 0640);
    EXPECT_EQ(capture.mode, 0660);
    EXPECT_EQ(frame.group, ::getegid());
    EXPECT_EQ(capture.group, ::getegid());

    auto peer = admittedPeer();
    EXPECT_TRUE(server->hasConnectedAgent());
}

TEST_F(IpcServerTest, ListenFailureLeavesNoSegment)
{
    // A regular file where the socket's folder should be, so no socket can be created under it.
    const QString file = programs.root() + QStringLiteral("/not-a-folder");
    {
        QFile blocker(file);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    options.socketPath = file + QStringLiteral("/service.sock");
    startServer();
    EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::err, "ServiceIpcServer: listen failed: "));
    EXPECT_FALSE(log.hasLineStartingWith("ServiceIpcServer: listening on"));
    // Neither segment exists after the failed listen.
    EXPECT_FALSE(segmentFile(segments.frame).exists);
    EXPECT_FALSE(segmentFile(segments.capture).exists);
    EXPECT_FALSE(server->hasConnectedAgent());
    server->sendStateUpdate(); // dropped without a trace
    // stop() after a failed start still runs and logs "stopped".
    server->stop();
    EXPECT_TRUE(log.contains(spdlog::level::info, "ServiceIpcServer: stopped"));
}

// An object another user left under a segment's name (mode 0666) is not used: the name gets a new object of
// the service's, and the old one is never mapped or written.
TEST_F(IpcServerTest, SegmentsLeftByAnotherUserAreReplacedNotMapped)
{
    constexpr std::size_t Size = 4096;
    struct Left {
        int fd;
        void* mapping;
        ino_t inode;
    };
    std::vector<Left> left;
    // O_EXCL ensures the test itself created each object under the segment's name before the
    // server starts.
    for (const std::string& name : {segments.frame, segments.capture}) {
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, Size), 0);
        // shm_open's mode is reduced by the umask, so fchmod sets 0666 explicitly.
        ASSERT_EQ(::fchmod(fd, 0666), 0);
        // Owned by the test user, so the object is another user's when the server starts.
        ASSERT_EQ(::fchown(fd, user.uid(), user.gid()), 0);
        void* mapping = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        // A known fill. If any byte later differs from 0xAB, the server wrote into the old object.
        std::memset(mapping, 0xAB, Size);
        left.push_back({fd, mapping, segmentFile(name).inode});
    }
    startServer();
    const std::string names[] = {segments.frame, segments.capture};
    const int modes[] = {0640, 0660};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const SegmentFile now = segmentFile(names[i]);
        ASSERT_TRUE(now.exists);
        // A different inode under the same name shows the name now refers to a new object.
        EXPECT_NE(now.inode, left[i].inode);
        EXPECT_EQ(now.owner, ::geteuid());
        EXPECT_EQ(now.mode, modes[i]);
        struct stat oldInfo {};
        ASSERT_EQ(::fstat(left[i].fd, &oldInfo), 0);
        // The old object keeps its size and, below, its bytes: the server neither truncated nor
        // wrote it.
        EXPECT_EQ(oldInfo.st_size, off_t(Size));
        const auto* bytes = static_cast<const unsigned char*>(left[i].mapping);
        EXPECT_TRUE(std::all_of(bytes, bytes + Size, [](unsigned char b) { return b == 0xAB; }));
        ::munmap(left[i].mapping, Size);
        ::close(left[i].fd);
    }
}

TEST_F(IpcServerTest, StopRemovesSocketAndFrameSegmentTheCaptureSegmentGoesWithTheServer)
{
    startServer();
    auto peer = admittedPeer();
    server->stop();
    // stop() also ends the agent's link, which the peer sees as the service closing it.
    EXPECT_TRUE(peer->waitForEvent("closed"));
    EXPECT_FALSE(server->hasConnectedAgent());
    EXPECT_FALSE(QFile::exists(options.socketPath));
    EXPECT_FALSE(segmentFile(segments.frame).exists);
    // The capture segment outlives stop(); only destroying the server removes it, as checked at
    // the end.
    EXPECT_TRUE(segmentFile(segments.capture).exists);

    server->stop();
    // A second stop() on a stopped server still runs and logs again, so two "stopped" lines are
    // expected.
    EXPECT_EQ(log.countStartingWith("ServiceIpcServer: stopped"), 2);

    log.clear();
    // start() after stop() creates the socket and the frame segment again, with the same socket
    // mode.
    server->start();
    EXPECT_TRUE(log.hasLineStartingWith("ServiceIpcServer: listening on"));
    EXPECT_TRUE(segmentFile(segments.frame).exists);
    EXPECT_EQ(fileMode(options.socketPath), 0660);
    auto again = admittedPeer();
    EXPECT_TRUE(server->hasConnectedAgent());

    // Destroying the server ends the link and removes the socket and both segments.
    server.reset();
    EXPECT_TRUE(again->waitForEvent("closed"));
    EXPECT_FALSE(QFile::exists(options.socketPath));
    EXPECT_FALSE(segmentFile(segments.frame).exists);
    EXPECT_FALSE(segmentFile(segments.capture).exists);
}

// ---- the rulings

TEST_F(IpcServerTest, TheAdmittedClientsUserIsTheDesktopUserUntilTheClientGoes)
{
    OfflineCollaborators& with = collaborators.emplace();
    // Only the session is given. The test follows its desktopUser, which the server sets on
    // admission and clears on each way the client can go.
    startServer(nullptr, &with.session);
    SignalRecorder recorder(*server, {QStringLiteral("agentConnected"), QStringLiteral("agentDisconnected")});
    EXPECT_EQ(with.session.desktopUser(), std::nullopt);

    // The client leaves.
    auto first = admittedPeer();
    EXPECT_EQ(with.session.desktopUser(), std::optional<uid_t>(user.uid()));
    // The peer runs with --hold, so ending its input alone keeps the link; resetting the peer ends
    // it.
    first->endInput();
    first.reset();
    ASSERT_TRUE(recorder.wait(QStringLiteral("agentDisconnected")));
    EXPECT_EQ(with.session.desktopUser(), std::nullopt);

    // The server drops it.
    auto second = admittedPeer();
    EXPECT_EQ(with.session.desktopUser(), std::optional<uid_t>(user.uid()));
    server->disconnectAgent();
    // Checked right after the call, before any waiting: disconnectAgent clears the desktop user
    // before it returns.
    EXPECT_EQ(with.session.desktopUser(), std::nullopt);
    EXPECT_TRUE(second->waitForEvent("closed"));

    // The server stops.
    auto third = admittedPeer();
    EXPECT_EQ(with.session.desktopUser(), std::optional<uid_t>(user.uid()));
    server->stop();
    // stop() likewise clears the desktop user before it returns.
    EXPECT_EQ(with.session.desktopUser(), std::nullopt);
    EXPECT_TRUE(third->waitForEvent("closed"));
    // One admission per client, three in all.
    EXPECT_EQ(recorder.count(QStringLiteral("agentConnected")), 3);
}

TEST_F(IpcServerTest, StateCarriesItsFifteenMembersFromTheCollaborators)
{
    OfflineCollaborators& with = collaborators.emplace();
    startServer(&with.auth, &with.session, &with.settings);
    auto peer = admittedPeer();
    const json first = peer->messages().at(0);
    std::set<std::string> keys;
    for (const auto& [key, value] : first.items()) {
        keys.insert(key);
    }
    // "type" plus fifteen members, with no others.
    EXPECT_EQ(keys, (std::set<std::string>{"type", "authenticated", "client_id", "session_password", "pairing_hash",
                                           "has_secure_password", "session_state", "session_id", "remote_client_id",
                                           "transport_method", "session_role", "company_name", "clipboard_sharing",
                                           "display_mode", "capture_monitor", "unattended_access"}));
    EXPECT_EQ(first.at("authenticated"), false);
    EXPECT_EQ(first.at("session_password"), with.auth.sessionPassword().toStdString());
    EXPECT_EQ(first.at("pairing_hash"), with.auth.pairingHash().toStdString());
    EXPECT_EQ(first.at("session_state"), "Idle");
    EXPECT_EQ(first.at("session_role"), "none");
    EXPECT_EQ(first.at("session_id"), "");

    // Set once before the cases. Each later STATE must carry these values, whatever the password
    // change was.
    with.settings.setDisplayMode(7);
    with.settings.setCaptureMonitorIndex(2);
    with.settings.setClipboardSharingEnabled(false);
    with.settings.setUnattendedAccessEnabled(true);
    struct Case {
        const char* what;
        std::function<void()> change;
        bool hasSecurePassword;
    };
    // has_secure_password is true only when the saved password equals the current one exactly. In
    // the third case, "abcdef12" differs from "Abcdef12" by case alone and counts as different.
    const Case cases[] = {
        {"a fresh random password, none saved", [&] { with.auth.regenerateSessionPassword(); }, false},
        {"the saved password is the current one", [&] { with.auth.setSessionPassword(QStringLiteral("Abcdef12")); },
         true},
        {"saved and current differ in case", [&] { with.settings.setSavedSessionPassword(QStringLiteral("abcdef12")); },
         false},
    };
    // Counts the peer's messages; it starts at 1 for the admission STATE, and each case adds one
    // STATE.
    std::size_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        server->sendStateUpdate();
        ASSERT_TRUE(peer->waitForMessages(++expected));
        const json state = peer->messages().back();
        EXPECT_EQ(state.at("has_secure_password"), c.hasSecurePassword);
        EXPECT_EQ(state.at("session_password"), with.auth.sessionPassword().toStdString());
        EXPECT_EQ(state.at("display_mode"), 7);
        EXPECT_EQ(state.at("capture_monitor"), 2);
        EXPECT_EQ(state.at("clipboard_sharing"), false);
        EXPECT_EQ(state.at("unattended_access"), true);
    }
}

// A STATE the client would have to refuse (and drop the link for good) is not written; the link stays.
TEST_F(IpcServerTest, AStateAboveTheLimitIsNotWrittenAndTheLinkStays)
{
    OfflineCollaborators& with = collaborators.emplace();
    startServer(&with.auth, &with.session, &with.settings);
    auto peer = admittedPeer();
    // A 2,000,000-character password makes the serialized STATE at least 2,000,000 bytes, which is
    // why the warning's byte count starts with "20".
    with.auth.setSessionPassword(QString(2'000'000, QLatin1Char('P')));
    log.clear();
    peer->send(GetState);
    // No reply arrives for this GET_STATE, so the test waits for the command to be logged instead.
    ASSERT_TRUE(waitFor([&] { return log.hasLineStartingWith("ServiceIpcServer: received command"); }));
    const std::vector<std::string> warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("ServiceIpcServer: outgoing STATE too large (20")) << warned[0];
    EXPECT_TRUE(warned[0].ends_with(" bytes), not sent")) << warned[0];

    with.auth.setSessionPassword(QStringLiteral("Small1pass"));
    peer->send(GetState);
    // The admission STATE and the answer to the second GET_STATE; the first GET_STATE produced
    // none.
    ASSERT_TRUE(peer->waitForMessages(2));
    EXPECT_EQ(peer->messages().size(), 2u);
    EXPECT_EQ(peer->messages().back().at("session_password"), "Small1pass");
    // A too_large event would mean the peer had refused a message and dropped the link.
    EXPECT_FALSE(peer->hasEvent("too_large"));
    EXPECT_TRUE(server->hasConnectedAgent());
}

// A password stored by an earlier version that had no upper bound, long enough to take STATE past the link's
// limit, is not taken up again when the service starts: the next client gets STATE, with a fresh password.
TEST_F(IpcServerTest, AStoredPasswordPastTheBoundLeavesLaterClientsTheirState)
{
    OfflineCollaborators& with = collaborators.emplace();
    // 3 + 1,048,560 = 1,048,563 characters. Together with STATE's other members this passes the
    // 1048576-byte payload limit.
    const QString stored = QStringLiteral("Aa1") + QString(1'048'560, QLatin1Char('p'));
    with.settings.setSavedSessionPassword(stored);
    // The account layer as a restarted service makes it, on the same store.
    AuthController restarted(&with.api, &with.signaling, &with.heartbeat, &with.settings);
    startServer(&restarted, &with.session, &with.settings);
    auto peer = admittedPeer();
    ASSERT_EQ(peer->messageTypes(), std::vector<std::string>{"STATE"});
    const json state = peer->messages().front();
    EXPECT_EQ(state.at("session_password"), restarted.sessionPassword().toStdString());
    // The stored password was not taken up: the STATE carries a fresh one of at most 8 characters.
    EXPECT_LE(restarted.sessionPassword().size(), 8);
    EXPECT_EQ(state.at("has_secure_password"), false);
    EXPECT_TRUE(warnings().empty()) << testing::PrintToString(warnings());
    // `restarted` is a local of the test body and is destroyed before the fixture's members, so
    // the server that points to it goes first.
    server.reset();
}

// ---- a client that stops reading

// The agent's socket: the one socket the server object holds directly.
QLocalSocket* agentSocketOf(const ServiceIpcServer& server)
{
    // Null when no agent socket is held, which the test below uses to see the socket go.
    return server.findChild<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

// GET_STATE after GET_STATE from a client that reads nothing: what waits for it stays below the cap, and the
// link goes at the cap with one warning. Later clients are admitted as before.
TEST_F(IpcServerTest, AClientThatStopsReadingIsDroppedAtTheCapWithOneWarning)
{
    OfflineCollaborators& with = collaborators.emplace();
    startServer(&with.auth, &with.session, &with.settings);
    SignalRecorder recorder(*server, {QStringLiteral("agentDisconnected")});
    std::size_t stateBytes = 0;
    {
        auto reading = admittedPeer({});
        // One framed STATE on the wire, taken as its compact JSON plus the length prefix; a
        // reading client's admission STATE serves as the sample.
        stateBytes = compactJson(reading->messages().at(0)).size() + IpcFrameReader::PrefixBytes;
        reading->endInput();
        ASSERT_TRUE(recorder.wait(QStringLiteral("agentDisconnected")));
        recorder.clear();
    }
    IpcPeer peer(programs.client(), options.socketPath, peerIdentity(),
                 {QStringLiteral("--hold"), QStringLiteral("--no-read")});
    // The peer reads nothing, not even its admission STATE, so the test waits on the server's side
    // instead of the peer's messages.
    ASSERT_TRUE(waitFor([&] { return server->hasConnectedAgent(); })) << peer.errors().toStdString();

    qint64 mostWaiting = 0;
    // Samples the bytes queued for the agent at each announced command. The largest sample shows
    // how close the queue came to the cap before the drop.
    QObject::connect(server.get(), &ServiceIpcServer::commandReceived, server.get(), [&] {
        if (const QLocalSocket* socket = agentSocketOf(*server)) {
            mostWaiting = std::max(mostWaiting, socket->bytesToWrite());
        }
    });
    // Replies of twice the cap, then a marker the service answers only while the link is up.
    const std::size_t count = 2 * std::size_t(ServiceIpcServer::MaxWaitingBytes) / stateBytes;
    std::string batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch += framed(GetState);
    }
    // An unknown command, so it is logged only if the link is still up when the server reaches it.
    // The wait below ends on whichever comes first, the disconnect or this line.
    batch += framed(R"({"type":"MARK"})");
    log.clear();
    peer.send(hexLine({batch}));
    ASSERT_TRUE(waitFor(
        [&] {
            return recorder.count(QStringLiteral("agentDisconnected")) > 0
                   || log.hasLineStartingWith("ServiceIpcServer: unknown command type 'MARK'");
        },
        std::chrono::seconds(60)));

    EXPECT_LE(mostWaiting, ServiceIpcServer::MaxWaitingBytes);
    // Within two STATEs of the cap: the queue filled almost to it before the link went.
    EXPECT_GT(mostWaiting, ServiceIpcServer::MaxWaitingBytes - 2 * qint64(stateBytes));
    const std::vector<std::string> warned = warnings();
    ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(warned);
    EXPECT_TRUE(warned[0].starts_with("ServiceIpcServer: client not reading (")) << warned[0];
    EXPECT_TRUE(warned[0].ends_with(" bytes waiting), disconnecting")) << warned[0];
    EXPECT_EQ(recorder.count(QStringLiteral("agentDisconnected")), 1);
    EXPECT_FALSE(server->hasConnectedAgent());
    // The socket goes, and what waited in it with it.
    EXPECT_TRUE(waitFor([&] { return agentSocketOf(*server) == nullptr; }));

    // The client finds whole messages, then the end of the link.
    peer.send("ctl:read");
    ASSERT_TRUE(peer.waitForEvent("closed"));
    // No bad_message: the peer receives only whole messages, never a partial one.
    EXPECT_FALSE(peer.hasEvent("bad_message"));
    const std::vector<std::string> types = peer.messageTypes();
    // Fewer than count: the replies still queued when the link went were dropped with the socket.
    EXPECT_LT(types.size(), count);
    EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](const std::string& type) { return type == "STATE"; }));

    auto next = admittedPeer();
    EXPECT_TRUE(server->hasConnectedAgent());
}

// While more than the lower mark waits for the client, FRAME and STATS are dropped, not queued; everything
// else is queued, and the link stays. Once the client has caught up they flow again.
TEST_F(IpcServerTest, WhileTheClientIsBehindFrameAndStatsAreDroppedTheRestQueued)
{
    OfflineCollaborators& with = collaborators.emplace();
    startServer(&with.auth, &with.session, &with.settings);
    ConnectionQualityMonitor monitor;
    // The monitor is the source of STATS messages; emitting its statsUpdated below makes the
    // server send one.
    server->attachQualityMonitor(&monitor);
    IpcPeer peer(programs.client(), options.socketPath, peerIdentity(),
                 {QStringLiteral("--hold"), QStringLiteral("--no-read")});
    ASSERT_TRUE(waitFor([&] { return server->hasConnectedAgent(); })) << peer.errors().toStdString();
    QLocalSocket* socket = agentSocketOf(*server);
    ASSERT_NE(socket, nullptr);

    // A minimal 2x2 picture, enough for frameDecoded to produce a FRAME.
    auto frame = std::make_shared<DecodedFrame>();
    frame->width = 2;
    frame->height = 2;
    frame->yStride = 2;
    frame->uvStride = 2;
    frame->yPlane.assign(4, 0x10);
    frame->uvPlane.assign(2, 0x80);
    const ConnectionStats stats{29.5, 12.25, 830.5, 1000000, 2000000, 3, 61};
    // Each chat adds about 100,000 bytes to the queue of the peer, which reads nothing.
    const json chat{{"type", "CHAT_MSG"}, {"text", std::string(100'000, 'q')}, {"timestamp", 1}};
    int chats = 0;
    // Queues chats until more than the lower mark waits, stopping after 30 if it never gets there.
    while (socket->bytesToWrite() <= ServiceIpcServer::SupersededDropAboveBytes && chats < 30) {
        server->sendToAgent(chat);
        ++chats;
    }
    const qint64 behind = socket->bytesToWrite();
    ASSERT_GT(behind, ServiceIpcServer::SupersededDropAboveBytes);
    // Above the lower mark but below half the cap, so dropping FRAME and STATS is tested without
    // reaching the disconnect limit.
    ASSERT_LT(behind, ServiceIpcServer::MaxWaitingBytes / 2);

    emit monitor.statsUpdated(stats);
    emit with.session.frameDecoded(frame);
    // STATS and FRAME were dropped: the queue is unchanged.
    EXPECT_EQ(socket->bytesToWrite(), behind);
    emit with.session.sessionError(QStringLiteral("still queued"));
    // An error is still queued while the client is behind.
    EXPECT_GT(socket->bytesToWrite(), behind);

    peer.send("ctl:read");
    // The admission STATE, every chat, then the ERROR, with no FRAME and no STATS.
    ASSERT_TRUE(peer.waitForMessages(std::size_t(chats) + 2)); // STATE, the chats, ERROR
    ASSERT_TRUE(waitFor([&] { return socket->bytesToWrite() == 0; }));
    // With the queue empty, STATS flows again, now as the last message.
    emit monitor.statsUpdated(stats);
    ASSERT_TRUE(peer.waitForMessages(std::size_t(chats) + 3));
    std::vector<std::string> expected{"STATE"};
    expected.insert(expected.end(), std::size_t(chats), "CHAT_MSG");
    expected.insert(expected.end(), {"ERROR", "STATS"});
    EXPECT_EQ(peer.messageTypes(), expected);
    EXPECT_TRUE(server->hasConnectedAgent());
    EXPECT_TRUE(warnings().empty()) << testing::PrintToString(warnings());
}

TEST_F(IpcServerTest, NoPasswordReachesTheLog)
{
    const std::string password = "Secr3t-Pa55word";
    OfflineCollaborators& with = collaborators.emplace();
    // Set before the server starts, so the admission STATE already carries this password.
    with.auth.setSessionPassword(QString::fromStdString(password));
    startServer(&with.auth, &with.session, &with.settings);
    auto peer = admittedPeer();
    peer->send(GetState);
    peer->send(R"({"type":"SET_SECURE_PASSWORD","password":")" + password + R"("})");
    // A string with no closing quote, so this command is invalid JSON.
    peer->send(R"({"type":"CONNECT","target_id":"123456789","password":")" + password);
    // A raw control byte inside a JSON string makes this one invalid too. It is the second of the
    // two invalid-JSON lines counted below.
    peer->send(R"({"type":"CONNECT","target_id":"123456789","password":")" + password + "\x01\"}");
    peer->send(GetState);
    ASSERT_TRUE(peer->waitForMessages(4));
    // Indexes 0, 1 and 3 are the admission STATE and the two GET_STATE answers; index 2 is not
    // checked here.
    for (const json& state : {peer->messages()[0], peer->messages()[1], peer->messages()[3]}) {
        EXPECT_EQ(state.at("session_password"), password);
    }
    EXPECT_EQ(log.countStartingWith("ServiceIpcServer: invalid JSON: "), 2);
    EXPECT_FALSE(log.mentions(password));
    // Not even a fragment of the password appears, so the log cannot contain it cut short.
    EXPECT_FALSE(log.mentions("Pa55"));
}

TEST_F(IpcServerTest, SendingReplacesInvalidUtf8AndNeedsAClient)
{
    startServer();
    // With no agent connected the message is not kept: the peer admitted next never receives it.
    server->sendToAgent({{"type", "CHAT_MSG"}, {"text", "dropped"}});
    auto peer = admittedPeer();
    server->sendToAgent({{"type", "CHAT_MSG"},
                         {"text", std::string("a\xff"
                                              "b")}});
    // The admission STATE and the chat; "dropped" never arrives.
    ASSERT_TRUE(peer->waitForMessages(2));
    // The invalid byte 0xFF becomes the UTF-8 encoding EF BF BD, and the bytes around it are kept.
    EXPECT_EQ(peer->messages()[1].at("text"), "a\xef\xbf\xbd"
                                              "b"); // U+FFFD in place of the bad byte
    EXPECT_EQ(peer->messages().size(), 2u);
    // The replacement is made without logging a warning.
    EXPECT_TRUE(warnings().empty());
}

} // namespace
} // namespace kivanto::test
