#include "session/FileTransferService.h"

#include "core/LogText.h"
#include "core/Logging.h"
#include "core/UniqueFd.h"
#include "platform/FsIdentityScope.h"
#include "session/FileTransferFile.h"
#include "session/FileTransferPath.h"
#include "session/FileTransferVolumes.h"
#include "session/FileTransferWire.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivanto {

namespace {

// Texts of the peer's error messages: the serving side sends them, the requesting side tells by them whose
// answer an error is.
const std::string InvalidPath = "Access denied: invalid path";
const std::string CannotOpen = "Cannot open file: ";
const std::string TooLarge = "File too large (max 100 MB): ";
const std::string DirectoryMissing = "Directory does not exist: ";
const std::string ListingTooLarge = "Directory listing too large: ";

// The transport may drain on a thread of its own, which wakes nothing here: a wait for room looks again this often.
constexpr std::chrono::milliseconds RoomCheck{5};
// A link that refuses while it reports room (a relay between connections) is asked at most this seldom; each
// refusal it logs.
constexpr std::chrono::milliseconds MaxRetryDelay{1000};

std::chrono::milliseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::string forLog(std::string_view text)
{
    return escapeForLog(text);
}

std::string forLog(const QString& text)
{
    return escapeForLog(text.toStdString());
}

// Empties a buffer and gives its memory back: a finished transfer must not keep up to 100 MB.
void release(std::vector<std::uint8_t>& buffer)
{
    std::vector<std::uint8_t>().swap(buffer);
}

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0; // bytes, when it was opened
};

// Regular files only. The open never blocks (a FIFO would block it until a writer comes, on the thread that
// runs the whole session), and a device such as /dev/zero, which reports size 0 and never ends, is refused.
OpenedFile openRegular(const QString& path, int flags)
{
    OpenedFile file;
    const QByteArray name = QFile::encodeName(path);
    if (name.contains('\0')) { // the system call would stop at the NUL and open another path than the one checked
        return file;
    }
    file.fd.reset(::open(name.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.fd) {
        return file;
    }
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        file.fd.reset();
        return file;
    }
    file.size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

// Bytes read, 0 at the end, or -1.
ssize_t readSome(int fd, std::uint8_t* into, std::size_t wanted)
{
    ssize_t got = 0;
    do {
        got = ::read(fd, into, wanted);
    } while (got < 0 && errno == EINTR);
    return got;
}

std::vector<std::uint8_t> chunkMessage(std::uint8_t subType, std::uint64_t offset, std::size_t dataBytes)
{
    std::vector<std::uint8_t> message;
    message.reserve(5 + dataBytes);
    message.push_back(subType);
    writeLE(message, static_cast<std::uint32_t>(offset));
    message.resize(5 + dataBytes);
    return message;
}

} // namespace

// Counts a running transfer loop; when the last one returns, a deletion held back meanwhile is asked for again.
class FileTransferService::LoopScope {
public:
    explicit LoopScope(FileTransferService& service)
        : service(service)
    {
        ++service.runningLoops;
    }
    ~LoopScope()
    {
        if (--service.runningLoops == 0 && service.deletionHeld) {
            service.deletionHeld = false;
            service.deleteLater();
        }
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    FileTransferService& service;
};

FileTransferService::FileTransferService(SendHook sendHook, QObject* parent)
    : FileTransferService(std::move(sendHook), Options{}, parent)
{
}

FileTransferService::FileTransferService(SendHook sendHook, const Options& options, QObject* parent)
    : QObject(parent)
    , sendHook(std::move(sendHook))
    , retryTimer(new QTimer(this))
    , retryDelay(RoomCheck)
    , clock(options.clock ? options.clock : steadyNow)
    , mountTable(options.mountTable ? options.mountTable : readMountTable)
    , waitingToSend(options.waitingToSend)
    , linkHasRoom(options.linkHasRoom)
    , chunkBytes(options.chunkBytes)
    , largestMessage(options.largestMessage)
{
    qRegisterMetaType<FileEntry>();
    qRegisterMetaType<QList<FileEntry>>();
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &FileTransferService::offerWaitingMessages);
}

