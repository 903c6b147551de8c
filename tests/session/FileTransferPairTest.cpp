/*
 * Runs a requesting and a serving FileTransferService against each other through ServicePair and
 * checks what each end sees. The pair's wire log records messages as M> from the master and T>
 * from the target. Its counters count the chunks each side sends. Tests drive the master through
 * its request methods, record its signals with a SignalRecorder, then compare the files, the
 * signals and the wire log. A refuses hook on the pair lets a row make the link turn messages
 * away, and two tests delete one side during a transfer to check that its chunk loop stops.
 */
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/RandomBytes.h"
#include "support/SignalRecorder.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

// The chunk offsets below are multiples of 65536, so 10485760 bytes make 160 chunks, and ten
// percent progress is reached after about 16 of them.
constexpr qint64 TenMiB = 10 * 1024 * 1024; // 160 chunks

// Members are built in declaration order, so user exists before tree and pair take it. Every test
// gets a fresh tree and pair, and the time limit bounds the whole test.
class FileTransferPair : public testing::Test {
protected:
    TimeLimit limit{120};
    ActingUser user;
    FileTree tree{user};
    ServicePair pair{user.uid()};
};

TEST_F(FileTransferPair, ListingAndDownloadGoThroughThePair)
{
    // 300000 bytes span five 64 KiB chunks: four full ones and a last one of 37856 bytes. That is
    // why targetChunks must read 5.
    const QByteArray content = randomBytes(300000, 1);
    const QString source = tree.file(QStringLiteral("source.bin"), content);
    tree.directory(QStringLiteral("sub"));
    const QString local = tree.path("copy.bin");
    SignalRecorder events(*pair.master, {"directoryListed", "fileDownloadComplete", "fileError"});

    pair.master->requestDirectoryListing(tree.root());
    ASSERT_TRUE(events.wait("directoryListed"));
    // The second signal argument is the entry list: the subdirectory with size 0, then the file
    // with its byte count.
    EXPECT_EQ(events.arguments("directoryListed").first().at(1).value<QList<FileEntry>>(),
              (QList<FileEntry>{{QStringLiteral("sub"), true, 0}, {QStringLiteral("source.bin"), false, 300000}}));

    pair.master->requestFileDownload(source, local);
    ASSERT_TRUE(events.wait("fileDownloadComplete"));
    EXPECT_EQ(readAll(local), content);
    EXPECT_EQ(events.count("fileError"), 0);
    EXPECT_EQ(*pair.targetChunks, 5);
    // The first two wire entries come from the listing exchange. Chunks are counted rather than
    // logged on the wire, so a download shows only its request, the answer and done.
    EXPECT_EQ(pair.wire->mid(2), (QStringList{QStringLiteral(R"(M> downloadRequest("%1"))").arg(source),
                                              "T> answer(0, 300000)", "T> done()"}));
}

TEST_F(FileTransferPair, AnUploadAskedForDuringAnotherRunsAfterIt)
{
    const QByteArray first = randomBytes(200000, 2);
    const QByteArray second = randomBytes(100000, 3);
    const QString firstSource = tree.file(QStringLiteral("first.bin"), first);
    const QString secondSource = tree.file(QStringLiteral("second.bin"), second);
    const QString firstCopy = tree.path("first.copy");
    const QString secondCopy = tree.path("second.copy");
    FileTransferService* master = pair.master;
    bool asked = false;
    // The first progress signal of the first upload asks for the second upload; the flag keeps
    // later progress signals from asking again.
    QObject::connect(master, &FileTransferService::fileUploadProgress, master, [&] {
        if (!asked) {
            asked = true;
            master->requestFileUpload(secondSource, secondCopy);
        }
    });
    SignalRecorder events(*master, {"fileUploadComplete", "fileError"});

    // As the IPC server does: the loop starts from a queued call, so the peer's answers can flow meanwhile.
    QMetaObject::invokeMethod(
        master, [&] { master->requestFileUpload(firstSource, firstCopy); }, Qt::QueuedConnection);
    // Waits for both completions. The copies are written on the serving side, so the second copy's
    // existence is awaited apart from the master's signal.
    ASSERT_TRUE(events.wait("fileUploadComplete", 2));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(secondCopy); }));
    EXPECT_EQ(readAll(firstCopy), first);
    EXPECT_EQ(readAll(secondCopy), second);
    EXPECT_EQ(events.count("fileError"), 0);
    // The second upload's start comes only after the first upload's done, so the request made
    // inside the loop waited for the loop to finish.
    EXPECT_EQ(*pair.wire, (QStringList{QStringLiteral(R"(M> uploadStart("%1", 200000))").arg(firstCopy),
                                       QStringLiteral(R"(M> uploadDone("%1"))").arg(firstCopy),
                                       QStringLiteral(R"(M> uploadStart("%1", 100000))").arg(secondCopy),
                                       QStringLiteral(R"(M> uploadDone("%1"))").arg(secondCopy)}));
}

