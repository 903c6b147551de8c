#pragma once

#include <chrono>
#include <optional>

namespace kivanto {

// The most the Target's video may use of the link, chosen from what waits in front of it. While the link keeps up
// nothing is limited and the agent encodes at the session's bitrate. Once more than half of `Bound` of link time
// waits on a link seen full (a queue stood along the path: the rate known is what it takes), the video is limited to a
// little below the rate the link takes, and the further below the more waits past the bound, so that it drains within
// about two seconds; a limit that did not make the wait shrink within a second is cut further. Once drained, the limit
// returns to what the link was measured to take. While the link keeps up and the video uses most of its limit, the
// limit rises step by step, and is lifted when it reaches the session's bitrate; a still screen that uses little raises
// nothing, so the next movement does not flood the link. A link seen full lately is not probed past the rate it took
// then: that would only build the queue again.
//
// While a file transfer shares the link, the video takes no more than SharedPart of what it would take alone, and
// the transfer the rest; the wait it is given then is its own (what the transfer keeps in front of the link is the
// transfer's doing).
class VideoRateControl {
public:
    using Clock = std::chrono::steady_clock;

    // Link time video may wait in front of the link. About six frame intervals at 30 frames a second: enough for one
    // picture to be on its way while the next is handed over, little enough that a message sent behind the video
    // is still felt as prompt.
    static constexpr std::chrono::milliseconds Bound{200};
    static constexpr int MinimumKbps = 16;
    static constexpr double SharedPart = 0.5;

    struct Reading {
        Clock::time_point now;
        std::optional<std::chrono::milliseconds> wait; // in front of the link, video and all
        std::optional<double> linkBytesPerSecond;
        double videoBytesPerSecond = 0; // what the video used recently
        bool sharing = false;           // a file transfer shares the link
        bool linkFull = false; // the rate was measured with a queue standing along the path: the link takes no more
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