FileTransferService::~FileTransferService()
{
    Q_ASSERT_X(runningLoops == 0, "~FileTransferService", "deleted while a transfer loop runs; use deleteLater()");
}

void FileTransferService::setRole(Role newRole)
{
    role = newRole;
}

void FileTransferService::setDesktopUser(std::optional<uid_t> uid)
{
    desktopUser = uid;
}

bool FileTransferService::event(QEvent* event)
{
    // The session ended while a transfer loop let events run. Deleting now would pull the instance from under
    // that loop, so the loop is told to stop and the deletion waits until it has returned.
    if (event->type() == QEvent::DeferredDelete && runningLoops > 0) {
        stopped = true;
        deletionHeld = true;
        return true;
    }
    return QObject::event(event);
}

void FileTransferService::handleIncomingMessage(const std::uint8_t* data, std::size_t length)
{
    if (data == nullptr || length == 0 || stopped) {
        return;
    }
    const std::uint8_t subType = data[0];
    const std::uint8_t* body = data + 1;
    const std::size_t bodyLength = length - 1;
    switch (subType) {
    case SUB_LIST_DIR_REQUEST:
        handleListDirRequest(body, bodyLength);
        break;
    case SUB_LIST_DIR_RESPONSE:
        handleListDirResponse(body, bodyLength);
        break;
    case SUB_FILE_DOWNLOAD_REQUEST:
        handleFileDownloadRequest(body, bodyLength);
        break;
    case SUB_FILE_DOWNLOAD_RESPONSE:
        handleFileDownloadResponse(body, bodyLength);
        break;
    case SUB_FILE_UPLOAD_START:
        handleFileUploadStart(body, bodyLength);
        break;
    case SUB_FILE_UPLOAD_CHUNK:
        handleFileUploadChunk(body, bodyLength);
        break;
    case SUB_FILE_UPLOAD_DONE:
        handleFileUploadDone(body, bodyLength);
        break;
    case SUB_FILE_ERROR:
        handleFileError(body, bodyLength);
        break;
    case SUB_FILE_DOWNLOAD_CHUNK:
        handleFileDownloadChunk(body, bodyLength);
        break;
    case SUB_FILE_DOWNLOAD_DONE:
        handleFileDownloadDone(body, bodyLength);
        break;
    default:
        spdlog::warn("FileTransfer: unknown sub-type 0x{:02x}", subType);
        break;
    }
}

bool FileTransferService::refusesToServe(std::uint8_t subType) const
{
    if (role == Role::Target) {
        return false;
    }
    spdlog::warn("FileTransfer: the Master serves no files; sub-type {} refused", subType);
    return true;
}

void FileTransferService::sendMessage(std::vector<std::uint8_t> message)
{
    if (!sendHook) {
        return;
    }
    if (waitingMessages.empty()) {
        if (sendHook(message) != Delivery::Refused) {
            return;
        }
    } else if (waitingMessageBytes >= MaxWaitingMessageBytes) {
        // The loops wait until nothing waits before each message of theirs, so this is always an answer.
        if (!std::exchange(dropWarned, true)) {
            spdlog::warn("FileTransfer: {} bytes already wait for the link; answers are dropped until they have gone",
                         waitingMessageBytes);
        }
        return;
    }
    // Behind a refused message, or refused itself: it goes in its turn.
    waitingMessageBytes += message.size();
    waitingMessages.push_back(std::move(message));
    if (!retryTimer->isActive()) {
        retryTimer->start(retryDelay);
    }
}

void FileTransferService::offerWaitingMessages()
{
    while (!waitingMessages.empty()) {
        // While the link holds a lot, asking again would only be refused again.
        if (linkFull()) {
            retryTimer->start(RoomCheck);
            return;
        }
        if (sendHook(waitingMessages.front()) == Delivery::Refused) {
            retryDelay = std::min(retryDelay * 2, MaxRetryDelay);
            retryTimer->start(retryDelay);
            return;
        }
        retryDelay = RoomCheck;
        waitingMessageBytes -= waitingMessages.front().size();
        waitingMessages.pop_front();
    }
    dropWarned = false;
}

