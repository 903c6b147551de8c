#pragma once

#include "core/FileEntry.h"

#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTimer;

namespace kivanto {

// File transfer of one session, in both directions. Serving: answers the peer's listing, download and upload
// requests (on the Target only). Requesting: asks the peer for listings and files for the local desktop
// client, in either role. Every message is one sub-type byte and its body; the session carries it as the
// payload of a control message of type 5 and hands received payloads to handleIncomingMessage.
//
// Rights: every path operation (the path check, listings, opening a file, for the peer's paths and the local
// client's alike) runs with the file-system identity of the desktop user given to setDesktopUser, never the
// service's. Without a user everything is refused.
//
// Order: the messages name no transfer, so answers must come in the order of their requests. Requesting, at
// most one download is out at a time; later requests wait in order (at most 64) until its answer has ended.
// Serving, a download request that comes while a file is served waits in order (at most 64), and so does the
// refusal of one beyond those ("Access denied: invalid path"), so every request gets its answer in its turn
// and nothing comes between the chunks of a file and its done message. Listings are answered at once, also
// while a file is served.
//
// Files written (uploads received, downloads fetched) replace their target only once wholly on disk, and keep
// its owner, group and mode; another user's file is written in place, so that it stays theirs.
//
// Refused sends: a message the link refuses (the send hook answers Refused) is kept, and so is every message made
// after it, and offered again in order once the link has room: nothing is skipped, so a file never arrives short.
// The transfer loops read on only once what they sent has gone. Answers made while messages wait are kept too, up
// to MaxWaitingMessageBytes; past it one is dropped with a warning (only a peer that keeps asking while the link
// takes nothing gets there). A listing too large for one message is never offered: its request is answered with
// the error "Directory listing too large: " and the path.
//
// Sharing the link: a transfer reads its next chunk only once the link has room (Options::linkHasRoom: what waits
// in front of the link takes it little time) and less than MaxSendAhead waits on the control channel, and cuts it
// to the size the link takes in that little time (Options::chunkBytes), so chat and input sent meanwhile wait
// behind no more than that.
//
// Threads and lifetime: lives on the service's main thread. Serving a download and sending an upload let the
// event loop run after each chunk, and while the link has no room or a refused message waits; one transfer of each
// kind runs at a time and later ones wait in order. The owner deletes the
// instance with deleteLater(): a deletion that arrives while a transfer loop runs is held back, the loop stops after
// the chunk during which it came, and the instance goes once the loops have returned. Deleting it directly while a loop
// runs is a bug.
class FileTransferService : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint8_t SUB_LIST_DIR_REQUEST = 1;
    static constexpr std::uint8_t SUB_LIST_DIR_RESPONSE = 2;
    static constexpr std::uint8_t SUB_FILE_DOWNLOAD_REQUEST = 3;
    static constexpr std::uint8_t SUB_FILE_DOWNLOAD_RESPONSE = 4;
    static constexpr std::uint8_t SUB_FILE_UPLOAD_START = 5;
    static constexpr std::uint8_t SUB_FILE_UPLOAD_CHUNK = 6;
    static constexpr std::uint8_t SUB_FILE_UPLOAD_DONE = 7;
    static constexpr std::uint8_t SUB_FILE_ERROR = 8;
    static constexpr std::uint8_t SUB_FILE_DOWNLOAD_CHUNK = 9;
    static constexpr std::uint8_t SUB_FILE_DOWNLOAD_DONE = 10;

    static constexpr std::uint64_t MaxFileBytes = 104857600; // largest file served, fetched or received
    static constexpr std::size_t ChunkBytes = 65536;         // data bytes per chunk message
    static constexpr std::size_t MaxReserveBytes = 67108864; // room reserved ahead for a transfer, 64 MiB
    static constexpr std::size_t MaxWaitingTransfers = 64;   // per kind, behind the running one
    // A transfer loop reads its next chunk only while less than this waits in front of the link.
    static constexpr std::size_t MaxSendAhead = 4194304;
    // Refused messages and those made behind them that wait here; one largest message.
    static constexpr std::size_t MaxWaitingMessageBytes = 16777216;

    // What the send hook did with a message. Refused: the link has no room for it now, and the same message is
    // offered again later. Dropped: it will never go (the session is over); nothing is offered again.
    enum class Delivery { Sent, Refused, Dropped };
    using SendHook = std::function<Delivery(const std::vector<std::uint8_t>& message)>;

    // Only the Target serves its peer; the Master's interface is the only one that asks for files.
    enum class Role { Master, Target };

    struct Options {
        // Monotonic time for the transfer statistics; the steady clock when empty.
        std::function<std::chrono::milliseconds()> clock{};
        // The text of the mount table the volume list is made from; the process's own when empty.
        std::function<std::string()> mountTable{};
        // Bytes of the control channel not yet taken by the network; without it no byte count holds the loops.
        std::function<std::size_t()> waitingToSend{};
        // Whether the link takes another chunk now; without it only the byte count decides.
        std::function<bool()> linkHasRoom{};
        // The data bytes of the next chunk, at most ChunkBytes; ChunkBytes without it.
        std::function<std::size_t()> chunkBytes{};
        // The largest message the send hook can carry whole; without a bound when 0.
        std::size_t largestMessage = 0;
    };

    explicit FileTransferService(SendHook sendHook, QObject* parent = nullptr);
    FileTransferService(SendHook sendHook, const Options& options, QObject* parent = nullptr);
    ~FileTransferService() override;

