// X11 capture on a private Xvfb: the time of one captureFrame at 1920x1080 and 1280x720, through a
// shared-memory image and through plain image requests, in the same run; then the capture manager's
// achieved rate at 30 and 60 FPS under a screen that never stops changing, with the median and 99th
// percentile of the interval between frames; then, for screens that change now and then, steadily or not at
// all, how long a drawn change waits for the grab that takes it and how many grabs find nothing new.
// Prints Google Benchmark's lines, then the summary tables.

#include "BenchStats.h"
#include "TimedX11Backend.h"
#include "capture/ScreenCaptureManager.h"
#include "capture/X11CaptureBackend.h"
#include "support/XvfbServer.h"

#include <QCoreApplication>

#include <X11/Xlib.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivanto::CapturedFrame;
using kivanto::ScreenCaptureManager;
using kivanto::X11CaptureBackend;
using kivanto::test::XvfbServer;
using Clock = std::chrono::steady_clock;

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

// A client of its own that covers the screen with a black window and then draws, at the moments it is given,
// a square at the top left whose pixel value is the number of the draw (1, 2, ...): a grabbed picture names the
// last draw it shows.
class Drawer {
public:
    static constexpr int Square = 64;

    Drawer(int width, int height)
        : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr) {
            throw std::runtime_error("Drawer: cannot open DISPLAY");
        }
        const int screen = DefaultScreen(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display, screen);
        window =
            XCreateWindow(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, window);
        gc = XCreateGC(display, window, 0, nullptr);
        XSync(display, False);
    }
    ~Drawer()
    {
        XFreeGC(display, gc);
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    Drawer(const Drawer&) = delete;
    Drawer& operator=(const Drawer&) = delete;

    // Draws once after each gap, counted from the previous draw's moment; returns when the last one is on the
    // screen. The moment of a draw is when its request leaves.
    void play(const std::vector<std::chrono::microseconds>& gaps, const std::atomic<bool>* stop = nullptr)
    {
        auto next = Clock::now();
        for (const auto gap : gaps) {
            if (stop != nullptr && stop->load()) {
                break;
            }
            next += gap;
            std::this_thread::sleep_until(next);
            const auto number = static_cast<unsigned long>(issued.size() + 1);
            XSetForeground(display, gc, number); // a 24-bit TrueColor pixel: 0xRRGGBB
            issued.push_back(Clock::now());
            XFillRectangle(display, window, gc, 0, 0, Square, Square);
            XSync(display, False);
        }
    }

    // The moment of draw n is issued[n - 1].
    std::vector<Clock::time_point> issued;

private:
    Display* display;
    Window window = 0;
    GC gc = nullptr;
};

// The draw number a picture shows in the drawer's square.
std::uint32_t stampOf(const CapturedFrame& frame)
{
    const std::uint8_t* pixel = frame.data.data();
    return std::uint32_t(pixel[2]) << 16 | std::uint32_t(pixel[1]) << 8 | pixel[0];
}

struct Grab {
    Clock::time_point begin;
    std::uint32_t stamp;
};

