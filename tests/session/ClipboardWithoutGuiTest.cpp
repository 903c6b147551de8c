/*
 * Checks ClipboardSharing under a QCoreApplication, where the application clipboard is null.
 * start() must log an error and stay inactive, and remote text must still be checked and logged
 * but never applied. A local-change call and stop() must send and log nothing. A Qt message
 * handler collects Qt's own warnings and expects none.
 */
#include "session/ClipboardPeer.h"
#include "session/ClipboardSharing.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGlobal>

#include <string>
#include <vector>

namespace kivanto::test {
namespace {

const std::string NullClipboard = "ClipboardSharing: QApplication::clipboard() returned null";

// Qt's own complaints (touching the clipboard without a QGuiApplication is one) would show up here.
std::vector<std::string> qtMessages;

// Stores the text only; the type and context are ignored.
void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    qtMessages.push_back(text.toStdString());
}

// The service's case: a QCoreApplication has no clipboard, and none may be touched.
TEST(ClipboardWithoutGui, StaysInactiveAndLeavesRemoteTextUnapplied)
{
    // A precondition for the test binary: if it had made a QGuiApplication, a real clipboard would
    // exist and the null path would not run.
    ASSERT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    // The previous handler is put back only after the inner scope ends, so messages from the
    // sharing's destructor are collected too.
    const QtMessageHandler previous = qInstallMessageHandler(recordQtMessage);
    LogCapture log;
    {
        ClipboardSharing sharing;
        ClipboardPeer peer(sharing);
        sharing.start();
        EXPECT_FALSE(sharing.isActive());
        EXPECT_TRUE(log.contains(spdlog::level::err, NullClipboard));
        EXPECT_FALSE(log.hasLineStartingWith("ClipboardSharing started"));

        log.clear();
        peer.sendText("never applied");
        // Delivery is queued, so the test waits for the null-clipboard error that applying the
        // text logs; "never applied" is 13 bytes.
        ASSERT_TRUE(waitFor([&] { return log.contains(spdlog::level::err, NullClipboard); }));
        EXPECT_TRUE(log.contains(spdlog::level::debug, "ClipboardSharing: received 13 bytes of remote clipboard text"));

        // The checks before the clipboard still run.
        log.clear();
        // A 2-byte message is rejected before any clipboard access.
        sharing.onRemoteClipboardData(QByteArray("\x04\x01", 2));
        EXPECT_TRUE(
            log.contains(spdlog::level::warn, "ClipboardSharing: received message too small (2 bytes, minimum 5)"));

        sharing.onLocalClipboardChanged();
        sharing.stop();
        EXPECT_TRUE(peer.received.isEmpty());
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(qtMessages, std::vector<std::string>{});
    // stop() on a sharing that never started logs no "stopped" line.
    EXPECT_FALSE(log.hasLineStartingWith("ClipboardSharing stopped"));
}

} // namespace
} // namespace kivanto::test
