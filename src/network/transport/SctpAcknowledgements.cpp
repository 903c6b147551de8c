/*
 * Splits SCTP packets into chunks and follows the user data they carry. packetSent hands each DATA
 * or I-DATA chunk's TSN and byte count to sentData, and packetReceived hands each SACK or
 * NR-SACK's cumulative TSN ack to acknowledgedUpTo, which passes any round trip it can time to
 * timed. Chunks are parsed without the lock; each of those steps takes the one mutex on its own,
 * so packets leaving and arriving on different threads may interleave between chunks, never within
 * one.
 */
#include "network/transport/SctpAcknowledgements.h"

#include <algorithm>

namespace kivanto {

namespace {

constexpr std::size_t CommonHeaderSize = 12;
constexpr std::size_t ChunkHeaderSize = 4;

constexpr std::uint8_t DataChunk = 0;
constexpr std::uint8_t SackChunk = 3;
constexpr std::uint8_t NrSackChunk = 16;
constexpr std::uint8_t IDataChunk = 64;

// Value sizes before the user data: TSN, stream, sequence, PPID; and TSN, stream, reserved, message ID, PPID or
// fragment number.
constexpr std::size_t DataHeaderSize = 12;
constexpr std::size_t IDataHeaderSize = 16;
constexpr std::uint8_t BeginningFragment = 0x02;
constexpr std::uint32_t DataChannelControlPpid = 50;

// Reads four bytes; every caller first checks that the chunk's value is long enough to hold them
// at that offset.
std::uint32_t bigEndian32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8
           | std::uint32_t(bytes[3]);
}

// Serial number arithmetic on TSNs (RFC 1982): `a` is at or before `b`.
bool atOrBefore(std::uint32_t a, std::uint32_t b)
{
    // The difference wraps modulo 2^32 and is read as signed, so TSNs compare by distance across
    // the wrap: a = 2, b = 0xFFFFFFFE gives a - b = 4, positive, so `a` is after `b`.
    return std::int32_t(a - b) <= 0;
}

} // namespace

std::vector<SctpChunk> sctpChunks(const std::uint8_t* packet, std::size_t size)
{
    std::vector<SctpChunk> chunks;
    // Chunks start after the common header; a packet shorter than it fails the loop test at once
    // and yields no chunks.
    std::size_t offset = CommonHeaderSize;
    // The `size >= ChunkHeaderSize` test keeps `size - ChunkHeaderSize` from wrapping below zero
    // for packets under four bytes.
    while (size >= ChunkHeaderSize && offset <= size - ChunkHeaderSize) {
        // The chunk length is the big-endian field in header bytes 2 and 3; it counts the header
        // but not the padding.
        const std::size_t length = std::size_t(packet[offset + 2]) << 8 | packet[offset + 3];
        // A length below the header or past the end of the packet ends parsing; the chunks already
        // found are returned.
        if (length < ChunkHeaderSize || length > size - offset) {
            break;
        }
        chunks.push_back(
            {packet[offset], packet[offset + 1], packet + offset + ChunkHeaderSize, length - ChunkHeaderSize});
        // Steps over the padding by rounding the length up to a multiple of four: a length of 17
        // advances 20 bytes.
        offset += (length + 3) & ~std::size_t(3);
    }
    return chunks;
}

void SctpAcknowledgements::packetSent(const std::uint8_t* packet, std::size_t size, Clock::time_point at)
{
    for (const SctpChunk& chunk : sctpChunks(packet, size)) {
        if (chunk.type == DataChunk && chunk.size >= DataHeaderSize) {
            // In DATA the PPID sits after TSN (4 bytes), stream (2) and sequence (2), at offset 8;
            // the size check above makes it readable.
            const bool control = bigEndian32(chunk.value + 8) == DataChannelControlPpid;
            sentData(bigEndian32(chunk.value), std::uint32_t(chunk.size - DataHeaderSize), !control, at);
        } else if (chunk.type == IDataChunk && chunk.size >= IDataHeaderSize) {
            // In I-DATA that field holds the PPID only in the first fragment and the fragment
            // number in later ones, so only a first fragment can be a control message; later
            // fragments count as data.
            const bool control =
                (chunk.flags & BeginningFragment) != 0 && bigEndian32(chunk.value + 12) == DataChannelControlPpid;
            sentData(bigEndian32(chunk.value), std::uint32_t(chunk.size - IDataHeaderSize), !control, at);
        }
    }
}

