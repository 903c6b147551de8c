/*
 * Test helpers for a file transfer service. They build a temporary file tree, owned by a second
 * user when running as root, that holds many kinds of entry; they mount a private tmpfs in a new
 * mount namespace; they build wire messages; and they render any message as one readable line with
 * a reader independent of the service's own. ServiceUnderTest records each message a single
 * service sends, and ServicePair wires a master and a target to each other through queued calls.
 * In both, the send hooks capture pointer-like members by value, so the lists and counters a test
 * reads are the ones the hooks write.
 */
#include "session/FileTransferTestSupport.h"

#include "session/FileTransferWire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivanto::test {

namespace {

// Wraps the bytes in double quotes without escaping, so a name that itself holds a quote shows
// unescaped.
QString quotedBytes(const std::string& text)
{
    return u'"' + QString::fromStdString(text) + u'"';
}

// A message counts as a chunk by its first byte alone. The payload starts after the 5-byte header,
// one sub-type byte and a 4-byte offset. For example, an 8-byte chunk appends bytes 5 to 7, and a
// bare 5-byte chunk is counted but appends nothing. Every message, chunk or not, also adds its
// describe() line.
void record(const Bytes& sent, QStringList& lines, QByteArray* data, int* chunks)
{
    const bool chunk = !sent.empty()
                       && (sent[0] == FileTransferService::SUB_FILE_DOWNLOAD_CHUNK
                           || sent[0] == FileTransferService::SUB_FILE_UPLOAD_CHUNK);
    if (chunk && chunks != nullptr) {
        ++*chunks;
    }
    if (chunk && data != nullptr && sent.size() > 5) {
        data->append(reinterpret_cast<const char*>(sent.data() + 5), qsizetype(sent.size() - 5));
    }
    lines.append(describe(sent));
}

} // namespace

// A TestUser is created only when the effective uid is root; otherwise account stays empty and
// skipReason() explains why.
ActingUser::ActingUser()
{
    if (::geteuid() == 0) {
        account = std::make_unique<TestUser>();
    }
}

QString ActingUser::skipReason() const
{
    return account ? account->skipReason() : QStringLiteral("needs root to act as a second user");
}

// If the temporary directory cannot be made, a failure is recorded and rootPath stays unset.
// Otherwise rootPath is canonicalised so that paths built on it contain no symlinked components.
FileTree::FileTree(const ActingUser& owner)
    : dir(QDir::tempPath() + QStringLiteral("/kivanto-files-XXXXXX"))
    , uid(owner.uid())
    , gid(owner.gid())
{
    if (!dir.isValid()) {
        ADD_FAILURE() << "cannot make a temporary directory";
        return;
    }
    rootPath = QFileInfo(dir.path()).canonicalFilePath();
    own(rootPath);
}

// lchown changes the link itself rather than its target, which matters for links to missing paths
// or to /dev/zero. Without root nothing is chowned, so entries stay owned by the running user.
void FileTree::own(const QString& path) const
{
    if (::geteuid() == 0) {
        EXPECT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    }
}

QString FileTree::file(const QString& relative, const QByteArray& content)
{
    const QString where = path(relative);
    QFile out(where);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << where.toStdString();
    out.write(content);
    out.close();
    own(where);
    return where;
}

// resize extends the empty file with a hole, so files at or just past the size limit take almost
// no disk space.
QString FileTree::sparseFile(const QString& relative, qint64 size)
{
    const QString where = path(relative);
    QFile out(where);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << where.toStdString();
    EXPECT_TRUE(out.resize(size));
    out.close();
    own(where);
    return where;
}

QString FileTree::directory(const QString& relative)
{
    const QString where = path(relative);
    EXPECT_TRUE(QDir().mkpath(where)) << where.toStdString();
    own(where);
    return where;
}

// The target is stored as given and need not exist.
QString FileTree::link(const QString& relative, const QString& target)
{
    const QString where = path(relative);
    EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(where).constData()), 0)
        << where.toStdString();
    own(where);
    return where;
}

// The 0666 mode is reduced by the process umask.
QString FileTree::fifo(const QString& relative)
{
    const QString where = path(relative);
    EXPECT_EQ(::mkfifo(QFile::encodeName(where).constData(), 0666), 0) << where.toStdString();
    own(where);
    return where;
}

