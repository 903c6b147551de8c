#pragma once

#include "capture/MonitorInfo.h"

#include <string>
#include <vector>

namespace kivanto {

// One CRTC of the X screen's RandR resources as the server describes it, active or not.
struct CrtcRecord {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    bool hasMode = false;               // a mode is set: the CRTC drives outputs
    std::vector<unsigned long> outputs; // RandR output ids
};

// One active CRTC, the area of one monitor in the X screen.
struct CrtcInfo {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string name; // "CRTC-" and the CRTC's index in the screen resources
    bool primary = false;
};

// The active CRTCs (a mode and a non-zero size), in resource order, each named after its position in
// `crtcs`; primary when one of its outputs is `primaryOutput` (0: none is primary).
std::vector<CrtcInfo> activeCrtcs(const std::vector<CrtcRecord>& crtcs, unsigned long primaryOutput);

// The monitor list: one entry per active CRTC, its index the position in the list.
std::vector<MonitorInfo> monitorsFromCrtcs(const std::vector<CrtcInfo>& crtcs);

// The monitor a capture of `requestedIndex` covers. Without any CRTC the whole root window, named "root" and
// primary; an index outside the list means monitor 0. The result's index is the one used.
MonitorInfo chooseMonitor(const std::vector<CrtcInfo>& crtcs, int requestedIndex, int rootWidth, int rootHeight);

} // namespace kivanto
