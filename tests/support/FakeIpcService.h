#pragma once

#include "core/MappedRegion.h"
#include "ipc/protocol/IpcFrame.h"
#include "shm/SharedFrameHeader.h"
#include "support/CaptureSegment.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace kivanto {
class SharedFrameBuffer;
}

namespace kivanto::test {

// The service's end of the local link as the desktop client's tests drive it: a local server at a socket path
// of the test's own, the link's real framing, and the frame segment. It admits every connection (one link at
// a time; a newer one replaces the older) and records each command the client writes.
//
// Lives on the test's thread; everything happens while the test runs the event loop.
class FakeIpcService : public QObject {
    Q_OBJECT

public:
    // Listens at "service.sock" in a temporary folder of its own; the frame segment name is unique to the test
    // process and removed with the fake.
    FakeIpcService();
    ~FakeIpcService() override;

    QString socketPath() const { return socketFile; }
    const std::string& frameSegmentName() const { return segmentName; }

    // Listening starts in the constructor; stop removes the socket file and drops the link.
    bool listen();
    void stopListening();
    bool isListening() const;

    // Each new link gets these messages first (a service sends STATE on admission).
    void setGreeting(std::vector<nlohmann::json> messages) { greeting = std::move(messages); }
    // Closes every new link right after its greeting.
    void setCloseEveryLink(bool close) { closeEveryLink = close; }

    bool hasClient() const;
    // Waits until a link is up; true when one is.
    bool waitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Links accepted so far, and when (steady clock).
    int linkCount() const { return static_cast<int>(linkTimes.size()); }
    const std::vector<std::chrono::steady_clock::time_point>& linkTimesSeen() const { return linkTimes; }

    // One framed message, or bytes exactly as given, to the current link (nothing without one).
    void send(const nlohmann::json& message);
    void sendRaw(const std::string& bytes);
    // Closes the current link.
    void closeClient();

    // Commands received, parsed, in order (a payload that is no JSON is kept as a string).
    const std::vector<nlohmann::json>& commands() const { return received; }
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Bytes read from the client over all links.
    std::uint64_t bytesReceived() const { return byteCount; }

    // The frame segment, created by this process (its uid owns it) with the size given.
    bool createFrameSegment(std::size_t size);
    void removeFrameSegment();
    // A picture through the real writer: a fresh frame ID, the bytes behind the header.
    bool writePicture(std::uint32_t width, std::uint32_t height, std::uint32_t yStride, std::uint32_t uvStride,
                      const std::vector<std::uint8_t>& bytes);
    // A header exactly as given (frameId included), written over the segment's start; the bytes behind it
    // are left as they are.
    void writeRawHeader(const SharedFrameHeader& header);
    // The segment's bytes behind the header, for writing patterns in place.
    std::uint8_t* pictureBytes();
    std::uint64_t segmentSize() const;

    // The capture segment the agent writes into: create it, then poll its packets.
    CaptureSegment& captureSegment() { return capture; }
    const std::string& captureSegmentName() const { return capture.name(); }

signals:
    void clientConnected();
    void commandReceived(const nlohmann::json& command);

private:
    void onNewConnection();
    void onReadyRead();

    QTemporaryDir folder;
    QString socketFile;
    std::string segmentName;
    QLocalServer* server = nullptr;    // child
    QLocalSocket* client = nullptr;    // child; the current link
    IpcFrameReader reader{UINT32_MAX}; // the fake takes any length the client announces
    std::vector<nlohmann::json> greeting;
    bool closeEveryLink = false;
    std::vector<nlohmann::json> received;
    std::uint64_t byteCount = 0;
    std::vector<std::chrono::steady_clock::time_point> linkTimes;
    std::unique_ptr<SharedFrameBuffer> frameSegment;
    MappedRegion rawFrameSegment; // the same object, writable behind the writer's back
    CaptureSegment capture;
};

} // namespace kivanto::test
