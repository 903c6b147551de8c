// X11 capture on a private Xvfb: the time of one captureFrame at 1920x1080 and 1280x720, through a
// shared-memory image and through plain image requests, in the same run; then the capture manager's
// achieved rate at 30 and 60 FPS with the median and 99th percentile of the interval between frames.
// Prints Google Benchmark's lines, then one summary table.

#include "BenchStats.h"
#include "capture/ScreenCaptureManager.h"
#include "capture/X11CaptureBackend.h"
#include "support/XvfbServer.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivanto::CapturedFrame;
using kivanto::ScreenCaptureManager;
using kivanto::X11CaptureBackend;
using kivanto::test::XvfbServer;

struct Size {
    int width;
    int height;
};
constexpr Size Sizes[] = {{1920, 1080}, {1280, 720}};
constexpr auto RateRun = std::chrono::seconds(5);

XvfbServer::Options serverFor(Size size, bool shm)
{
    XvfbServer::Options options{size.width, size.height, 24, {}, {}};
    if (!shm) {
        options.extraArguments = {"-extension", "MIT-SHM"};
    }
    return options;
}

std::string captureName(Size size, bool shm)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height) + (shm ? " XShm" : " XGetImage");
}

void captureFrames(benchmark::State& state, Size size, bool shm)
{
    XvfbServer server(serverFor(size, shm));
    X11CaptureBackend backend;
    if (!backend.initialize(0)) {
        state.SkipWithError("initialize failed");
        return;
    }
    for (auto _ : state) {
        auto frame = backend.captureFrame();
        if (!frame) {
            state.SkipWithError("no frame");
            return;
        }
        benchmark::DoNotOptimize(frame->data.data());
    }
    state.SetLabel(captureName(size, shm));
}

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.report_label.empty()) {
                continue;
            }
            const double ms = run.GetAdjustedRealTime();
            auto [entry, inserted] = fastest.try_emplace(run.report_label, ms);
            if (!inserted) {
                entry->second = std::min(entry->second, ms);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> fastest; // label → ms per frame, fastest repetition
};

struct RateRow {
    int target = 0;
    double achieved = 0;
    double reported = 0; // actualFps() just before stop
    double p50Ms = 0;
    double p99Ms = 0;
    std::size_t frames = 0;
};

using kivanto::bench::percentile;

RateRow measureRate(int fps)
{
    XvfbServer server(serverFor(Sizes[0], true));
    auto backend = std::make_unique<X11CaptureBackend>();
    RateRow row;
    row.target = fps;
    if (!backend->initialize(0)) {
        return row;
    }
    ScreenCaptureManager manager(std::move(backend));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    manager.setFrameProcessor([&](std::shared_ptr<CapturedFrame>) {
        const std::lock_guard lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
    });
    manager.start(fps);
    std::this_thread::sleep_for(RateRun);
    row.reported = manager.actualFps();
    manager.stop();

    row.frames = arrivals.size();
    if (arrivals.size() < 2) {
        return row;
    }
    std::vector<double> intervals;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        intervals.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
    const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    row.achieved = static_cast<double>(intervals.size()) / seconds;
    row.p50Ms = percentile(intervals, 0.50);
    row.p99Ms = percentile(intervals, 0.99);
    return row;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    for (const Size size : Sizes) {
        for (const bool shm : {true, false}) {
            benchmark::RegisterBenchmark(("capture/" + captureName(size, shm)).c_str(),
                                         [size, shm](benchmark::State& state) { captureFrames(state, size, shm); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0)
                ->Repetitions(3);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::vector<RateRow> rates;
    for (const int fps : {30, 60}) {
        rates.push_back(measureRate(fps));
    }

    std::printf("\nX11 capture on Xvfb, fastest repetition of each\n");
    std::printf("%-24s %9s\n", "size and path", "ms/frame");
    for (const auto& [name, ms] : reporter.fastest) {
        std::printf("%-24s %9.3f\n", name.c_str(), ms);
    }
    std::printf("\nScreenCaptureManager at 1920x1080 with XShm, %lld s per rate\n",
                static_cast<long long>(RateRun.count()));
    std::printf("%8s %8s %10s %10s %12s %12s\n", "target", "frames", "achieved", "actualFps", "p50 ms", "p99 ms");
    for (const RateRow& row : rates) {
        std::printf("%8d %8zu %10.2f %10.2f %12.2f %12.2f\n", row.target, row.frames, row.achieved, row.reported,
                    row.p50Ms, row.p99Ms);
    }
    return 0;
}
