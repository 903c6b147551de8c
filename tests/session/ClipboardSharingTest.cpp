/*
 * Tests ClipboardSharing's remote message format: a 1-byte tag 0x04, a 4-byte little-endian text
 * length, then UTF-8 text, with at most MAX_TEXT_SIZE bytes. The fixture drives the process's real
 * application clipboard, resetting it to "before", and uses ClipboardPeer to receive what the
 * sharing sends and to send messages back through queued calls. The remaining tests cover what
 * local changes go out, start and stop bookkeeping, and echo suppression. LinkedClipboard replaces
 * the real clipboard with one whose change announcements the test schedules, so late or reordered
 * announcements of the peer's texts can be checked.
 */
#include "session/ClipboardSharing.h"
#include "session/ClipboardPeer.h"
#include "session/IClipboard.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

// Dereferences without a check, so it needs a QGuiApplication; under a bare QCoreApplication the
// clipboard is null.
QClipboard& clipboard()
{
    return *QGuiApplication::clipboard();
}

// Little-endian, low byte first: 10 gives 0A 00 00 00, and 0xFFFFFFFF gives four FF bytes.
QByteArray lengthBytes(std::uint32_t length)
{
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.append(char(std::uint8_t(length >> shift)));
    }
    return bytes;
}

// The length is independent of text, so rows can forge broken messages; message(4, 10, "12345678")
// is 1 + 4 + 8 = 13 bytes against the 15 announced.
QByteArray message(char tag, std::uint32_t length, const QByteArray& text)
{
    return QByteArray(1, tag) + lengthBytes(length) + text;
}

// Members are built in declaration order, so peer, which holds a reference to sharing, comes after
// it. The constructor's clipboard write happens before start(), so it is never sent.
class ClipboardSharingTest : public testing::Test {
protected:
    ClipboardSharingTest() { clipboard().setText("before"); }

    // Runs queued calls until the peer has received `n` messages in all.
    bool peerReceives(int n)
    {
        return waitFor([&] { return peer.received.size() >= n; });
    }

    LogCapture log;
    ClipboardSharing sharing;
    ClipboardPeer peer{sharing};
};

// Every message the peer may send, checked in order; only a whole, non-empty text reaches the clipboard.
TEST_F(ClipboardSharingTest, ChecksRemoteMessagesBeforeApplyingThem)
{
    const QByteArray tenMiB(ClipboardSharing::MAX_TEXT_SIZE, 'z');
    const QString nonAscii = QString::fromUtf8("Grüße 🌍");
    // level and line name the one log line each row must produce. In the "largest length field"
    // row, the size limit is checked before the truncation check, because it warns about size
    // rather than truncation.
    struct Row {
        const char* what;
        QByteArray bytes;
        QString clipboardAfter;
        spdlog::level::level_enum level;
        std::string line;
    };
    // clang-format off
    const Row rows[] = {
        {"4 bytes",            message(4, 0, {}).left(4), "before", spdlog::level::warn,
         "ClipboardSharing: received message too small (4 bytes, minimum 5)"},
        {"5 bytes, length 0",  message(4, 0, {}),         "before", spdlog::level::debug,
         "ClipboardSharing: received empty clipboard text — ignoring"},
        {"tag 5",              message(5, 2, "hi"),       "before", spdlog::level::warn,
         "ClipboardSharing: unexpected message type tag 0x05, expected 0x04"},
        {"tag 0xAB",           message(char(0xAB), 2, "hi"), "before", spdlog::level::warn,
         "ClipboardSharing: unexpected message type tag 0xAB, expected 0x04"},
        {"one byte above 10 MiB", message(4, 10'485'761, {}), "before", spdlog::level::warn,
         "ClipboardSharing: remote clipboard text too large (10485761 bytes, max 10485760 bytes) — ignoring"},
        {"largest length field", message(4, 0xFFFFFFFF, "x"), "before", spdlog::level::warn,
         "ClipboardSharing: remote clipboard text too large (4294967295 bytes, max 10485760 bytes) — ignoring"},
        {"10 announced, 8 present", message(4, 10, "12345678"), "before", spdlog::level::warn,
         "ClipboardSharing: message truncated — expected 15 bytes, got 13"},
        {"exactly 10 MiB",     message(4, 10'485'760, tenMiB), QString::fromLatin1(tenMiB), spdlog::level::debug,
         "ClipboardSharing: received 10485760 bytes of remote clipboard text"},
        {"bytes after the text", message(4, 3, "abcdef"), "abc", spdlog::level::debug,
         "ClipboardSharing: received 3 bytes of remote clipboard text"},
        {"UTF-8 text",         message(4, 12, nonAscii.toUtf8()), nonAscii, spdlog::level::debug,
         "ClipboardSharing: received 12 bytes of remote clipboard text"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from "before" with an empty log, so clipboardAfter and the warning count
        // reflect that row alone.
        clipboard().setText("before");
        log.clear();
        sharing.onRemoteClipboardData(row.bytes);
        EXPECT_EQ(clipboard().text(), row.clipboardAfter);
        EXPECT_TRUE(log.contains(row.level, row.line));
        // Warn rows must log exactly one line at warn or above and debug rows none, so a rejected
        // message cannot also log a second complaint.
        int warnings = 0;
        for (const auto& line : log.lines()) {
            warnings += line.level >= spdlog::level::warn ? 1 : 0;
        }
        EXPECT_EQ(warnings, row.level == spdlog::level::warn ? 1 : 0);
    }
}

TEST_F(ClipboardSharingTest, LocalTextGoesToThePeerUpTo10MiB)
{
    const QString largest(ClipboardSharing::MAX_TEXT_SIZE, 'q');
    // Five clipboard states yield three messages: the text one byte over the limit and the cleared
    // clipboard send nothing.
    sharing.start();
    clipboard().setText(QString::fromUtf8("local ✓"));
    clipboard().setText(largest + 'q');
    clipboard().setText(largest);
    clipboard().clear();
    clipboard().setText("last");
    ASSERT_TRUE(peerReceives(3));
    EXPECT_EQ(peer.received, QStringList({QString::fromUtf8("local ✓"), largest, "last"}));
    // Each size is the 5-byte header plus the UTF-8 text; "local ✓" is 6 ASCII bytes plus 3 for ✓,
    // giving 9.
    EXPECT_EQ(peer.sizes, QList<qsizetype>({5 + 9, 5 + 10'485'760, 5 + 4}));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ClipboardSharing: local clipboard text too large (10485761 bytes, "
                                                  "max 10485760 bytes) — skipping"));
    EXPECT_TRUE(
        log.contains(spdlog::level::debug, "ClipboardSharing: local clipboard changed, sending 9 bytes of text"));
}

