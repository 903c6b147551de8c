/*
 * Checks that the file transfer service, though it runs as root, reads, lists and writes files
 * only with the rights of the desktop user it is given, in both roles. Each test builds files with
 * chosen owners, groups and modes, then drives a ServiceUnderTest by delivering wire messages
 * (Target) or calling request methods (Master). It compares the replies the service sent, or the
 * signals it emitted, with the expected printed forms, and afterwards checks content, owner, group
 * and mode on disk. The later tests cover a service with no desktop user, uploads over existing
 * files in a shared folder, and a service that holds its own shared group.
 */
#include "session/FileTransferService.h"
#include "session/FileTransferTestSupport.h"
#include "support/QtPrinters.h"
#include "support/RandomBytes.h"
#include "support/SignalRecorder.h"
#include "support/TestGroup.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kivanto::test {
namespace {

using Role = FileTransferService::Role;

// Paths go into the message builders as std::string; QString::toStdString yields UTF-8.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The service runs as root; every path it touches for the peer or the local client must be one the desktop
// user may touch.
TEST(FileTransferRights, FilesMoveWithTheDesktopUsersRightsOnly)
{
    TimeLimit limit(120);
    ActingUser user;
    // The rights checks only mean something when the acting user is a different account from the
    // one running the test, so otherwise the test is skipped with the helper's reason.
    if (!user.isSeparateAccount()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    FileTree tree(user);
    tree.buildStandard();
    // A 0600 file inside a root-only directory, holding "root's": the user can neither open it nor
    // look into its directory.
    const QString secret = tree.rootFile(QStringLiteral("rootprivate/secret"), "root's", 0600);

    SCOPED_TRACE("serving");
    // A Target that acts for the desktop user's uid, so every path a peer asks for is judged with
    // that user's rights.
    ServiceUnderTest target(Role::Target, user.uid());
    struct Case {
        const char* what;
        std::vector<Bytes> messages;
        // Every message the service sends for the case, in order; an empty list means the case
        // must get no reply at all, as a successful upload does.
        QStringList expected;
    };
    // The tree's root is the prefix of the paths quoted in the expected errors and listings.
    const QString r = tree.root();
    // clang-format off
    const Case cases[] = {
        {"a root-only file", {message::downloadRequest(utf8(tree.path("rootonly.txt")))},
         {QStringLiteral(R"(error("Cannot open file: %1/rootonly.txt"))").arg(r)}},
        {"a file in a root-only directory", {message::downloadRequest(utf8(secret))},
         {QStringLiteral(R"(error("Cannot open file: %1"))").arg(secret)}},
        {"a root-only directory", {message::listRequest(utf8(tree.path("rootprivate")))},
         {R"(error("Access denied: invalid path"))"}},
        {"the user's own file", {message::downloadRequest(utf8(tree.path("b.txt")))},
         {"answer(0, 3)", "chunk(0, 3 bytes)", "done()"}},
        {"the user's own directory", {message::listRequest(utf8(tree.path("Beta")))},
         {QStringLiteral(R"(listing("%1/Beta", 1: [f "inside.txt" 6]))").arg(r)}},
        {"an upload into a root-owned directory", {message::uploadStart(utf8(tree.path("rootdir/new.txt")), 1),
         message::uploadChunk(0, "x"), message::uploadDone(utf8(tree.path("rootdir/new.txt")))},
         {QStringLiteral(R"(error("Cannot write file: %1/rootdir/new.txt"))").arg(r)}},
        {"an upload over a root-only file", {message::uploadStart(utf8(tree.path("rootonly.txt")), 1),
         message::uploadChunk(0, "x"), message::uploadDone(utf8(tree.path("rootonly.txt")))},
         {QStringLiteral(R"(error("Cannot write file: %1/rootonly.txt"))").arg(r)}},
        {"an upload into the user's directory", {message::uploadStart(utf8(tree.path("Beta/up.txt")), 2),
         message::uploadChunk(0, "up"), message::uploadDone(utf8(tree.path("Beta/up.txt")))}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that each comparison sees only the replies to that case's own
        // messages.
        target.clear();
        for (const Bytes& m : c.messages) {
            target.deliver(m);
        }
        EXPECT_EQ(target.sent(), c.expected);
    }
    // The refused uploads changed nothing on disk, while the allowed one was written and belongs
    // to the user's uid and gid, which shows the write was made as that user and not as root.
    EXPECT_FALSE(QFileInfo::exists(tree.path("rootdir/new.txt")));
    EXPECT_EQ(readAll(tree.path("rootonly.txt")), "root's");
    EXPECT_EQ(readAll(tree.path("Beta/up.txt")), "up");
    const QFileInfo uploaded(tree.path("Beta/up.txt"));
    EXPECT_EQ(uploaded.ownerId(), user.uid());
    EXPECT_EQ(uploaded.groupId(), user.gid());

    SCOPED_TRACE("requesting");
    // The requesting side with the same user: local files it writes or reads must also be ones the
    // user may touch.
    ServiceUnderTest requester(Role::Master, user.uid());
    SignalRecorder events(*requester);
    const QString rootPlace = tree.path("rootdir/downloaded.txt");
    // The download goes to a root-owned directory, so the failure only shows once the answer's
    // bytes have to be written locally.
    requester->requestFileDownload(QStringLiteral("/remote/f"), rootPlace);
    requester.deliver(message::downloadAnswer(0, 3, "abc"));
    // Only the last signal is checked, since the answer may emit other signals before the error.
    EXPECT_EQ(events.lines().last(), QStringLiteral(R"(fileError("Cannot write to local file: %1"))").arg(rootPlace));
    EXPECT_FALSE(QFileInfo::exists(rootPlace));

    events.clear();
    // Reading a root-only local file must fail before anything is sent.
    requester->requestFileUpload(tree.path("rootonly.txt"), QStringLiteral("/remote/stolen"));
    EXPECT_EQ(events.lines(),
              QStringList{QStringLiteral(R"(fileError("Cannot open local file: %1/rootonly.txt"))").arg(r)});
    // Only the earlier download request was sent; the refused upload put nothing on the wire.
    EXPECT_EQ(requester.sent(), QStringList{R"(downloadRequest("/remote/f"))"});
}

TEST(FileTransferRights, WithoutADesktopUserEverythingIsRefused)
{
    TimeLimit limit(60);
    ActingUser owner;
    FileTree tree(owner);
    tree.buildStandard();
    const QString denied = QStringLiteral(R"(error("Access denied: invalid path"))");
    const QString uploadDenied = QStringLiteral(R"(error("Access denied: invalid upload path"))");

    // With no desktop user (nullopt) the Target has nobody whose rights it could use.
    ServiceUnderTest target(Role::Target, std::nullopt);
    target.deliver(message::listRequest("/"));
    target.deliver(message::listRequest(utf8(tree.root())));
    target.deliver(message::downloadRequest(utf8(tree.path("b.txt"))));
    target.deliver(message::uploadStart(utf8(tree.path("new.txt")), 1));
    target.deliver(message::uploadChunk(0, "x"));
    target.deliver(message::uploadDone(utf8(tree.path("new.txt"))));
    // Six messages give five replies: the listings and the download get the path error, the upload
    // start and done get the upload error, and the chunk gets no reply.
    EXPECT_EQ(target.sent(), (QStringList{denied, denied, denied, uploadDenied, uploadDenied}));
    EXPECT_FALSE(QFileInfo::exists(tree.path("new.txt")));

    // The clock is held at zero so that the transfer statistics line has a fixed form.
    ServiceUnderTest requester(Role::Master, std::nullopt, {.clock = [] { return std::chrono::milliseconds(0); }});
    SignalRecorder events(*requester);
    const QString local = tree.path("out.txt");
    requester->requestFileDownload(QStringLiteral("/remote/f"), local);
    requester.deliver(message::downloadAnswer(0, 1, "x"));
    requester->requestFileUpload(tree.path("b.txt"), QStringLiteral("/remote/b"));
    // The download answer first produces a statistics signal, then the local write fails; the
    // upload fails on opening the local file, and nothing past the first download request is sent.
    EXPECT_EQ(events.lines(),
              (QStringList{"transferStats(1000, 0, 100)",
                           QStringLiteral(R"(fileError("Cannot write to local file: %1"))").arg(local),
                           QStringLiteral(R"(fileError("Cannot open local file: %1"))").arg(tree.path("b.txt"))}));
    EXPECT_EQ(requester.sent(), QStringList{R"(downloadRequest("/remote/f"))"});
    EXPECT_FALSE(QFileInfo::exists(local));
}

// In a folder a team shares, an upload over a file must leave it whose it was: a file that became the
// uploader's, in the uploader's own group, would be closed to its owner and to the team.
TEST(FileTransferRights, AnUploadLeavesTheTargetWithItsOwnerGroupAndMode)
{
    TimeLimit limit(120);
    TestGroup team;
    // A group the uploader does not belong to, used to show that a file's group is kept even when
    // the uploader could not have given it.
    TestGroup elsewhere; // a group the uploader is not in
    if (!team.available() || !elsewhere.available()) {
        GTEST_SKIP() << (team.available() ? elsewhere : team).skipReason().toStdString();
    }
    TestUser uploader({team.name()});
    TestUser member({team.name()});
    if (!uploader.available() || !member.available()) {
        GTEST_SKIP() << (uploader.available() ? member : uploader).skipReason().toStdString();
    }
    // The disk is a 262144-byte tmpfs owned by the team member and the team's group: fits is 65536
    // bytes (a quarter) and tooLarge is 1048576 bytes (four times the disk), so tooLarge can never
    // be written.
    constexpr qint64 DiskBytes = 262144;
    PrivateTmpfs disk(DiskBytes, member.uid(), team.gid());
    ASSERT_TRUE(disk.ready());
    const QString folder = disk.path(QString());
    // With 0770 the folder is open to the owner and the whole team, as a shared team folder is.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0770), 0);
    const QString target = disk.path(QStringLiteral("shared.txt"));
    const QString refused = QStringLiteral(R"(error("Cannot write file: %1"))").arg(target);
    const QByteArray old = "the old content";
    const QByteArray fits = randomBytes(DiskBytes / 4, 8);
    const QByteArray tooLarge = randomBytes(4 * DiskBytes, 9);

    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        QByteArray content;
        // Empty when the upload is written and no reply is sent.
        QString answer; // none when written
        QByteArray after;
    };
    // clang-format off
    const Case cases[] = {
        {"the uploader's own file, in the uploader's group", uploader.uid(), uploader.gid(), 0640, fits, {}, fits},
        {"the uploader's own file, in the team's group", uploader.uid(), team.gid(), 0660, fits, {}, fits},
        {"a team member's file the team may write", member.uid(), team.gid(), 0660, fits, {}, fits},
        {"a team member's file the team may only read", member.uid(), team.gid(), 0640, fits, refused, old},
        {"the uploader's own file, in a group the uploader is not in", uploader.uid(), elsewhere.gid(), 0664, fits,
         refused, old},
        {"the uploader's own read-only file", uploader.uid(), team.gid(), 0440, fits, refused, old},
        {"the uploader's own file, with no room for the upload", uploader.uid(), team.gid(), 0660, tooLarge, refused,
         old},
        {"a team member's file, with no room for the upload", member.uid(), team.gid(), 0660, tooLarge, refused, old},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same old content with the case's own owner, group and mode.
        ASSERT_TRUE(putFile(target, old, c.owner, c.group, c.mode));
        // A fresh Target per case, acting as the uploader, so no upload state carries over between
        // cases.
        ServiceUnderTest receiver(Role::Target, uploader.uid());
        receiver.deliver(message::uploadStart(utf8(target), std::uint64_t(c.content.size())));
        // The content is cut into 65536-byte chunks at their byte offsets: fits is one chunk at 0,
        // tooLarge is sixteen chunks from 0 to 983040.
        for (qsizetype at = 0; at < c.content.size(); at += qsizetype(FileTransferService::ChunkBytes)) {
            receiver.deliver(message::uploadChunk(std::uint32_t(at), c.content.mid(at, 65536)));
        }
        receiver.deliver(message::uploadDone(utf8(target)));

        // The joined replies are empty on success and the single write error on refusal.
        EXPECT_EQ(receiver.sent().join(u'\n'), c.answer);
        // The failed cases must keep the old content whole, not a partial or truncated write.
        EXPECT_TRUE(readAll(target) == c.after) << readAll(target).size() << " bytes";
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
        EXPECT_EQ(info.st_gid, c.group);
        // The full permission bits, set-id and sticky included, must match the mode the file had
        // before.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        // The only entry left on the disk is the target, so a write leaves no extra file behind.
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("shared.txt")});
    }
}

