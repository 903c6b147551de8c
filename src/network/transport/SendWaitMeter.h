#pragma once

#include "network/transport/ITransport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kivanto {

// How long bytes handed to a transport now would wait before the network has taken them: the bytes that wait
// already, at the rate at which the link took bytes recently. Fed with the transport's SendProgress at short,
// regular intervals, on one thread.
//
// The rate is measured between acknowledgements over stretches in which more than a little waited all along, at least
// MinBusySpan long (FirstBusySpan for the first), and the middle one of those measured in the last RateMemory counts:
// a stretch in which the sender had little to send, or its receiver delayed its acknowledgements, shows less than the
// link takes, acknowledgements that come bunched show more. A busy link that stops acknowledging is taking nothing,
// and its rate falls.
class SendWaitMeter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds MinBusySpan{1000};
    // Before any rate is known a shorter stretch will do: a link that is held busy from the start (a session's first
    // key frame on a slow link) must be told as soon as may be.
    static constexpr std::chrono::milliseconds FirstBusySpan{300};
    static constexpr std::chrono::milliseconds Window{2000};      // the longest stretch a rate is taken over
    static constexpr std::chrono::milliseconds RateMemory{10000}; // how long a measured rate counts
    // Longer than a receiver delays its acknowledgements: a busy link silent for longer is slowing down.
    static constexpr std::chrono::milliseconds AcknowledgementGap{250};
    // A receiver acknowledges every second full packet at once; this little may wait for a delayed acknowledgement
    // (a keep-alive, say) on a link that is not busy at all.
    static constexpr std::uint64_t AcknowledgedAtOnce = 3000;

    void sample(Clock::time_point now, const ITransport::SendProgress& progress);

    // Bytes a second; nothing before the link has been seen busy for long enough.
    std::optional<double> bytesPerSecond() const;
    // What waits now plus `extraBytes`, at the rate; nothing while no rate is known.
    std::optional<std::chrono::milliseconds> wait(std::uint64_t extraBytes = 0) const;

private:
    struct Point {
        Clock::time_point at;
        std::uint64_t taken;
    };
    struct Rate {
        Clock::time_point at;
        double bytesPerSecond;
    };

    std::deque<Point> busy;         // the moments acknowledgements arrived in the current busy stretch, within Window
    std::deque<Rate> rates;         // measured in the last RateMemory, newest last
    std::optional<double> lastRate; // the last one measured, once older ones are forgotten
    std::uint64_t lastTaken = 0;
    std::uint64_t waiting = 0;
};

} // namespace kivanto
