#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kivanto {

// What the agent's video may still use while the link limits it: a frame is encoded only when the frames before it
// left room in the limit. Frames are not spaced out beyond that: on a busy screen a picture taken later carries
// more change, and the link takes a few small frames sooner than one large one. Without a limit every frame may be
// encoded. Belongs to the capture thread.
class EncodeBudget {
public:
    using Clock = std::chrono::steady_clock;

    // What a quiet stretch saves up for the next frames.
    static constexpr std::chrono::milliseconds Burst{250};
    // The longest a large frame (a key frame, say) holds the next back: past it the screen would seem to stand
    // still, and the service, which sees what the link holds, limits the video anew if the link needs it.
    static constexpr std::chrono::milliseconds MaxPause{1000};

    // kbit/s; 0 lifts the limit. A limit set where there was none starts with its room full; one that changes keeps
    // what was used, within what the new one allows.
    void setLimit(int kbps, Clock::time_point now);
    // How long from `now` until the next frame may be encoded; zero when it may be now.
    std::chrono::milliseconds wait(Clock::time_point now);
    // A frame of `bytes` was encoded at `now`.
    void spent(std::size_t bytes, Clock::time_point now);

private:
    void refill(Clock::time_point now);

    int limitKbps = 0;
    std::int64_t bits = 0; // may go below zero: a frame larger than the room left
    Clock::time_point refilledAt;
};

} // namespace kivanto