// Reading on while the link lags, or while a refused message waits, would hold the rest of the file in memory;
// the events keep running meanwhile.
void FileTransferService::waitForRoom(Room room)
{
    while (!stopped && (!waitingMessages.empty() || (room == Room::InTheLink && linkFull()))) {
        QTimer::singleShot(RoomCheck, this, [] {});
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

bool FileTransferService::linkFull() const
{
    return (waitingToSend && waitingToSend() >= MaxSendAhead) || (linkHasRoom && !linkHasRoom());
}

std::size_t FileTransferService::nextChunkBytes(std::uint64_t left) const
{
    const std::size_t size = chunkBytes ? std::clamp<std::size_t>(chunkBytes(), 1, ChunkBytes) : ChunkBytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
}

void FileTransferService::sendError(std::string_view text)
{
    std::vector<std::uint8_t> message{SUB_FILE_ERROR};
    writeString(message, text);
    sendMessage(std::move(message));
}

// ---- Serving side ----

void FileTransferService::handleListDirRequest(const std::uint8_t* body, std::size_t length)
{
    std::size_t offset = 0;
    const std::string path = readString(body, length, offset);
    spdlog::info("FileTransfer: listing directory '{}'", forLog(path));
    if (refusesToServe(SUB_LIST_DIR_REQUEST)) {
        sendError(InvalidPath);
        return;
    }

    std::vector<std::uint8_t> answer{SUB_LIST_DIR_RESPONSE};
    writeString(answer, path);
    const QString requested = QString::fromStdString(path);
    // The empty path is the volume list; "/" is the root folder like any other.
    const bool volumes = requested.isEmpty() || requested == u"\\";
    const std::string mounts = volumes ? mountTable() : std::string();
    bool refused = false;
    std::string missing;
    {
        const FsIdentityScope scope(desktopUser);
        if (!scope) {
            refused = true;
        } else if (volumes) {
            const QList<FileEntry> entries = listVolumes(mounts);
            writeLE(answer, static_cast<std::uint32_t>(entries.size()));
            for (const FileEntry& volume : entries) {
                answer.push_back(1);
                writeLE(answer, volume.size);
                writeString(answer, volume.name.toStdString());
            }
        } else if (const QString checked = sanitizePath(requested); checked.isEmpty()) {
            refused = true;
        } else if (!QFileInfo(checked).isDir()) {
            missing = DirectoryMissing + path;
        } else if (!UniqueFd(::open(QFile::encodeName(checked).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
            refused = true; // the user may not read it
        } else {
            const QFileInfoList entries = QDir(checked).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                                      QDir::Name | QDir::DirsFirst | QDir::IgnoreCase);
            writeLE(answer, static_cast<std::uint32_t>(entries.size()));
            for (const QFileInfo& entry : entries) {
                const bool isDir = entry.isDir();
                answer.push_back(isDir ? 1 : 0);
                writeLE(answer, isDir ? std::uint64_t(0) : static_cast<std::uint64_t>(entry.size()));
                writeString(answer, entry.fileName().toStdString());
            }
        }
    }
    if (refused) {
        sendError(InvalidPath);
    } else if (!missing.empty()) {
        sendError(missing);
    } else if (largestMessage != 0 && answer.size() > largestMessage) {
        // No link carries it whole, and offered again and again it would hold up every answer behind it.
        spdlog::warn("FileTransfer: listing of '{}' is {} bytes, more than one message carries ({}); refused",
                     forLog(path), answer.size(), largestMessage);
        sendError(ListingTooLarge + path);
    } else {
        sendMessage(std::move(answer));
    }
}

void FileTransferService::handleFileDownloadRequest(const std::uint8_t* body, std::size_t length)
{
    std::size_t offset = 0;
    std::string path = readString(body, length, offset);
    spdlog::info("FileTransfer: serving download request for '{}'", forLog(path));
    if (refusesToServe(SUB_FILE_DOWNLOAD_REQUEST)) {
        sendError(InvalidPath);
        return;
    }
    // A request that came in while another file is served waits: a nested loop would interleave the two
    // files' chunks (the requester cannot tell them apart) and every further request would deepen the stack.
    // One beyond the bound is refused, but in its turn: sent now, the refusal would land among the chunks of
    // the file being served, and the requester, which files answers by their order, would take it for that
    // file's answer. Refusals wait as counts, so no burst of requests can make the waiting grow.
    if (servingDownload) {
        if (waitingDownloads.size() < MaxWaitingTransfers) {
            waitingDownloads.push_back({std::move(path), std::exchange(refusalsAfterWaiting, 0)});
        } else {
            spdlog::warn("FileTransfer: {} downloads already waiting; refusing '{}'", MaxWaitingTransfers,
                         forLog(path));
            ++refusalsAfterWaiting;
        }
        return;
    }

    const LoopScope loop(*this);
    servingDownload = true;
    serveDownload(path);
    while (!stopped) {
        waitForRoom();
        if (stopped) {
            break;
        }
        if (!waitingDownloads.empty()) {
            const WaitingDownload next = std::move(waitingDownloads.front());
            waitingDownloads.pop_front();
            sendRefusals(next.refusalsBefore);
            serveDownload(next.path);
        } else if (refusalsAfterWaiting > 0) {
            sendRefusals(std::exchange(refusalsAfterWaiting, 0));
        } else {
            break;
        }
    }
    waitingDownloads.clear();
    refusalsAfterWaiting = 0;
    servingDownload = false;
}

// A refusal names no path: the requester takes this text as its download's answer when no listing is out,
// and its listing accounting sorts it out when one is.
void FileTransferService::sendRefusals(std::size_t count)
{
    for (; count > 0 && !stopped; --count) {
        sendError(InvalidPath);
        waitForRoom();
    }
}

void FileTransferService::serveDownload(const std::string& path)
{
    OpenedFile file;
    bool allowed = false;
    {
        const FsIdentityScope scope(desktopUser);
        const QString checked = scope ? sanitizePath(QString::fromStdString(path)) : QString();
        allowed = !checked.isEmpty();
        if (allowed) {
            file = openRegular(checked, O_RDONLY);
        }
    }
    if (!allowed) {
        sendError(InvalidPath);
        return;
    }
    if (!file.fd) {
        sendError(CannotOpen + path);
        return;
    }
    if (file.size > MaxFileBytes) {
        sendError(TooLarge + path);
        return;
    }

    std::vector<std::uint8_t> answer{SUB_FILE_DOWNLOAD_RESPONSE, 0};
    writeLE(answer, file.size);
    sendMessage(std::move(answer));

    // Bounded by the size at open: a file that grows meanwhile is not followed.
    std::uint64_t sent = 0;
    while (sent < file.size) {
        const std::size_t wanted = nextChunkBytes(file.size - sent);
        std::vector<std::uint8_t> chunk = chunkMessage(SUB_FILE_DOWNLOAD_CHUNK, sent, wanted);
        const ssize_t got = readSome(file.fd.get(), chunk.data() + 5, wanted);
        if (got <= 0) {
            break;
        }
        chunk.resize(5 + static_cast<std::size_t>(got));
        sendMessage(std::move(chunk));
        sent += static_cast<std::uint64_t>(got);
        QCoreApplication::processEvents();
        waitForRoom();
        if (stopped) {
            spdlog::info("FileTransfer: serving '{}' stopped after {} bytes: the session ended", forLog(path), sent);
            return;
        }
    }
    file.fd.reset();
    sendMessage({SUB_FILE_DOWNLOAD_DONE});
    spdlog::info("FileTransfer: download served '{}' ({} bytes in chunks)", forLog(path), sent);
}

void FileTransferService::handleFileUploadStart(const std::uint8_t* body, std::size_t length)
{
    std::size_t offset = 0;
    const std::string path = readString(body, length, offset);
    if (refusesToServe(SUB_FILE_UPLOAD_START)) {
        sendError("Access denied: invalid upload path");
        return;
    }
    uploadReceivedPath = path;
    uploadRefused = false;
    {
        const FsIdentityScope scope(desktopUser);
        uploadTargetPath = scope ? sanitizePath(QString::fromStdString(path)) : QString();
    }
    if (uploadTargetPath.isEmpty()) {
        sendError("Access denied: invalid upload path");
        return;
    }
    if (length - offset < 8) {
        return;
    }
    const std::uint64_t size = readLE64(body + offset);
    if (size > MaxFileBytes) {
        spdlog::warn("FileTransfer: upload '{}' announces {} bytes, above {}; refused", forLog(path), size,
                     MaxFileBytes);
        refuseUpload();
        return;
    }
    uploadAnnouncedSize = size;
    release(uploadBuffer);
    uploadBuffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, MaxReserveBytes)));
    spdlog::info("FileTransfer: receiving upload '{}' ({} bytes)", forLog(uploadTargetPath), size);
}

