/*
 * Runs the IPC client programs and the test host as child processes, optionally under another user
 * and group through setpriv, and collects what they print. IpcPrograms copies the built programs
 * into a temporary directory with mode 0755, and SegmentNames hands out shared-memory names that
 * are unique per process and unlinks them when destroyed. IpcPeer parses each stdout line of a
 * client as a JSON event, while IpcHost reduces each spdlog line of the host to "level: text".
 * Both wait through waitFor or waitForEnd with one shared 20-second limit, and hexLine,
 * lengthPrefix and framed build the raw byte writes a peer can be told to send.
 */
#include "ipc/IpcTestSupport.h"

#include "support/ChildProcess.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace kivanto::test {

namespace {

// Upper bound for every wait here: waitForEvent, waitForMessages, waitForExit, waitForText and
// stop all pass it.
constexpr std::chrono::seconds WaitLimit{20};

bool copyProgram(const QString& from, const QString& to, uid_t owner)
{
    // QFile::copy refuses to overwrite an existing file, so any earlier copy is removed first.
    QFile::remove(to);
    // The gid of -1 leaves the file's group unchanged; only the owner is set.
    return QFile::copy(from, to) && ::chmod(QFile::encodeName(to).constData(), 0755) == 0
           && ::chown(QFile::encodeName(to).constData(), owner, static_cast<gid_t>(-1)) == 0;
}

void startThrough(QProcess& process, const RunAs& as, const QString& program, const QStringList& arguments)
{
    if (as.setpriv.isEmpty()) {
        process.start(program, arguments);
    } else {
        // The "--" ends setpriv's own options, so the program's arguments are never read as
        // setpriv options.
        process.start(QStringLiteral("setpriv"), as.setpriv + QStringList{QStringLiteral("--"), program} + arguments);
    }
}

void finish(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    // Closing stdin lets a host end by itself; it is only killed if it has not exited after 10
    // seconds.
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace

RunAs RunAs::userAndGroup(uid_t uid, gid_t gid)
{
    // --clear-groups drops every supplementary group, so the child has only gid, whereas
    // userWithItsGroups uses --init-groups to give it the user's own groups.
    return {{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
             QStringLiteral("--clear-groups")}};
}

RunAs RunAs::userWithItsGroups(uid_t uid, gid_t gid)
{
    return {{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
             QStringLiteral("--init-groups")}};
}

IpcPrograms::IpcPrograms()
{
    // The && chain stops at the first failing step, so copied is true only when the directory
    // exists, is 0755 and all three programs were copied with owner 0.
    copied = dir.isValid() && ::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0
             && copyProgram(QStringLiteral(KIVANTO_IPC_PEER), client(), 0)
             && copyProgram(QStringLiteral(KIVANTO_IPC_PEER_X), clientX(), 0)
             && copyProgram(QStringLiteral(KIVANTO_IPC_TEST_HOST), host(), 0);
}

QString IpcPrograms::clientCopyIn(const QString& folder, uid_t owner) const
{
    const QString path = dir.filePath(folder);
    // Any failure to create, chmod or chown the folder yields an empty path; a failed copy yields
    // one as well.
    if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0755) != 0
        || ::chown(QFile::encodeName(path).constData(), owner, static_cast<gid_t>(-1)) != 0) {
        return {};
    }
    const QString copy = path + QStringLiteral("/KivantoClient");
    return copyProgram(QStringLiteral(KIVANTO_IPC_PEER), copy, owner) ? copy : QString();
}

SegmentNames::SegmentNames()
{
    // The leading "/" is the form shm_open names take; the pid and the static counter next keep
    // names apart across processes and instances, e.g. pid 4242 with next at 0 gives
    // "/kivanto_ipc_test_4242_0_frame".
    const std::string stem = "/kivanto_ipc_test_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    frame = stem + "_frame";
    capture = stem + "_capture";
}

SegmentNames::~SegmentNames()
{
    ::shm_unlink(frame.c_str());
    ::shm_unlink(capture.c_str());
}

SegmentFile segmentFile(const std::string& name)
{
    struct stat info {};
    // Linux shows POSIX shared memory as files under /dev/shm, so stat there reports the segment;
    // a missing one yields a default SegmentFile.
    if (::stat(("/dev/shm" + name).c_str(), &info) != 0) {
        return {};
    }
    // Masking with 07777 keeps the permission and setuid, setgid and sticky bits and drops the
    // file-type bits.
    return {true, static_cast<int>(info.st_mode & 07777), info.st_uid, info.st_gid, info.st_ino};
}

IpcPeer::IpcPeer(const QString& program, const QString& socketPath, const RunAs& as, const QStringList& options)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    startThrough(process, as, program, QStringList{QStringLiteral("--socket"), socketPath} + options);
    // setpriv runs the program in its own process, so this is the ID the service sees.
    process.waitForStarted();
    processId = process.processId();
}

