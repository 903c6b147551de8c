// PipeWire capture from the test video source at 1920x1080 and 30 frames per second, on a private PipeWire server
// reached through the portal stand-in: the hand-over delay from the stream's process callback to the return of
// captureFrame (p50, p99), the same from the source's fill, the delivered rate, and the cost of the one copy per
// frame. Prints Google Benchmark's lines for the copy, then one summary table.

#include "BenchStats.h"
#include "capture/PipeWireCaptureBackend.h"
#include "support/DBusDaemon.h"
#include "support/FakePortal.h"
#include "support/PipeWireDaemon.h"
#include "support/PipeWireTestSource.h"
#include "support/SettingsSandbox.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivanto::PipeWireCaptureBackend;
using kivanto::test::FakePortal;
using kivanto::test::PipeWireDaemon;
using kivanto::test::PipeWireTestSource;

constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Fps = 30;
constexpr auto RunTime = 10s;
constexpr std::size_t FrameBytes = std::size_t(Width) * Height * 4;

// The copy the process callback makes: one mapped picture into a new vector.
void copyFrame(benchmark::State& state)
{
    const std::vector<std::uint8_t> mapped(FrameBytes, 0x5a);
    for (auto _ : state) {
        std::vector<std::uint8_t> frame;
        frame.assign(mapped.data(), mapped.data() + mapped.size());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(FrameBytes));
}

std::uint64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

std::int64_t systemUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

using kivanto::bench::percentile;

struct RunResult {
    std::size_t frames = 0;
    std::uint32_t firstNumber = 0;
    std::uint32_t lastNumber = 0;
    double seconds = 0;
    std::vector<double> handOverMs; // frame timestamp (process callback) -> captureFrame returned
    std::vector<double> fromFillMs; // the source's fill -> captureFrame returned
};

RunResult measure()
{
    RunResult result;
    kivanto::test::SettingsSandbox settings;
    PipeWireDaemon pipewire;
    FakePortal::Options portalOptions;
    portalOptions.streamSize = QStringLiteral("%1x%2").arg(Width).arg(Height);
    portalOptions.pipewireSocket = pipewire.socketPath();
    FakePortal portal(portalOptions);
    PipeWireTestSource::Options sourceOptions;
    sourceOptions.width = Width;
    sourceOptions.height = Height;
    sourceOptions.fps = Fps;
    sourceOptions.stamp = true;
    PipeWireTestSource source(pipewire.clientEnvironment(), sourceOptions);

    PipeWireCaptureBackend backend;
    if (!backend.initialize(0)) {
        std::fprintf(stderr, "PipeWireCaptureBench: initialize failed\n");
        return result;
    }
    // The capture thread's loop without pacing: every call waits for the next frame.
    const auto wantedStart = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < wantedStart && !backend.captureFrame()) {
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < RunTime) {
        const auto frame = backend.captureFrame();
        if (!frame) {
            continue;
        }
        const std::int64_t returnedUs = systemUs();
        const std::uint64_t returnedNs = monotonicNs();
        const auto stamp = PipeWireTestSource::readStamp(frame->data.data());
        result.handOverMs.push_back(static_cast<double>(returnedUs - frame->timestampMs * 1000) / 1000.0);
        result.fromFillMs.push_back(static_cast<double>(returnedNs - stamp.filledNs) / 1e6);
        if (result.frames == 0) {
            result.firstNumber = stamp.number;
        }
        result.lastNumber = stamp.number;
        ++result.frames;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    backend.shutdown();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    benchmark::RegisterBenchmark("copy/1920x1080 BGRA", copyFrame)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Qt makes its session bus connection once per process: the private bus is exported before any.
    kivanto::test::DBusDaemon bus(kivanto::test::DBusDaemon::BusType::Session);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    const RunResult run = measure();

    const std::uint32_t sent = run.frames > 0 ? run.lastNumber - run.firstNumber + 1 : 0;
    std::printf("\nPipeWireCaptureBackend, test source at %dx%d and %d fps, %.1f s\n", Width, Height, Fps, run.seconds);
    std::printf("%-44s %10s %10s\n", "", "p50 ms", "p99 ms");
    std::printf("%-44s %10.3f %10.3f\n", "process callback -> captureFrame (+-1 ms)", percentile(run.handOverMs, 0.5),
                percentile(run.handOverMs, 0.99));
    std::printf("%-44s %10.3f %10.3f\n", "source's fill -> captureFrame", percentile(run.fromFillMs, 0.5),
                percentile(run.fromFillMs, 0.99));
    std::printf("delivered %zu frames of %u sent: %.2f frames per second\n", run.frames, sent,
                run.seconds > 0 ? static_cast<double>(run.frames) / run.seconds : 0.0);
    return 0;
}