void FileTransferService::handleFileUploadChunk(const std::uint8_t* body, std::size_t length)
{
    if (role != Role::Target || length < 4 || uploadRefused) {
        return;
    }
    const std::size_t dataBytes = length - 4;
    if (std::uint64_t(uploadBuffer.size()) + dataBytes > MaxFileBytes) {
        spdlog::warn("FileTransfer: upload '{}' passed {} bytes; refused", forLog(uploadReceivedPath), MaxFileBytes);
        refuseUpload();
        return;
    }
    uploadBuffer.insert(uploadBuffer.end(), body + 4, body + length);
}

// The size error goes out once per upload; its remaining chunks and its done message are then dropped.
void FileTransferService::refuseUpload()
{
    release(uploadBuffer);
    uploadTargetPath.clear();
    uploadAnnouncedSize = 0;
    uploadRefused = true;
    sendError(TooLarge + uploadReceivedPath);
}

void FileTransferService::handleFileUploadDone(const std::uint8_t* body, std::size_t length)
{
    std::size_t offset = 0;
    const std::string path = readString(body, length, offset);
    if (refusesToServe(SUB_FILE_UPLOAD_DONE)) {
        sendError("Access denied: invalid upload path");
        return;
    }
    if (uploadRefused) {
        uploadRefused = false;
        uploadReceivedPath.clear();
        return;
    }

    // The target was checked at the start, but anyone who may write in its directory could have put a link
    // there since: check it again, and open without following a link in its last component.
    QString target;
    Replacement written = Replacement::Failed;
    {
        const FsIdentityScope scope(desktopUser);
        if (!scope) {
            target.clear();
        } else if (!uploadTargetPath.isEmpty()) {
            if (sanitizePath(uploadTargetPath) == uploadTargetPath) {
                target = uploadTargetPath;
            } else {
                logOutsideUserIdentity(spdlog::level::warn,
                                       fmt::format("FileTransfer: upload target '{}' changed since the upload started",
                                                   forLog(uploadTargetPath)));
            }
        } else {
            target = sanitizePath(QString::fromStdString(path));
        }
        if (!target.isEmpty()) {
            written = replaceFileContent(target, uploadBuffer);
        }
    }
    if (target.isEmpty()) {
        sendError("Access denied: invalid upload path");
        return;
    }
    if (written == Replacement::LinkRefused) {
        spdlog::warn("FileTransfer: upload target '{}' is a symbolic link", forLog(target));
        sendError("Access denied: invalid upload path");
        return;
    }
    if (written != Replacement::Written) {
        sendError("Cannot write file: " + target.toStdString());
        return;
    }
    spdlog::info("FileTransfer: received upload -> '{}' ({} bytes)", forLog(target), uploadBuffer.size());
    release(uploadBuffer);
    uploadTargetPath.clear();
    uploadAnnouncedSize = 0;
    uploadReceivedPath.clear();
}