void SctpAcknowledgements::packetReceived(const std::uint8_t* packet, std::size_t size, Clock::time_point at)
{
    {
        std::lock_guard lock(mutex);
        // Keeps the latest arrival: a packet stamped earlier than one already seen does not move
        // `received` back.
        received = std::max(received.value_or(at), at);
    }
    for (const SctpChunk& chunk : sctpChunks(packet, size)) {
        // Both acknowledgements begin with the cumulative TSN ack.
        if ((chunk.type == SackChunk || chunk.type == NrSackChunk) && chunk.size >= 4) {
            acknowledgedUpTo(bigEndian32(chunk.value), at);
        }
    }
}

SctpAcknowledgements::Counts SctpAcknowledgements::counts() const
{
    std::lock_guard lock(mutex);
    return totals;
}

std::optional<SctpAcknowledgements::Clock::time_point> SctpAcknowledgements::lastReceived() const
{
    std::lock_guard lock(mutex);
    return received;
}

void SctpAcknowledgements::sentData(std::uint32_t tsn, std::uint32_t bytes, bool counted, Clock::time_point at)
{
    std::lock_guard lock(mutex);
    // A TSN at or before the highest one sent is a resend. If it is still unacknowledged it is
    // marked so that it times nothing; control chunks and TSNs already acknowledged are not in the
    // table and are left alone.
    if (highestSent && atOrBefore(tsn, *highestSent)) {
        // Sent again: counted the first time, and its acknowledgement can no longer time the round trip.
        const auto found =
            std::lower_bound(unacknowledged.begin(), unacknowledged.end(), tsn,
                             [](const Unacknowledged& u, std::uint32_t t) { return std::int32_t(u.tsn - t) < 0; });
        if (found != unacknowledged.end() && found->tsn == tsn) {
            found->sentAgain = true;
        }
        return;
    }
    // Advanced for control chunks too, so their resends are also recognised as resends.
    highestSent = tsn;
    if (!counted) {
        return;
    }
    // At MaxFollowed entries the oldest is counted as acknowledged to make room, so `acknowledged`
    // never passes `sent`.
    if (unacknowledged.size() >= MaxFollowed) {
        totals.acknowledged += unacknowledged.front().bytes;
        unacknowledged.pop_front();
    }
    unacknowledged.push_back({tsn, bytes, at});
    totals.sent += bytes;
}

void SctpAcknowledgements::acknowledgedUpTo(std::uint32_t cumulativeTsn, Clock::time_point at)
{
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> newestSentAt;
    bool timeable = true;
    // Pops every followed TSN the cumulative ack reaches; `newestSentAt` ends as the send time of
    // the highest one reached.
    while (!unacknowledged.empty() && atOrBefore(unacknowledged.front().tsn, cumulativeTsn)) {
        const Unacknowledged& reached = unacknowledged.front();
        totals.acknowledged += reached.bytes;
        timeable = timeable && !reached.sentAgain;
        newestSentAt = reached.sentAt;
        unacknowledged.pop_front();
    }
    // Nothing is timed when the ack reached no new TSN, when any TSN it reached was resent, or
    // when the stamps run backwards.
    if (!newestSentAt || !timeable || at < *newestSentAt) {
        return;
    }
    timed(std::chrono::duration_cast<std::chrono::microseconds>(at - *newestSentAt), at);
}

void SctpAcknowledgements::timed(std::chrono::microseconds sample, Clock::time_point at)
{
    // The smoothed value moves an eighth of the way to each sample: 80 ms smoothed and a 40 ms
    // sample give (560 + 40) / 8 = 75 ms.
    totals.roundTrip = totals.roundTrip ? (*totals.roundTrip * 7 + sample) / 8 : sample;
    // The window is split into ten parts of 30 s; each entry holds the least sample of the part
    // that began at its `from`.
    constexpr auto Part = LeastRoundTripWindow / 10;
    if (leastRoundTrips.empty() || at - leastRoundTrips.back().from >= Part) {
        leastRoundTrips.push_back({at, sample});
    } else {
        leastRoundTrips.back().roundTrip = std::min(leastRoundTrips.back().roundTrip, sample);
    }
    // The newest entry began within Part of `at`, so it is never dropped and min_element always
    // has an entry to return.
    while (at - leastRoundTrips.front().from > LeastRoundTripWindow) {
        leastRoundTrips.pop_front();
    }
    totals.leastRoundTrip =
        std::min_element(leastRoundTrips.begin(), leastRoundTrips.end(), [](const Least& a, const Least& b) {
            return a.roundTrip < b.roundTrip;
        })->roundTrip;
}

} // namespace kivanto
