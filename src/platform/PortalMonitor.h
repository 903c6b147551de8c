#pragma once

#include <QString>

#include <cstdint>

namespace kivanto::platform {

// One stream of the portal's Start answer: a monitor the user (or the restore token) allowed.
struct PortalMonitor {
    std::uint32_t nodeId = 0; // PipeWire node of the stream
    QString name;             // "Monitor N", N counting the streams from 1 in the answer's order
    int x = 0;                // "position", 0 when the portal gives none
    int y = 0;
    int width = 0; // "size", 0 when the portal gives none
    int height = 0;
};

} // namespace kivanto::platform