IpcPeer::~IpcPeer()
{
    // A peer that holds its link would outlive the end of its input.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

void IpcPeer::send(const std::string& line)
{
    process.write(QByteArray::fromStdString(line + "\n"));
}

void IpcPeer::sendRaw(const std::vector<std::string>& writes)
{
    send(hexLine(writes));
}

void IpcPeer::endInput()
{
    process.closeWriteChannel();
}

void IpcPeer::readOutput()
{
    pending += process.readAllStandardOutput();
    // Only complete lines are consumed; a partial tail stays in pending until the next read adds
    // its newline.
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
        // With exceptions turned off, a malformed line becomes a discarded JSON value instead of
        // throwing out of the slot.
        received.push_back(nlohmann::json::parse(pending.left(end).toStdString(), nullptr, false));
        if (onEvent) {
            onEvent(received.back());
        }
    }
}

std::vector<nlohmann::json> IpcPeer::events() const
{
    return received;
}

std::vector<nlohmann::json> IpcPeer::messages() const
{
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& event : received) {
        if (event.value("event", "") == "message") {
            found.push_back(event.at("message"));
        }
    }
    return found;
}

std::vector<std::string> IpcPeer::messageTypes() const
{
    std::vector<std::string> types;
    for (const nlohmann::json& message : messages()) {
        // "(none)" marks a message without a type field, so the list keeps one entry per message.
        types.push_back(message.value("type", "(none)"));
    }
    return types;
}

const nlohmann::json* IpcPeer::firstEvent(const std::string& event) const
{
    for (const nlohmann::json& item : received) {
        if (item.value("event", "") == event) {
            return &item;
        }
    }
    return nullptr;
}

bool IpcPeer::hasEvent(const std::string& event) const
{
    return firstEvent(event) != nullptr;
}

bool IpcPeer::waitForEvent(const std::string& event)
{
    return waitFor([&] { return hasEvent(event); }, WaitLimit);
}

bool IpcPeer::waitForMessages(std::size_t count)
{
    return waitFor([&] { return messages().size() >= count; }, WaitLimit);
}

bool IpcPeer::waitForExit()
{
    return waitForEnd(process, WaitLimit);
}

QString IpcPeer::errors()
{
    return QString::fromLocal8Bit(process.readAllStandardError());
}

IpcHost::IpcHost(const QString& program, const RunAs& as, const ServiceIpcServer::Options& options)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    startThrough(process, as, program,
                 {QStringLiteral("--socket"), options.socketPath, QStringLiteral("--frame"),
                  QString::fromStdString(options.frameSegmentName), QStringLiteral("--capture"),
                  QString::fromStdString(options.captureSegmentName)});
}

IpcHost::~IpcHost()
{
    finish(process);
}

void IpcHost::readOutput()
{
    // spdlog's default pattern: "[time] [logger] [level] text".
    static const QRegularExpression pattern(QStringLiteral("^\\[[^\\]]*\\] \\[[^\\]]*\\] \\[(\\w+)\\] (.*)$"));
    // Lines are split the same way as in IpcPeer::readOutput, keeping any partial line for the
    // next read.
    pending += process.readAllStandardOutput();
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
        const QString line = QString::fromUtf8(pending.left(end));
        const QRegularExpressionMatch match = pattern.match(line);
        // A line that does not match the pattern is stored whole, e.g. text the host printed
        // without spdlog.
        received.push_back(match.hasMatch()
                               ? (match.captured(1) + QStringLiteral(": ") + match.captured(2)).toStdString()
                               : line.toStdString());
    }
}

std::vector<std::string> IpcHost::lines() const
{
    return received;
}

std::vector<std::string> IpcHost::textsStartingWith(const std::string& prefix, std::size_t from) const
{
    std::vector<std::string> found;
    for (std::size_t i = from; i < received.size(); ++i) {
        // Text after the first ": " is compared, so the level is ignored; from lets a test skip
        // lines it already checked.
        const std::size_t colon = received[i].find(": ");
        const std::string text = colon == std::string::npos ? received[i] : received[i].substr(colon + 2);
        // rfind starting at position 0 only matches at the start, making this a starts-with test.
        if (text.rfind(prefix, 0) == 0) {
            found.push_back(text);
        }
    }
    return found;
}

bool IpcHost::waitForText(const std::string& prefix, std::size_t from)
{
    return waitFor([&] { return !textsStartingWith(prefix, from).empty(); }, WaitLimit);
}

bool IpcHost::stop()
{
    // The host quits when its stdin read returns 0, destroys the server and logs "test host:
    // ended" before exiting.
    process.closeWriteChannel();
    return waitForEnd(process, WaitLimit);
}

std::string hexLine(const std::vector<std::string>& writes)
{
    static const char Digits[] = "0123456789abcdef";
    std::string line = "hex:";
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i > 0) {
            line.push_back('|');
        }
        for (const char c : writes[i]) {
            // Each byte becomes two lowercase hex digits and writes are joined by '|', e.g. {"A",
            // "\x01\xff"} gives "hex:41|01ff".
            line.push_back(Digits[static_cast<unsigned char>(c) >> 4]);
            line.push_back(Digits[static_cast<unsigned char>(c) & 0xf]);
        }
    }
    return line;
}

std::string lengthPrefix(std::uint32_t length)
{
    // Little-endian order, lowest byte first: 258 becomes the bytes 02 01 00 00.
    return {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff), char(length >> 24)};
}

std::string framed(const std::string& payload)
{
    // The size is cast to 32 bits, so a payload of 5 bytes gets the prefix 05 00 00 00 ahead of
    // it.
    return lengthPrefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

} // namespace kivanto::test
