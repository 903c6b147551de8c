#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kivanto {

// One chunk of an SCTP packet: its type, flags and the bytes after its 4-byte header (padding not included).
struct SctpChunk {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    const std::uint8_t* value = nullptr;
    std::size_t size = 0;
};

// The chunks of one SCTP packet (12-byte common header, then chunks padded to 4 bytes), in order. Parsing stops at
// the first chunk whose length does not fit the packet; the chunks before it are kept. Nothing for a packet
// shorter than the common header.
std::vector<SctpChunk> sctpChunks(const std::uint8_t* packet, std::size_t size);

// How much user data the peer of one SCTP association has acknowledged, followed from the association's packets
// as they leave and arrive (webrtcbin hands them to DTLS and takes them from it whole). webrtcbin tells only what
// waits in front of SCTP; SCTP's own send buffer and what is in flight show only in the peer's acknowledgements.
//
// Counts the user-data bytes of DATA and I-DATA chunks: each TSN once, when it is first sent, and as acknowledged
// once the peer's cumulative TSN ack reaches it. Data channel control messages are not counted, so the figures
// match what was handed to the channels. Packets leave and arrive on different GStreamer threads: every member
// may be called from any thread.
//
// The round trip is timed from a TSN's first sending to the acknowledgement that first reaches it, smoothed as TCP
// smooths it (RFC 6298), and its least sample over the last LeastRoundTripWindow is kept as TCP keeps it. An
// acknowledgement that reaches a TSN sent more than once times nothing: which sending it answers cannot be told
// (Karn's rule).
class SctpAcknowledgements {
public:
    using Clock = std::chrono::steady_clock;

    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
        std::optional<std::chrono::microseconds> roundTrip; // smoothed; nothing before the first timing
        std::optional<std::chrono::microseconds> leastRoundTrip;
    };

    // As long as TCP's own (Linux's tcp_min_rtt_wlen): a path that became longer is taken as it is within it, and a
    // queue that stands for less never passes for the path.
    static constexpr std::chrono::seconds LeastRoundTripWindow{300};

    // TSNs followed at most. An association keeps far fewer unacknowledged; past it the oldest count as
    // acknowledged, so a peer that never acknowledges cannot grow the table.
    static constexpr std::size_t MaxFollowed = 1 << 16;

    void packetSent(const std::uint8_t* packet, std::size_t size, Clock::time_point at);
    void packetReceived(const std::uint8_t* packet, std::size_t size, Clock::time_point at);
    Counts counts() const;
    // When the last packet of the peer's arrived, whatever it held; nothing before the first.
    std::optional<Clock::time_point> lastReceived() const;

private:
    struct Unacknowledged {
        std::uint32_t tsn;
        std::uint32_t bytes;
        Clock::time_point sentAt;
        bool sentAgain = false;
    };

    void sentData(std::uint32_t tsn, std::uint32_t bytes, bool counted, Clock::time_point at);
    void acknowledgedUpTo(std::uint32_t cumulativeTsn, Clock::time_point at);

    struct Least {
        Clock::time_point from;
        std::chrono::microseconds roundTrip;
    };

    void timed(std::chrono::microseconds sample, Clock::time_point at);

    mutable std::mutex mutex;
    std::deque<Least> leastRoundTrips;         // one per part of the window, oldest first
    std::deque<Unacknowledged> unacknowledged; // in TSN order
    std::optional<std::uint32_t> highestSent;
    std::optional<Clock::time_point> received;
    Counts totals;
};

} // namespace kivanto
