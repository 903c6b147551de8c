/*
 * Tests ConnectionQualityMonitor through its signals. The fixture gives the monitor a 1 ms tick
 * and a clock read from the test's now member, and a SignalRecorder logs each emission as text.
 * Tests record frames, latency samples, bytes and drops, then wait for a statsUpdated emission and
 * check its ConnectionStats, the grade and formatStatsString. The tests cover grading thresholds,
 * the latency average, per-window and total byte counts, the one-line format, change-only grade
 * signals, stop and restart, and recording from several threads.
 */
#include "core/ConnectionQualityMonitor.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SignalRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

// A monitor that ticks as soon as the test lets the event loop run (each wait takes exactly one tick), on a
// clock the test sets.
class QualityMonitorTest : public testing::Test {
protected:
    // Members are built in declaration order: now before monitor, and monitor before the recorder
    // that connects to it.
    QualityMonitorTest()
        : monitor(options())
        , recorder(monitor)
    {
        // These printers turn signal arguments into the text used by recorder.lines(), for example
        // "qualityChanged(Poor)" and "statsUpdated(fps 8)".
        SignalRecorder::addPrinter<QualityLevel>([](const QualityLevel& level) { return QString(toString(level)); });
        SignalRecorder::addPrinter<ConnectionStats>(
            [](const ConnectionStats& stats) { return QStringLiteral("fps %1").arg(stats.fps); });
    }

    ConnectionQualityMonitor::Options options()
    {
        ConnectionQualityMonitor::Options options;
        options.tickInterval = 1ms;
        // The lambda captures this, not a copy of now, so later changes to now move the monitor's
        // clock. That is how the tests advance uptime.
        options.clock = [this] { return now; };
        return options;
    }

    // Runs one tick and returns its statistics.
    ConnectionStats tick()
    {
        const int before = recorder.count("statsUpdated");
        // The test waits for one emission beyond those already counted, so an emission recorded
        // earlier cannot satisfy it.
        EXPECT_TRUE(recorder.wait("statsUpdated", before + 1));
        // The tick returns the first argument of the newest statsUpdated emission.
        return recorder.arguments("statsUpdated").back().at(0).value<ConnectionStats>();
    }

    void record(int frames, std::vector<double> latencies = {})
    {
        for (int i = 0; i < frames; ++i) {
            monitor.recordFrameRendered();
        }
        for (const double ms : latencies) {
            monitor.recordLatencySample(ms);
        }
    }

    std::chrono::milliseconds now{5'000'000};
    ConnectionQualityMonitor monitor;
    SignalRecorder recorder;
};

// The rows set the bounds. 8 fps or more with latency under 100 ms is Good. 4 to 7 fps, or latency
// from 100 to just under 300 ms, is Fair. Under 4 fps, or 300 ms and above, is Poor.
TEST_F(QualityMonitorTest, GradesFromFrameRateAndLatency)
{
    struct Row {
        const char* what;
        int frames;
        std::vector<double> latencies; // samples folded into the average before the tick
        double latency;                // the average then
        QualityLevel expected;
    };
    // clang-format off
    const Row rows[] = {
        {"8 frames, no samples",  8,  {},      0,     QualityLevel::Good},
        {"7 frames",              7,  {},      0,     QualityLevel::Fair},
        {"4 frames",              4,  {},      0,     QualityLevel::Fair},
        {"3 frames",              3,  {},      0,     QualityLevel::Poor},
        {"10 frames at 100 ms",   10, {100},   100,   QualityLevel::Fair},
        {"10 frames at 299.9 ms", 10, {299.9}, 299.9, QualityLevel::Fair},
        {"10 frames at 300 ms",   10, {300},   300,   QualityLevel::Poor},
        {"5 frames at 50 ms",     5,  {50},    50,    QualityLevel::Fair},
        {"8 frames at 99.9 ms",   8,  {99.9},  99.9,  QualityLevel::Good},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a new monitor so no grade carries over from the row before. Its recorder
        // listens only to the two signals checked here.
        ConnectionQualityMonitor fresh(options());
        SignalRecorder freshRecorder(fresh, {"qualityChanged", "statsUpdated"});
        fresh.start();
        for (int i = 0; i < row.frames; ++i) {
            fresh.recordFrameRendered();
        }
        for (const double ms : row.latencies) {
            fresh.recordLatencySample(ms);
        }
        // The first tick reports every frame recorded since start as its fps.
        ASSERT_TRUE(freshRecorder.wait("statsUpdated"));
        const auto stats = freshRecorder.arguments("statsUpdated").at(0).at(0).value<ConnectionStats>();
        EXPECT_EQ(stats.fps, row.frames);
        // With only one sample, that sample is the average.
        EXPECT_DOUBLE_EQ(stats.latency_ms, row.latency);
        EXPECT_EQ(fresh.qualityLevel(), row.expected);
        // A new monitor stands at Good: only another grade is a change.
        EXPECT_EQ(freshRecorder.count("qualityChanged"), row.expected == QualityLevel::Good ? 0 : 1);
    }
}