// A message the link refuses goes again once the link takes it, and everything made after it waits its turn: the
// file arrives whole, in order, and only then is reported complete. Each row's messages are refused twice.
TEST_F(FileTransferPair, WhatTheLinkRefusesGoesAgainInItsTurnAndTheFileArrivesWhole)
{
    // The chunks start at offsets 0, 65536, 131072, 196608 and 262144, which the refused prefixes
    // in the table name.
    const QByteArray content = randomBytes(300000, 6); // five chunks, each different
    const QString source = tree.file(QStringLiteral("source.bin"), content);
    const QString copy = tree.path("copy.bin");
    struct Case {
        const char* what;
        bool upload;         // else a download
        QStringList refused; // the start of each refused message's description
    };
    // clang-format off
    const Case cases[] = {
        {"the download's answer",      false, {"T> answer("}},
        {"its first chunk",            false, {"T> chunk(0,"}},
        {"three chunks in a row",      false, {"T> chunk(65536,", "T> chunk(131072,", "T> chunk(196608,"}},
        {"its last chunk and done",    false, {"T> chunk(262144,", "T> done("}},
        {"the upload's start",         true,  {"M> uploadStart("}},
        {"an upload chunk",            true,  {"M> uploadChunk(131072,"}},
        {"the upload's done",          true,  {"M> uploadDone("}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(copy);
        // A fresh pair for every row, so the wire log, the chunk counters and the refusal hook
        // start clean.
        ServicePair both(user.uid());
        std::map<QString, int> refusals;
        *both.refuses = [&](const QString& offered) {
            const bool listed = std::any_of(c.refused.begin(), c.refused.end(),
                                            [&](const QString& start) { return offered.startsWith(start); });
            // A listed message is refused while it has been offered fewer than two times. The
            // post-increment lets the third offer through and leaves its count at 3. Because of
            // the &&, unlisted messages never enter the map.
            return listed && refusals[offered]++ < 2;
        };
        FileTransferService* master = both.master;
        SignalRecorder events(*master, {"fileDownloadComplete", "fileUploadComplete", "fileError"});
        // Uploads start from a queued call, as in the test above, so the loop runs inside the
        // event loop while refused messages wait for their turn.
        if (c.upload) {
            QMetaObject::invokeMethod(
                master, [&] { master->requestFileUpload(source, copy); }, Qt::QueuedConnection);
            ASSERT_TRUE(events.wait("fileUploadComplete"));
            ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(copy); }));
        } else {
            master->requestFileDownload(source, copy);
            // A download ends with either a completion or an error, so any recorded line means it
            // is over. The error count below tells which one it was.
            ASSERT_TRUE(waitFor([&] { return !events.lines().isEmpty(); }));
        }
        EXPECT_EQ(events.count("fileError"), 0) << events.lines().join(u'\n').toStdString();
        EXPECT_TRUE(readAll(copy) == content);
        // Still five: a refused chunk is counted only once the link takes it.
        EXPECT_EQ(c.upload ? *both.masterChunks : *both.targetChunks, 5);
        const QStringList expected = c.upload ? QStringList{QStringLiteral(R"(M> uploadStart("%1", 300000))").arg(copy),
                                                            QStringLiteral(R"(M> uploadDone("%1"))").arg(copy)}
                                              : QStringList{QStringLiteral(R"(M> downloadRequest("%1"))").arg(source),
                                                            "T> answer(0, 300000)", "T> done()"};
        // Each refused message appears once on the wire, in its original place, with nothing
        // reordered around it.
        EXPECT_EQ(*both.wire, expected);
        for (const auto& [offered, times] : refusals) {
            EXPECT_EQ(times, 3) << offered.toStdString(); // refused twice, taken the third time
        }
        // There must be as many distinct refused messages as prefixes, so a prefix that matched
        // nothing fails the row.
        EXPECT_EQ(refusals.size(), std::size_t(c.refused.size()));
    }
}

