/*
 * Checks how the Target serves directory listings, downloads and uploads, and how it holds up
 * against a peer that sends bursts, oversized uploads or link swaps. A fixture builds a standard
 * tree owned by the acting user and a Target whose mount table is injected, so that the volume
 * listing is fixed. Each case delivers messages and compares every reply the service sent, chunks
 * included, in their printed form. Later tests check that the Master serves nothing, that download
 * requests are answered in order up to MaxWaitingTransfers, that rotation of the service's log
 * works while refusing paths, and that a failed write keeps the target's content and mode.
 */
#include "core/LogText.h"
#include "core/Logging.h"
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/RandomBytes.h"
#include "support/SignalRecorder.h"
#include "support/TimeLimit.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kivanto::test {
namespace {

using Role = FileTransferService::Role;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Listings print names and paths in double quotes; this builds the same form for the expected
// lines.
QString quoted(const QString& text)
{
    return u'"' + text + u'"';
}

class FileTransferServing : public testing::Test {
protected:
    // Each test starts from the standard tree.
    void SetUp() override { tree.buildStandard(); }

    // The absolute path of a tree entry as the std::string the message builders take.
    std::string at(const QString& relative) const { return utf8(tree.path(relative)); }

    // The volumes come from this mount table: the root, the tree's root, a bind-mounted file and /proc.
    std::string mountTable() const
    {
        // One line in the mountinfo layout: id, parent, device, root, mount point, options,
        // separator, type, source and super options.
        const auto line = [](const QString& path, const char* type) {
            return QStringLiteral("30 1 8:1 / %1 rw - %2 /dev/sda1 rw\n").arg(path, QLatin1String(type)).toStdString();
        };
        // Of the four mounts, the expected volume listing holds only "/" and the tree's root: the
        // proc mount and the bind-mounted file are left out.
        return line(QStringLiteral("/"), "ext4") + line(QStringLiteral("/proc"), "proc") + line(tree.root(), "tmpfs")
               + line(tree.path(QStringLiteral("b.txt")), "ext4");
    }