// The service runs with the group its desktop users share (the unit's Group=), which reads its log and its
// shared memory. A member's peer must not reach them: files move without that group.
TEST(FileTransferRights, TheServicesOwnFilesStayClosedToThePeer)
{
    TimeLimit limit(60);
    TestGroup serviceGroup;
    if (!serviceGroup.available()) {
        GTEST_SKIP() << serviceGroup.skipReason().toStdString();
    }
    TestUser user({serviceGroup.name()});
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The canonical path resolves any link in the temporary directory's path, so the paths in the
    // expected errors match the ones the service reports.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    // 0755 lets the user reach the entries, so each answer depends only on the entry's own mode.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
    // Creates each entry as root in the service's group with the given mode: log and frame can be
    // read only through the group, the folder opened only through it, and readable.txt by anyone.
    const auto make = [&](const QString& name, mode_t mode, bool folder) {
        const QString path = root + u'/' + name;
        if (folder) {
            EXPECT_TRUE(QDir().mkdir(path));
        } else {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("the service's");
        }
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), 0, serviceGroup.gid()), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path.toStdString();
    };
    const std::string log = make(QStringLiteral("service.log"), 0640, false);
    const std::string frame = make(QStringLiteral("kivanto_frame"), 0660, false);
    const std::string folder = make(QStringLiteral("kivanto"), 0750, true);
    const std::string open = make(QStringLiteral("readable.txt"), 0644, false);

    // The thread takes the service group as its effective group, as the service holds it; the
    // refusals then show that group is not used on the peer's behalf.
    const ThreadEffectiveGroup asTheService(serviceGroup.gid());
    ASSERT_TRUE(asTheService.changed());
    ServiceUnderTest target(FileTransferService::Role::Target, user.uid());
    struct Case {
        Bytes request;
        QStringList expected;
    };
    // Of the four entries only the world-readable file is served: "the service's" is 13 bytes,
    // hence answer(0, 13) and one chunk of 13 bytes.
    const Case cases[] = {
        {message::downloadRequest(log), {QString::fromStdString(R"(error("Cannot open file: )" + log + R"("))")}},
        {message::downloadRequest(frame), {QString::fromStdString(R"(error("Cannot open file: )" + frame + R"("))")}},
        {message::listRequest(folder), {R"(error("Access denied: invalid path"))"}},
        {message::downloadRequest(open), {"answer(0, 13)", "chunk(0, 13 bytes)", "done()"}},
    };
    for (const Case& c : cases) {
        // The request's described form names the failing case.
        SCOPED_TRACE(describe(c.request).toStdString());
        target.clear();
        target.deliver(c.request);
        EXPECT_EQ(target.sent(), c.expected);
    }
}

} // namespace
} // namespace kivanto::test
