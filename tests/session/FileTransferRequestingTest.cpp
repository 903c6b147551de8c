/*
 * Drives one requesting FileTransferService through ServiceUnderTest. It feeds hand-built peer
 * messages with deliver and reads what the service sent with sent and chunkData. Signals go to a
 * SignalRecorder whose lines are compared exactly, and warnings are compared from a LogCapture.
 * The fixture's service reads its clock from the member now, so tests set now to fix transfer
 * rates. The table-driven download test instead builds a fresh service per row with a clock stuck
 * at zero.
 */
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"
#include "support/TimeLimit.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;
using Role = FileTransferService::Role;

// Keeps warning-level lines only, so info and error lines logged alongside stay out of the
// comparison.
std::vector<std::string> warnings(const LogCapture& log)
{
    std::vector<std::string> lines;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.level == spdlog::level::warn) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

void addFileEntryPrinter()
{
    // Prints an entry as d or f, the quoted name and the size, for example d "dir" 0, the form the
    // listing rows expect.
    SignalRecorder::addPrinter<FileEntry>([](const FileEntry& entry) {
        return QStringLiteral("%1 \"%2\" %3").arg(QChar(entry.is_dir ? u'd' : u'f')).arg(entry.name).arg(entry.size);
    });
}

class FileTransferRequesting : public testing::Test {
protected:
    FileTransferRequesting() { addFileEntryPrinter(); }

    // The statistics' clock stands still unless a test moves it, so rates are exact.
    std::chrono::milliseconds now{0};
    TimeLimit limit{120};
    ActingUser user;
    FileTree tree{user};
    // The lambda reads now on each call, so assigning now moves the service's clock. now is
    // declared above requester and is therefore built first.
    ServiceUnderTest requester{Role::Master, user.uid(), {.clock = [this] { return now; }}};
    SignalRecorder events{*requester};
};

