#pragma once

#include "session/FileTransferService.h"
#include "support/TestUser.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto::test {

using Bytes = std::vector<std::uint8_t>;

// The user the services of a test act for: a throw-away account when the test runs as root, else the test's
// own user (the service then acts without switching). Tests about rights need the account and skip without.
class ActingUser {
public:
    ActingUser();
    uid_t uid() const { return account && account->available() ? account->uid() : ::geteuid(); }
    gid_t gid() const { return account && account->available() ? account->gid() : ::getegid(); }
    bool isSeparateAccount() const { return account && account->available(); }
    QString skipReason() const;

private:
    std::unique_ptr<TestUser> account;
};

// A temporary directory for one test, owned by the acting user, with builders for what the tests serve: the
// entries belong to that user unless made as root's. Paths come back absolute.
class FileTree {
public:
    explicit FileTree(const ActingUser& owner);

    QString root() const { return rootPath; }
    QString path(const QString& relative) const { return rootPath + u'/' + relative; }

    QString file(const QString& relative, const QByteArray& content);
    QString sparseFile(const QString& relative, qint64 size);
    QString directory(const QString& relative);
    QString link(const QString& relative, const QString& target);
    QString fifo(const QString& relative);
    // Owned by root:root with the given mode; only when the test runs as root.
    QString rootFile(const QString& relative, const QByteArray& content, mode_t mode);
    QString rootDirectory(const QString& relative, mode_t mode);

    // The whole fixture: plain files and directories (names that sort differently with and without case), a
    // hidden file, a directory link and a file link, a broken link, a FIFO, sparse files of 104857600 and
    // 104857601 bytes, a link to /dev/zero, and, as root, a root-owned 0600 file and 0755 and 0700 directories.
    void buildStandard();

private:
    void own(const QString& path) const;

    QTemporaryDir dir;
    QString rootPath;
    uid_t uid;
    gid_t gid;
};

// A small tmpfs of its own on a fresh directory, owned by `owner`, in a mount namespace that only the calling
// thread enters: neither the machine nor the process's other threads see it. The thread goes back to its
// former namespace (and working directory) when this is destroyed, and the mount goes with the private one.
// Needs root; otherwise ready() is false.
class PrivateTmpfs {
public:
    PrivateTmpfs(qint64 bytes, uid_t owner, gid_t group);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool ready() const { return mounted; }
    QString path(const QString& relative) const { return dir.path() + u'/' + relative; }
    // The names in its root, sorted.
    QStringList entries() const;

private:
    QTemporaryDir dir;
    int formerNamespace = -1;
    int formerDirectory = -1;
    bool entered = false;
    bool mounted = false;
};

// File-transfer messages as a peer writes them.
namespace message {
Bytes raw(std::initializer_list<std::uint8_t> bytes);
Bytes listRequest(std::string_view path);
Bytes downloadRequest(std::string_view path);
Bytes uploadStart(std::string_view path, std::uint64_t size);
Bytes uploadStartWithoutSize(std::string_view path);
Bytes uploadChunk(std::uint32_t offset, const QByteArray& data);
Bytes uploadDone(std::string_view path);
Bytes error(std::string_view text);
Bytes downloadAnswer(std::uint8_t status, std::uint64_t size, const QByteArray& trailing = {});
Bytes downloadChunk(std::uint32_t offset, const QByteArray& data);
Bytes downloadDone();
struct Entry {
    bool isDir;
    std::uint64_t size;
    std::string name;
};
Bytes listing(std::string_view path, std::uint32_t count, const std::vector<Entry>& entries);
} // namespace message

// One file-transfer message as a line: error("..."), listing("/p", 2: [d "sub" 0, f "a.txt" 5]),
// answer(0, 5), chunk(0, 5 bytes), done(), listRequest("/p"), downloadRequest("/p"), uploadStart("/p", 5),
// uploadChunk(0, 5 bytes), uploadDone("/p"), or unknown(<hex>). Paths and texts are shown as sent.
QString describe(const Bytes& message);

// One service with the peer's side played by the test: messages are delivered straight to it, and what it
// sends is kept. Chunk data is kept too unless the test moves files too large for that.
class ServiceUnderTest {
public:
    ServiceUnderTest(FileTransferService::Role role, std::optional<uid_t> user,
                     const FileTransferService::Options& options = {});
    ~ServiceUnderTest();

    FileTransferService& operator*() { return *service; }
    FileTransferService* operator->() { return service; }
    FileTransferService* get() { return service; }

    void deliver(const Bytes& message) { service->handleIncomingMessage(message.data(), message.size()); }
    // The lines of every message sent so far.
    QStringList sent() const;
    // Only the lines that are not chunks.
    QStringList sentWithoutChunks() const;
    QByteArray chunkData() const { return *data; }
    int chunkCount() const;
    void keepChunkData(bool keep) { *keepData = keep; }
    // Called with each message's line right after it was sent.
    void onSent(std::function<void(const QString& line)> tap) { *sentTap = std::move(tap); }
    void clear();

private:
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
    std::shared_ptr<QByteArray> data = std::make_shared<QByteArray>();
    std::shared_ptr<bool> keepData = std::make_shared<bool>(true);
    std::shared_ptr<std::function<void(const QString&)>> sentTap =
        std::make_shared<std::function<void(const QString&)>>();
    QPointer<FileTransferService> service;
};

// Two services back to back, the in-memory transport of these tests: each one's send hook hands the message
// to the other's handleIncomingMessage through a queued call, as the session does after decrypting it. The
// Master asks, the Target serves. Every message is described in `wire` as "M> ..." or "T> ..." (chunks only
// counted, in `chunks`), in the order sent. `refuses`, when set, is asked about each message offered, by that
// description: true makes the link refuse it, and it is neither delivered nor recorded.
class ServicePair {
public:
    explicit ServicePair(std::optional<uid_t> user);
    ~ServicePair();

    QPointer<FileTransferService> master;
    QPointer<FileTransferService> target;
    std::shared_ptr<QStringList> wire = std::make_shared<QStringList>();
    std::shared_ptr<int> masterChunks = std::make_shared<int>(0);
    std::shared_ptr<int> targetChunks = std::make_shared<int>(0);
    std::shared_ptr<std::function<bool(const QString& offered)>> refuses =
        std::make_shared<std::function<bool(const QString&)>>();
};

QByteArray readAll(const QString& path);
// A file made afresh at `path` (an old one removed) with the content, owner, group and mode; as root only.
// False when a step failed.
bool putFile(const QString& path, const QByteArray& content, uid_t owner, gid_t group, mode_t mode);
// The owner of a file (not following a link), or -1.
uid_t ownerOf(const QString& path);

} // namespace kivanto::test