struct GrabLog {
    std::mutex mutex;
    std::vector<Grab> grabs;
};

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
    // A change every 4 ms: the pacing alone sets the rate.
    Drawer drawer(Sizes[0].width, Sizes[0].height);
    std::atomic<bool> done{false};
    std::thread changes(
        [&] { drawer.play(std::vector<std::chrono::microseconds>(100'000, std::chrono::microseconds(4000)), &done); });
    auto backend = std::make_unique<X11CaptureBackend>();
    RateRow row;
    row.target = fps;
    if (!backend->initialize(0)) {
        done = true;
        changes.join();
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
    done = true;
    changes.join();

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

// A screen that changes after each gap (none: a still screen watched for `still`), captured at `fps`.
struct Scene {
    const char* name;
    int fps;
    std::vector<std::chrono::microseconds> gaps;
    std::chrono::milliseconds still{0};
};

struct SceneRow {
    std::size_t draws = 0;
    std::size_t grabs = 0;      // while the scene played
    std::size_t unchanged = 0;  // grabs that showed what the grab before them showed
    std::vector<double> waitMs; // from each draw to the first grab that shows it
    double seconds = 0;
};

// Gaps between 80 and 220 ms, as a person typing or scrolling now and then makes them; the same every run.
std::vector<std::chrono::microseconds> sporadicGaps(int count)
{
    std::vector<std::chrono::microseconds> gaps;
    std::uint32_t state = 12345;
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        gaps.emplace_back(80'000 + (state >> 8) % 140'000);
    }
    return gaps;
}

SceneRow runScene(const Scene& scene)
{
    SceneRow row;
    XvfbServer server(serverFor(Sizes[0], true));
    Drawer drawer(Sizes[0].width, Sizes[0].height);
    auto log = std::make_shared<GrabLog>();
    auto backend = std::make_unique<TimedX11Backend>(
        [log](Clock::time_point grabBegin, Clock::time_point, const CapturedFrame& frame) {
            const std::lock_guard lock(log->mutex);
            log->grabs.push_back({grabBegin, stampOf(frame)});
        });
    if (!backend->initialize(0)) {
        return row;
    }
    ScreenCaptureManager manager(std::move(backend));
    manager.setFrameProcessor([](std::shared_ptr<CapturedFrame>) {});
    manager.start(scene.fps);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first picture is taken

    const Clock::time_point begin = Clock::now();
    drawer.play(scene.gaps);
    std::this_thread::sleep_for(scene.still + std::chrono::milliseconds(300));
    const Clock::time_point end = Clock::now();
    manager.stop();

    row.draws = drawer.issued.size();
    row.seconds = std::chrono::duration<double>(end - begin).count();
    const std::lock_guard lock(log->mutex);
    std::uint32_t shown = 0;
    for (const Grab& grab : log->grabs) {
        if (grab.begin < begin) {
            shown = grab.stamp;
            continue;
        }
        if (grab.begin >= end) {
            break;
        }
        ++row.grabs;
        if (grab.stamp == shown) {
            ++row.unchanged;
            continue;
        }
        shown = grab.stamp;
        if (grab.stamp >= 1 && grab.stamp <= drawer.issued.size()) {
            row.waitMs.push_back(
                std::chrono::duration<double, std::milli>(grab.begin - drawer.issued[grab.stamp - 1]).count());
        }
    }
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

    const std::vector<std::chrono::microseconds> steady30(150, std::chrono::microseconds(33'333));
    const Scene scenes[] = {
        {"sporadic", 20, sporadicGaps(60)},
        {"steady 30 Hz", 20, steady30},
        {"steady 30 Hz", 30, steady30},
        {"steady 30 Hz", 60, steady30},
        {"still", 20, {}, std::chrono::milliseconds(3000)},
    };
    std::vector<SceneRow> sceneRows;
    for (const Scene& scene : scenes) {
        sceneRows.push_back(runScene(scene));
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

    std::printf(
        "\nDraw -> grab at 1920x1080 with XShm: the wait from a draw to the start of the first grab that shows it\n");
    std::printf("%-14s %4s %6s %6s %7s %10s %9s %8s %8s %8s\n", "scene", "fps", "draws", "seen", "grabs/s", "unchanged",
                "wait avg", "p50", "p95", "max");
    for (std::size_t i = 0; i < sceneRows.size(); ++i) {
        const SceneRow& row = sceneRows[i];
        const double average =
            row.waitMs.empty() ? 0.0
                               : std::accumulate(row.waitMs.begin(), row.waitMs.end(), 0.0) / double(row.waitMs.size());
        const double longest = row.waitMs.empty() ? 0.0 : *std::max_element(row.waitMs.begin(), row.waitMs.end());
        std::printf("%-14s %4d %6zu %6zu %7.1f %10zu %9.2f %8.2f %8.2f %8.2f\n", scenes[i].name, scenes[i].fps,
                    row.draws, row.waitMs.size(), row.seconds > 0 ? double(row.grabs) / row.seconds : 0.0,
                    row.unchanged, average, percentile(row.waitMs, 0.50), percentile(row.waitMs, 0.95), longest);
    }
    std::printf("times in ms; unchanged: grabs that showed nothing new\n");
    return 0;
}