// ---- Requesting side ----

void FileTransferService::requestDirectoryListing(const QString& path)
{
    ++listingsOutstanding;
    std::vector<std::uint8_t> message{SUB_LIST_DIR_REQUEST};
    writeString(message, path.toStdString());
    sendMessage(std::move(message));
    spdlog::info("FileTransfer: requested listing for '{}'", forLog(path));
}

void FileTransferService::requestFileDownload(const QString& remotePath, const QString& localPath)
{
    // The peer's answers name no file: with two requests out, the first file's answer would be taken for the
    // second and written to its local path.
    if (downloadAwaited()) {
        if (waitingDownloadRequests.size() >= MaxWaitingTransfers) {
            spdlog::warn("FileTransfer: {} download requests already waiting; refusing '{}'", MaxWaitingTransfers,
                         forLog(remotePath));
            emit fileError(QStringLiteral("Cannot write to local file: %1").arg(localPath));
            return;
        }
        waitingDownloadRequests.emplace_back(remotePath, localPath);
        return;
    }
    sendDownloadRequest(remotePath, localPath);
}

void FileTransferService::sendDownloadRequest(const QString& remotePath, const QString& localPath)
{
    downloadRemotePath = remotePath;
    downloadLocalPath = localPath;
    downloadExpectedSize = 0;
    release(downloadBuffer);
    downloadState = DownloadState::Requested;
    deniedTakenAsListing = false;
    std::vector<std::uint8_t> message{SUB_FILE_DOWNLOAD_REQUEST};
    writeString(message, remotePath.toStdString());
    sendMessage(std::move(message));
    spdlog::info("FileTransfer: requested download of '{}'", forLog(remotePath));
}

