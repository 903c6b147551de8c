// The shared-memory segments: a write and a read (by the reading rule, through a second descriptor) of a 1920×1080
// NV12 picture in the frame segment and of a 100 KB packet in the capture segment, in µs per copy; then the
// pickup delay across processes: a forked writer stores packets at uneven intervals, a reader polls every
// millisecond as the capture-feed reader does, and each delay runs from just before writePacket to the end
// of the reader's copy (CLOCK_MONOTONIC, which both processes share). Ends with a summary.
#include "BenchStats.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SharedFrameBuffer.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace kivanto;

namespace {

constexpr std::size_t SegmentSize = 16'777'216;           // bytes, as the service creates them
constexpr std::size_t PictureBytes = 1920 * 1080 * 3 / 2; // NV12
constexpr std::size_t PacketBytes = 100'000;              // a large AV1 packet
constexpr int PickupSamples = 2000;

std::string segmentName(const char* what)
{
    return "/kivanto_bench_" + std::to_string(::getpid()) + "_" + what;
}

void writeFrame(benchmark::State& state)
{
    SharedFrameBuffer frame;
    if (!frame.create(segmentName("frame"), SegmentSize)) {
        state.SkipWithError("create failed");
        return;
    }
    const std::vector<std::uint8_t> picture(PictureBytes, 0x80);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.writeFrame(1920, 1080, 1920, 1920, picture.data(), picture.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(PictureBytes));
}

void readFrame(benchmark::State& state)
{
    SharedFrameBuffer service;
    SharedFrameBuffer client;
    const std::string name = segmentName("frame-read");
    // As the desktop client: through the descriptor.
    if (!service.create(name, SegmentSize) || !client.open(name, std::nullopt, SegmentAccess::Descriptor)) {
        state.SkipWithError("create or open failed");
        return;
    }
    const std::vector<std::uint8_t> picture(PictureBytes, 0x80);
    service.writeFrame(1920, 1080, 1920, 1920, picture.data(), picture.size());
    FrameSlot slot;
    for (auto _ : state) {
        // Last taken 0: the same slot is new to this reader every time.
        if (readSlot(client, 0, slot) != SlotRead::Taken) {
            state.SkipWithError("not taken");
            return;
        }
        benchmark::DoNotOptimize(slot.payload.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(PictureBytes));
}

void writePacket(benchmark::State& state)
{
    SharedCaptureBuffer capture;
    if (!capture.create(segmentName("capture"), SegmentSize)) {
        state.SkipWithError("create failed");
        return;
    }
    const std::vector<std::uint8_t> packet(PacketBytes, 0x33);
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture.writePacket(packet.data(), packet.size(), false, 1920, 1080, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(PacketBytes));
}

void readPacket(benchmark::State& state)
{
    SharedCaptureBuffer service;
    SharedCaptureBuffer reader;
    const std::string name = segmentName("capture-read");
    // As the service's capture-feed reader: through the descriptor.
    if (!service.create(name, SegmentSize) || !reader.open(name, std::nullopt, SegmentAccess::Descriptor)) {
        state.SkipWithError("create or open failed");
        return;
    }
    const std::vector<std::uint8_t> packet(PacketBytes, 0x33);
    service.writePacket(packet.data(), packet.size(), false, 1920, 1080, 0);
    PacketSlot slot;
    for (auto _ : state) {
        if (readSlot(reader, 0, slot) != SlotRead::Taken) {
            state.SkipWithError("not taken");
            return;
        }
        benchmark::DoNotOptimize(slot.payload.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(PacketBytes));
}

BENCHMARK(writeFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(readFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(writePacket)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(readPacket)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The agent's side: each packet carries, in its first 8 bytes, the time just before its write. The gaps
// between writes vary (2 to 7 ms) so that writes do not fall into step with the reader's polls.
[[noreturn]] void runPickupWriter(const std::string& name)
{
    SharedCaptureBuffer writer;
    if (!writer.open(name, std::nullopt, SegmentAccess::WritableDescriptor)) {
        _exit(2);
    }
    std::vector<std::uint8_t> packet(PacketBytes, 0x33);
    std::uint32_t state = 12345;
    for (int i = 0; i < PickupSamples; ++i) {
        state = state * 1'103'515'245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + (state >> 8) % 5000));
        const std::int64_t start = monotonicNs();
        std::memcpy(packet.data(), &start, sizeof start);
        writer.writePacket(packet.data(), packet.size(), false, 1920, 1080, 0);
    }
    _exit(0);
}

struct Pickup {
    std::vector<double> delaysUs;
    std::uint64_t overtaken = 0;
};

Pickup measurePickup()
{
    Pickup result;
    const std::string name = segmentName("pickup");
    SharedCaptureBuffer service;
    SharedCaptureBuffer reader;
    if (!service.create(name, SegmentSize) || !reader.open(name, std::nullopt, SegmentAccess::Descriptor)) {
        return result;
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
        runPickupWriter(name);
    }
    PacketSlot slot;
    std::uint64_t last = 0;
    while (::waitpid(writer, nullptr, WNOHANG) == 0) {
        const SlotRead read = readSlot(reader, last, slot);
        if (read == SlotRead::Taken) {
            const std::int64_t done = monotonicNs();
            std::int64_t start = 0;
            std::memcpy(&start, slot.payload.data(), sizeof start);
            result.delaysUs.push_back(double(done - start) / 1000.0);
            last = slot.header.sequence;
            continue;
        }
        result.overtaken += read == SlotRead::Overtaken ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the capture-feed reader's poll
    }
    return result;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                medianUs[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medianUs;
};

using kivanto::bench::percentileFloor;

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    spdlog::set_level(spdlog::level::warn);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const Pickup pickup = measurePickup();
    std::printf("\nShared-memory segments (medians of 5, µs per copy):\n");
    std::printf("  writeFrame 1920x1080 NV12 (%zu bytes)   %8.1f\n", PictureBytes, reporter.medianUs["writeFrame"]);
    std::printf("  read of that picture                     %8.1f\n", reporter.medianUs["readFrame"]);
    std::printf("  writePacket (%zu bytes)              %8.1f\n", PacketBytes, reporter.medianUs["writePacket"]);
    std::printf("  read of that packet                      %8.1f\n", reporter.medianUs["readPacket"]);
    std::printf("Pickup across processes, %zu packets of %zu bytes, 1 ms poll: p50 %.0f µs, p99 %.0f µs, max %.0f µs"
                " (%llu overtaken copies dropped)\n",
                pickup.delaysUs.size(), PacketBytes, percentileFloor(pickup.delaysUs, 0.5),
                percentileFloor(pickup.delaysUs, 0.99), percentileFloor(pickup.delaysUs, 1.0),
                static_cast<unsigned long long>(pickup.overtaken));
    return 0;
}