// The file deliberately skips own(), so it stays root-owned with exactly the given mode. chown to
// 0:0 only succeeds as root, which is why buildStandard calls this only when the euid is 0.
QString FileTree::rootFile(const QString& relative, const QByteArray& content, mode_t mode)
{
    const QString where = path(relative);
    QFile out(where);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << where.toStdString();
    out.write(content);
    out.close();
    EXPECT_EQ(::chown(QFile::encodeName(where).constData(), 0, 0), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(where).constData(), mode), 0);
    return where;
}

QString FileTree::rootDirectory(const QString& relative, mode_t mode)
{
    const QString where = path(relative);
    EXPECT_TRUE(QDir().mkpath(where)) << where.toStdString();
    EXPECT_EQ(::chown(QFile::encodeName(where).constData(), 0, 0), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(where).constData(), mode), 0);
    return where;
}

// The tree holds regular, empty and hidden files, a 70000-byte file, names differing in case,
// empty and non-empty directories, and links to a directory, a file, a missing path and a device.
// It also holds a fifo and sparse files exactly at and one byte above MaxFileBytes. Root-owned
// entries are added only when running as root.
void FileTree::buildStandard()
{
    file(QStringLiteral("b.txt"), "bee");
    file(QStringLiteral("A.txt"), "a");
    file(QStringLiteral("c.bin"), QByteArray(70000, 'c'));
    file(QStringLiteral("empty.txt"), {});
    file(QStringLiteral(".hidden"), "hidden");
    directory(QStringLiteral("zeta"));
    directory(QStringLiteral("Beta"));
    file(QStringLiteral("Beta/inside.txt"), "inside");
    directory(QStringLiteral("emptydir"));
    link(QStringLiteral("dirlink"), path(QStringLiteral("Beta")));
    link(QStringLiteral("filelink"), path(QStringLiteral("b.txt")));
    link(QStringLiteral("broken"), path(QStringLiteral("nowhere")));
    fifo(QStringLiteral("pipe"));
    sparseFile(QStringLiteral("max.bin"), qint64(FileTransferService::MaxFileBytes));
    sparseFile(QStringLiteral("over.bin"), qint64(FileTransferService::MaxFileBytes) + 1);
    link(QStringLiteral("zero"), QStringLiteral("/dev/zero"));
    if (::geteuid() == 0) {
        rootFile(QStringLiteral("rootonly.txt"), "root's", 0600);
        rootDirectory(QStringLiteral("rootdir"), 0755);
        rootDirectory(QStringLiteral("rootprivate"), 0700);
    }
}

// The current mount namespace and working directory are saved as descriptors so the destructor can
// return to them. unshare then moves the calling thread into a new mount namespace. Any early
// return leaves entered and mounted false. For example, bytes 4096 with owner and group 1000 gives
// the options "size=4096,mode=0755,uid=1000,gid=1000".
PrivateTmpfs::PrivateTmpfs(qint64 bytes, uid_t owner, gid_t group)
{
    if (::geteuid() != 0 || !dir.isValid()) {
        return;
    }
    formerNamespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    formerDirectory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (formerNamespace < 0 || formerDirectory < 0 || ::unshare(CLONE_NEWNS) != 0) {
        return;
    }
    entered = true;
    const QByteArray options =
        QStringLiteral("size=%1,mode=0755,uid=%2,gid=%3").arg(bytes).arg(owner).arg(group).toLatin1();
    // Marking / recursively private first keeps the tmpfs mount from propagating back into the
    // original namespace. The && means the tmpfs is not mounted if that step fails.
    mounted = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
              && ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, options.constData()) == 0;
}

// Only a constructor that reached unshare set entered, so only then are setns and fchdir
// attempted; the descriptors are closed whenever they were opened.
PrivateTmpfs::~PrivateTmpfs()
{
    if (entered) {
        EXPECT_EQ(::setns(formerNamespace, CLONE_NEWNS), 0) << "the thread stays in the private mount namespace";
        EXPECT_EQ(::fchdir(formerDirectory), 0);
    }
    if (formerNamespace >= 0) {
        ::close(formerNamespace);
    }
    if (formerDirectory >= 0) {
        ::close(formerDirectory);
    }
}