// Answers name no file, so the requesting side has one download out at a time, whatever its caller does; a
// refusal ends its download too, and a listing asked for meanwhile does not stand in its way.
TEST_F(FileTransferPair, DownloadsAskedForTogetherEachGetTheirOwnFile)
{
    const QByteArray first = randomBytes(200000, 4);
    const QByteArray second = randomBytes(100000, 5);
    const QString one = tree.file(QStringLiteral("one.bin"), first);
    const QString two = tree.file(QStringLiteral("two.bin"), second);
    // Never created, so the serving side answers with its cannot-open error.
    const QString missing = tree.path("missing.bin");
    // Two dots in the name make the path rules refuse it, giving the denied text for both the
    // download and the listing.
    const QString dotted = tree.path("two..dots");
    const QString a = tree.path("a.copy");
    const QString b = tree.path("b.copy");
    const QString denied = QStringLiteral(R"(fileError("Access denied: invalid path"))");
    const auto completed = [](const QString& local) {
        return QStringLiteral(R"(fileDownloadComplete("%1"))").arg(local);
    };
    // Listing entries print as their names only, so the empty listing of sub reads [].
    SignalRecorder::addPrinter<FileEntry>([](const FileEntry& entry) { return entry.name; });

    struct Step {
        QString remote;
        QString local; // empty: a listing of `remote`
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        QStringList results;
        QByteArray a; // "<absent>": must not exist
        QByteArray b;
    };
    // clang-format off
    const Case cases[] = {
        {"two files", {{one, a}, {two, b}}, {completed(a), completed(b)}, first, second},
        {"a file refused, then one served", {{missing, a}, {two, b}},
         {QStringLiteral(R"(fileError("Cannot open file: %1"))").arg(missing), completed(b)}, "<absent>", second},
        {"a download denied, a listing denied, a file", {{dotted, a}, {dotted, {}}, {two, b}},
         {denied, denied, completed(b)}, "<absent>", second},
        {"a listing, a download denied, a file", {{tree.root() + "/sub", {}}, {dotted, a}, {two, b}},
         {QStringLiteral(R"(directoryListed("%1/sub", []))").arg(tree.root()), denied, completed(b)}, "<absent>", second},
        {"a download denied, a listing, a file", {{dotted, a}, {tree.root() + "/sub", {}}, {two, b}},
         {denied, QStringLiteral(R"(directoryListed("%1/sub", []))").arg(tree.root()), completed(b)}, "<absent>", second},
    };
    // clang-format on
    tree.directory(QStringLiteral("sub"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(a);
        QFile::remove(b);
        ServicePair both(user.uid());
        SignalRecorder events(*both.master, {"fileDownloadComplete", "fileError", "directoryListed"});
        // Every step is asked for at once, without waiting. The expected results keep request
        // order, with listings answered between downloads.
        for (const Step& step : c.steps) {
            if (step.local.isEmpty()) {
                both.master->requestDirectoryListing(step.remote);
            } else {
                both.master->requestFileDownload(step.remote, step.local);
            }
        }
        // Once the expected number of lines has arrived, one more pass of the event loop lets any
        // surplus signal land, so the exact comparison catches it.
        ASSERT_TRUE(waitFor([&] { return events.lines().size() >= c.results.size(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(events.lines(), c.results);
        for (const auto& [local, content] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            if (content == "<absent>") {
                EXPECT_FALSE(QFileInfo::exists(local)) << local.toStdString();
            } else {
                EXPECT_TRUE(readAll(local) == content) << local.toStdString();
            }
        }
    }
}

// The session's clean-up runs as an event while the serving loop lets events through, and defers the
// service's deletion. The loop must stop after that chunk and the service go only once the loop has returned
// (the sanitizer build sees any use after it).
TEST_F(FileTransferPair, TheServingLoopStopsWhenTheSessionEnds)
{
    // A sparse file of 160 chunks, long enough that the loop is still running when the deletion
    // arrives.
    const QString source = tree.sparseFile(QStringLiteral("big.bin"), TenMiB);
    const QString local = tree.path("never.bin");
    // The QPointer turns null once the target is deleted, which is what the wait below watches.
    QPointer<FileTransferService> target = pair.target;
    int chunksAtEnd = -1;
    QObject::connect(pair.master, &FileTransferService::fileDownloadProgress, pair.master,
                     [&](const QString&, int percent) {
                         // At the first progress of 10 percent or more, this notes the target's
                         // chunk count and queues the target's deletion on the application object.
                         // The deletion therefore runs as an event while the serving loop lets
                         // events through.
                         if (percent >= 10 && chunksAtEnd < 0) {
                             chunksAtEnd = *pair.targetChunks;
                             QMetaObject::invokeMethod(
                                 qApp, [target] { target->deleteLater(); }, Qt::QueuedConnection);
                         }
                     });
    SignalRecorder events(*pair.master, {"fileDownloadComplete"});
    LogCapture log;

    pair.master->requestFileDownload(source, local);
    ASSERT_TRUE(waitFor([&] { return target.isNull(); }));
    EXPECT_GT(chunksAtEnd, 0);
    // Fewer than four chunks after the deletion was queued means the loop stopped soon after that
    // event, not at the end of the file.
    EXPECT_LT(*pair.targetChunks - chunksAtEnd, 4);
    EXPECT_FALSE(pair.wire->contains("T> done()"));
    EXPECT_EQ(log.countStartingWith("FileTransfer: serving '" + source.toStdString() + "' stopped after"), 1);
    // Lets any late signal arrive before checking that nothing completed and no file was written.
    QCoreApplication::processEvents();
    EXPECT_EQ(events.count("fileDownloadComplete"), 0);
    EXPECT_FALSE(QFileInfo::exists(local));
}

TEST_F(FileTransferPair, TheUploadLoopStopsWhenTheSessionEnds)
{
    const QString source = tree.sparseFile(QStringLiteral("big.bin"), TenMiB);
    const QString remote = tree.path("never.bin");
    // Here the master is the side deleted, so it is its upload loop that must stop.
    QPointer<FileTransferService> master = pair.master;
    int chunksAtEnd = -1;
    QObject::connect(master, &FileTransferService::fileUploadProgress, master, [&](const QString&, int percent) {
        if (percent >= 10 && chunksAtEnd < 0) {
            chunksAtEnd = *pair.masterChunks;
            QMetaObject::invokeMethod(
                qApp, [master] { master->deleteLater(); }, Qt::QueuedConnection);
        }
    });
    SignalRecorder events(*master, {"fileUploadComplete"});
    LogCapture log;

    // Captures the master and both paths by value, and queues the start so the upload loop runs
    // inside the event loop where the deletion can run.
    QMetaObject::invokeMethod(
        master, [master, source, remote] { master->requestFileUpload(source, remote); }, Qt::QueuedConnection);
    ASSERT_TRUE(waitFor([&] { return master.isNull(); }));
    EXPECT_GT(chunksAtEnd, 0);
    EXPECT_LT(*pair.masterChunks - chunksAtEnd, 4);
    // Only uploadStart reaches the wire: chunks are not logged there, and no uploadDone was sent.
    EXPECT_EQ(pair.wire->size(), 1);
    EXPECT_EQ(log.countStartingWith("FileTransfer: upload to '" + remote.toStdString() + "' stopped after"), 1);
    EXPECT_EQ(events.count("fileUploadComplete"), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(remote));
}

} // namespace
} // namespace kivanto::test