bool FileTransferService::downloadAwaited() const
{
    return downloadState == DownloadState::Requested || downloadState == DownloadState::Receiving;
}

// The answer to the download request out has ended; the next one waiting goes out.
void FileTransferService::requestNextDownload()
{
    if (downloadAwaited() || waitingDownloadRequests.empty()) {
        return;
    }
    const auto [remotePath, localPath] = std::move(waitingDownloadRequests.front());
    waitingDownloadRequests.pop_front();
    sendDownloadRequest(remotePath, localPath);
}

void FileTransferService::requestFileUpload(const QString& localPath, const QString& remotePath)
{
    if (stopped) {
        return;
    }
    if (sendingUpload) {
        if (waitingUploads.size() >= MaxWaitingTransfers) {
            spdlog::warn("FileTransfer: {} uploads already waiting; refusing '{}'", MaxWaitingTransfers,
                         forLog(localPath));
            emit fileError(QStringLiteral("Cannot open local file: %1").arg(localPath));
            return;
        }
        waitingUploads.emplace_back(localPath, remotePath);
        return;
    }

    const LoopScope loop(*this);
    sendingUpload = true;
    sendUpload(localPath, remotePath);
    while (!stopped && !waitingUploads.empty()) {
        waitForRoom();
        if (stopped) {
            break;
        }
        const auto [nextLocal, nextRemote] = std::move(waitingUploads.front());
        waitingUploads.pop_front();
        sendUpload(nextLocal, nextRemote);
    }
    waitingUploads.clear();
    sendingUpload = false;
}

void FileTransferService::sendUpload(const QString& localPath, const QString& remotePath)
{
    OpenedFile file;
    {
        const FsIdentityScope scope(desktopUser);
        if (scope) {
            file = openRegular(localPath, O_RDONLY);
        }
    }
    if (!file.fd) {
        emit fileError(QStringLiteral("Cannot open local file: %1").arg(localPath));
        return;
    }
    totalBytes = static_cast<qint64>(file.size);
    transferredBytes = 0;
    restartClock();

    const std::string remote = remotePath.toStdString();
    std::vector<std::uint8_t> start{SUB_FILE_UPLOAD_START};
    writeString(start, remote);
    writeLE(start, file.size);
    sendMessage(std::move(start));

    std::uint64_t sent = 0;
    while (sent < file.size) {
        const std::size_t wanted = nextChunkBytes(file.size - sent);
        std::vector<std::uint8_t> chunk = chunkMessage(SUB_FILE_UPLOAD_CHUNK, sent, wanted);
        const ssize_t got = readSome(file.fd.get(), chunk.data() + 5, wanted);
        if (got <= 0) {
            break;
        }
        chunk.resize(5 + static_cast<std::size_t>(got));
        sendMessage(std::move(chunk));
        sent += static_cast<std::uint64_t>(got);
        emit fileUploadProgress(remotePath, static_cast<int>(sent * 100 / file.size));
        emitTransferStats(got);
        QCoreApplication::processEvents();
        waitForRoom();
        if (stopped) {
            spdlog::info("FileTransfer: upload to '{}' stopped after {} bytes: the session ended", forLog(remote),
                         sent);
            return;
        }
    }
    file.fd.reset();
    std::vector<std::uint8_t> done{SUB_FILE_UPLOAD_DONE};
    writeString(done, remote);
    sendMessage(std::move(done));
    // Complete means every message has gone to the link, the done message too.
    waitForRoom(Room::ForWaitingMessages);
    if (stopped) {
        spdlog::info("FileTransfer: upload to '{}' stopped before its end went out: the session ended", forLog(remote));
        return;
    }
    spdlog::info("FileTransfer: upload complete '{}' ({} bytes)", forLog(remote), sent);
    emit fileUploadComplete();
}