    // Until told otherwise an instance acts as the Master: it serves nothing.
    void setRole(Role role);
    // The user whose desktop client the service admitted; std::nullopt when there is none.
    void setDesktopUser(std::optional<uid_t> uid);

    // One file-transfer message from the peer: the sub-type byte and the body.
    void handleIncomingMessage(const std::uint8_t* data, std::size_t length);

    void requestDirectoryListing(const QString& path);
    // Goes out at once when no download is out, else once the answers before it have ended.
    void requestFileDownload(const QString& remotePath, const QString& localPath);
    // Sends the whole local file before it returns; one asked for while an upload runs is sent after it.
    void requestFileUpload(const QString& localPath, const QString& remotePath);

signals:
    void directoryListed(const QString& path, const QList<kivanto::FileEntry>& entries);
    void fileDownloadProgress(const QString& path, int percent);
    void fileDownloadComplete(const QString& localPath);
    void fileUploadProgress(const QString& path, int percent);
    void fileUploadComplete();
    void fileError(const QString& error);
    void transferStats(qint64 bytesPerSec, int etaSeconds, int percent);

protected:
    bool event(QEvent* event) override;

private:
    // Unwritten: the whole file came but could not be written; the buffer waits for another done.
    enum class DownloadState { None, Requested, Receiving, Unwritten };
    class LoopScope;

    // Serving side.
    void handleListDirRequest(const std::uint8_t* body, std::size_t length);
    void handleFileDownloadRequest(const std::uint8_t* body, std::size_t length);
    void handleFileUploadStart(const std::uint8_t* body, std::size_t length);
    void handleFileUploadChunk(const std::uint8_t* body, std::size_t length);
    void handleFileUploadDone(const std::uint8_t* body, std::size_t length);
    void serveDownload(const std::string& path);
    void sendRefusals(std::size_t count);
    void refuseUpload();
    // Requesting side.
    void handleListDirResponse(const std::uint8_t* body, std::size_t length);
    void handleFileDownloadResponse(const std::uint8_t* body, std::size_t length);
    void handleFileError(const std::uint8_t* body, std::size_t length);
    void handleFileDownloadChunk(const std::uint8_t* body, std::size_t length);
    void handleFileDownloadDone(const std::uint8_t* body, std::size_t length);
    void sendDownloadRequest(const QString& remotePath, const QString& localPath);
    bool downloadAwaited() const;
    void requestNextDownload();
    void writeDownload();
    void abandonDownload();
    bool errorEndsDownload(const std::string& text);
    void listingAnswered();
    void sendUpload(const QString& localPath, const QString& remotePath);

    void sendMessage(std::vector<std::uint8_t> message);
    void offerWaitingMessages();
    // Runs events until no refused message waits and, for InTheLink, the link has room.
    enum class Room { ForWaitingMessages, InTheLink };
    void waitForRoom(Room room = Room::InTheLink);
    bool linkFull() const;
    std::size_t nextChunkBytes(std::uint64_t left) const;
    void sendError(std::string_view text);
    void emitTransferStats(qint64 bytes);
    void restartClock();
    bool refusesToServe(std::uint8_t subType) const;

    SendHook sendHook;
    std::deque<std::vector<std::uint8_t>> waitingMessages; // refused, and all made after, in order
    std::size_t waitingMessageBytes = 0;
    QTimer* retryTimer;                   // offers the waiting messages again
    std::chrono::milliseconds retryDelay; // grows while the link refuses with room to spare
    bool dropWarned = false;              // one warning per run of dropped answers
    QString downloadLocalPath;
    QString downloadRemotePath;
    std::uint64_t downloadExpectedSize = 0; // 0: no data expected
    std::vector<std::uint8_t> downloadBuffer;
    QString uploadTargetPath;
    std::uint64_t uploadAnnouncedSize = 0;
    std::vector<std::uint8_t> uploadBuffer;
    std::optional<std::chrono::milliseconds> transferStart; // the transfer clock; empty until a transfer starts
    qint64 transferredBytes = 0;
    qint64 totalBytes = 0;

    std::function<std::chrono::milliseconds()> clock;
    std::function<std::string()> mountTable;
    std::function<std::size_t()> waitingToSend;
    std::function<bool()> linkHasRoom;
    std::function<std::size_t()> chunkBytes;
    std::size_t largestMessage;
    Role role = Role::Master;
    std::optional<uid_t> desktopUser;
    DownloadState downloadState = DownloadState::None;
    std::deque<std::pair<QString, QString>> waitingDownloadRequests; // remote path, local path
    int listingsOutstanding = 0;
    bool deniedTakenAsListing = false; // an "Access denied" went to a listing while a download was requested
    std::string uploadReceivedPath;    // the last upload start's path as it came, for the size error
    bool uploadRefused = false;        // its size error went out: the rest of that upload is dropped
    bool servingDownload = false;
    struct WaitingDownload {
        std::string path;
        std::size_t refusalsBefore; // requests refused after the one before it, answered in their turn
    };
    std::deque<WaitingDownload> waitingDownloads; // in request order
    std::size_t refusalsAfterWaiting = 0;         // requests refused after the last one waiting
    bool sendingUpload = false;
    std::deque<std::pair<QString, QString>> waitingUploads; // local path, remote path
    int runningLoops = 0;
    bool stopped = false;      // a deletion came during a transfer loop: no more chunks, nothing new
    bool deletionHeld = false; // ... and is done once the loops have returned
};

} // namespace kivanto
