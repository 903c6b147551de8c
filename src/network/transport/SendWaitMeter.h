#pragma once

#include "network/transport/ITransport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kivanto {

// How long bytes handed to a transport now would wait before the link has taken them: what stands in front of the
// link, at the rate at which the link takes bytes. Fed with the transport's SendProgress at short, regular intervals,
// on one thread.
//
// Bytes in flight for one round trip are the link working, not waiting: the path itself holds the rate times its
// least round trip (the base, as the transport measured it lately). Only what waits beyond that, in our queues, the
// sender's buffers or a queue along the path, is a wait.
//
// The rate is measured between acknowledgements over stretches in which more than the path holds waited all along,
// at least MinBusySpan long (FirstBusySpan until the link has been seen full), and the middle one of those measured in
// the last RateMemory counts: acknowledgements that come bunched show more than the link takes. Such a rate is the
// link's (what it takes, and no more: rateIsCapacity) only when a queue stood along the path all through the stretch
// (the round trip above the base). A sender that had less to send than the link takes, or whose own window held it
// back (a connection starting, or back from a loss), shows less; so does what the link took over the last second,
// idle moments and all. Such rates can raise what is known (the link took at least that much) but never lower it.
//
// A link with bytes in flight that acknowledges nothing for longer than a receiver delays an acknowledgement is out
// (stalled): an outage is not a rate, so nothing is measured across it, and measuring starts afresh after it.
class SendWaitMeter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds MinBusySpan{1000};
    // Before the link has been seen full a shorter stretch will do: a link that is held busy from the start (a
    // session's first key frame on a slow link) must be told as soon as may be.
    static constexpr std::chrono::milliseconds FirstBusySpan{300};
    static constexpr std::chrono::milliseconds Window{2000};      // the longest stretch a rate is taken over
    static constexpr std::chrono::milliseconds RateMemory{10000}; // how long a measured rate counts
    // How long a link seen full counts as taking no more than it took then: a sender that tried for more sooner would
    // only build the queue again; one that never tried again would not learn that the link became faster.
    static constexpr std::chrono::milliseconds CapacityMemory{30000};
    // A round trip at least this far above the base, and a quarter of the base, means a queue along the path: more
    // than a busy receiver's own delay in answering.
    static constexpr std::chrono::milliseconds QueueAboveBase{20};
    // No acknowledgement for this long, and twice the round trip, while bytes are in flight: the link is out. Longer
    // than a receiver delays its acknowledgements (200 ms).
    static constexpr std::chrono::milliseconds StallAfter{500};
    // A receiver acknowledges every second full packet at once; this little may wait for a delayed acknowledgement
    // (a keep-alive, say) on a link that is not busy at all.
    static constexpr std::uint64_t AcknowledgedAtOnce = 3000;

    void sample(Clock::time_point now, const ITransport::SendProgress& progress);
    // Forgets everything: the next sample is a new connection's first.
    void reset();

    // Bytes a second; nothing before the link has been seen busy for long enough.
    std::optional<double> bytesPerSecond() const;
    // The rate was measured with a queue standing along the path within CapacityMemory, and nothing faster since: the
    // link takes no more.
    bool rateIsCapacity() const;
    // The least round trip of the path lately; nothing before the transport measured one.
    std::optional<std::chrono::microseconds> baseRoundTrip() const { return base; }
    // The bytes that stand in front of the link beyond what the path holds, with `extraBytes` more handed over.
    std::uint64_t bytesInFront(std::uint64_t extraBytes = 0) const;
    // Those bytes at the rate; nothing while no rate is known.
    std::optional<std::chrono::milliseconds> wait(std::uint64_t extraBytes = 0) const;
    // Bytes are in flight and nothing has been acknowledged for a while.
    bool stalled() const { return isStalled; }
    // As the last sample told them.
    std::uint64_t inFlightBytes() const { return inFlight; }
    std::uint64_t unsentBytes() const { return unsent; }
    std::optional<std::chrono::microseconds> smoothedRoundTrip() const { return roundTrip; }

private:
    struct Point {
        Clock::time_point at;
        std::uint64_t taken;
    };
    struct Rate {
        Clock::time_point at;
        double bytesPerSecond;
    };
    // The path's round trip is above the base by more than a little: a queue stands along it now.
    bool queueAlongThePath() const;
    void measure(Clock::time_point now, bool acknowledged);

    std::deque<Point> busy;  // the moments acknowledgements arrived in the current busy stretch, within Window
    std::deque<Point> taken; // every sample of the last MinBusySpan
    std::optional<Clock::time_point> lastUnqueued; // the last sample at which no queue stood along the path
    std::deque<Rate> rates;          // measured with a queue standing, in the last RateMemory, newest last
    std::optional<double> lastRate;  // the last one measured, once older ones are forgotten
    std::optional<Rate> sinceRaised; // more than known, measured without a queue since the last of `rates`
    std::optional<Clock::time_point> lastSample;
    std::optional<Clock::time_point> lastFull; // when a rate was last measured with a queue standing
    std::optional<std::chrono::microseconds> roundTrip;
    std::optional<std::chrono::microseconds> base;
    std::optional<Clock::time_point> lastProgress; // acknowledged, or nothing in flight
    bool isStalled = false;
    std::uint64_t lastTaken = 0;
    std::uint64_t inFlight = 0;
    std::uint64_t unsent = 0;
};

} // namespace kivanto