// Key rules in the rows: after the last chunk, progress stops at 99 and reaches 100 only once done
// has written the file. A size of exactly MaxFileBytes (104857600 in the error text) is taken.
// After an abort, later chunks and done are dropped with warnings. 2 of 3 bytes gives 66 percent
// by truncation. A failure status leaves the download open for the next answer. Bodies too short
// to read are dropped without any warning.
TEST_F(FileTransferRequesting, DownloadAnswersAsDesigned)
{
    const QByteArray absent = "<absent>";
    struct Case {
        const char* what;
        bool request; // requestFileDownload("/remote/f", LOCAL) first
        std::vector<Bytes> answers;
        QStringList signalLines; // LOCAL stands for the local path
        QByteArray file;
        std::vector<std::string> warnings = {};
    };
    // clang-format off
    const Case cases[] = {
        {"chunks, then done: progress stays below 100 until the file is written", true,
         {message::downloadAnswer(0, 4), message::downloadChunk(0, "ab"), message::downloadChunk(2, "cd"), message::downloadDone()},
         {"transferStats(2000, 0, 50)", R"(fileDownloadProgress("/remote/f", 50))",
          "transferStats(4000, 0, 100)", R"(fileDownloadProgress("/remote/f", 99))",
          R"(fileDownloadProgress("/remote/f", 100))", R"(fileDownloadComplete("LOCAL"))"},
         "abcd"},
        {"the whole file behind the answer completes at once", true,
         {message::downloadAnswer(0, 3, "xyz")},
         {"transferStats(3000, 0, 100)", R"(fileDownloadProgress("/remote/f", 100))", R"(fileDownloadComplete("LOCAL"))"},
         "xyz"},
        {"an empty file", true,
         {message::downloadAnswer(0, 0), message::downloadDone()},
         {R"(fileDownloadProgress("/remote/f", 100))", R"(fileDownloadComplete("LOCAL"))"},
         ""},
        {"exactly the bound is accepted", true,
         {message::downloadAnswer(0, FileTransferService::MaxFileBytes)}, {}, absent},
        {"one byte above the bound is refused and abandons the download", true,
         {message::downloadAnswer(0, FileTransferService::MaxFileBytes + 1), message::downloadChunk(0, "x"), message::downloadDone()},
         {R"x(fileError("Remote file too large: 104857601 bytes (max 104857600)"))x"}, absent,
         {"FileTransfer: download chunk with no active download — dropping",
          "FileTransfer: download done with no active download — dropping"}},
        {"a chunk beyond the announced size aborts", true,
         {message::downloadAnswer(0, 3), message::downloadChunk(0, "ab"), message::downloadChunk(2, "cd"), message::downloadDone()},
         {"transferStats(2000, 0, 66)", R"(fileDownloadProgress("/remote/f", 66))",
          R"(fileError("Remote file exceeded the allowed transfer size"))"}, absent,
         {"FileTransfer: download exceeded cap (2 + 2 > 3) — aborting",
          "FileTransfer: download done with no active download — dropping"}},
        {"chunks before the answer are dropped", true,
         {message::downloadChunk(0, "zz"), message::downloadAnswer(0, 2), message::downloadChunk(0, "ok"), message::downloadDone()},
         {"transferStats(2000, 0, 100)", R"(fileDownloadProgress("/remote/f", 99))",
          R"(fileDownloadProgress("/remote/f", 100))", R"(fileDownloadComplete("LOCAL"))"},
         "ok", {"FileTransfer: download chunk with no active download — dropping"}},
        {"a failure status changes nothing else", true,
         {message::downloadAnswer(1, 3), message::downloadAnswer(0, 1, "a")},
         {R"(fileError("Remote file download failed"))", "transferStats(1000, 0, 100)",
          R"(fileDownloadProgress("/remote/f", 100))", R"(fileDownloadComplete("LOCAL"))"},
         "a"},
        {"the peer's error text unchanged", true,
         {message::error("Access denied: invalid path\n[error] forged")},
         {R"(fileError("Access denied: invalid path\n[error] forged"))"}, absent},
        {"an answer and done without a request write nothing", false,
         {message::downloadAnswer(0, 3, "abc"), message::downloadAnswer(0, 3), message::downloadChunk(0, "abc"), message::downloadDone()},
         {}, absent,
         {"FileTransfer: download answer with no download requested — dropping",
          "FileTransfer: download answer with no download requested — dropping",
          "FileTransfer: download chunk with no active download — dropping",
          "FileTransfer: download done with no active download — dropping"}},
        {"a done without an answer writes nothing", true, {message::downloadDone()}, {}, absent,
         {"FileTransfer: download done with no active download — dropping"}},
        {"short bodies are ignored", true,
         {message::raw({FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE}), message::raw({FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE, 0, 1}),
          message::raw({FileTransferService::SUB_FILE_DOWNLOAD_CHUNK, 0, 0, 0})}, {}, absent},
    };
    // clang-format on
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString local = tree.path(QStringLiteral("download-%1").arg(row++));
        // Each row gets its own service with a clock fixed at 0 ms. An elapsed time of 0 counts as
        // 1 ms, so in the first row 2 bytes give 2000 bytes per second and 4 bytes give 4000.
        ServiceUnderTest service(Role::Master, user.uid(), {.clock = [] { return 0ms; }});
        SignalRecorder recorder(*service);
        LogCapture log;
        if (c.request) {
            service->requestFileDownload(QStringLiteral("/remote/f"), local);
        }
        // Messages arrive as if from the peer, one after another, with no event loop turn between
        // them.
        for (const Bytes& answer : c.answers) {
            service.deliver(answer);
        }
        QStringList expected = c.signalLines;
        // The local path differs per row, so rows write LOCAL and it is replaced here.
        expected.replaceInStrings(QStringLiteral("LOCAL"), local);
        EXPECT_EQ(recorder.lines(), expected);
        if (c.file == absent) {
            EXPECT_FALSE(QFileInfo::exists(local));
        } else {
            EXPECT_EQ(readAll(local), c.file);
            // A written file must belong to the acting user.
            EXPECT_EQ(ownerOf(local), user.uid());
        }
        // Warnings are compared exactly; rows that list none expect none.
        EXPECT_EQ(warnings(log), c.warnings);
    }
}

// The error signal keeps the peer's text unchanged, but the log escapes it: a newline becomes
// backslash-n and ESC becomes \x1b, so the text stays on one log line.
TEST_F(FileTransferRequesting, PeerTextIsLoggedEscaped)
{
    LogCapture log;
    requester.deliver(message::error("bad\n[error] forged line\x1b[2J"));
    requester.deliver(message::listing("/p\nforged", 0, {}));
    EXPECT_TRUE(log.contains(spdlog::level::err, "FileTransfer: remote error: bad\\n[error] forged line\\x1b[2J"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "FileTransfer: received listing for '/p\\nforged' (0 entries)"));
}

// After completion the download is over. Further done and chunk messages, and an answer nobody
// asked for, bring no signal and leave the file as edited since.
TEST_F(FileTransferRequesting, AWrittenFileIsNeverTouchedAgain)
{
    const QString local = tree.path("written.txt");
    requester->requestFileDownload(QStringLiteral("/remote/f"), local);
    requester.deliver(message::downloadAnswer(0, 4));
    requester.deliver(message::downloadChunk(0, "mine"));
    requester.deliver(message::downloadDone());
    ASSERT_EQ(readAll(local), "mine");
    tree.file(QStringLiteral("written.txt"), "edited since");

    events.clear();
    requester.deliver(message::downloadDone());
    requester.deliver(message::downloadChunk(4, "more"));
    requester.deliver(message::downloadDone());
    requester.deliver(message::downloadAnswer(0, 2, "zz"));
    EXPECT_TRUE(events.lines().isEmpty());
    EXPECT_EQ(readAll(local), "edited since");
}

