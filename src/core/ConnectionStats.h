#pragma once

#include <QMetaType>

#include <cstdint>

namespace kivanto {

// One second of a running session, as ConnectionQualityMonitor announces it.
struct ConnectionStats {
    double fps = 0;                  // frames recorded in the last window
    double latency_ms = 0;           // moving average of the latency samples; 0 without samples
    double bandwidth_kbps = 0;       // (bytes sent + received in the last window) × 8 / 1000
    std::int64_t total_sent = 0;     // bytes since start
    std::int64_t total_received = 0; // bytes since start
    std::int64_t dropped_frames = 0; // since start
    std::int64_t uptime_seconds = 0; // whole seconds since start

    bool operator==(const ConnectionStats&) const = default;
};

enum class QualityLevel {
    Good = 0,
    Fair = 1,
    Poor = 2,
};

inline const char* toString(QualityLevel level)
{
    switch (level) {
    case QualityLevel::Good:
        return "Good";
    case QualityLevel::Fair:
        return "Fair";
    case QualityLevel::Poor:
        return "Poor";
    }
    return "Unknown";
}

} // namespace kivanto

Q_DECLARE_METATYPE(kivanto::ConnectionStats)
Q_DECLARE_METATYPE(kivanto::QualityLevel)
