#pragma once

#include <chrono>
#include <optional>

namespace kivanto {

// The most the Target's video may use of the link, chosen from what waits in front of it. While the link keeps up
// nothing is limited and the agent encodes at the session's bitrate. Once more than half of `Bound` of link time
// waits, the video is limited to a little below the rate the link takes, and the further below the more waits past
// the bound, so that it drains within about two seconds; a limit that did not make the wait shrink within a second
// is cut further. Once drained, the limit returns to what the link was measured to take. While the link keeps up and
// the video uses most of its limit, the limit rises step by step, and is lifted when it reaches the session's
// bitrate; a still screen that uses little raises nothing, so the next movement does not flood the link.
class VideoRateControl {
public:
    using Clock = std::chrono::steady_clock;

    // Link time video may wait in front of the link. About six frame intervals at 30 frames a second: enough for one
    // picture to be on its way while the next is handed over, little enough that a message sent behind the video
    // is still felt as prompt.
    static constexpr std::chrono::milliseconds Bound{200};
    static constexpr int MinimumKbps = 16;

    struct Reading {
        Clock::time_point now;
        std::optional<std::chrono::milliseconds> wait; // in front of the link, video and all
        std::optional<double> linkBytesPerSecond;
        double videoBytesPerSecond = 0; // what the video used recently
    };

    explicit VideoRateControl(int sessionKbps);

    // The new limit when it changes: kbit/s, or 0 when it is lifted.
    std::optional<int> update(const Reading& reading);
    // kbit/s; 0: none.
    int limitKbps() const { return limit; }

private:
    const int sessionKbps;
    int limit = 0;
    std::optional<Clock::time_point> lastChange;
    std::chrono::milliseconds waitAtChange{0};
    std::optional<Clock::time_point> keepingUpSince;
};

} // namespace kivanto