void FileTransferService::handleListDirResponse(const std::uint8_t* body, std::size_t length)
{
    listingAnswered();
    std::size_t offset = 0;
    const std::string path = readString(body, length, offset);
    if (length - offset < 4) {
        return;
    }
    const std::uint32_t count = readLE32(body + offset);
    offset += 4;
    // The count is the peer's word: entries are collected as they are found, nothing is reserved for it.
    QList<FileEntry> entries;
    while (std::uint64_t(entries.size()) < count && offset < length) {
        const bool isDir = body[offset] != 0;
        offset += 1;
        if (length - offset < 8) {
            break;
        }
        const std::uint64_t size = readLE64(body + offset);
        offset += 8;
        const std::string name = readString(body, length, offset);
        entries.append(FileEntry{QString::fromStdString(name), isDir, size});
    }
    spdlog::info("FileTransfer: received listing for '{}' ({} entries)", forLog(path), entries.size());
    emit directoryListed(QString::fromStdString(path), entries);
}

void FileTransferService::handleFileDownloadResponse(const std::uint8_t* body, std::size_t length)
{
    if (length == 0) {
        return;
    }
    if (!downloadAwaited()) {
        spdlog::warn("FileTransfer: download answer with no download requested — dropping");
        return;
    }
    if (body[0] != 0) {
        emit fileError(QStringLiteral("Remote file download failed"));
        return;
    }
    if (length < 9) {
        return;
    }
    const std::uint64_t size = readLE64(body + 1);
    if (size > MaxFileBytes) {
        abandonDownload();
        requestNextDownload();
        emit fileError(QStringLiteral("Remote file too large: %1 bytes (max %2)").arg(size).arg(MaxFileBytes));
        return;
    }
    downloadExpectedSize = size;
    release(downloadBuffer);
    downloadBuffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, MaxReserveBytes)));
    totalBytes = static_cast<qint64>(size);
    transferredBytes = 0;
    restartClock();
    downloadState = DownloadState::Receiving;
    deniedTakenAsListing = false;
    if (length > 9) {
        downloadBuffer.insert(downloadBuffer.end(), body + 9, body + length);
        emitTransferStats(static_cast<qint64>(length - 9));
        if (downloadBuffer.size() >= downloadExpectedSize) {
            writeDownload();
        }
    }
}

void FileTransferService::handleFileDownloadChunk(const std::uint8_t* body, std::size_t length)
{
    if (length < 4) {
        return;
    }
    if (downloadState != DownloadState::Receiving || downloadExpectedSize == 0) {
        spdlog::warn("FileTransfer: download chunk with no active download — dropping");
        return;
    }
    const std::uint64_t cap = std::min(downloadExpectedSize, MaxFileBytes);
    const std::size_t dataBytes = length - 4;
    if (std::uint64_t(downloadBuffer.size()) + dataBytes > cap) {
        spdlog::warn("FileTransfer: download exceeded cap ({} + {} > {}) — aborting", downloadBuffer.size(), dataBytes,
                     cap);
        abandonDownload();
        requestNextDownload();
        emit fileError(QStringLiteral("Remote file exceeded the allowed transfer size"));
        return;
    }
    downloadBuffer.insert(downloadBuffer.end(), body + 4, body + length);
    emitTransferStats(static_cast<qint64>(dataBytes));
    const std::uint64_t percent = std::min<std::uint64_t>(99, downloadBuffer.size() * 100 / downloadExpectedSize);
    emit fileDownloadProgress(downloadRemotePath, static_cast<int>(percent));
}

