// The agent's capture pipeline on an animated X screen: a private Xvfb at 1920x1080x24 shows the animated desktop,
// and AgentCapturePipeline captures it at the session's settings (CQ 45, preset "13", 1500 kbit/s) into a capture
// segment of its own. A timing wrapper around the X11 backend (given through the backend maker) stamps each
// capture; a reader thread stamps each new packet, matched to its capture by the header's time stamp. Each row
// warms up for 2 s and measures for 10 s (or the seconds given as the first argument).
//
// Per row: p50/p99 of the capture and of capture return -> packet visible (scale, convert, encode, write), the
// achieved packet rate, bytes per packet and the process's CPU use, beside the end-to-end goal of the stream.

#include "AnimatedDesktop.h"
#include "BenchStats.h"
#include "TimedX11Backend.h"

#include "capture/X11CaptureBackend.h"
#include "ipc/client/AgentCapturePipeline.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"
#include "support/XvfbServer.h"

#include <QCoreApplication>

#include <spdlog/spdlog.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr std::size_t SegmentBytes = 16 * 1024 * 1024;

struct Capture {
    Clock::time_point begin;
    Clock::time_point end;
};

// Shared between the timing backend (capture thread) and the measurement (main thread).
struct CaptureLog {
    std::mutex mutex;
    std::map<std::int64_t, Capture> byTimestamp; // the frame's capture time (ms) -> when captureFrame ran
};

struct Packet {
    std::int64_t timestampMs;
    Clock::time_point visible;
    std::size_t bytes;
};

using kivanto::bench::percentileFloor;

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void runRow(const char* name, int fps, int encodeWidth, int encodeHeight, std::chrono::seconds measure)
{
    const std::string segmentName = "/kivanto_agent_bench_" + std::to_string(::getpid());
    kivanto::SharedCaptureBuffer reader;
    if (!reader.create(segmentName, SegmentBytes)) {
        std::printf("%-22s segment could not be created\n", name);
        return;
    }
    auto captures = std::make_shared<CaptureLog>();
    kivanto::AgentCapturePipeline::Options options;
    options.makeBackend = [captures] {
        return std::make_unique<TimedX11Backend>(
            [captures](Clock::time_point begin, Clock::time_point end, const kivanto::CapturedFrame& frame) {
                const std::lock_guard lock(captures->mutex);
                captures->byTimestamp[frame.timestampMs] = {begin, end};
            });
    };
    options.segmentName = segmentName;
    options.segmentOwner = ::geteuid();
    kivanto::AgentCapturePipeline pipeline(options);

    std::atomic<bool> measuring{false};
    std::atomic<bool> done{false};
    std::vector<Packet> packets;
    std::thread readerThread([&] {
        kivanto::PacketSlot slot;
        std::uint64_t last = 0;
        while (!done.load()) {
            if (kivanto::readSlot(reader, last, slot) == kivanto::SlotRead::Taken) {
                const Clock::time_point now = Clock::now();
                last = slot.header.sequence;
                if (measuring.load()) {
                    packets.push_back({slot.header.timestampMs, now, slot.payload.size()});
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    if (!pipeline.start(0, fps, 45, 1500, "13", encodeWidth, encodeHeight)) {
        done = true;
        readerThread.join();
        std::printf("%-22s the pipeline did not start\n", name);
        ::shm_unlink(segmentName.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measuring = true;
    const double cpuBefore = cpuSeconds();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(measure);
    measuring = false;
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds() - cpuBefore;
    pipeline.stop();
    done = true;
    readerThread.join();
    ::shm_unlink(segmentName.c_str());

    std::vector<double> captureMs;
    std::vector<double> toVisibleMs;
    std::size_t bytes = 0;
    {
        const std::lock_guard lock(captures->mutex);
        for (const Packet& packet : packets) {
            bytes += packet.bytes;
            const auto found = captures->byTimestamp.find(packet.timestampMs);
            if (found != captures->byTimestamp.end()) {
                captureMs.push_back(ms(found->second.end - found->second.begin));
                toVisibleMs.push_back(ms(packet.visible - found->second.end));
            }
        }
    }
    std::printf("%-22s %8.2f %8.2f %10.2f %10.2f %8.1f %10.0f %7.0f%%\n", name, percentileFloor(captureMs, 0.5),
                percentileFloor(captureMs, 0.99), percentileFloor(toVisibleMs, 0.5), percentileFloor(toVisibleMs, 0.99),
                double(packets.size()) / wall, packets.empty() ? 0.0 : double(bytes) / double(packets.size()),
                100.0 * cpu / wall);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::chrono::seconds measure(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
    spdlog::set_level(spdlog::level::warn);
    qputenv("XDG_SESSION_TYPE", "x11");
    kivanto::test::XvfbServer server(kivanto::test::XvfbServer::Options{Width, Height, 24, {}, {}});
    kivanto::bench::AnimatedDesktop desktop(server.display(), Width, Height);

    std::printf("agent pipeline on Xvfb %dx%dx24, animated desktop, crf 45, preset 13, 1500 kbit/s, %lld s per row\n",
                Width, Height, static_cast<long long>(measure.count()));
    std::printf("%-22s %8s %8s %10s %10s %8s %10s %8s\n", "row", "cap p50", "cap p99", "->pkt p50", "->pkt p99", "fps",
                "B/packet", "CPU");
    runRow("native 1080p30", 30, 0, 0, measure);
    runRow("scaled 1280x720 @30", 30, 1280, 720, measure);
    runRow("native, 60 fps asked", 60, 0, 0, measure);
    std::printf("goal (end to end, 1080p30): p50 < 20 ms, p99 < 40 ms; times in ms\n");
    return 0;
}
