/*
 * Tests ChatService's wire format and delivery, where a message is an 8-byte time stamp, a 2-byte
 * little-endian text length and the UTF-8 text. ChatPair wires two services back to back so that
 * each send is recorded and then delivered to the other side by a queued call. The round-trip test
 * checks the text, a time stamp bracketed by the send window, and that no chat text reaches the
 * log. The size tests read the recorded bytes directly. The malformed-input test calls
 * handleIncomingMessage on a lone service and compares every captured log line with the one
 * expected warning.
 */
#include "session/ChatService.h"
#include "session/ChatMessage.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace kivanto::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two sides of a session back to back: each send hook records the message and delivers it to the other
// side's service through a queued call, as the session's control channel would.
struct ChatPair {
    // master's hook captures a reference to target before target is built; this works because the
    // hook only calls peer.get() when a message is sent, and by then both members exist.
    ChatPair()
        : master(std::make_unique<ChatService>(hookTo(target, sentByMaster)))
        , target(std::make_unique<ChatService>(hookTo(master, sentByTarget)))
    {
    }

    // peer and sent are captured by reference, so the ChatPair must outlive every queued delivery;
    // message is captured by value, so the queued lambda keeps its own bytes after the hook
    // returns.
    static ChatService::SendHook hookTo(std::unique_ptr<ChatService>& peer, std::vector<Bytes>& sent)
    {
        return [&peer, &sent](const Bytes& message) {
            sent.push_back(message);
            ChatService* receiver = peer.get();
            // A queued call delivers later from the event loop, not re-entrantly inside the
            // sender's sendMessage, with receiver as the context object.
            QMetaObject::invokeMethod(
                receiver, [receiver, message] { receiver->handleIncomingMessage(message.data(), message.size()); },
                Qt::QueuedConnection);
        };
    }

    std::vector<Bytes> sentByMaster;
    std::vector<Bytes> sentByTarget;
    std::unique_ptr<ChatService> master;
    std::unique_ptr<ChatService> target;
};

// Reads bytes 8 and 9 as a little-endian length; for the 20-byte text that is 0x14 | 0x00 << 8 =
// 20, and for 65535 it is 0xFF | 0xFF << 8. at() throws if the message is shorter than 10 bytes.
std::uint16_t lengthField(const Bytes& message)
{
    return static_cast<std::uint16_t>(message.at(8) | message.at(9) << 8);
}