TEST_F(QualityMonitorTest, LatencyIsAMovingAverage)
{
    monitor.start();
    record(10, {50});
    EXPECT_DOUBLE_EQ(tick().latency_ms, 50);
    record(10, {100});
    // Each new sample weighs one fifth: 0.8 × 50 + 0.2 × 100 = 60.
    EXPECT_DOUBLE_EQ(tick().latency_ms, 60);
    record(10);
    EXPECT_DOUBLE_EQ(tick().latency_ms, 60) << "a tick without samples keeps the average";
}

TEST_F(QualityMonitorTest, CountsBytesPerWindowAndInTotal)
{
    monitor.start();
    monitor.recordBytesSent(125'000);
    ConnectionStats stats = tick();
    // The window's bytes are counted as one second's worth whatever the tick interval: 125,000 × 8
    // / 1000 = 1000 kbps.
    EXPECT_DOUBLE_EQ(stats.bandwidth_kbps, 1000);
    // 1000 kbps and above are shown in Mbps with one decimal place.
    EXPECT_EQ(monitor.formatStatsString(), "FPS: 0 | Latency: 0ms | BW: 1.0 Mbps | Uptime: 00:00:00");

    monitor.recordBytesSent(100'000);
    monitor.recordBytesReceived(24'875);
    monitor.recordDroppedFrame();
    stats = tick();
    // Sent and received bytes both count: (100,000 + 24,875) × 8 / 1000 = 999 kbps, which stays
    // below the Mbps switch.
    EXPECT_DOUBLE_EQ(stats.bandwidth_kbps, 999);
    EXPECT_EQ(stats.total_sent, 225'000);
    EXPECT_EQ(stats.total_received, 24'875);
    EXPECT_EQ(stats.dropped_frames, 1);
    EXPECT_EQ(monitor.formatStatsString(), "FPS: 0 | Latency: 0ms | BW: 999 kbps | Uptime: 00:00:00");

    stats = tick();
    EXPECT_DOUBLE_EQ(stats.bandwidth_kbps, 0) << "the window starts empty after each tick";
    EXPECT_EQ(stats.total_sent, 225'000);
}

TEST_F(QualityMonitorTest, FormatsTheLastStatisticsAsOneLine)
{
    struct Row {
        const char* what;
        int frames;
        double latency;
        std::int64_t bytesSent;
        std::chrono::milliseconds uptime;
        QString line;
    };
    // clang-format off
    const Row rows[] = {
        {"the worked example", 20, -1,    187'500, 65'000ms,
         "FPS: 20 | Latency: 0ms | BW: 1.5 Mbps | Uptime: 00:01:05"},
        {"an hour and more",   12, 42.5,  0,       3'725'999ms,
         "FPS: 12 | Latency: 43ms | BW: 0 kbps | Uptime: 01:02:05"},
        {"a hundred hours",    0,  -1,    0,       360'000'000ms,
         "FPS: 0 | Latency: 0ms | BW: 0 kbps | Uptime: 100:00:00"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // start is called again for each row, and uptime counts from that call. Because now keeps
        // growing across rows, this is needed for each row's uptime to equal its own offset.
        monitor.start();
        // A negative latency in a row means no sample is recorded, and the latency shows as 0.
        record(row.frames, row.latency < 0 ? std::vector<double>{} : std::vector{row.latency});
        monitor.recordBytesSent(row.bytesSent);
        now += row.uptime;
        const ConnectionStats stats = tick();
        EXPECT_EQ(stats.uptime_seconds, std::chrono::duration_cast<std::chrono::seconds>(row.uptime).count());
        EXPECT_EQ(monitor.formatStatsString(), row.line);
    }
}

TEST_F(QualityMonitorTest, AnnouncesAGradeOnlyWhenItChanges)
{
    monitor.start();
    record(8);
    tick();
    record(9);
    tick();
    tick(); // nothing recorded: 0 fps
    tick();
    record(5);
    tick();
    // A new monitor starts at Good, so 8 and 9 fps announce nothing. qualityChanged is emitted
    // before statsUpdated within the same tick. A second tick at 0 fps stays Poor and announces
    // nothing.
    EXPECT_EQ(recorder.lines(),
              QStringList({"statsUpdated(fps 8)", "statsUpdated(fps 9)", "qualityChanged(Poor)", "statsUpdated(fps 0)",
                           "statsUpdated(fps 0)", "qualityChanged(Fair)", "statsUpdated(fps 5)"}));
}

TEST_F(QualityMonitorTest, StopClearsTheStatisticsButKeepsTheGrade)
{
    LogCapture log;
    monitor.start();
    record(3, {20});
    monitor.recordBytesSent(1000);
    monitor.recordBytesReceived(2000);
    monitor.recordDroppedFrame();
    now += 5s;
    tick();
    // Three frames in the first tick grade Poor.
    ASSERT_EQ(monitor.qualityLevel(), QualityLevel::Poor);
    monitor.stop();
    EXPECT_EQ(monitor.currentStats(), ConnectionStats{});
    EXPECT_EQ(monitor.qualityLevel(), QualityLevel::Poor);
    // The test waits 50 ms for a second statsUpdated emission, which must not come.
    EXPECT_FALSE(recorder.wait("statsUpdated", 2, 50ms)) << "a stopped monitor does not tick";

    // Counts recorded while stopped are cleared by the next start; the grade compares with the one kept.
    record(4);
    monitor.start();
    record(2);
    // Clearing the recorder leaves only the emissions after the restart to count.
    recorder.clear();
    // The 4 frames recorded while stopped are gone. 2 fps is still Poor, the same grade as the one
    // kept, so no change is announced.
    EXPECT_EQ(tick().fps, 2);
    EXPECT_EQ(recorder.count("qualityChanged"), 0);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Connection quality monitor started"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Connection quality monitor stopped"));
}

// Frames and bytes recorded on other threads while ticks run are each counted exactly once.
TEST_F(QualityMonitorTest, RecordsFromSeveralThreadsAtOnce)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 20'000;
    monitor.start();
    std::atomic<int> running{Threads};
    std::vector<std::thread> recorders;
    for (int t = 0; t < Threads; ++t) {
        recorders.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                monitor.recordFrameRendered();
                monitor.recordBytesSent(3);
                // Thread t adds t + 1 bytes received each time, so the threads' totals differ and
                // a lost or doubled update shows.
                monitor.recordBytesReceived(t + 1);
                // i % 100 == 0 holds 200 times per thread, giving 800 dropped frames in all.
                if (i % 100 == 0) {
                    monitor.recordDroppedFrame();
                    monitor.recordLatencySample(10);
                }
            }
            --running;
        });
    }
    // Frames are summed across ticks because each tick reports only its own window.
    double frames = 0;
    while (running > 0) {
        frames += tick().fps;
    }
    for (std::thread& thread : recorders) {
        thread.join();
    }
    // After all threads have joined, one last tick picks up frames recorded after the previous
    // tick.
    const ConnectionStats last = tick();
    frames += last.fps;
    EXPECT_EQ(frames, Threads * PerThread);
    EXPECT_EQ(last.total_sent, 3 * Threads * PerThread);
    // (1 + 2 + 3 + 4) × 20,000 = 200,000 bytes.
    EXPECT_EQ(last.total_received, (1 + 2 + 3 + 4) * PerThread);
    EXPECT_EQ(last.dropped_frames, Threads * PerThread / 100);
    // Every sample is 10, so the moving average stays exactly 10.
    EXPECT_DOUBLE_EQ(last.latency_ms, 10);
}

} // namespace
} // namespace kivanto::test
