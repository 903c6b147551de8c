#pragma once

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
class SctpAcknowledgements {
public:
    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
    };

    // TSNs followed at most. An association keeps far fewer unacknowledged; past it the oldest count as
    // acknowledged, so a peer that never acknowledges cannot grow the table.
    static constexpr std::size_t MaxFollowed = 1 << 16;

    void packetSent(const std::uint8_t* packet, std::size_t size);
    void packetReceived(const std::uint8_t* packet, std::size_t size);
    Counts counts() const;

private:
    struct Unacknowledged {
        std::uint32_t tsn;
        std::uint32_t bytes;
    };

    void sentData(std::uint32_t tsn, std::uint32_t bytes, bool counted);
    void acknowledgedUpTo(std::uint32_t cumulativeTsn);

    mutable std::mutex mutex;
    std::deque<Unacknowledged> unacknowledged; // in TSN order
    std::optional<std::uint32_t> highestSent;
    Counts totals;
};

} // namespace kivanto
