/*
 * Plays the service's side of the local link for client tests. A QLocalServer keeps one current
 * socket, sends the greeting frames to each new link, and decodes the client's framed commands
 * into JSON. It also owns a shared-memory frame segment. Real pictures are written through
 * SharedFrameBuffer, and raw headers and bytes through a second mapping of its own. All of this
 * runs from Qt signals on the test's thread.
 */
#include "support/FakeIpcService.h"

#include "core/JsonFields.h"
#include "core/Limits.h"
#include "ipc/protocol/IpcFrame.h"
#include "shm/SharedFrameBuffer.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kivanto::test {

namespace {
// Together with the process ID, this counter gives each fake in the process a distinct segment
// name.
std::atomic<int> nextSegment{0};
}

FakeIpcService::FakeIpcService()
    : socketFile(folder.filePath(QStringLiteral("service.sock")))
    , segmentName("/kivanto_fake_frame_" + std::to_string(::getpid()) + "_" + std::to_string(nextSegment++))
{
    listen();
}

FakeIpcService::~FakeIpcService()
{
    stopListening();
    removeFrameSegment();
}

bool FakeIpcService::listen()
{
    // A second listen keeps the server already listening.
    if (server) {
        return true;
    }
    server = new QLocalServer(this);
    // Removes any socket file left at the path, so listen does not fail on it.
    QLocalServer::removeServer(socketFile);
    connect(server, &QLocalServer::newConnection, this, &FakeIpcService::onNewConnection);
    if (!server->listen(socketFile)) {
        // On failure server is left null, so isListening reports false and a later listen tries
        // again.
        delete server;
        server = nullptr;
        return false;
    }
    return true;
}

void FakeIpcService::stopListening()
{
    closeClient();
    if (server) {
        server->close();
        delete server;
        server = nullptr;
    }
    QFile::remove(socketFile);
}

bool FakeIpcService::isListening() const
{
    return server != nullptr && server->isListening();
}

void FakeIpcService::onNewConnection()
{
    // Takes every pending connection. Each one closes and replaces the previous link, and the
    // reader is cleared so a half-read frame from the old link cannot merge into the new one.
    while (QLocalSocket* next = server ? server->nextPendingConnection() : nullptr) {
        closeClient();
        next->setParent(this);
        client = next;
        reader.clear();
        linkTimes.push_back(std::chrono::steady_clock::now());
        connect(next, &QLocalSocket::readyRead, this, &FakeIpcService::onReadyRead);
        // Clears client only if this socket is still the current link, so a replaced link's late
        // disconnect leaves the newer link alone.
        connect(next, &QLocalSocket::disconnected, this, [this, next] {
            if (client == next) {
                client = nullptr;
            }
            next->deleteLater();
        });
        for (const nlohmann::json& message : greeting) {
            send(message);
        }
        emit clientConnected();
        // The greeting has already been written and flushed, so the client receives it before the
        // close.
        if (closeEveryLink) {
            closeClient();
        }
    }
}

void FakeIpcService::onReadyRead()
{
    if (client == nullptr) {
        return;
    }
    const QByteArray bytes = client->readAll();
    // Counts raw bytes before framing, including the bytes of frames that are not yet complete.
    byteCount += static_cast<std::uint64_t>(bytes.size());
    reader.append(bytes);
    // Stops at the first result that is not a full payload; a partial frame stays buffered for the
    // next readyRead.
    for (IpcFrameReader::Result next = reader.next(); next.status == IpcFrameReader::Status::Payload;
         next = reader.next()) {
        std::optional<nlohmann::json> command = parseJsonBounded(next.payload, 1000);
        received.push_back(command ? *command : nlohmann::json(next.payload));
        emit commandReceived(received.back());
    }
}

bool FakeIpcService::hasClient() const
{
    return client != nullptr && client->state() == QLocalSocket::ConnectedState;
}

bool FakeIpcService::waitForClient(std::chrono::milliseconds timeout)
{
    return waitFor([this] { return hasClient(); }, timeout);
}

void FakeIpcService::send(const nlohmann::json& message)
{
    sendRaw(writeIpcFrame(compactJson(message)).toStdString());
}

void FakeIpcService::sendRaw(const std::string& bytes)
{
    if (client == nullptr) {
        return;
    }
    client->write(bytes.data(), static_cast<qint64>(bytes.size()));
    client->flush();
}

void FakeIpcService::closeClient()
{
    // client is cleared first, so the disconnected handler finds another socket and does not touch
    // client.
    if (QLocalSocket* closing = client) {
        client = nullptr;
        closing->disconnectFromServer();
        closing->deleteLater();
    }
}

bool FakeIpcService::waitForCommands(std::size_t count, std::chrono::milliseconds timeout)
{
    return waitFor([this, count] { return received.size() >= count; }, timeout);
}

bool FakeIpcService::createFrameSegment(std::size_t size)
{
    // The old raw mapping goes before the writer it mirrors is replaced.
    rawFrameSegment.reset();
    frameSegment = std::make_unique<SharedFrameBuffer>();
    if (!frameSegment->create(segmentName, size)) {
        frameSegment.reset();
        return false;
    }
    // The writer never maps the object; the raw writes below go through a mapping of the fake's own.
    const int fd = ::shm_open(segmentName.c_str(), O_RDWR, 0);
    // If shm_open fails, the segment still counts as created, but no raw mapping is made.
    if (fd >= 0) {
        rawFrameSegment = MappedRegion(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), size);
        ::close(fd);
    }
    return true;
}

void FakeIpcService::removeFrameSegment()
{
    rawFrameSegment.reset();
    frameSegment.reset();
    ::shm_unlink(segmentName.c_str());
}

bool FakeIpcService::writePicture(std::uint32_t width, std::uint32_t height, std::uint32_t yStride,
                                  std::uint32_t uvStride, const std::vector<std::uint8_t>& bytes)
{
    return frameSegment && frameSegment->writeFrame(width, height, yStride, uvStride, bytes.data(), bytes.size());
}

void FakeIpcService::writeRawHeader(const SharedFrameHeader& header)
{
    // Writes nothing when the raw mapping is smaller than the header.
    if (rawFrameSegment.size() >= sizeof header) {
        std::memcpy(rawFrameSegment.data(), &header, sizeof header);
    }
}

std::uint8_t* FakeIpcService::pictureBytes()
{
    // Null unless the mapping extends past SegmentHeaderBytes.
    return rawFrameSegment.size() > SegmentHeaderBytes
               ? static_cast<std::uint8_t*>(rawFrameSegment.data()) + SegmentHeaderBytes
               : nullptr;
}

std::uint64_t FakeIpcService::segmentSize() const
{
    return frameSegment ? frameSegment->createdSize() : 0;
}

} // namespace kivanto::test