    // Members are initialised in declaration order: the tree needs the user, and the target needs
    // the user's uid and a mount table that reads the tree, so they must come in this order.
    TimeLimit limit{120};
    ActingUser user;
    FileTree tree{user};
    ServiceUnderTest target{Role::Target, user.uid(), {.mountTable = [this] { return mountTable(); }}};
};

TEST_F(FileTransferServing, ListingsAndDownloadsAnswerAsDesigned)
{
    // Root-owned entries of the tree exist only when the test runs as root, so the expected
    // listing includes them only then.
    const bool root = ::geteuid() == 0;
    const auto volumes = [&](const QString& path) {
        const auto size = [](const QString& mountPoint) {
            struct statvfs info {};
            EXPECT_EQ(::statvfs(QFile::encodeName(mountPoint).constData(), &info), 0);
            // A volume's size is its block count times the fragment size, as statvfs reports them:
            // 1000 blocks of 4096 bytes give 4096000.
            return std::uint64_t(info.f_blocks) * info.f_frsize;
        };
        return QStringLiteral(R"(listing(%1, 2: [d "/" %2, d %3 %4]))")
            .arg(quoted(path))
            .arg(size(QStringLiteral("/")))
            .arg(quoted(tree.root()))
            .arg(size(tree.root()));
    };
    const QString r = tree.root();
    // The expected order: directories first, then files, each by name without regard to case
    // (A.txt before b.txt); a directory has size 0 and a link is shown as what it points to.
    QStringList rootListing{QStringLiteral(R"(d "Beta" 0)"), QStringLiteral(R"(d "dirlink" 0)"),
                            QStringLiteral(R"(d "emptydir" 0)")};
    if (root) {
        rootListing << QStringLiteral(R"(d "rootdir" 0)") << QStringLiteral(R"(d "rootprivate" 0)");
    }
    // max.bin is exactly 104857600 bytes and over.bin one byte more, which puts them on either
    // side of the download bound.
    rootListing << QStringLiteral(R"(d "zeta" 0)") << QStringLiteral(R"(f "A.txt" 1)")
                << QStringLiteral(R"(f "b.txt" 3)") << QStringLiteral(R"(f "c.bin" 70000)")
                << QStringLiteral(R"(f "empty.txt" 0)") << QStringLiteral(R"(f "filelink" 3)")
                << QStringLiteral(R"(f "max.bin" 104857600)") << QStringLiteral(R"(f "over.bin" 104857601)");
    if (root) {
        rootListing << QStringLiteral(R"(f "rootonly.txt" 6)");
    }
    rootListing << QStringLiteral(R"(f "zero" 0)");

    struct Case {
        const char* what;
        Bytes request;
        // An empty list means the message must be dropped without a reply.
        QStringList expected; // every message sent, chunks included
    };
    const QString denied = QStringLiteral(R"(error("Access denied: invalid path"))");
    // clang-format off
    const Case cases[] = {
        // Listings.
        {"volumes for an empty body", message::raw({FileTransferService::SUB_LIST_DIR_REQUEST}), {volumes({})}},
        {"volumes for an empty path", message::listRequest(""), {volumes({})}},
        {"volumes for a backslash", message::listRequest("\\"), {volumes("\\")}},
        {"directory: dirs first, no case, no hidden, FIFO or broken link", message::listRequest(utf8(r)),
         {QStringLiteral("listing(%1, %2: [%3])").arg(quoted(r)).arg(rootListing.size()).arg(rootListing.join(u", "))}},
        {"directory through a link, echoed as asked", message::listRequest(at("dirlink")),
         {QStringLiteral(R"(listing("%1/dirlink", 1: [f "inside.txt" 6]))").arg(r)}},
        {"empty directory", message::listRequest(at("emptydir")), {QStringLiteral(R"(listing("%1/emptydir", 0: []))").arg(r)}},
        {"a file is no directory", message::listRequest(at("b.txt")),
         {QStringLiteral(R"(error("Directory does not exist: %1/b.txt"))").arg(r)}},
        {"a missing directory", message::listRequest(at("missing")),
         {QStringLiteral(R"(error("Directory does not exist: %1/missing"))").arg(r)}},
        {"listing with two dots", message::listRequest(at("Beta/..")), {denied}},
        {"listing with two slashes", message::listRequest("//server/share"), {denied}},
        {"listing with two backslashes", message::listRequest("\\\\server\\share"), {denied}},
        // Downloads.
        {"file one byte above a chunk", message::downloadRequest(at("c.bin")),
         {"answer(0, 70000)", "chunk(0, 65536 bytes)", "chunk(65536, 4464 bytes)", "done()"}},
        {"empty file", message::downloadRequest(at("empty.txt")), {"answer(0, 0)", "done()"}},
        {"file through a link", message::downloadRequest(at("filelink")), {"answer(0, 3)", "chunk(0, 3 bytes)", "done()"}},
        {"file one byte above the bound", message::downloadRequest(at("over.bin")),
         {QStringLiteral(R"(error("File too large (max 100 MB): %1/over.bin"))").arg(r)}},
        {"directory", message::downloadRequest(at("Beta")), {QStringLiteral(R"(error("Cannot open file: %1/Beta"))").arg(r)}},
        {"FIFO, without waiting for a writer", message::downloadRequest(at("pipe")),
         {QStringLiteral(R"(error("Cannot open file: %1/pipe"))").arg(r)}},
        {"link to /dev/zero", message::downloadRequest(at("zero")), {QStringLiteral(R"(error("Cannot open file: %1/zero"))").arg(r)}},
        {"missing file", message::downloadRequest(at("missing")), {QStringLiteral(R"(error("Cannot open file: %1/missing"))").arg(r)}},
        {"download with two dots", message::downloadRequest(at("Beta/../b.txt")), {denied}},
        {"download with two slashes", message::downloadRequest("//server/share/f"), {denied}},
        // Not defined.
        {"sub-type 0", message::raw({0, 1, 2}), {}},
        {"sub-type 11", message::raw({11}), {}},
        {"empty message", message::raw({}), {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that each comparison sees only that case's replies.
        target.clear();
        target.deliver(c.request);
        EXPECT_EQ(target.sent(), c.expected);
    }

    // The printed replies give only chunk sizes, so the bytes of the 70000-byte file, sent as
    // 65536 plus 4464, are compared with the file here.
    target.clear();
    target.deliver(message::downloadRequest(at("c.bin")));
    EXPECT_EQ(target.chunkData(), readAll(tree.path("c.bin")));
}

TEST_F(FileTransferServing, TheRootIsAFolderLikeAnyOther)
{
    target.deliver(message::listRequest("/"));
    // The real root is listed here, so only a few entries every system has are checked, not the
    // whole list.
    const QStringList sent = target.sent();
    ASSERT_EQ(sent.size(), 1);
    // The root's entries by name, not the volumes by their mount points.
    EXPECT_TRUE(sent[0].startsWith(QStringLiteral(R"(listing("/", )"))) << sent[0].toStdString();
    EXPECT_TRUE(sent[0].contains(QStringLiteral(R"(d "etc" 0)"))) << sent[0].toStdString();
    EXPECT_TRUE(sent[0].contains(QStringLiteral(R"(d "tmp" 0)"))) << sent[0].toStdString();
    // A volume entry would be printed with a name starting with "/", so none may appear.
    EXPECT_FALSE(sent[0].contains(QStringLiteral(R"( "/)"))) << sent[0].toStdString();

    // Its entries are reached as "/name".
    target.clear();
    target.deliver(message::listRequest("/tmp"));
    // An entry of the root is listed under the path "/name", with no doubled slash.
    EXPECT_TRUE(target.sent().value(0).startsWith(QStringLiteral(R"(listing("/tmp", )")));
}

TEST_F(FileTransferServing, AFileOfExactlyTheBoundIsServedInChunks)
{
    // Chunk bytes are not kept, so the 100 MB are not held in memory; chunks are still counted.
    target.keepChunkData(false);
    target.deliver(message::downloadRequest(at("max.bin")));
    const QStringList sent = target.sent();
    // 104857600 bytes in 65536-byte chunks is 1600 chunks, plus the answer and done give 1602
    // messages.
    ASSERT_EQ(sent.size(), 1602);
    EXPECT_EQ(sent.first(), "answer(0, 104857600)");
    EXPECT_EQ(sent[1], "chunk(0, 65536 bytes)");
    // The last chunk starts at 1599 × 65536 = 104792064.
    EXPECT_EQ(sent[1600], "chunk(104792064, 65536 bytes)");
    EXPECT_EQ(sent.last(), "done()");
    EXPECT_EQ(target.chunkCount(), 1600);
}

TEST_F(FileTransferServing, UnknownSubTypesAreLoggedAndDropped)
{
    LogCapture log;
    // Sub-types 0, 11 and 255 are undefined; each is logged with its value in two hex digits, and
    // no reply is sent.
    target.deliver(message::raw({0}));
    target.deliver(message::raw({11, 5}));
    target.deliver(message::raw({255}));
    EXPECT_TRUE(target.sent().isEmpty());
    EXPECT_EQ(log.textsStartingWith("FileTransfer: unknown"),
              (std::vector<std::string>{"FileTransfer: unknown sub-type 0x00", "FileTransfer: unknown sub-type 0x0b",
                                        "FileTransfer: unknown sub-type 0xff"}));
}

TEST_F(FileTransferServing, UploadsAreWrittenAtTheCheckedTarget)
{
    const QString r = tree.root();
    struct Case {
        const char* what;
        std::vector<Bytes> messages;
        QStringList expected;
        // The file whose content or absence is checked after the case.
        QString file;       // checked afterwards
        QByteArray content; // "<absent>": must not exist
    };
    // clang-format off
    const Case cases[] = {
        {"new file", {message::uploadStart(at("new.txt"), 5), message::uploadChunk(0, "hel"), message::uploadChunk(3, "lo"),
                      message::uploadDone(at("new.txt"))}, {}, tree.path("new.txt"), "hello"},
        {"empty file", {message::uploadStart(at("none.txt"), 0), message::uploadDone(at("none.txt"))}, {}, tree.path("none.txt"), ""},
        {"existing file through a link: its target is written", {message::uploadStart(at("filelink"), 2),
                      message::uploadChunk(0, "hi"), message::uploadDone(at("filelink"))}, {}, tree.path("b.txt"), "hi"},
        {"new file under a linked directory: refused at the start", {message::uploadStart(at("dirlink/new.txt"), 1)},
                      {R"(error("Access denied: invalid upload path"))"}, tree.path("Beta/new.txt"), "<absent>"},
        {"chunks without a start, written by the next valid done", {message::uploadChunk(0, "orph"), message::uploadChunk(4, "an"),
                      message::uploadDone(at("orphan.txt"))}, {}, tree.path("orphan.txt"), "orphan"},
        {"start without a size keeps the target", {message::uploadStartWithoutSize(at("nosize.txt")),
                      message::uploadChunk(0, "n"), message::uploadDone(at("ignored.txt"))}, {}, tree.path("nosize.txt"), "n"},
        {"done with two dots and no target", {message::uploadDone(at("Beta/../x.txt"))},
                      {R"(error("Access denied: invalid upload path"))"}, tree.path("x.txt"), "<absent>"},
        {"start with two dots", {message::uploadStart(at("Beta/../x.txt"), 1), message::uploadChunk(0, "x"),
                      message::uploadDone(at("Beta/../x.txt"))},
                      {R"(error("Access denied: invalid upload path"))", R"(error("Access denied: invalid upload path"))"},
                      tree.path("x.txt"), "<absent>"},
        {"a directory as the target", {message::uploadStart(at("emptydir"), 1), message::uploadChunk(0, "x"),
                      message::uploadDone(at("emptydir"))}, {QStringLiteral(R"(error("Cannot write file: %1/emptydir"))").arg(r)},
                      tree.path("emptydir/x"), "<absent>"},
        {"a FIFO as the target, without waiting for a reader", {message::uploadStart(at("pipe"), 1), message::uploadChunk(0, "x"),
                      message::uploadDone(at("pipe"))}, {QStringLiteral(R"(error("Cannot write file: %1/pipe"))").arg(r)},
                      tree.path("nothing"), "<absent>"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        target.clear();
        for (const Bytes& m : c.messages) {
            target.deliver(m);
        }
        EXPECT_EQ(target.sent(), c.expected);
        // The sentinel content marks a file that must not exist.
        if (c.content == "<absent>") {
            EXPECT_FALSE(QFileInfo::exists(c.file));
        } else {
            EXPECT_EQ(readAll(c.file), c.content);
            // Written files belong to the desktop user, not to root.
            EXPECT_EQ(ownerOf(c.file), user.uid());
        }
    }
    EXPECT_TRUE(QFileInfo(tree.path("filelink")).isSymLink());
}

TEST_F(FileTransferServing, ADoneThatCannotCreateItsFileKeepsTheBufferAndTarget)
{
    const QString wanted = tree.path("later/new.txt");
    // The parent directory "later" does not exist yet, so creating the file fails at the done.
    target.deliver(message::uploadStart(at("later/new.txt"), 4));
    target.deliver(message::uploadChunk(0, "kept"));
    target.deliver(message::uploadDone(at("later/new.txt")));
    EXPECT_EQ(target.sent(), QStringList{QStringLiteral(R"(error("Cannot write file: %1"))").arg(wanted)});

    // Once the directory exists, a done for another path writes the kept four bytes at the kept
    // target, with no reply, and creates nothing at the done's own path.
    tree.directory(QStringLiteral("later"));
    target.clear();
    target.deliver(message::uploadDone(at("elsewhere.txt")));
    EXPECT_TRUE(target.sent().isEmpty());
    EXPECT_EQ(readAll(wanted), "kept");
    EXPECT_FALSE(QFileInfo::exists(tree.path("elsewhere.txt")));
}

TEST_F(FileTransferServing, TheMasterRefusesEveryServingSubType)
{
    // A Master on the same user, to show that the role alone refuses serving.
    ServiceUnderTest master(Role::Master, user.uid());
    LogCapture log;
    master.deliver(message::listRequest(utf8(tree.root())));
    master.deliver(message::listRequest("/"));
    master.deliver(message::downloadRequest(at("b.txt")));
    master.deliver(message::uploadStart(at("new.txt"), 1));
    master.deliver(message::uploadChunk(0, "x"));
    master.deliver(message::uploadDone(at("new.txt")));
    master.deliver(message::uploadChunk(0, "y"));
    master.deliver(message::uploadDone(at("other.txt")));
    // Eight messages give six replies: the two chunks are dropped without a reply, and the log
    // counts one line per refusal, six as well.
    EXPECT_EQ(master.sent(),
              (QStringList{R"(error("Access denied: invalid path"))", R"(error("Access denied: invalid path"))",
                           R"(error("Access denied: invalid path"))", R"(error("Access denied: invalid upload path"))",
                           R"(error("Access denied: invalid upload path"))",
                           R"(error("Access denied: invalid upload path"))"}));
    EXPECT_FALSE(QFileInfo::exists(tree.path("new.txt")));
    EXPECT_FALSE(QFileInfo::exists(tree.path("other.txt")));
    EXPECT_EQ(log.countStartingWith("FileTransfer: the Master serves no files"), 6);
}

// ---- A hostile peer ----

// The requester files answers by their order alone: every request must get one, in its turn, however many
// come at once, or the next file's bytes are taken for an earlier request's.
TEST_F(FileTransferServing, EveryDownloadRequestOfABurstIsAnsweredInItsTurn)
{
    // Each file has two chunks, so every served file lets the event loop run between them; sizes tell the
    // files apart on the wire.
    constexpr int Requests = 1000;
    // Each file is 65537 + i bytes, so it goes out as a 65536-byte chunk and an (i + 1)-byte
    // chunk, and the second chunk's size tells which file was served.
    tree.directory(QStringLiteral("many"));
    for (int i = 0; i < Requests; ++i) {
        tree.sparseFile(QStringLiteral("many/f%1").arg(i), 65537 + i);
    }
    const QByteArray ownBytes = "the request after the burst";
    const QString after = tree.file(QStringLiteral("after.txt"), ownBytes);
    target.keepChunkData(false);
    // The raw service pointer lets the requests be queued on its event loop, as the transport
    // would deliver them.
    FileTransferService* service = target.get();
    const auto post = [&](int i) {
        const Bytes request = message::downloadRequest(at(QStringLiteral("many/f%1").arg(i)));
        // Queued, the request is handled only when the event loop runs, not inside the call.
        QMetaObject::invokeMethod(
            service, [service, request] { service->handleIncomingMessage(request.data(), request.size()); },
            Qt::QueuedConnection);
    };
    // The others arrive while the first file's first chunk is out, as they would from the transport.
    LogCapture log;
    bool posted = false;
    // The other 999 requests are queued once the first file's first chunk has gone out, so they
    // all arrive while that file is still being served.
    target.onSent([&](const QString& line) {
        if (!posted && line.startsWith(u"chunk(")) {
            posted = true;
            for (int i = 1; i < Requests; ++i) {
                post(i);
            }
        }
    });
    post(0);
    const int bound = int(FileTransferService::MaxWaitingTransfers);
    // The first file is served at once and up to MaxWaitingTransfers wait, so with 64 waiting 65
    // files are served and the other 935 refused.
    const int served = 1 + bound;
    const int refused = Requests - served;
    // Each served file sends four messages and each refusal one: 65 × 4 + 935 = 1195 lines when
    // everything is answered.
    waitFor([&] { return target.sent().size() >= served * 4 + refused; });
    // Chunk bytes are kept again, so the last request's 27 bytes can be compared alone.
    target.keepChunkData(true);
    // Delivered directly after the burst: its answer must follow all the earlier ones and carry
    // only its own file's bytes.
    target.deliver(message::downloadRequest(utf8(after)));

    // The first one is served; while its first chunk is out the other 999 come in: 64 wait to be served, the
    // rest are refused in their turn. Nothing comes between a file's first chunk and its done message.
    QStringList expected;
    for (int i = 0; i < served; ++i) {
        expected << QStringLiteral("answer(0, %1)").arg(65537 + i) << QStringLiteral("chunk(0, 65536 bytes)")
                 << QStringLiteral("chunk(65536, %1 bytes)").arg(1 + i) << QStringLiteral("done()");
    }
    for (int i = 0; i < refused; ++i) {
        expected << QStringLiteral(R"(error("Access denied: invalid path"))");
    }
    expected << QStringLiteral("answer(0, %1)").arg(ownBytes.size())
             << QStringLiteral("chunk(0, %1 bytes)").arg(ownBytes.size()) << QStringLiteral("done()");
    EXPECT_EQ(target.sent(), expected);
    EXPECT_EQ(target.chunkData(), ownBytes);
    // One refusal log line per refused request.
    EXPECT_EQ(log.countStartingWith("FileTransfer: 64 downloads already waiting; refusing"), refused);
}

TEST_F(FileTransferServing, AnUploadOverTheBoundIsRefusedOnceAndWritesNothing)
{
    const QByteArray chunk(int(FileTransferService::ChunkBytes), 'u');
    // The number of full chunks that make up exactly MaxFileBytes, which is 1600 at 104857600
    // bytes and 65536-byte chunks.
    const int chunksAtBound = int(FileTransferService::MaxFileBytes / FileTransferService::ChunkBytes);
    const auto overrun = [&](const std::string& path) {
        // Sends chunksAtBound + 3 chunks, so the buffer grows three chunks past the bound before
        // the done.
        for (int i = 0; i <= chunksAtBound + 2; ++i) {
            target.deliver(message::uploadChunk(std::uint32_t(i) * 65536u, chunk));
        }
        target.deliver(message::uploadDone(path));
    };

    SCOPED_TRACE("announced above the bound");
    target.deliver(message::uploadStart(at("big1"), FileTransferService::MaxFileBytes + 1));
    overrun(at("big1"));
    // However many chunks cross the bound, the upload is refused with a single error.
    EXPECT_EQ(target.sent(),
              QStringList{QStringLiteral(R"(error("File too large (max 100 MB): %1"))").arg(tree.path("big1"))});
    EXPECT_FALSE(QFileInfo::exists(tree.path("big1")));

    SCOPED_TRACE("announced small, sent more than the bound");
    target.clear();
    // A small announced size must not let the chunks that follow grow past the bound.
    target.deliver(message::uploadStart(at("big2"), 10));
    overrun(at("big2"));
    EXPECT_EQ(target.sent(),
              QStringList{QStringLiteral(R"(error("File too large (max 100 MB): %1"))").arg(tree.path("big2"))});
    EXPECT_FALSE(QFileInfo::exists(tree.path("big2")));

    SCOPED_TRACE("chunks without a start");
    target.clear();
    overrun(at("big3"));
    // With no start there is no target, so the error names an empty path.
    EXPECT_EQ(target.sent(), QStringList{R"(error("File too large (max 100 MB): "))"});
    EXPECT_FALSE(QFileInfo::exists(tree.path("big3")));

    SCOPED_TRACE("exactly the bound is taken");
    target.clear();
    target.deliver(message::uploadStart(at("max"), FileTransferService::MaxFileBytes));
    for (int i = 0; i < chunksAtBound; ++i) {
        target.deliver(message::uploadChunk(std::uint32_t(i) * 65536u, chunk));
    }
    target.deliver(message::uploadDone(at("max")));
    // Exactly MaxFileBytes bytes are accepted, written without any reply.
    EXPECT_TRUE(target.sent().isEmpty());
    EXPECT_EQ(QFileInfo(tree.path("max")).size(), qint64(FileTransferService::MaxFileBytes));
}

TEST_F(FileTransferServing, ALinkPutInPlaceBetweenUploadStartAndDoneIsRefused)
{
    const QByteArray victim = "the user's own file";
    tree.file(QStringLiteral("victim.txt"), victim);
    tree.directory(QStringLiteral("real"));
    tree.directory(QStringLiteral("elsewhere"));
    const QString denied = QStringLiteral(R"(error("Access denied: invalid upload path"))");

    struct Case {
        const char* what;
        QString target;
        std::function<void()> swap;
        // For the first case the victim must keep its content; for the others the file the link
        // points at must not appear.
        QString untouched; // must keep its content or stay absent
    };
    const Case cases[] = {
        {"the file becomes a link to an existing file", tree.path("swap1.txt"),
         [&] { tree.link(QStringLiteral("swap1.txt"), tree.path("victim.txt")); }, tree.path("victim.txt")},
        {"the file becomes a link to a new file", tree.path("swap2.txt"),
         [&] { tree.link(QStringLiteral("swap2.txt"), tree.path("made-by-link.txt")); }, tree.path("made-by-link.txt")},
        {"its directory becomes a link", tree.path("real/new.txt"),
         [&] {
             // The real directory is moved aside and its name becomes a link to another directory,
             // so the path names another place at the done than it did at the start.
             ASSERT_TRUE(QDir().rename(tree.path("real"), tree.path("real.old")));
             tree.link(QStringLiteral("real"), tree.path("elsewhere"));
         },
         tree.path("elsewhere/new.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        target.clear();
        // The upload starts while the path is an ordinary file or directory, so the start is
        // accepted.
        target.deliver(message::uploadStart(utf8(c.target), 6));
        target.deliver(message::uploadChunk(0, "attack"));
        // The path is changed between the chunk and the done.
        c.swap();
        target.deliver(message::uploadDone(utf8(c.target)));
        // The done sees the link and refuses the upload, with no write through it.
        EXPECT_EQ(target.sent(), QStringList{denied});
        if (c.untouched == tree.path("victim.txt")) {
            EXPECT_EQ(readAll(c.untouched), victim);
        } else {
            EXPECT_FALSE(QFileInfo::exists(c.untouched));
        }
    }
}

// Each path the check refuses is one warning, and the check runs while the service acts as the desktop user.
// Those lines must reach the service's log as root: a line that crossed the size limit in the user's name
// had the rotation refused, left the file closed, and the next line wrote through a null FILE.
TEST(FileTransferLog, RefusedPathsRotateTheServiceLogAsRoot)
{
    TimeLimit limit(120);
    ActingUser user;
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    // The log folder belongs to root alone, so the user cannot rotate or reopen the log by itself.
    QTemporaryDir logFolder; // root's alone, as the service's log folder is no desktop user's
    ASSERT_TRUE(logFolder.isValid());
    const QString logFile = logFolder.filePath(QStringLiteral("service.log"));
    const QString padding(700, u'p');
    // Each refused path is about 720 characters and holds "..", so every request adds a warning
    // long enough that a few of them cross the 16384-byte limit.
    const auto refused = [&](int i) { return QStringLiteral("/home/%1%2/../etc").arg(padding).arg(i); };
    {
        // The service's sink, at a limit that a few requests cross.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logFile.toStdString(), 16384, 3, false);
        // The default logger is saved and put back once the loop ends, so the sink installed for
        // this test does not stay in place for later tests.
        const std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
        installLogger({sink}, spdlog::level::info, "kivanto-service", spdlog::level::info);
        ServiceUnderTest target(Role::Target, user.uid());
        for (int i = 0; i < 100; ++i) {
            target.deliver(message::listRequest(refused(i).toStdString()));
            // An ordinary line after each refusal shows whether writing still works after a
            // rotation caused by a refused path.
            spdlog::info("an ordinary line {}", i);
        }
        spdlog::info("the last line");
        spdlog::set_default_logger(previous);
    }
    const QByteArray log = readAll(logFile);
    // The log still ends with the last line, so writing went on after every rotation.
    EXPECT_TRUE(log.endsWith("the last line\n")) << log.right(200).toStdString();
    // The newest file holds the warning for the last refused path, in its escaped form.
    EXPECT_TRUE(log.contains("FileTransfer: path traversal attempt blocked: '"
                             + QByteArray::fromStdString(escapeForLog(refused(99).toStdString())) + "'"));
    // The log file, recreated by rotation, belongs to root.
    EXPECT_EQ(ownerOf(logFile), 0u);
    // At least one rotation took place.
    EXPECT_TRUE(QFileInfo::exists(logFolder.filePath(QStringLiteral("service.1.log"))));
}

// ---- Files written ----

// On a full disk the write fails; the target must keep its old content, and nothing else may be left behind.
TEST(FileTransferFiles, AFailedWriteLeavesTheTargetAsItWas)
{
    TimeLimit limit(120);
    ActingUser user;
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    constexpr qint64 DiskBytes = 262144;
    // The disk is a 262144-byte tmpfs owned by the user: tooLarge (1048576 bytes) cannot fit and
    // fits (65536 bytes) can.
    PrivateTmpfs disk(DiskBytes, user.uid(), user.gid());
    ASSERT_TRUE(disk.ready());
    const QString target = disk.path(QStringLiteral("target.bin"));
    const QByteArray old = "the old content";
    const QByteArray tooLarge = randomBytes(4 * DiskBytes, 6);
    const QByteArray fits = randomBytes(DiskBytes / 4, 7);

    struct Case {
        const char* what;
        bool upload; // else a download
        QByteArray content;
        // Upload replies or download signals joined by newlines; an empty string means the upload
        // got no reply.
        QString result; // the upload's answer or the download's last signal
        QByteArray kept;
        // The mode before and after the write are the same unless a case sets them apart.
        mode_t modeBefore = 0640;
        mode_t modeAfter = 0640;
    };
    // clang-format off
    const Case cases[] = {
        {"an upload that does not fit", true, tooLarge, QStringLiteral(R"(error("Cannot write file: %1"))").arg(target), old},
        {"a download that does not fit", false, tooLarge,
         QStringLiteral(R"(fileError("Cannot write to local file: %1"))").arg(target), old},
        {"an upload that fits", true, fits, {}, fits},
        {"a download that fits", false, fits, QStringLiteral(R"(fileDownloadComplete("%1"))").arg(target), fits},
        // New bytes never run with the owner's or group's rights: set-id bits go, as on an in-place write.
        {"an upload over a set-id file", true, fits, {}, fits, 06755, 0755},
        {"a download over a set-id file", false, fits, QStringLiteral(R"(fileDownloadComplete("%1"))").arg(target), fits,
         06750, 0750},
        {"a failed upload keeps the set-id file", true, tooLarge, QStringLiteral(R"(error("Cannot write file: %1"))").arg(target),
         old, 04750, 04750},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same old content owned by the user, with the case's starting
        // mode.
        ASSERT_TRUE(putFile(target, old, user.uid(), user.gid(), c.modeBefore));
        std::vector<Bytes> chunks;
        // The content is cut into 65536-byte chunks at their byte offsets, built as upload or
        // download chunks for the side under test.
        for (qsizetype at = 0; at < c.content.size(); at += qsizetype(FileTransferService::ChunkBytes)) {
            chunks.push_back(c.upload ? message::uploadChunk(std::uint32_t(at), c.content.mid(at, 65536))
                                      : message::downloadChunk(std::uint32_t(at), c.content.mid(at, 65536)));
        }
        QString result;
        if (c.upload) {
            ServiceUnderTest receiver(Role::Target, user.uid());
            // The announced size is the full content's size, so the upload is judged on whether
            // its bytes fit the disk.
            receiver.deliver(message::uploadStart(target.toStdString(), std::uint64_t(c.content.size())));
            for (const Bytes& chunk : chunks) {
                receiver.deliver(chunk);
            }
            receiver.deliver(message::uploadDone(target.toStdString()));
            result = receiver.sent().join(u'\n');
        } else {
            ServiceUnderTest requester(Role::Master, user.uid());
            // Only completion and error signals are recorded, so the result is the download's
            // outcome alone.
            SignalRecorder events(*requester, {"fileDownloadComplete", "fileError"});
            requester->requestFileDownload(QStringLiteral("/remote/f"), target);
            // The answer carries only the total size; the bytes follow as chunks, then the done
            // message.
            requester.deliver(message::downloadAnswer(0, std::uint64_t(c.content.size())));
            for (const Bytes& chunk : chunks) {
                requester.deliver(chunk);
            }
            requester.deliver(message::downloadDone());
            result = events.lines().join(u'\n');
        }
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(readAll(target) == c.kept) << readAll(target).size() << " bytes";
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
        // A successful write over a set-id file drops its set-id bits (06755 to 0755, 06750 to
        // 0750), while a failed one keeps 04750.
        EXPECT_EQ(info.st_mode & 07777, c.modeAfter);
        EXPECT_EQ(info.st_uid, user.uid());
        // No file other than the target is left on the disk, so a failed or finished write leaves
        // nothing else behind.
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("target.bin")});
    }
}

} // namespace
} // namespace kivanto::test
