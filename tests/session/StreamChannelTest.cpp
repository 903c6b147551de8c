// The channel protocol of one engine against the scripted peer, one table per role: every control type, the
// session commands, and bad input (empty, truncated, replayed, undecryptable and foreign messages, malformed
// and oversize commands, peer text with line breaks and control bytes). Each row checks the engine's signals,
// every warning and error logged, the info lines the row must log, and what the peer got back; each changes
// nothing else. Then the senders with their guards and texts, and the setters' clamps as the agent sees them.

#include "session/ChatService.h"
#include "session/FileTransferService.h"
#include "session/StreamFixture.h"
#include "shm/SharedCaptureBuffer.h"

#include <QCoreApplication>
#include <QtEndian>

#include <ostream>

namespace kivanto::test {
namespace {

using Role = ScriptedPeer::Role;

// ---- Messages as the peer writes them

QByteArray control(std::uint8_t type, const QByteArray& payload = {})
{
    // A control message is its type byte followed by the payload as it is, so an empty payload
    // leaves a one-byte message; the "without payload" rows are built this way.
    return QByteArray(1, char(type)) + payload;
}

// Session commands are plain text behind the command type byte, with no length prefix or
// terminator, so an oversize or line-broken text goes out whole.
QByteArray command(const QByteArray& text)
{
    return control(SessionManager::MSG_SESSION_COMMAND, text);
}

// The four-byte little-endian length that wire strings and clipboard text carry in front of their
// bytes.
QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A length-prefixed string: wireString("/tmp") is a four-byte size of 4 followed by the 4
// characters, 8 bytes in all.
QByteArray wireString(const QByteArray& text)
{
    return le32(std::uint32_t(text.size())) + text;
}

// A file-transfer message inside its control message.
QByteArray fileTransfer(std::uint8_t subType, const QByteArray& body = {})
{
    // The sub-type byte comes first inside the file-transfer payload: fileTransfer(11) is the
    // control type, then 0x0b and nothing more, which is how the "unknown sub-type" row expects it
    // logged.
    return control(SessionManager::MSG_FILE_TRANSFER, QByteArray(1, char(subType)) + body);
}

QByteArray fileError(const QByteArray& text)
{
    // The error reply a serving side sends back, its text as a wire string, compared byte for byte
    // with what the peer opens.
    return fileTransfer(FileTransferService::SUB_FILE_ERROR, wireString(text));
}

QByteArray clipboard(const QByteArray& text)
{
    // A first byte of 4, the text's four-byte length, then the text; the same bytes are the
    // Senders' clipboard input and the plaintext the peer is expected to get.
    return QByteArray(1, char(4)) + le32(std::uint32_t(text.size())) + text;
}

QByteArray chatMessage(const QByteArray& text)
{
    // Ten header bytes: an eight-byte little-endian send time, fixed here, then a two-byte text
    // length; with "hi there" the payload is 10 + 8 = 18 bytes, the size the chat row expects
    // logged.
    QByteArray bytes(10, '\0');
    qToLittleEndian<quint64>(1'700'000'000'000, bytes.data());
    qToLittleEndian<quint16>(quint16(text.size()), bytes.data() + 8);
    return bytes + text;
}

// A mouse move whose every field shows up in MouseMoveLine, so a field changed on the way changes
// the recorded line and fails the row.
InputEvent mouseMove()
{
    InputEvent event;
    event.type = InputEvent::MouseMove;
    event.timestamp_ms = 1234;
    event.mouse_x = 0.25;
    event.mouse_y = 0.5;
    return event;
}

// A key press with virtual key 0x41 and scan code 30, extended; KeyPressLine records these as "key
// 65/30 extended".
InputEvent keyPress()
{
    InputEvent event;
    event.type = InputEvent::KeyPress;
    event.timestamp_ms = 99;
    event.vk_code = 0x41;
    event.scan_code = 30;
    event.extended = true;
    return event;
}

// The signal lines the engine records for the two events; the Target rows compare them exactly.
const QString MouseMoveLine = QStringLiteral("inputEventReceived(type 1 t=1234 @0.25,0.5 button 1 wheel 0 key 0/0)");
const QString KeyPressLine = QStringLiteral("inputEventReceived(type 5 t=99 @0,0 button 1 wheel 0 key 65/30 extended)");

// ---- The tables

enum class Send {
    Sealed,        // `bytes` is the plaintext, sealed with the peer's next counter
    Raw,           // `bytes` goes out as it is
    ReplayPrevious // the previous row's message again
};

// One message and all it may cause; the defaults are a sealed control message that signals, warns,
// logs, replies and chats nothing, so a row spells out only what it expects. runRow compares
// signals, replies and chat exactly, warnings and errors by count, order and prefix, and infos
// only by presence.
struct Row {
    // Shown through SCOPED_TRACE, so a failed check names its row.
    const char* name;
    QByteArray bytes;
    Send send = Send::Sealed;
    ChannelType channel = ChannelType::Control;
    QStringList signalLines{};         // the engine's, without the byte counters
    std::vector<std::string> problems; // the start of every warning and error logged, in order
    std::vector<std::string> infos{};  // info lines that must be among those logged
    QList<QByteArray> replies{};       // control plaintexts the peer gets back
    QString chat{};                    // the text the chat service emits, if any
};

// A command with a line break and an escape sequence: the Target still switches to monitor 1, and
// its log line carries the newline and escape written out as \n and \x1b rather than raw.
const QByteArray Newline = "switch_monitor:1\nINFO forged\x1b[31m";
// Carriage return, line feed and two more control bytes in an unknown command; the expected log
// shows them escaped as \r\n\x01\x7f.
const QByteArray ControlBytes = "hello\r\n\x01\x7f";
// An encode_resolution width of 100000 digits: the Target warns with a text that only needs to
// begin encode_resolution:99999, and the Master ignores it.
const QByteArray OversizeSize = QByteArray("encode_resolution:") + QByteArray(100000, '9') + "x1";

// Rows that go the same way in both roles.
std::vector<Row> commonRows()
{
    // Rows that hold in either role. The replay row resends the bytes of the row before it, so it
    // must stay right after "plaintext without a type byte": an empty plaintext sealed is 24
    // bytes, the minimum the cipher takes, so it opens with no cipher error and the engine alone
    // warns; sent again, the cipher reports the replay.
    return {
        {"clipboard text while sharing is on",
         clipboard("hello"),
         Send::Sealed,
         ChannelType::Control,
         {},
         // The service has no desktop clipboard: the text is checked and left unapplied.
         {"error: ClipboardSharing: QApplication::clipboard() returned null"}},
        {"file transfer without payload", control(SessionManager::MSG_FILE_TRANSFER), Send::Sealed, {}, {}, {}},
        {"unknown file-transfer sub-type",
         fileTransfer(11),
         Send::Sealed,
         {},
         {},
         {"warning: FileTransfer: unknown sub-type 0x0b"}},
        {"chat",
         control(SessionManager::MSG_CHAT, chatMessage("hi there")),
         Send::Sealed,
         {},
         {},
         {},
         {"Chat message received (18 bytes)"},
         {},
         QStringLiteral("hi there")},
        {"chat without payload",
         control(SessionManager::MSG_CHAT),
         Send::Sealed,
         {},
         {},
         {"warning: Chat: service not initialized or message too short"},
         {"Chat message received (0 bytes)"}},
        {"chat too short",
         control(SessionManager::MSG_CHAT, "abc"),
         Send::Sealed,
         {},
         {},
         {"warning: ChatService: message too short (3 bytes)"}},
        {"type 0", control(0, "x"), Send::Sealed, {}, {}, {}},
        {"type 7", control(7), Send::Sealed, {}, {}, {}},
        {"type 255", control(255, "abc"), Send::Sealed, {}, {}, {}},
        {"plaintext without a type byte",
         QByteArray(),
         Send::Sealed,
         {},
         {},
         {"warning: Failed to decrypt control data (24 bytes)"}},
        {"replayed message",
         {},
         Send::ReplayPrevious,
         {},
         {},
         {"warning: AesGcmCipher::decrypt: replay detected", "warning: Failed to decrypt control data (24 bytes)"}},
        {"garbage on the control channel",
         garbage(40, 1),
         Send::Raw,
         ChannelType::Control,
         {},
         {"error: AesGcmCipher::decrypt: authentication tag verification failed",
          "warning: Failed to decrypt control data (40 bytes)"}},
        {"empty message",
         QByteArray(),
         Send::Raw,
         ChannelType::Control,
         {},
         {"error: AesGcmCipher::decrypt: message too short (0 bytes, minimum 24)",
          "warning: Failed to decrypt control data (0 bytes)"}},
        {"unknown command with control bytes",
         command(ControlBytes),
         Send::Sealed,
         {},
         {},
         {},
         {"Session command received: hello\\r\\n\\x01\\x7f"}},
        {"disconnect in capitals",
         command("Disconnect"),
         Send::Sealed,
         {},
         {},
         {},
         {"Session command received: Disconnect"}},
        {"oversize unknown command", command(QByteArray(100000, 'a')), Send::Sealed, {}, {}, {}},
    };
}

std::vector<Row> targetRows()
{
    // The serialized mouse move, used whole and cut to its first 10 bytes; 10 is below the 28 a
    // mouse event needs, which gives the deserializer's size warning.
    const QByteArray mouse = inputEventBytes(mouseMove());
    // The encode_resolution rows pin the Target's handling: 1281x721 is rounded down to 1280x720,
    // 10x10 is raised to 16x16, a zero in one side becomes 16 (1920x0 gives 1920x16), while 0x0
    // and -5x0 pass as 0x0; switch_monitor:-1 becomes monitor 0.
    std::vector<Row> rows = {
        // Input events
        {"input event", control(SessionManager::MSG_INPUT_EVENT, mouse), Send::Sealed, {}, {MouseMoveLine}, {}},
        {"key event with trailing bytes",
         control(SessionManager::MSG_INPUT_EVENT, inputEventBytes(keyPress()) + "xyz"),
         Send::Sealed,
         {},
         {KeyPressLine},
         {}},
        {"input event without payload", control(SessionManager::MSG_INPUT_EVENT), Send::Sealed, {}, {}, {}},
        {"truncated input event",
         control(SessionManager::MSG_INPUT_EVENT, mouse.left(10)),
         Send::Sealed,
         {},
         {},
         {"warning: Failed to deserialize input event: InputEvent::deserialize: buffer too small for mouse event "
          "(10 < 28)"}},
        {"truncated input event header",
         control(SessionManager::MSG_INPUT_EVENT, "\x05\x01"),
         Send::Sealed,
         {},
         {},
         {"warning: Failed to deserialize input event: InputEvent::deserialize: buffer too small for header"}},
        {"input event of no type",
         control(SessionManager::MSG_INPUT_EVENT, QByteArray(28, '\0')),
         Send::Sealed,
         {},
         {},
         {"warning: Failed to deserialize input event: InputEvent::deserialize: unknown event type 0"}},
        // Key frames
        {"key frame request",
         control(SessionManager::MSG_KEY_FRAME_REQUEST),
         Send::Sealed,
         {},
         {"keyFrameRequested()"},
         {},
         {"Key frame requested by Master — forwarding to agent"}},
        // File transfer: the Target serves
        {"listing of a missing folder",
         fileTransfer(FileTransferService::SUB_LIST_DIR_REQUEST, wireString("/kivanto-missing")),
         Send::Sealed,
         {},
         {},
         {},
         {"FileTransfer: listing directory '/kivanto-missing'"},
         {fileError("Directory does not exist: /kivanto-missing")}},
        // Video is not for a Target
        {"video", garbage(100, 2), Send::Sealed, ChannelType::Video, {}, {}},
        {"garbage video", garbage(100, 3), Send::Raw, ChannelType::Video, {}, {}},
        // Commands the Target takes
        {"send_sas",
         command("send_sas"),
         Send::Sealed,
         {},
         {"sasRequested()"},
         {},
         {"Session command received: send_sas", "Master requested SAS — injecting Ctrl+Alt+Delete"}},
        {"switch_monitor:-1",
         command("switch_monitor:-1"),
         Send::Sealed,
         {},
         {"monitorSwitchRequested(0)"},
         {},
         {"Switching capture to monitor 0"}},
        {"switch_monitor:2",
         command("switch_monitor:2"),
         Send::Sealed,
         {},
         {"monitorSwitchRequested(2)"},
         {},
         {"Switching capture to monitor 2"}},
        {"switch_monitor:",
         command("switch_monitor:"),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid switch_monitor command: switch_monitor:"}},
        {"1281x721",
         command("encode_resolution:1281x721"),
         Send::Sealed,
         {},
         {"encodeResolutionRequested(1280, 720)"},
         {},
         {"Master requested encode resolution 1280x720"}},
        {"10x10", command("encode_resolution:10x10"), Send::Sealed, {}, {"encodeResolutionRequested(16, 16)"}, {}},
        {"1920x0", command("encode_resolution:1920x0"), Send::Sealed, {}, {"encodeResolutionRequested(1920, 16)"}, {}},
        {"0x1080", command("encode_resolution:0x1080"), Send::Sealed, {}, {"encodeResolutionRequested(16, 1080)"}, {}},
        {"0x0", command("encode_resolution:0x0"), Send::Sealed, {}, {"encodeResolutionRequested(0, 0)"}, {}},
        {"-5x0", command("encode_resolution:-5x0"), Send::Sealed, {}, {"encodeResolutionRequested(0, 0)"}, {}},
        {"1280 without a height", command("encode_resolution:1280"), Send::Sealed, {}, {}, {}},
        {"abcx720",
         command("encode_resolution:abcx720"),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid encode_resolution command: encode_resolution:abcx720"}},
        {"99999999999x1",
         command("encode_resolution:99999999999x1"),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid encode_resolution command: encode_resolution:99999999999x1"}},
        {"oversize size",
         command(OversizeSize),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid encode_resolution command: encode_resolution:99999"}},
        {"command with a newline and control bytes",
         command(Newline),
         Send::Sealed,
         {},
         {"monitorSwitchRequested(1)"},
         {},
         {"Session command received: switch_monitor:1\\nINFO forged\\x1b[31m", "Switching capture to monitor 1"}},
        // Commands for a Master: only the line that they came
        {"monitor_count:3",
         command("monitor_count:3"),
         Send::Sealed,
         {},
         {},
         {},
         {"Session command received: monitor_count:3"}},
        {"monitor_count: without a number", command("monitor_count:"), Send::Sealed, {}, {}, {}},
        {"capture_resolution:-1x-1", command("capture_resolution:-1x-1"), Send::Sealed, {}, {}, {}},
    };
    // The common rows go after the role's own in both tables; only the replay row depends on its
    // neighbour, and that neighbour is inside commonRows.
    for (Row& row : commonRows()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Row> masterRows()
{
    // The Master refuses every serving request: listing and download get `refusal`, upload start
    // and done get `uploadRefusal`, each as a file error back to the peer, while an upload chunk
    // is dropped with no warning and no reply. monitor_count:0 is raised to 1 and
    // capture_resolution:-1x-1 becomes 0x0.
    const QByteArray refusal = "Access denied: invalid path";
    const QByteArray uploadRefusal = "Access denied: invalid upload path";
    std::vector<Row> rows = {
        // Types 1 and 2 are the Target's
        {"input event",
         control(SessionManager::MSG_INPUT_EVENT, inputEventBytes(mouseMove())),
         Send::Sealed,
         {},
         {},
         {}},
        {"truncated input event", control(SessionManager::MSG_INPUT_EVENT, "\x01\x02"), Send::Sealed, {}, {}, {}},
        {"key frame request", control(SessionManager::MSG_KEY_FRAME_REQUEST), Send::Sealed, {}, {}, {}},
        // The Master serves no files: every serving sub-type is refused
        {"listing request",
         fileTransfer(FileTransferService::SUB_LIST_DIR_REQUEST, wireString("/")),
         Send::Sealed,
         {},
         {},
         {"warning: FileTransfer: the Master serves no files; sub-type 1 refused"},
         {},
         {fileError(refusal)}},
        {"download request",
         fileTransfer(FileTransferService::SUB_FILE_DOWNLOAD_REQUEST, wireString("/etc/hostname")),
         Send::Sealed,
         {},
         {},
         {"warning: FileTransfer: the Master serves no files; sub-type 3 refused"},
         {},
         {fileError(refusal)}},
        {"upload start",
         fileTransfer(FileTransferService::SUB_FILE_UPLOAD_START, wireString("/tmp/kivanto-upload") + QByteArray(8, 1)),
         Send::Sealed,
         {},
         {},
         {"warning: FileTransfer: the Master serves no files; sub-type 5 refused"},
         {},
         {fileError(uploadRefusal)}},
        {"upload chunk",
         fileTransfer(FileTransferService::SUB_FILE_UPLOAD_CHUNK, le32(0) + "data"),
         Send::Sealed,
         {},
         {},
         {}},
        {"upload done",
         fileTransfer(FileTransferService::SUB_FILE_UPLOAD_DONE, wireString("/tmp/kivanto-upload")),
         Send::Sealed,
         {},
         {},
         {"warning: FileTransfer: the Master serves no files; sub-type 7 refused"},
         {},
         {fileError(uploadRefusal)}},
        // Video that does not decrypt
        {"garbage video",
         garbage(64, 4),
         Send::Raw,
         ChannelType::Video,
         {},
         {"error: AesGcmCipher::decrypt: authentication tag verification failed",
          "warning: Failed to decrypt video data (64 bytes)"}},
        // Commands the Master takes
        {"monitor_count:0",
         command("monitor_count:0"),
         Send::Sealed,
         {},
         {"monitorCountReceived(1)"},
         {},
         {"Session command received: monitor_count:0", "Target has 1 monitor(s)"}},
        {"monitor_count:4", command("monitor_count:4"), Send::Sealed, {}, {"monitorCountReceived(4)"}, {}},
        {"monitor_count:",
         command("monitor_count:"),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid monitor_count command: monitor_count:"}},
        {"capture_resolution:-1x-1",
         command("capture_resolution:-1x-1"),
         Send::Sealed,
         {},
         {"captureResolutionReceived(0, 0)"},
         {},
         {"Target advertised capture resolution 0x0"}},
        {"capture_resolution:1920x1080",
         command("capture_resolution:1920x1080"),
         Send::Sealed,
         {},
         {"captureResolutionReceived(1920, 1080)"},
         {}},
        {"capture_resolution:1920", command("capture_resolution:1920"), Send::Sealed, {}, {}, {}},
        {"capture_resolution:1920x99999999999",
         command("capture_resolution:1920x99999999999"),
         Send::Sealed,
         {},
         {},
         {"warning: Invalid capture_resolution command: capture_resolution:1920x99999999999"}},
        // Commands for a Target: only the line that they came
        {"send_sas", command("send_sas"), Send::Sealed, {}, {}, {}, {"Session command received: send_sas"}},
        {"switch_monitor:1", command("switch_monitor:1"), Send::Sealed, {}, {}, {}},
        {"encode_resolution:abcx720", command("encode_resolution:abcx720"), Send::Sealed, {}, {}, {}},
        {"oversize size", command(OversizeSize), Send::Sealed, {}, {}, {}},
    };
    for (Row& row : commonRows()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

// A chat message's send time differs from run to run.
QByteArray withoutChatTime(QByteArray plaintext)
{
    // Zeroes the eight send-time bytes behind the chat type byte so a sent chat equals one built
    // with the fixed time; 11 bytes (type, time, two length bytes) is the shortest plaintext
    // touched, and every other plaintext is returned unchanged.
    if (plaintext.size() >= 11 && std::uint8_t(plaintext[0]) == SessionManager::MSG_CHAT) {
        plaintext.replace(1, 8, QByteArray(8, '\0'));
    }
    return plaintext;
}

// A role and the name gtest shows for it, in the parameterized test names and through PrintTo.
struct RoleRun {
    const char* name;
    SessionRole role;
};

void PrintTo(const RoleRun& run, std::ostream* os)
{
    *os << run.name;
}

// Runs one role's table in order against a single Connected engine; each row clears the signal
// records and marks the log first, so it is judged only by what it caused itself.
class ChannelTable : public StreamFixture, public testing::WithParamInterface<RoleRun> {
public:
    void runRow(const Row& row, QByteArray& previous)
    {
        SCOPED_TRACE(row.name);
        engineSignals().clear();
        chatSignals->clear();
        markLog();
        // Replies are counted from here, so only the control messages this row drew from the
        // engine are compared.
        const int repliesBefore = int(peer->opened(ChannelType::Control).size());

        QByteArray message;
        // `previous` keeps whatever was last delivered, sealed or raw, so a ReplayPrevious row
        // resends the exact ciphertext of the row before, counter included.
        switch (row.send) {
        case Send::Sealed:
            message = peer->seal(row.bytes);
            break;
        case Send::Raw:
            message = row.bytes;
            break;
        case Send::ReplayPrevious:
            message = previous;
            break;
        }
        previous = message;
        ASSERT_TRUE(deliverRaw(row.channel, message));
        // File-transfer messages are handled from the event loop.
        QCoreApplication::sendPostedEvents();
        // Rows expecting replies wait for that many more messages at the peer; without the wait a
        // late reply would land in the next row's count.
        if (!row.replies.isEmpty()) {
            ASSERT_TRUE(peer->waitReceived(int(peer->received().size()) + int(row.replies.size())));
        }

        // Each message counts once in bytesReceived at its full size on the wire, even when it
        // fails to open, e.g. 24 for a sealed empty plaintext or 0 for the empty raw one.
        EXPECT_EQ(engineSignals().lines(QStringLiteral("bytesReceived")),
                  QStringList{QStringLiteral("bytesReceived(%1)").arg(message.size())});
        EXPECT_EQ(signalsWithoutCounters(), row.signalLines);
        // Warnings and errors must match in number and order, each only by its start, so texts
        // with variable tails such as the oversize size still match.
        const std::vector<std::string> problems = loggedSinceMarkAtLeast(spdlog::level::warn);
        EXPECT_EQ(problems.size(), row.problems.size()) << testing::PrintToString(problems);
        for (std::size_t i = 0; i < std::min(problems.size(), row.problems.size()); ++i) {
            EXPECT_TRUE(problems[i].starts_with(row.problems[i])) << problems[i];
        }
        // Info lines need only be present among all logged; other info lines do not fail the row.
        for (const std::string& info : row.infos) {
            EXPECT_TRUE(logs.contains(spdlog::level::info, info)) << info;
        }
        const QList<QByteArray> replies = peer->opened(ChannelType::Control).mid(repliesBefore);
        EXPECT_EQ(replies, row.replies);
        // A row with no chat text (a null QString) must cause no messageReceived; one with text
        // must cause exactly one, carrying that text.
        if (row.chat.isNull()) {
            EXPECT_EQ(chatSignals->count(QStringLiteral("messageReceived")), 0);
        } else {
            ASSERT_EQ(chatSignals->count(QStringLiteral("messageReceived")), 1);
            EXPECT_EQ(chatSignals->arguments(QStringLiteral("messageReceived")).first().first().toString(), row.chat);
        }
        // Every row leaves the session Connected: no message, however bad, may end it.
        EXPECT_EQ(engine().state(), SessionState::Connected);
    }

    // Records the chat service's signals; it is made in the test once Connected, since outside a
    // session chatService() is null.
    std::unique_ptr<SignalRecorder> chatSignals;
};

// Besides each row's own checks, a final count shows that the engine sent the peer nothing but the
// rows' replies.
TEST_P(ChannelTable, EachMessageDoesWhatItsTypeSaysAndNothingElse)
{
    const SessionRole role = GetParam().role;
    reachConnected(role);
    engine().setDesktopUser(::geteuid());
    chatSignals = std::make_unique<SignalRecorder>(*engine().chatService());
    if (role == SessionRole::Target) {
        // A picture has gone out: from then on the Target passes a key-frame request on to its agent.
        const std::vector<std::uint8_t> key = PacketSource(320, 240).next();
        // One 320x240 key packet written into the Target's capture segment, then awaited as one
        // more message at the peer; it is counted before sentBefore is taken.
        ASSERT_TRUE(side->captureSegment()->writePacket(key.data(), key.size(), false, 320, 240, 0));
        ASSERT_TRUE(peer->waitReceived(int(peer->received().size()) + 1));
    }
    const std::vector<Row> rows = role == SessionRole::Target ? targetRows() : masterRows();
    // Taken after that picture, so the final total covers only the rows' replies and the closing
    // command.
    const int sentBefore = int(peer->received().size());

    QByteArray previous;
    for (const Row& row : rows) {
        runRow(row, previous);
    }

    // Nothing went to the peer but the replies: a last message of the engine arrives right after them.
    int replies = 0;
    for (const Row& row : rows) {
        replies += int(row.replies.size());
    }
    // A command sent as a marker: it must be the last control plaintext, and with it the total
    // must be exactly sentBefore + replies + 1.
    engine().requestMonitorSwitch(7);
    ASSERT_TRUE(peer->waitReceived(sentBefore + replies + 1));
    EXPECT_EQ(peer->opened(ChannelType::Control).last(), command("switch_monitor:7"));
    EXPECT_EQ(peer->received().size(), sentBefore + replies + 1);
    // No row may have left an error behind in the fixture's records.
    EXPECT_TRUE(errors().isEmpty());
}

// Each table runs once per role, named Target or Master.
INSTANTIATE_TEST_SUITE_P(Roles, ChannelTable,
                         testing::Values(RoleRun{"Target", SessionRole::Target},
                                         RoleRun{"Master", SessionRole::Master}),
                         [](const testing::TestParamInfo<RoleRun>& info) { return std::string(info.param.name); });

// ---- "disconnect" ends the session in either role

class RemoteDisconnect : public StreamFixture, public testing::WithParamInterface<RoleRun> {};

TEST_P(RemoteDisconnect, EndsTheSessionWithItsReason)
{
    reachConnected(GetParam().role);
    // Lower-case "disconnect" ends the session, while the common row "Disconnect" in capitals is
    // only logged.
    ASSERT_TRUE(deliverCommand("disconnect"));
    ASSERT_TRUE(waitState(SessionState::Idle));

    // Only the last two state changes are compared: Closing then Idle.
    EXPECT_EQ(states().mid(states().size() - 2), (QStringList{"stateChanged(Closing)", "stateChanged(Idle)"}));
    // The close reaches the backend once, with remote_disconnect as its reason.
    ASSERT_TRUE(waitRequests(CloseRoute, 1));
    EXPECT_EQ(closeReasons(), QStringList{"remote_disconnect"});
    EXPECT_TRUE(errors().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Roles, RemoteDisconnect,
                         testing::Values(RoleRun{"Target", SessionRole::Target},
                                         RoleRun{"Master", SessionRole::Master}),
                         [](const testing::TestParamInfo<RoleRun>& info) { return std::string(info.param.name); });

// ---- Senders

struct SenderRow {
    const char* name;
    // Called on the Connected engine; all rows share one session, in order.
    std::function<void(SessionManager&)> send;
    QByteArray sent;       // the control plaintext the peer gets; empty: nothing
    std::string info = {}; // the info line logged on success
};

std::vector<SenderRow> senderRows(SessionRole role)
{
    // onlyMaster and onlyTarget empty the expected plaintext in the other role, meaning nothing
    // may go out. Senders are not clamped as receivers are: 1281x-3 and switch_monitor:-1 go out
    // as given, while setMonitorCount(0) sends 1. Monitor switch, clipboard, chat and the
    // file-transfer request go out in both roles.
    const bool master = role == SessionRole::Master;
    const auto onlyMaster = [master](const QByteArray& bytes) { return master ? bytes : QByteArray(); };
    const auto onlyTarget = [master](const QByteArray& bytes) { return master ? QByteArray() : bytes; };
    return {
        {"sendInputEvent", [](SessionManager& e) { e.sendInputEvent(mouseMove()); },
         onlyMaster(control(SessionManager::MSG_INPUT_EVENT, inputEventBytes(mouseMove())))},
        {"sendInputEvent without a type", [](SessionManager& e) { e.sendInputEvent(InputEvent{}); }, {}},
        {"requestSendSas", [](SessionManager& e) { e.requestSendSas(); }, onlyMaster(command("send_sas")),
         master ? "Requested SAS (Ctrl+Alt+Delete) on remote target" : ""},
        {"setRemoteEncodeResolution", [](SessionManager& e) { e.setRemoteEncodeResolution(1281, -3); },
         onlyMaster(command("encode_resolution:1281x-3")), master ? "Requested remote encode resolution 1281x-3" : ""},
        {"requestMonitorSwitch", [](SessionManager& e) { e.requestMonitorSwitch(-1); }, command("switch_monitor:-1"),
         "Requested monitor switch to -1"},
        {"setCaptureResolution", [](SessionManager& e) { e.setCaptureResolution(1920, 1080); },
         onlyTarget(command("capture_resolution:1920x1080")),
         master ? "" : "Advertised capture resolution 1920x1080 to master"},
        {"setMonitorCount", [](SessionManager& e) { e.setMonitorCount(0); }, onlyTarget(command("monitor_count:1")),
         master ? "" : "Advertised monitor count 1 to master"},
        {"clipboard text", [](SessionManager& e) { e.onClipboardDataReady(clipboard("copied")); }, clipboard("copied")},
        {"chat", [](SessionManager& e) { e.chatService()->sendMessage(QStringLiteral("hi")); },
         withoutChatTime(control(SessionManager::MSG_CHAT, chatMessage("hi")))},
        {"file-transfer request",
         [](SessionManager& e) { e.fileTransferService()->requestDirectoryListing(QStringLiteral("/tmp")); },
         fileTransfer(FileTransferService::SUB_LIST_DIR_REQUEST, wireString("/tmp"))},
    };
}

// The same sender rows, called on a Connected engine once per role.
class Senders : public StreamFixture, public testing::WithParamInterface<RoleRun> {};

TEST_P(Senders, SendOnlyInTheirRoleWithTheirTexts)
{
    const SessionRole role = GetParam().role;
    reachConnected(role);
    const std::vector<SenderRow> rows = senderRows(role);

    for (const SenderRow& row : rows) {
        SCOPED_TRACE(row.name);
        markLog();
        engineSignals().clear();
        const int before = int(peer->received().size());
        row.send(engine());
        // A sending row must add exactly one message whose plaintext, chat time zeroed, is the
        // expected one, and one bytesSent of plaintext plus 24: "switch_monitor:-1" with its type
        // byte is 18 bytes, counted as 42.
        if (!row.sent.isEmpty()) {
            ASSERT_TRUE(peer->waitReceived(before + 1));
            ASSERT_EQ(peer->received().size(), before + 1);
            EXPECT_EQ(withoutChatTime(peer->opened(ChannelType::Control).last()), row.sent);
            // The counter counts the ciphertext: the plaintext and the 24 bytes of counter and tag.
            EXPECT_EQ(engineSignals().lines(QStringLiteral("bytesSent")),
                      QStringList{QStringLiteral("bytesSent(%1)").arg(row.sent.size() + 24)});
        } else {
            // A row that sends nothing must count no bytes either.
            EXPECT_EQ(engineSignals().count(QStringLiteral("bytesSent")), 0);
        }
        if (!row.info.empty()) {
            EXPECT_TRUE(loggedSinceMark(row.info));
        }
    }
    // Rows that sent nothing sent nothing late: the last message is the one sent last.
    engine().requestMonitorSwitch(9);
    // One expected message for each sending row; the marker command is counted as the final +1
    // below.
    int expected = 0;
    for (const SenderRow& row : rows) {
        expected += row.sent.isEmpty() ? 0 : 1;
    }
    // Besides the opening message, which came before the rows.
    ASSERT_TRUE(peer->waitReceived(1 + expected + 1));
    EXPECT_EQ(peer->received().size(), 1 + expected + 1);
    EXPECT_EQ(peer->opened(ChannelType::Control).last(), command("switch_monitor:9"));
    // Only the Master logs the serialize failure for the event of no type; a Target logs no such
    // warning.
    EXPECT_EQ(logs.hasLineStartingWith(spdlog::level::warn,
                                       "Failed to serialize input event: InputEvent::serialize: unknown event type 0"),
              role == SessionRole::Master);
}

INSTANTIATE_TEST_SUITE_P(Roles, Senders,
                         testing::Values(RoleRun{"Target", SessionRole::Target},
                                         RoleRun{"Master", SessionRole::Master}),
                         [](const testing::TestParamInfo<RoleRun>& info) { return std::string(info.param.name); });

using StreamSenders = StreamFixture;

TEST_F(StreamSenders, SendNothingOutsideASession)
{
    // Started but never offered a session, so every call below finds no session.
    start(Role::Target);
    SessionManager& idle = engine();
    idle.sendInputEvent(mouseMove());
    idle.requestSendSas();
    idle.setRemoteEncodeResolution(640, 480);
    idle.requestMonitorSwitch(1);
    idle.setCaptureResolution(640, 480);
    idle.setMonitorCount(2);
    idle.onClipboardDataReady(clipboard("x"));

    // Neither service exists before a session, so the chat and file-transfer senders cannot even
    // be reached here.
    EXPECT_EQ(idle.chatService(), nullptr);
    EXPECT_EQ(idle.fileTransferService(), nullptr);
    // No signal of any kind, byte counters included.
    EXPECT_EQ(engineSignals().lines(), QStringList{});
    EXPECT_TRUE(logs.textsStartingWith("Requested").empty());
    EXPECT_TRUE(logs.textsStartingWith("Advertised").empty());
}

TEST_F(StreamSenders, ChatWhileConnectingIsBlocked)
{
    // A Target's services exist from its streaming start, just before Connected: a chat sent in between, as
    // from a slot on captureStartRequested, is dropped with the guard's line.
    start(Role::Master);
    // The slot runs on captureStartRequested, before Connected; the assertion checks the chat
    // service already exists at that point.
    QObject::connect(&engine(), &SessionManager::captureStartRequested, &engine(), [this] {
        ASSERT_NE(engine().chatService(), nullptr);
        engine().chatService()->sendMessage(QStringLiteral("too early"));
    });
    // The scripted peer offers the session, so the engine under test is the Target the comment
    // above speaks of.
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));

    // The expected warning shows cipher and transport already true, so the send is blocked by the
    // state before Connected alone.
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Chat send blocked: state=3, cipher=true, transport=true"));
    EXPECT_EQ(engineSignals().count(QStringLiteral("bytesSent")), 1); // the opening message only
}

// ---- Setters: what the agent is asked for at the next streaming start

TEST_F(StreamSenders, SettersAreClampedAndReachTheNextCaptureStart)
{
    // Set before any session: monitor 5 then -2 ends at 0, fps 0 becomes 1, quality 60 becomes 51,
    // bitrate 50 becomes 100, and the empty preset arrives as the "13" the first
    // captureStartRequested line shows.
    start(Role::Master);
    engine().setMonitorIndex(5);
    engine().setMonitorIndex(-2);
    engine().setTargetFps(0);
    engine().setEncoderQuality(60, QString());
    engine().setEncoderBitrate(50);
    peer->offerSession(side->clientId());
    ASSERT_TRUE(waitState(SessionState::Connected));
    ASSERT_TRUE(peer->waitJoined());
    ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(engine().sessionId()); }));
    EXPECT_EQ(engineSignals().lines(QStringLiteral("captureStartRequested")),
              QStringList{R"(captureStartRequested(0, 1, 51, 100, "13", 0, 0))"});

    // The Master's commands: a monitor switch stays for later sessions, an encode size only for this one.
    ASSERT_TRUE(deliverCommand("switch_monitor:2"));
    ASSERT_TRUE(deliverCommand("encode_resolution:1281x721"));
    engine().setTargetFps(100);
    engine().setEncoderQuality(-1, QStringLiteral("8"));
    engine().setEncoderBitrate(100000);
    // Cleared so only the replacing session's start and stop are counted.
    engineSignals().clear();

    // A second Master's offer replaces the session.
    startOtherMaster().offerSession(side->clientId());
    ASSERT_TRUE(engineSignals().wait(QStringLiteral("captureStartRequested")));
    // Monitor 2 from the command carries over, fps 100 is capped at 60, quality -1 is raised to 0,
    // bitrate 100000 and preset "8" are kept, and the size is 0x0 because the 1281x721 request
    // ended with its session.
    EXPECT_EQ(engineSignals().lines(QStringLiteral("captureStartRequested")),
              QStringList{R"(captureStartRequested(2, 60, 0, 100000, "8", 0, 0))"});
    // The replaced session's capture is stopped exactly once.
    EXPECT_EQ(engineSignals().count(QStringLiteral("captureStopRequested")), 1);
}

} // namespace
} // namespace kivanto::test