TEST_F(ClipboardSharingTest, ContentsWithoutTextAreNotSent)
{
    sharing.start();
    auto* image = new QMimeData;
    image->setData("image/png", QByteArray("\x89PNG", 4));
    clipboard().setMimeData(image); // the clipboard owns it now
    // Neither the image-only contents nor the empty text produce a message, so the first one the
    // peer sees is "text".
    clipboard().setText("");
    clipboard().setText("text");
    ASSERT_TRUE(peerReceives(1));
    EXPECT_EQ(peer.received, QStringList({"text"}));
}

// The peer's text lands on the clipboard; the clipboard's announcement of it is swallowed, so it does not
// go back, and the next change of the local user's goes out as usual.
TEST_F(ClipboardSharingTest, RemoteTextIsNotEchoedBackToThePeer)
{
    sharing.start();
    peer.sendText("from the peer");
    ASSERT_TRUE(waitFor([] { return clipboard().text() == "from the peer"; }));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "ClipboardSharing: ignoring self-triggered clipboard change"));
    clipboard().setText("typed here");
    ASSERT_TRUE(peerReceives(1));
    EXPECT_EQ(peer.received, QStringList({"typed here"}));
}

// Applying the peer's text while not watching brings no announcement: the user's next copy still goes out. Stop
// forgets the peer's texts, so copying that very text afterwards goes out too.
TEST_F(ClipboardSharingTest, ARemoteTextAppliedWhileNotWatchingHoldsBackNoCopyOfTheUsers)
{
    // Applied before start(), so no announcement is being watched for, and the later local copy
    // must not be held back.
    sharing.onRemoteClipboardData(ClipboardMessage::write("applied while not watching"));
    sharing.start();
    clipboard().setText("copied here");
    ASSERT_TRUE(peerReceives(1));
    EXPECT_EQ(peer.received, QStringList({"copied here"}));

    // Restarting clears what was remembered of the peer's texts, so the same text copied locally
    // is sent.
    sharing.stop();
    sharing.start();
    clipboard().setText("applied while not watching");
    ASSERT_TRUE(peerReceives(2));
    EXPECT_EQ(peer.received, QStringList({"copied here", "applied while not watching"}));
}

