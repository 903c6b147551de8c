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
        int stopAfter = 0;   // frames before the program ends by itself; 0: never
        bool manual = false; // one frame per sendFrame() instead of a timer
        bool stamp = false;  // frame number and fill time in the first 12 bytes of each picture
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
    // With `manual`: sends one frame and waits until every linked consumer has processed it. False when the
    // graph cycle did not complete in time.
    bool sendFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();

private:
    std::unique_ptr<QProcess> process;
    mutable QStringList lines;
    mutable QByteArray partial;
    int framesSent = 0;
};

} // namespace kivanto::test
