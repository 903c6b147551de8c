#pragma once

#include <QString>

#include <cstdint>

namespace kivanto {

// One relay node offered for a session.
struct RelayCandidate {
    QString nodeId;
    QString host;
    std::uint16_t port = 0;      // TLS port
    std::int32_t latencyMs = -1; // milliseconds; negative: not measured
};

} // namespace kivanto
