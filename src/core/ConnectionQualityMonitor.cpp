/*
 * Collects session events and turns them into statistics once per tick. The record methods add to
 * counters under the mutex from any thread. On each tick, onUpdateTick copies the window counts
 * into a ConnectionStats snapshot, zeroes the window, grades the snapshot and emits the signals
 * after the lock is released. Both start and stop clear the counters through resetLocked. Uptime
 * is measured on the injected clock from startedAt.
 */
#include "core/ConnectionQualityMonitor.h"

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

// Thresholds compared exactly as written: 8.0 fps is at least 8, 300.0 ms is Poor.
constexpr double GoodFps = 8;         // frames per window
constexpr double FairFps = 4;         // frames per window
constexpr double GoodLatencyMs = 100; // ms
constexpr double FairLatencyMs = 300; // ms
constexpr double LatencyWeight = 0.2; // of each new sample in the moving average

// Poor is checked first, so it wins over everything else. For example, 8 fps at 99 ms is Good, 8
// fps at 100 ms is Fair, and 3 fps at 10 ms is Poor. Before the first latency sample the average
// is 0, which counts as good latency.
QualityLevel grade(double fps, double latencyMs)
{
    if (latencyMs >= FairLatencyMs || fps < FairFps) {
        return QualityLevel::Poor;
    }
    if (fps >= GoodFps && latencyMs < GoodLatencyMs) {
        return QualityLevel::Good;
    }
    return QualityLevel::Fair;
}

// 1500 kbps gives "1.5 Mbps". Below 1000 the value is rounded to a whole number, so 999.6 gives
// "1000 kbps".
QString bandwidthText(double kbps)
{
    if (kbps >= 1000) {
        return QStringLiteral("%1 Mbps").arg(kbps / 1000, 0, 'f', 1);
    }
    return QStringLiteral("%1 kbps").arg(kbps, 0, 'f', 0);
}

// 3725 s gives "01:02:05". The widths are minimums, so 100 hours or more simply widens the hours
// field.
QString uptimeText(std::int64_t seconds)
{
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg(seconds % 3600 / 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

} // namespace

ConnectionQualityMonitor::ConnectionQualityMonitor(QObject* parent)
    : ConnectionQualityMonitor(Options{}, parent)
{
}

ConnectionQualityMonitor::ConnectionQualityMonitor(const Options& options, QObject* parent)
    : QObject(parent)
    , options(options)
{
    tickTimer.setInterval(options.tickInterval);
    connect(&tickTimer, &QTimer::timeout, this, &ConnectionQualityMonitor::onUpdateTick);
}

ConnectionQualityMonitor::~ConnectionQualityMonitor() = default;

// The caller must hold the mutex. currentLevel is kept, so the first tick after a restart compares
// its grade with the grade from before the stop.
void ConnectionQualityMonitor::resetLocked()
{
    windowFrames = 0;
    windowBytesSent = 0;
    windowBytesReceived = 0;
    totalSent = 0;
    totalReceived = 0;
    droppedFrames = 0;
    latencyAverage = 0;
    hasLatencySample = false;
    lastStats = ConnectionStats{};
}

void ConnectionQualityMonitor::start()
{
    spdlog::info("Connection quality monitor started");
    {
        const std::lock_guard lock(mutex);
        resetLocked();
    }
    startedAt = options.clock();
    tickTimer.start();
}

void ConnectionQualityMonitor::stop()
{
    tickTimer.stop();
    {
        const std::lock_guard lock(mutex);
        resetLocked();
    }
    spdlog::info("Connection quality monitor stopped");
}

void ConnectionQualityMonitor::recordFrameRendered()
{
    const std::lock_guard lock(mutex);
    ++windowFrames;
}

void ConnectionQualityMonitor::recordBytesSent(qint64 bytes)
{
    const std::lock_guard lock(mutex);
    windowBytesSent += bytes;
    totalSent += bytes;
}

void ConnectionQualityMonitor::recordBytesReceived(qint64 bytes)
{
    const std::lock_guard lock(mutex);
    windowBytesReceived += bytes;
    totalReceived += bytes;
}

void ConnectionQualityMonitor::recordDroppedFrame()
{
    const std::lock_guard lock(mutex);
    ++droppedFrames;
}

void ConnectionQualityMonitor::recordLatencySample(double ms)
{
    const std::lock_guard lock(mutex);
    // The first sample is taken as it is. After that each sample moves the average a fifth of the
    // way: an average of 100 and a sample of 200 give 120.
    latencyAverage = hasLatencySample ? LatencyWeight * ms + (1 - LatencyWeight) * latencyAverage : ms;
    hasLatencySample = true;
}

QualityLevel ConnectionQualityMonitor::qualityLevel() const
{
    const std::lock_guard lock(mutex);
    return currentLevel;
}

ConnectionStats ConnectionQualityMonitor::currentStats() const
{
    const std::lock_guard lock(mutex);
    return lastStats;
}

void ConnectionQualityMonitor::onUpdateTick()
{
    // startedAt is not guarded by the mutex, since only the owner thread sets it and reads it
    // here. Before the first start, uptime is 0.
    const std::int64_t uptimeMs = startedAt ? (options.clock() - *startedAt).count() : 0;
    ConnectionStats stats;
    bool changed = false;
    QualityLevel level{};
    {
        const std::lock_guard lock(mutex);
        // The frame count and byte count cover one tick window, so they read as per second only
        // with the default 1 s interval. For example, 62500 bytes in a window gives 500 kbps.
        stats.fps = static_cast<double>(windowFrames);
        stats.latency_ms = latencyAverage;
        stats.bandwidth_kbps = static_cast<double>(windowBytesReceived + windowBytesSent) * 8.0 / 1000.0;
        stats.total_sent = totalSent;
        stats.total_received = totalReceived;
        stats.dropped_frames = droppedFrames;
        // Integer division drops the fraction, so 1999 ms shows as 1 s.
        stats.uptime_seconds = uptimeMs / 1000;
        // Only the window counts restart each tick; the totals and dropped frames keep growing
        // until the next start or stop.
        windowFrames = 0;
        windowBytesSent = 0;
        windowBytesReceived = 0;
        lastStats = stats;
        level = grade(stats.fps, stats.latency_ms);
        changed = level != currentLevel;
        currentLevel = level;
    }
    spdlog::trace("Connection stats: FPS={:.0f}, latency={:.1f}ms, bw={:.1f}kbps", stats.fps, stats.latency_ms,
                  stats.bandwidth_kbps);
    // Outside the lock: a slot may call back into the monitor.
    if (changed) {
        emit qualityChanged(level);
    }
    emit statsUpdated(stats);
}

QString ConnectionQualityMonitor::formatStatsString() const
{
    ConnectionStats stats;
    {
        const std::lock_guard lock(mutex);
        // The snapshot is copied under the lock so that the formatting below runs without holding
        // it. qRound then rounds fps and latency to whole numbers.
        stats = lastStats;
    }
    return QStringLiteral("FPS: %1 | Latency: %2ms | BW: %3 | Uptime: %4")
        .arg(QString::number(qRound(stats.fps)), QString::number(qRound(stats.latency_ms)),
             bandwidthText(stats.bandwidth_kbps), uptimeText(stats.uptime_seconds));
}

} // namespace kivanto