// The parent directory does not exist yet, so writing the whole-file answer fails. The download
// stays open with its bytes, and once the directory exists, a done writes them.
TEST_F(FileTransferRequesting, ADownloadThatCannotBeWrittenKeepsItsBuffer)
{
    const QString local = tree.path("later/out.txt");
    requester->requestFileDownload(QStringLiteral("/remote/f"), local);
    requester.deliver(message::downloadAnswer(0, 4, "kept"));
    EXPECT_EQ(events.lines().last(), QStringLiteral(R"(fileError("Cannot write to local file: %1"))").arg(local));

    tree.directory(QStringLiteral("later"));
    events.clear();
    requester.deliver(message::downloadDone());
    EXPECT_EQ(events.lines(), (QStringList{R"(fileDownloadProgress("/remote/f", 100))",
                                           QStringLiteral(R"(fileDownloadComplete("%1"))").arg(local)}));
    EXPECT_EQ(readAll(local), "kept");
}

// Bodies are built by hand here. After the sub-type byte come a 4-byte little-endian path length,
// the path and a 4-byte count. Each entry then has a directory byte, an 8-byte size, a 4-byte name
// length and the name.
TEST_F(FileTransferRequesting, ListingAnswersTakeTheEntriesThatAreThere)
{
    struct Case {
        const char* what;
        Bytes answer;
        QStringList signalLines;
    };
    Bytes cutBeforeSize = message::listing("/p", 2, {{true, 0, "kept"}});
    // Appends a second entry with its directory byte but only three of its eight size bytes, so
    // that entry is left out.
    cutBeforeSize.insert(cutBeforeSize.end(), {1, 7, 0, 0});
    Bytes cutInName = message::listing("/p", 2, {{false, 5, "kept"}});
    // Appends a second entry (file, size 9, name length 5) with only two name bytes, so it is kept
    // with an empty name.
    cutInName.insert(cutInName.end(), {0, 9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'});
    Bytes nonzeroDirectoryByte = message::listing("/p", 1, {{true, 0, "x"}});
    // Offset 11 is the first entry's directory byte: 1 sub-type byte, 4 path-length bytes, 2 path
    // bytes, then 4 count bytes.
    nonzeroDirectoryByte[1 + 4 + 2 + 4] = 7;
    Bytes pathOnly{FileTransferService::SUB_LIST_DIR_RESPONSE};
    // Only three of the four count bytes follow the path, so the message has no count.
    pathOnly.insert(pathOnly.end(), {2, 0, 0, 0, '/', 'p', 1, 0, 0});
    // clang-format off
    const Case cases[] = {
        {"as many entries as counted", message::listing("/p", 2, {{true, 0, "dir"}, {false, 12, "f\xc3\xa9.txt"}}),
         {R"(directoryListed("/p", [d "dir" 0, f "fé.txt" 12]))"}},
        {"no entries", message::listing("C:\\", 0, {}), {R"(directoryListed("C:\", []))"}},
        {"a count above the entries present", message::listing("/p", 5, {{false, 1, "a"}, {false, 2, "b"}}),
         {R"(directoryListed("/p", [f "a" 1, f "b" 2]))"}},
        {"count 0xFFFFFFFF with two entries", message::listing("/p", 0xFFFFFFFF, {{false, 1, "a"}, {true, 0, "b"}}),
         {R"(directoryListed("/p", [f "a" 1, d "b" 0]))"}},
        {"a count below the entries present", message::listing("/p", 1, {{false, 1, "a"}, {false, 2, "b"}}),
         {R"(directoryListed("/p", [f "a" 1]))"}},
        {"an entry cut before its size is left out", cutBeforeSize, {R"(directoryListed("/p", [d "kept" 0]))"}},
        {"an entry cut inside its name is kept, nameless", cutInName, {R"(directoryListed("/p", [f "kept" 5, f "" 9]))"}},
        {"any nonzero byte is a directory", nonzeroDirectoryByte, {R"(directoryListed("/p", [d "x" 0]))"}},
        {"no count: dropped", pathOnly, {}},
        {"empty body: dropped", message::raw({FileTransferService::SUB_LIST_DIR_RESPONSE}), {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        // Entries are read while the count allows and bytes remain, as the rows with counts above
        // and below the entries present show.
        requester.deliver(c.answer);
        EXPECT_EQ(events.lines(), c.signalLines);
    }
}

TEST_F(FileTransferRequesting, RequestsGoOutAsMessages)
{
    // An empty path still goes out as a listing request, carrying an empty string.
    requester->requestDirectoryListing(QStringLiteral("/home"));
    requester->requestDirectoryListing(QString());
    requester->requestFileDownload(QStringLiteral("/remote/ü"), tree.path("x"));
    EXPECT_EQ(requester.sent(),
              (QStringList{R"(listRequest("/home"))", R"(listRequest(""))", R"(downloadRequest("/remote/ü"))"}));
}

TEST_F(FileTransferRequesting, UploadsSendTheWholeFileWithProgress)
{
    // 70000 bytes split into a full 65536-byte chunk and 4464 bytes. Progress after the first
    // chunk is 65536*100/70000 = 93 by truncation. With the fixture clock at 0 ms, counted as 1
    // ms, the rate is 65536000 bytes per second.
    const QByteArray content = QByteArray(70000, 'u');
    const QString file = tree.file(QStringLiteral("up.bin"), content);
    const QString empty = tree.file(QStringLiteral("empty"), {});

    requester->requestFileUpload(file, QStringLiteral("/remote/up.bin"));
    EXPECT_EQ(requester.sent(), (QStringList{R"(uploadStart("/remote/up.bin", 70000))", "uploadChunk(0, 65536 bytes)",
                                             "uploadChunk(65536, 4464 bytes)", R"(uploadDone("/remote/up.bin"))"}));
    EXPECT_EQ(requester.chunkData(), content);
    // For uploads, each chunk's progress signal comes before its stats; downloads emit them the
    // other way round.
    EXPECT_EQ(events.lines(),
              (QStringList{R"(fileUploadProgress("/remote/up.bin", 93))", "transferStats(65536000, 0, 93)",
                           R"(fileUploadProgress("/remote/up.bin", 100))", "transferStats(70000000, 0, 100)",
                           "fileUploadComplete()"}));

    requester.clear();
    events.clear();
    // An empty file sends start and done with no chunk, and signals only completion.
    requester->requestFileUpload(empty, QStringLiteral("/remote/empty"));
    EXPECT_EQ(requester.sent(), (QStringList{R"(uploadStart("/remote/empty", 0))", R"(uploadDone("/remote/empty"))"}));
    EXPECT_EQ(events.lines(), QStringList{"fileUploadComplete()"});

    const QString missing = tree.path("missing");
    const QString fifo = tree.fifo(QStringLiteral("fifo"));
    const QString directory = tree.directory(QStringLiteral("dir"));
    // A missing file, a FIFO and a directory are each refused before anything is sent.
    for (const QString& local : {missing, fifo, directory}) {
        SCOPED_TRACE(local.toStdString());
        requester.clear();
        events.clear();
        requester->requestFileUpload(local, QStringLiteral("/remote/x"));
        EXPECT_TRUE(requester.sent().isEmpty());
        EXPECT_EQ(events.lines(), QStringList{QStringLiteral(R"(fileError("Cannot open local file: %1"))").arg(local)});
    }
}

TEST_F(FileTransferRequesting, TransferStatsFollowTheClock)
{
    // Rates are measured from the answer, which arrives at 5000 ms.
    requester->requestFileDownload(QStringLiteral("/remote/f"), tree.path("stats"));
    now = 5000ms;
    requester.deliver(message::downloadAnswer(0, 200000));
    struct Step {
        std::chrono::milliseconds at;
        int bytes;
        const char* stats;
    };
    // clang-format off
    const Step steps[] = {
        {5000ms, 1000,  "transferStats(1000000, 0, 0)"},      // 0 ms counts as 1 ms
        {5500ms, 49000, "transferStats(100000, 1, 25)"},      // 50000 bytes in 500 ms; 150000 left
        {7000ms, 50000, "transferStats(50000, 2, 50)"},       // 100000 bytes in 2000 ms
        {9000ms, 0,     "transferStats(25000, 4, 50)"},       // a chunk without data still reports
    };
    // clang-format on
    for (const Step& step : steps) {
        // Each step moves the clock, delivers a chunk and checks the first signal, the stats line.
        // Its middle figure is the bytes left divided by the rate, truncated: 150000 / 100000
        // gives 1.
        SCOPED_TRACE(step.stats);
        now = step.at;
        events.clear();
        requester.deliver(message::downloadChunk(0, QByteArray(step.bytes, 's')));
        EXPECT_EQ(events.lines().first(), step.stats);
    }
}

} // namespace
} // namespace kivanto::test
