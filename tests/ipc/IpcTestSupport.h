#pragma once

#include "ipc/server/ServiceIpcServer.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {

// Who a program runs as: the setpriv options put in front of it, none for the test's own identity (root).
struct RunAs {
    QStringList setpriv;

    // The user with exactly this group and no supplementary ones.
    static RunAs userAndGroup(uid_t uid, gid_t gid);
    // The user with its primary group and the groups the group database gives it.
    static RunAs userWithItsGroups(uid_t uid, gid_t gid);
};

// The peer (as "KivantoClient" and "KivantoClientX") and the test host, copied into a 0755 temporary
// directory where every test user may run them. Sockets go below it too.
class IpcPrograms {
public:
    IpcPrograms();
    IpcPrograms(const IpcPrograms&) = delete;
    IpcPrograms& operator=(const IpcPrograms&) = delete;

    bool ready() const { return copied; }
    QString root() const { return dir.path(); }
    QString client() const { return dir.filePath(QStringLiteral("KivantoClient")); }
    QString clientX() const { return dir.filePath(QStringLiteral("KivantoClientX")); }
    QString host() const { return dir.filePath(QStringLiteral("kivanto_ipc_test_host")); }
    // Another KivantoClient in `folder` (made below root(), mode 0755, owned by `owner`, who may then remove
    // the copy). Empty when it cannot be made.
    QString clientCopyIn(const QString& folder, uid_t owner = 0) const;

private:
    QTemporaryDir dir;
    bool copied = false;
};

// Segment names of this test process only, removed when the guard goes, whatever the test left.
class SegmentNames {
public:
    SegmentNames();
    ~SegmentNames();
    SegmentNames(const SegmentNames&) = delete;
    SegmentNames& operator=(const SegmentNames&) = delete;

    std::string frame;
    std::string capture;

private:
    static inline std::atomic<int> next{0};
};

// The shared-memory object under `name` as the system has it (/dev/shm); `exists` false when there is none.
struct SegmentFile {
    bool exists = false;
    int mode = 0; // permission bits
    uid_t owner = 0;
    gid_t group = 0;
    ino_t inode = 0;
};
SegmentFile segmentFile(const std::string& name);

// One run of the peer program. Its events arrive while the test runs the event loop (waitFor, or a wait
// below); every wait gives up after 20 s.
class IpcPeer {
public:
    IpcPeer(const QString& program, const QString& socketPath, const RunAs& as, const QStringList& options = {});
    // Kills it when it still runs.
    ~IpcPeer();
    IpcPeer(const IpcPeer&) = delete;
    IpcPeer& operator=(const IpcPeer&) = delete;

    // One line on its stdin: a payload to frame, or "hex:..." (see IpcPeer.cpp).
    void send(const std::string& line);
    // Raw bytes in separate writes, each taken by the service before the next goes out.
    void sendRaw(const std::vector<std::string>& writes);
    // Ends its stdin: without --hold it closes the link.
    void endInput();
    // Called with each event as it is read, also while a service handler runs the event loop.
    void setEventHandler(std::function<void(const nlohmann::json& event)> handler) { onEvent = std::move(handler); }

    std::vector<nlohmann::json> events() const;
    // The "message" of each message event, in order.
    std::vector<nlohmann::json> messages() const;
    std::vector<std::string> messageTypes() const;
    bool hasEvent(const std::string& event) const;
    const nlohmann::json* firstEvent(const std::string& event) const;

    bool waitForEvent(const std::string& event);
    bool waitForMessages(std::size_t count);
    // Until the program has ended.
    bool waitForExit();
    // Its process ID (the peer credentials the service sees), also after it ended.
    qint64 pid() const { return processId; }
    // What it wrote to stderr, for failure messages.
    QString errors();

private:
    void readOutput();

    QProcess process;
    qint64 processId = 0;
    QByteArray pending;
    std::vector<nlohmann::json> received;
    std::function<void(const nlohmann::json& event)> onEvent;
};

// The test host program: the real server with no collaborators, run as the user and group given.
class IpcHost {
public:
    IpcHost(const QString& program, const RunAs& as, const ServiceIpcServer::Options& options);
    ~IpcHost();
    IpcHost(const IpcHost&) = delete;
    IpcHost& operator=(const IpcHost&) = delete;

    // Log texts without time stamp and logger name, each with its level in front ("info: ...").
    std::vector<std::string> lines() const;
    // Texts (without level) that start with `prefix`, from line `from` on.
    std::vector<std::string> textsStartingWith(const std::string& prefix, std::size_t from = 0) const;
    bool waitForText(const std::string& prefix, std::size_t from = 0);
    std::size_t lineCount() const { return received.size(); }
    // Ends its stdin and waits until it has stopped the server and ended.
    bool stop();

private:
    void readOutput();

    QProcess process;
    QByteArray pending;
    std::vector<std::string> received;
};

// "hex:" followed by the bytes of each write in hexadecimal, the writes separated by "|".
std::string hexLine(const std::vector<std::string>& writes);
// A frame as the wire has it: the payload's length little-endian, then the payload.
std::string framed(const std::string& payload);
// Just a length prefix.
std::string lengthPrefix(std::uint32_t length);

} // namespace kivanto::test