// Lists hidden entries and special files too, omitting . and .., sorted by name.
QStringList PrivateTmpfs::entries() const
{
    return QDir(dir.path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

namespace message {

// Builds any byte sequence, including ones no builder below can produce.
Bytes raw(std::initializer_list<std::uint8_t> bytes)
{
    return Bytes(bytes);
}

namespace {

// describe() reads the path back as a 4-byte little-endian length followed by that many bytes.
Bytes withPath(std::uint8_t subType, std::string_view path)
{
    Bytes out{subType};
    writeString(out, path);
    return out;
}

// The layout is the sub-type, a 4-byte offset and the raw data, which is the 5-byte header that
// record() skips.
Bytes chunk(std::uint8_t subType, std::uint32_t offset, const QByteArray& data)
{
    Bytes out{subType};
    writeLE(out, offset);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

Bytes listRequest(std::string_view path)
{
    return withPath(FileTransferService::SUB_LIST_DIR_REQUEST, path);
}

Bytes downloadRequest(std::string_view path)
{
    return withPath(FileTransferService::SUB_FILE_DOWNLOAD_REQUEST, path);
}

Bytes uploadStart(std::string_view path, std::uint64_t size)
{
    Bytes out = withPath(FileTransferService::SUB_FILE_UPLOAD_START, path);
    writeLE(out, size);
    return out;
}

// Without the size, describe() runs out of bytes and shows the message as malformed.
Bytes uploadStartWithoutSize(std::string_view path)
{
    return withPath(FileTransferService::SUB_FILE_UPLOAD_START, path);
}

Bytes uploadChunk(std::uint32_t offset, const QByteArray& data)
{
    return chunk(FileTransferService::SUB_FILE_UPLOAD_CHUNK, offset, data);
}

Bytes uploadDone(std::string_view path)
{
    return withPath(FileTransferService::SUB_FILE_UPLOAD_DONE, path);
}

Bytes error(std::string_view text)
{
    return withPath(FileTransferService::SUB_FILE_ERROR, text);
}

// After the status byte and 8-byte size, describe() reads nothing more, so any non-empty trailing
// makes it malformed.
Bytes downloadAnswer(std::uint8_t status, std::uint64_t size, const QByteArray& trailing)
{
    Bytes out{FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE, status};
    writeLE(out, size);
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
}

Bytes downloadChunk(std::uint32_t offset, const QByteArray& data)
{
    return chunk(FileTransferService::SUB_FILE_DOWNLOAD_CHUNK, offset, data);
}

Bytes downloadDone()
{
    return {FileTransferService::SUB_FILE_DOWNLOAD_DONE};
}

// count is written as given rather than taken from entries.size(), so listings whose count
// disagrees with their entries can be built. Each entry is a flag byte (1 for a directory), a size
// and a name.
Bytes listing(std::string_view path, std::uint32_t count, const std::vector<Entry>& entries)
{
    Bytes out = withPath(FileTransferService::SUB_LIST_DIR_RESPONSE, path);
    writeLE(out, count);
    for (const Entry& entry : entries) {
        out.push_back(entry.isDir ? 1 : 0);
        writeLE(out, entry.size);
        writeString(out, entry.name);
    }
    return out;
}

} // namespace message

// A reader of its own, written plainly from the format, so the tests do not read messages with the code
// under test.
QString describe(const Bytes& message)
{
    // A message with no sub-type byte gets its own rendering rather than malformed().
    if (message.empty()) {
        return QStringLiteral("empty()");
    }
    // body skips the sub-type byte; at is an index into body, and length counts only the bytes
    // after the sub-type.
    const std::uint8_t* body = message.data() + 1;
    const std::size_t length = message.size() - 1;
    std::size_t at = 0;
    // Each reader first checks ok and the bounds. Once a read fails, every later read returns 0 or
    // empty without moving at, so a short message ends as malformed instead of reading past the
    // end.
    const auto u8 = [&](bool& ok) -> std::uint64_t {
        ok = ok && at + 1 <= length;
        return ok ? body[at++] : 0;
    };
    // Little-endian, assembled from the highest byte down: bytes 01 02 00 00 give 2*256+1 = 513.
    const auto u32 = [&](bool& ok) -> std::uint64_t {
        ok = ok && at + 4 <= length;
        std::uint64_t value = 0;
        for (int i = 3; ok && i >= 0; --i) {
            value = value * 256 + body[at + std::size_t(i)];
        }
        at += ok ? 4 : 0;
        return value;
    };
    const auto u64 = [&](bool& ok) -> std::uint64_t {
        ok = ok && at + 8 <= length;
        std::uint64_t value = 0;
        for (int i = 7; ok && i >= 0; --i) {
            value = value * 256 + body[at + std::size_t(i)];
        }
        at += ok ? 8 : 0;
        return value;
    };
    // The 4-byte length is checked against the bytes left before copying, so a length larger than
    // the message fails instead of overreading.
    const auto text = [&](bool& ok) -> std::string {
        const std::uint64_t size = u32(ok);
        ok = ok && at + size <= length;
        if (!ok) {
            return {};
        }
        std::string value(reinterpret_cast<const char*>(body + at), size);
        at += size;
        return value;
    };
    bool ok = true;
    QString line;
    switch (message[0]) {
    case FileTransferService::SUB_LIST_DIR_REQUEST:
        line = QStringLiteral("listRequest(%1)").arg(quotedBytes(text(ok)));
        break;
    case FileTransferService::SUB_LIST_DIR_RESPONSE: {
        const std::string path = text(ok);
        const std::uint64_t count = u32(ok);
        QStringList entries;
        // The loop stops at the first failed read, so a huge count in a short message does not
        // iterate count times.
        for (std::uint64_t i = 0; ok && i < count; ++i) {
            const bool isDir = u8(ok) != 0;
            const std::uint64_t size = u64(ok);
            const std::string name = text(ok);
            entries.append(QStringLiteral("%1 %2 %3").arg(QChar(isDir ? u'd' : u'f')).arg(quotedBytes(name)).arg(size));
        }
        line = QStringLiteral("listing(%1, %2: [%3])").arg(quotedBytes(path)).arg(count).arg(entries.join(u", "));
        break;
    }
    case FileTransferService::SUB_FILE_DOWNLOAD_REQUEST:
        line = QStringLiteral("downloadRequest(%1)").arg(quotedBytes(text(ok)));
        break;
    case FileTransferService::SUB_FILE_DOWNLOAD_RESPONSE: {
        const std::uint64_t status = u8(ok);
        const std::uint64_t size = u64(ok);
        line = QStringLiteral("answer(%1, %2)").arg(status).arg(size);
        break;
    }
    case FileTransferService::SUB_FILE_UPLOAD_START: {
        const std::string path = text(ok);
        const std::uint64_t size = u64(ok);
        line = QStringLiteral("uploadStart(%1, %2)").arg(quotedBytes(path)).arg(size);
        break;
    }
    // The remaining bytes are counted as the payload and then consumed, so chunks never fail the
    // leftover check.
    case FileTransferService::SUB_FILE_UPLOAD_CHUNK:
    case FileTransferService::SUB_FILE_DOWNLOAD_CHUNK: {
        const std::uint64_t offset = u32(ok);
        line = QStringLiteral("%1(%2, %3 bytes)")
                   .arg(message[0] == FileTransferService::SUB_FILE_UPLOAD_CHUNK ? QStringLiteral("uploadChunk")
                                                                                 : QStringLiteral("chunk"))
                   .arg(offset)
                   .arg(length - at);
        at = length;
        break;
    }
    case FileTransferService::SUB_FILE_UPLOAD_DONE:
        line = QStringLiteral("uploadDone(%1)").arg(quotedBytes(text(ok)));
        break;
    case FileTransferService::SUB_FILE_ERROR:
        line = QStringLiteral("error(%1)").arg(quotedBytes(text(ok)));
        break;
    case FileTransferService::SUB_FILE_DOWNLOAD_DONE:
        line = QStringLiteral("done()");
        break;
    // An unknown sub-type is always shown as malformed.
    default:
        ok = false;
        break;
    }
    // Malformed means a read ran short or bytes were left over. At most the first 64 bytes are
    // shown in hex.
    if (!ok || at != length) {
        return QStringLiteral("malformed(%1)")
            .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(message.data()),
                                                qsizetype(std::min<std::size_t>(message.size(), 64)))
                                         .toHex()));
    }
    return line;
}

// keepData is read on every send, so collecting payloads can be switched on or off after
// construction. sentTap, when set, sees each line just after it is recorded. The hook always
// reports Sent, so this side never sees a refused or dropped delivery.
ServiceUnderTest::ServiceUnderTest(FileTransferService::Role role, std::optional<uid_t> user,
                                   const FileTransferService::Options& options)
{
    service = new FileTransferService(
        [lines = lines, data = data, keep = keepData, tap = sentTap](const Bytes& sent) {
            record(sent, *lines, *keep ? data.get() : nullptr, nullptr);
            if (*tap) {
                (*tap)(lines->last());
            }
            return FileTransferService::Delivery::Sent;
        },
        options);
    service->setRole(role);
    service->setDesktopUser(user);
}

ServiceUnderTest::~ServiceUnderTest()
{
    delete service.data();
}

QStringList ServiceUnderTest::sent() const
{
    return *lines;
}

// Filters on the names describe() gives both chunk kinds.
QStringList ServiceUnderTest::sentWithoutChunks() const
{
    QStringList kept;
    for (const QString& line : *lines) {
        if (!line.startsWith(u"chunk(") && !line.startsWith(u"uploadChunk(")) {
            kept.append(line);
        }
    }
    return kept;
}

// Derived as all lines minus the non-chunk lines.
int ServiceUnderTest::chunkCount() const
{
    return int(lines->size() - sentWithoutChunks().size());
}

// Clears both the recorded lines and the collected payload bytes.
void ServiceUnderTest::clear()
{
    lines->clear();
    data->clear();
}

ServicePair::ServicePair(std::optional<uid_t> user)
{
    // Each hook holds the other side by a QPointer: a message for a side already gone is dropped, as the
    // session's hook drops messages once the session has ended.
    auto toTarget = std::make_shared<QPointer<FileTransferService>>();
    // Both peer pointers start empty and are filled only after both services exist, since each
    // hook needs the service built after it.
    auto toMaster = std::make_shared<QPointer<FileTransferService>>();
    // The refuses callback sees the direction prefix plus the described line; a refused message is
    // neither recorded nor delivered. Chunks are only counted, while every other message goes onto
    // wire with its "M> " or "T> " prefix, even if the peer is gone.
    const auto hook = [wire = wire, refuses = refuses](std::shared_ptr<QPointer<FileTransferService>> peer,
                                                       QString from, std::shared_ptr<int> chunks) {
        return [=](const Bytes& sent) {
            if (*refuses && (*refuses)(from + describe(sent))) {
                return FileTransferService::Delivery::Refused;
            }
            QStringList lines;
            record(sent, lines, nullptr, chunks.get());
            if (!lines.first().startsWith(u"chunk(") && !lines.first().startsWith(u"uploadChunk(")) {
                wire->append(from + lines.first());
            }
            FileTransferService* receiver = peer->data();
            if (receiver == nullptr) {
                return FileTransferService::Delivery::Dropped;
            }
            // The bytes are copied into the queued call and handled on a later event-loop turn,
            // never inside the sender's call, so a test must process events for messages to
            // arrive.
            QMetaObject::invokeMethod(
                receiver, [receiver, sent] { receiver->handleIncomingMessage(sent.data(), sent.size()); },
                Qt::QueuedConnection);
            return FileTransferService::Delivery::Sent;
        };
    };
    master = new FileTransferService(hook(toTarget, QStringLiteral("M> "), masterChunks));
    target = new FileTransferService(hook(toMaster, QStringLiteral("T> "), targetChunks));
    *toTarget = target;
    *toMaster = master;
    master->setRole(FileTransferService::Role::Master);
    target->setRole(FileTransferService::Role::Target);
    master->setDesktopUser(user);
    target->setDesktopUser(user);
}

ServicePair::~ServicePair()
{
    delete master.data();
    delete target.data();
}

// A file that cannot be opened reads as a marker text, so comparisons fail with visible output;
// that marker cannot be told apart from a file holding the same text.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<cannot read>");
    }
    return file.readAll();
}

// Removing first means a fresh file is created, replacing an existing symlink rather than writing
// through it. Returns false on an open failure or a short write, and otherwise only if chown and
// then chmod both succeed.
bool putFile(const QString& path, const QByteArray& content, uid_t owner, gid_t group, mode_t mode)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        return false;
    }
    file.close();
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), owner, group) == 0 && ::chmod(name.constData(), mode) == 0;
}

// lstat reports the owner of a link itself; uid_t(-1) is returned when lstat fails.
uid_t ownerOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return static_cast<uid_t>(-1);
    }
    return info.st_uid;
}

} // namespace kivanto::test
