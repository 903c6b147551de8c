/*
 * Turns the raw RandR CRTC list into monitors. activeCrtcs drops CRTCs without a mode or with a
 * zero size and names each kept one after its raw index. monitorsFromCrtcs renumbers them 0..n-1,
 * and chooseMonitor picks one to capture, falling back as needed.
 */
#include "capture/X11Monitors.h"

#include <algorithm>
#include <cstddef>

namespace kivanto {

std::vector<CrtcInfo> activeCrtcs(const std::vector<CrtcRecord>& crtcs, unsigned long primaryOutput)
{
    std::vector<CrtcInfo> active;
    for (std::size_t i = 0; i < crtcs.size(); ++i) {
        const CrtcRecord& crtc = crtcs[i];
        if (!crtc.hasMode || crtc.width == 0 || crtc.height == 0) {
            continue;
        }
        const bool primary =
            primaryOutput != 0
            && std::find(crtc.outputs.begin(), crtc.outputs.end(), primaryOutput) != crtc.outputs.end();
        // The name keeps the raw index: with CRTC 0 off and CRTC 1 on, the only monitor is index 0
        // in monitorsFromCrtcs yet named CRTC-1.
        active.push_back({crtc.x, crtc.y, static_cast<int>(crtc.width), static_cast<int>(crtc.height),
                          "CRTC-" + std::to_string(i), primary});
    }
    return active;
}

std::vector<MonitorInfo> monitorsFromCrtcs(const std::vector<CrtcInfo>& crtcs)
{
    std::vector<MonitorInfo> monitors;
    monitors.reserve(crtcs.size());
    for (std::size_t i = 0; i < crtcs.size(); ++i) {
        const CrtcInfo& crtc = crtcs[i];
        monitors.push_back({static_cast<int>(i), crtc.name, crtc.x, crtc.y, crtc.width, crtc.height, crtc.primary});
    }
    return monitors;
}

MonitorInfo chooseMonitor(const std::vector<CrtcInfo>& crtcs, int requestedIndex, int rootWidth, int rootHeight)
{
    if (crtcs.empty()) {
        return {0, "root", 0, 0, rootWidth, rootHeight, true};
    }
    // Negative or too-large requests fall back to 0, so asking for 3 with two CRTCs captures the
    // first.
    const int index =
        requestedIndex < 0 || static_cast<std::size_t>(requestedIndex) >= crtcs.size() ? 0 : requestedIndex;
    const CrtcInfo& crtc = crtcs[static_cast<std::size_t>(index)];
    return {index, crtc.name, crtc.x, crtc.y, crtc.width, crtc.height, crtc.primary};
}

} // namespace kivanto