void FileTransferService::handleFileDownloadDone(const std::uint8_t*, std::size_t)
{
    // Also a done message of the peer's own making, or one behind a file already written: neither may write.
    if (downloadState != DownloadState::Receiving && downloadState != DownloadState::Unwritten) {
        spdlog::warn("FileTransfer: download done with no active download — dropping");
        return;
    }
    writeDownload();
}

void FileTransferService::writeDownload()
{
    Replacement written = Replacement::Failed;
    {
        const FsIdentityScope scope(desktopUser);
        if (scope) {
            // A local path that is a link is written where it leads, as the user's own write would be.
            const QFileInfo local(downloadLocalPath);
            written =
                replaceFileContent(local.exists() ? local.canonicalFilePath() : downloadLocalPath, downloadBuffer);
        }
    }
    if (written != Replacement::Written) {
        // The peer has sent the whole file: the next request may go out, and until then a later done may still
        // write the buffer.
        downloadState = DownloadState::Unwritten;
        const QString localPath = downloadLocalPath;
        requestNextDownload();
        emit fileError(QStringLiteral("Cannot write to local file: %1").arg(localPath));
        return;
    }
    spdlog::info("FileTransfer: download complete -> '{}' ({} bytes)", forLog(downloadLocalPath),
                 downloadBuffer.size());
    const QString remotePath = std::exchange(downloadRemotePath, {});
    const QString localPath = std::exchange(downloadLocalPath, {});
    abandonDownload();
    requestNextDownload();
    emit fileDownloadProgress(remotePath, 100);
    emit fileDownloadComplete(localPath);
}

void FileTransferService::abandonDownload()
{
    downloadState = DownloadState::None;
    deniedTakenAsListing = false;
    downloadExpectedSize = 0;
    release(downloadBuffer);
    downloadRemotePath.clear();
    downloadLocalPath.clear();
}

void FileTransferService::handleFileError(const std::uint8_t* body, std::size_t length)
{
    std::size_t offset = 0;
    const std::string text = readString(body, length, offset);
    spdlog::error("FileTransfer: remote error: {}", forLog(text));
    if (errorEndsDownload(text)) {
        abandonDownload();
        requestNextDownload();
    }
    emit fileError(QString::fromStdString(text));
}

// Whose answer a peer's error is: the messages name no request. A download's refusals name its path, but for
// "Access denied: invalid path", which a listing gets too. That one is a listing's while a listing is
// outstanding; when more listing answers come than were asked for, it was the download's after all.
bool FileTransferService::errorEndsDownload(const std::string& text)
{
    if (text == InvalidPath) {
        if (listingsOutstanding == 0) {
            return downloadState == DownloadState::Requested;
        }
        --listingsOutstanding;
        deniedTakenAsListing = deniedTakenAsListing || downloadState == DownloadState::Requested;
        return false;
    }
    if (text.starts_with(DirectoryMissing) || text.starts_with(ListingTooLarge)) {
        listingAnswered();
        return false;
    }
    if (downloadState != DownloadState::Requested) {
        return false;
    }
    const std::string remotePath = downloadRemotePath.toStdString();
    return text == CannotOpen + remotePath || text == TooLarge + remotePath;
}

void FileTransferService::listingAnswered()
{
    if (listingsOutstanding > 0) {
        --listingsOutstanding;
        return;
    }
    if (deniedTakenAsListing && downloadState == DownloadState::Requested) {
        abandonDownload();
        requestNextDownload();
    }
}

void FileTransferService::restartClock()
{
    transferStart = clock();
}

void FileTransferService::emitTransferStats(qint64 bytes)
{
    transferredBytes += bytes;
    qint64 elapsedMs = transferStart ? (clock() - *transferStart).count() : 0;
    if (elapsedMs <= 0) {
        elapsedMs = 1;
    }
    const qint64 bytesPerSec = transferredBytes * 1000 / elapsedMs;
    if (totalBytes <= 0) {
        emit transferStats(bytesPerSec, 0, 0);
        return;
    }
    const qint64 percent = transferredBytes * 100 / totalBytes;
    const qint64 etaSeconds = bytesPerSec <= 0 ? 0 : (totalBytes - transferredBytes) / bytesPerSec;
    emit transferStats(bytesPerSec, static_cast<int>(etaSeconds), static_cast<int>(percent));
}

} // namespace kivanto
