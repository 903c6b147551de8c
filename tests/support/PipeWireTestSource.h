#pragma once

#include <QProcessEnvironment>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class QProcess;

namespace kivanto::test {

// The PipeWire video source program (kivanto-pw-test-source) as a child process on a PipeWire server: one BGRA
// format of a fixed size, every picture one colour, and a chunk that can be bent the ways a faulty producer
// bends it. Started by the constructor (ready once its node is in the graph), stopped by its process ID.
// Throws std::runtime_error when it does not come up within 10 s.
class PipeWireTestSource {
public:
    struct Options {
        int width = 64;
        int height = 48;
        std::array<std::uint8_t, 4> bgra{0x10, 0x20, 0x30, 0xff};
        int fps = 30;
        std::optional<int> declaredStride; // the chunk's stride; none: the real row pitch (4 x width)
        std::uint32_t offset = 0;          // of the picture in its buffer
        bool shortChunk = false;           // one byte less than the last row needs
        bool oversize = false;             // a chunk that runs past its buffer
        bool corrupted = false;            // the chunk flagged corrupted
        int resizeAfter = 0;               // frames before the size becomes newWidth x newHeight; 0: never
        int newWidth = 0;
        int newHeight = 0;
        int stopAfter = 0;     // frames before the program ends by itself; 0: never
        bool manual = false;   // one frame per sendFrame() instead of a timer
        bool stamp = false;    // frame number and fill time in the first 12 bytes of each picture
        bool unmapped = false; // buffers declared as DMA-BUF, which a consumer's stream does not map
    };

    // The frame number and CLOCK_MONOTONIC fill time of a picture the source stamped.
    struct Stamp {
        std::uint32_t number = 0;
        std::uint64_t filledNs = 0;
    };
    static Stamp readStamp(const std::uint8_t* picture);

    PipeWireTestSource(const QProcessEnvironment& environment, const Options& options);
    ~PipeWireTestSource();
    PipeWireTestSource(const PipeWireTestSource&) = delete;
    PipeWireTestSource& operator=(const PipeWireTestSource&) = delete;

    bool isRunning() const;
    // What the program printed so far, one entry per line.
    QStringList output() const;
    // Runs the event loop until the program has printed `line`.
    bool waitForLine(const QString& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // True while a consumer is linked.
    bool isStreaming() const;
    // With `manual`: the number of frames sent that have been through the graph.
    int framesDone() const;
    // With `manual`: waits until a consumer is linked, sends one frame and waits until every linked consumer has
    // processed it. False when there was no consumer or the frame did not complete in time.
    bool sendFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same with a frame whose chunk is flagged corrupted. A consumer logs such a frame where it skips it,
    // after its callbacks for every earlier frame have run: a mark for what the consumer has seen.
    bool sendCorruptedFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();

private:
    bool send(const char* request, std::chrono::milliseconds timeout);

    std::unique_ptr<QProcess> process;
    mutable QStringList lines;
    mutable QByteArray partial;
};

} // namespace kivanto::test
