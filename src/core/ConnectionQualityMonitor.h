#pragma once

#include "core/ConnectionStats.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kivanto {

// Turns the event counts of a running session into one ConnectionStats and one QualityLevel per tick (1 s)
// and announces both. Lives on its owner's thread, which runs the ticks, start and stop; the record methods
// may be called from any thread. One mutex guards every counter; the signals go out after it is released.
class ConnectionQualityMonitor : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::chrono::milliseconds tickInterval{1000};
        // Monotonic time; the uptime is measured on it from start().
        std::function<std::chrono::milliseconds()> clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    };

    explicit ConnectionQualityMonitor(QObject* parent = nullptr);
    ConnectionQualityMonitor(const Options& options, QObject* parent = nullptr);
    ~ConnectionQualityMonitor() override;

    QualityLevel qualityLevel() const;
    // A copy of the last tick's statistics; all zero after start or stop until the next tick.
    ConnectionStats currentStats() const;
    // "FPS: 20 | Latency: 0ms | BW: 1.5 Mbps | Uptime: 00:01:05" from the last statistics.
    QString formatStatsString() const;

public slots:
    // Clears every count and the statistics (not the grade) and starts ticking; a running monitor restarts.
    void start();
    // Stops ticking and clears as start does. Counts recorded while stopped are kept until the next start.
    void stop();
    void recordFrameRendered();
    void recordBytesSent(qint64 bytes);
    void recordBytesReceived(qint64 bytes);
    void recordDroppedFrame();
    void recordLatencySample(double ms);

signals:
    // Only when the grade differs from the previous tick's (or from the last grade before a stop).
    void qualityChanged(QualityLevel level);
    // Every tick, after qualityChanged.
    void statsUpdated(const ConnectionStats& stats);

private slots:
    void onUpdateTick();

private:
    void resetLocked();

    const Options options;
    QTimer tickTimer;
    std::optional<std::chrono::milliseconds> startedAt; // on options.clock; none before the first start

    mutable std::mutex mutex; // guards every member below
    std::int64_t windowFrames = 0;
    std::int64_t windowBytesSent = 0;
    std::int64_t windowBytesReceived = 0;
    std::int64_t totalSent = 0;
    std::int64_t totalReceived = 0;
    std::int64_t droppedFrames = 0;
    double latencyAverage = 0; // ms
    bool hasLatencySample = false;
    ConnectionStats lastStats;
    QualityLevel currentLevel = QualityLevel::Good;
};

} // namespace kivanto