TEST(ChatServiceTest, TextsCrossThePairBothWays)
{
    LogCapture log;
    ChatPair pair;
    SignalRecorder atTarget(*pair.target);
    SignalRecorder atMaster(*pair.master);
    // before and after bracket both sends, so the received time stamp must lie between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    pair.master->sendMessage("hello, target");
    pair.target->sendMessage("hello, master");
    ASSERT_TRUE(atTarget.wait("messageReceived"));
    ASSERT_TRUE(atMaster.wait("messageReceived"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const auto received = atTarget.arguments("messageReceived").at(0);
    EXPECT_EQ(received.at(0).toString(), "hello, target");
    const QDateTime sentAt = received.at(1).toDateTime();
    EXPECT_GE(sentAt.toMSecsSinceEpoch(), before);
    EXPECT_LE(sentAt.toMSecsSinceEpoch(), after);
    EXPECT_EQ(sentAt.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(atMaster.arguments("messageReceived").at(0).at(0).toString(), "hello, master");
    EXPECT_FALSE(log.mentions("hello")) << "chat text stays out of the log";
}

TEST(ChatServiceTest, SendsUpTo65535BytesOfUtf8)
{
    const QString nonAscii = QString::fromUtf8("Grüße, 世界 🌍");
    // lengthField is the expected header value, warned says whether the truncation warning is
    // logged, and received is the text the target decodes. nonAscii is 1+1+2+2+1+1+1+3+3+1+4 = 20
    // UTF-8 bytes. In the cut row, 65534 'c' plus the 2-byte é make 65536 bytes, so only é's first
    // byte survives and decodes as U+FFFD.
    struct Row {
        const char* what;
        QString text;
        std::uint16_t lengthField;
        bool warned;
        QString received;
    };
    // clang-format off
    const Row rows[] = {
        {"exactly 65535 bytes go whole", QString(65535, 'a'), 65535, false, QString(65535, 'a')},
        {"65536 bytes are cut", QString(65536, 'b'), 65535, true, QString(65535, 'b')},
        {"a character cut at the end is not repaired", QString(65534, 'c') + QChar(0xE9), 65535, true,
         QString(65534, 'c') + QChar(0xFFFD)},
        {"the length counts bytes, not characters", nonAscii, 20, false, nonAscii},
        {"an empty text", QString(), 0, false, QString()},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        // A fresh pair and log per row keep sentByMaster and the warning check from seeing earlier
        // rows.
        ChatPair pair;
        SignalRecorder atTarget(*pair.target);
        pair.master->sendMessage(row.text);
        // The hook has already run when sendMessage returns, since the size is checked before any
        // wait.
        ASSERT_EQ(pair.sentByMaster.size(), 1u);
        const Bytes& message = pair.sentByMaster[0];
        EXPECT_EQ(lengthField(message), row.lengthField);
        // The message is header plus text with nothing after, so its size tracks the length field.
        EXPECT_EQ(message.size(), ChatMessage::HeaderSize + row.lengthField);
        EXPECT_EQ(log.contains(spdlog::level::warn, "ChatService: message too long, truncating to 65535 bytes"),
                  row.warned);
        ASSERT_TRUE(atTarget.wait("messageReceived"));
        EXPECT_EQ(atTarget.arguments("messageReceived").at(0).at(0).toString(), row.received);
    }
}

TEST(ChatServiceTest, ReceivesWellFormedMessagesAndDropsBrokenOnes)
{
    const Bytes farFuture{0x00, 0xD8, 0xC3, 0x2C, 0xBB, 0x03, 0x00, 0x00}; // 4102444800000: 2100-01-01
    const Bytes allOnes(8, 0xFF);                                          // -1 ms taken as signed
    const Bytes epoch(8, 0);
    // Builds time, length low byte, length high byte, then text; length is passed separately from
    // text so rows can announce more or fewer bytes than they carry.
    auto message = [](const Bytes& time, std::uint16_t length, const Bytes& text) {
        Bytes bytes = time;
        bytes.push_back(static_cast<std::uint8_t>(length));
        bytes.push_back(static_cast<std::uint8_t>(length >> 8));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    struct Row {
        const char* what;
        Bytes bytes;
        bool emitted;
        QString text;
        qint64 sentAtMs;
        std::string warning;
    };
    // clang-format off
    const std::vector<Row> rows{
        {"nothing",                    {},                       false, {}, 0, "ChatService: message too short (0 bytes)"},
        {"9 bytes",                    Bytes(9, 1),              false, {}, 0, "ChatService: message too short (9 bytes)"},
        {"exactly 10 bytes, length 0", message(epoch, 0, {}),    true,  "", 0, ""},
        {"5 announced, 3 present",     message(epoch, 5, {'a', 'b', 'c'}), false, {}, 0,
         "ChatService: message truncated (expected 10 + 5 bytes)"},
        {"bytes after the text",       message(epoch, 2, {'h', 'i', '!', '?'}), true, "hi", 0, ""},
        {"bad UTF-8 becomes U+FFFD",   message(epoch, 3, {'o', 0xFF, 'k'}), true, QString("o") + QChar(0xFFFD) + "k", 0, ""},
        {"a time stamp in the future", message(farFuture, 1, {'x'}), true, "x", 4'102'444'800'000, ""},
        {"the time stamp is signed",   message(allOnes, 1, {'y'}),   true, "y", -1, ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        // The send hook does nothing; only the incoming path is exercised.
        ChatService service([](const Bytes&) {});
        SignalRecorder recorder(service);
        // An empty row passes nullptr with size 0, so the zero-length case does not rely on data()
        // of an empty vector.
        service.handleIncomingMessage(row.bytes.empty() ? nullptr : row.bytes.data(), row.bytes.size());
        ASSERT_EQ(recorder.count("messageReceived"), row.emitted ? 1 : 0);
        if (row.emitted) {
            const auto arguments = recorder.arguments("messageReceived").at(0);
            EXPECT_EQ(arguments.at(0).toString(), row.text);
            EXPECT_EQ(arguments.at(1).toDateTime().toMSecsSinceEpoch(), row.sentAtMs);
        }
        // Every captured line is collected, whatever its level, so a row expecting no warning
        // fails on any logged line at all.
        std::vector<std::string> warnings;
        for (const auto& line : log.lines()) {
            warnings.push_back(line.text);
        }
        EXPECT_EQ(warnings, row.warning.empty() ? std::vector<std::string>{} : std::vector{row.warning});
    }
}

} // namespace
} // namespace kivanto::test