// The desktop client's clipboard over the local link: a text set here is announced only when the test says, a
// round trip later, and the announcement reads whatever the desktop holds by then.
class LinkedClipboard : public IClipboard {
public:
    // text() reports whatever show() last set. setText accepts the sharing's writes but neither
    // stores nor announces them, so announcements come only from show().
    std::optional<QString> text() const override { return shown; }
    bool setText(const QString&) override { return true; }
    void show(const QString& text)
    {
        // The text is stored before changed() is emitted, so a handler that reads text() sees the
        // new value.
        shown = text;
        emit changed();
    }

private:
    std::optional<QString> shown;
};

// Texts from the peer come faster than the desktop announces them, late, out of order or read twice after the
// last one was set: none goes back; the user's own copies do.
TEST(ClipboardEcho, ThePeersTextsAnnouncedLateOrOutOfOrderDoNotGoBack)
{
    struct Step {
        bool fromPeer; // else the desktop announces the text
        const char* text;
    };
    const auto peerSends = [](const char* text) { return Step{true, text}; };
    const auto shown = [](const char* text) { return Step{false, text}; };
    struct Row {
        const char* what;
        std::vector<Step> steps;
        QStringList sent;
    };
    // Each row lists the messages expected at the peer. In the "copy of the user's" row, A's
    // second showing comes after its own announcement was already swallowed, so it counts as the
    // user's and goes out.
    const Row rows[] = {
        {"two, announced in order after both",
         {peerSends("A"), peerSends("B"), shown("A"), shown("B"), shown("mine")},
         {"mine"}},
        {"two, announced in reverse",
         {peerSends("A"), peerSends("B"), shown("B"), shown("A"), shown("mine")},
         {"mine"}},
        {"two, both announcements read after the second",
         {peerSends("A"), peerSends("B"), shown("B"), shown("B"), shown("mine")},
         {"mine"}},
        {"three, announced in order after all",
         {peerSends("A"), peerSends("B"), peerSends("C"), shown("A"), shown("B"), shown("C"), shown("mine")},
         {"mine"}},
        {"three, announced out of order",
         {peerSends("A"), peerSends("B"), peerSends("C"), shown("C"), shown("A"), shown("B"), shown("mine")},
         {"mine"}},
        {"three, each announced one text late",
         {peerSends("A"), peerSends("B"), shown("A"), peerSends("C"), shown("B"), shown("C"), shown("mine")},
         {"mine"}},
        {"a copy of the user's before a late announcement",
         {peerSends("A"), peerSends("B"), shown("A"), shown("mine"), shown("B"), shown("A"), shown("later")},
         {"mine", "A", "later"}},
        {"the same text from the peer twice",
         {peerSends("A"), peerSends("A"), shown("A"), shown("A"), shown("mine")},
         {"mine"}},
    };
    // Each row gets its own desktop, sharing and peer, so expectations held for one row's texts do
    // not leak into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LinkedClipboard desktop;
        ClipboardSharing sharing(&desktop);
        ClipboardPeer peer(sharing);
        sharing.start();
        for (const Step& step : row.steps) {
            if (step.fromPeer) {
                sharing.onRemoteClipboardData(ClipboardMessage::write(step.text));
            } else {
                desktop.show(QString::fromUtf8(step.text));
            }
        }
        // waitFor stops once enough messages have arrived; one more processEvents lets a queued
        // surplus message land, so the equality check catches an extra send.
        ASSERT_TRUE(waitFor([&] { return peer.received.size() >= row.sent.size(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(peer.received, row.sent);
    }
}

TEST_F(ClipboardSharingTest, StartTwiceWatchesOnce)
{
    EXPECT_FALSE(sharing.isActive());
    sharing.start();
    sharing.start();
    EXPECT_TRUE(sharing.isActive());
    // The second start() only logs "already active", so the clipboard is watched once and each
    // change is sent once.
    EXPECT_EQ(log.countStartingWith("ClipboardSharing already active"), 1);
    EXPECT_EQ(log.countStartingWith("ClipboardSharing started"), 1);
    clipboard().setText("once");
    clipboard().setText("twice");
    ASSERT_TRUE(peerReceives(2));
    EXPECT_EQ(peer.received, QStringList({"once", "twice"}));

    sharing.stop();
    sharing.stop();
    EXPECT_FALSE(sharing.isActive());
    EXPECT_EQ(log.countStartingWith("ClipboardSharing stopped"), 1);
    // Both texts are set while stopped and none is sent. After the restart, "watched" is set again
    // and sent, making the third message.
    clipboard().setText("not watched");
    clipboard().setText("watched");
    sharing.start();
    clipboard().setText("watched");
    ASSERT_TRUE(peerReceives(3));
    EXPECT_EQ(peer.received.last(), "watched");
    EXPECT_EQ(peer.received.size(), 3);
}

} // namespace
} // namespace kivanto::test
