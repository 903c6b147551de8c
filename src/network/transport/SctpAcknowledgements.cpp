#include "network/transport/SctpAcknowledgements.h"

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

std::uint32_t bigEndian32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8
           | std::uint32_t(bytes[3]);
}

// Serial number arithmetic on TSNs (RFC 1982): `a` is at or before `b`.
bool atOrBefore(std::uint32_t a, std::uint32_t b)
{
    return std::int32_t(a - b) <= 0;
}

} // namespace

std::vector<SctpChunk> sctpChunks(const std::uint8_t* packet, std::size_t size)
{
    std::vector<SctpChunk> chunks;
    std::size_t offset = CommonHeaderSize;
    while (size >= ChunkHeaderSize && offset <= size - ChunkHeaderSize) {
        const std::size_t length = std::size_t(packet[offset + 2]) << 8 | packet[offset + 3];
        if (length < ChunkHeaderSize || length > size - offset) {
            break;
        }
        chunks.push_back(
            {packet[offset], packet[offset + 1], packet + offset + ChunkHeaderSize, length - ChunkHeaderSize});
        offset += (length + 3) & ~std::size_t(3);
    }
    return chunks;
}

void SctpAcknowledgements::packetSent(const std::uint8_t* packet, std::size_t size)
{
    for (const SctpChunk& chunk : sctpChunks(packet, size)) {
        if (chunk.type == DataChunk && chunk.size >= DataHeaderSize) {
            const bool control = bigEndian32(chunk.value + 8) == DataChannelControlPpid;
            sentData(bigEndian32(chunk.value), std::uint32_t(chunk.size - DataHeaderSize), !control);
        } else if (chunk.type == IDataChunk && chunk.size >= IDataHeaderSize) {
            const bool control =
                (chunk.flags & BeginningFragment) != 0 && bigEndian32(chunk.value + 12) == DataChannelControlPpid;
            sentData(bigEndian32(chunk.value), std::uint32_t(chunk.size - IDataHeaderSize), !control);
        }
    }
}

void SctpAcknowledgements::packetReceived(const std::uint8_t* packet, std::size_t size)
{
    for (const SctpChunk& chunk : sctpChunks(packet, size)) {
        // Both acknowledgements begin with the cumulative TSN ack.
        if ((chunk.type == SackChunk || chunk.type == NrSackChunk) && chunk.size >= 4) {
            acknowledgedUpTo(bigEndian32(chunk.value));
        }
    }
}

SctpAcknowledgements::Counts SctpAcknowledgements::counts() const
{
    std::lock_guard lock(mutex);
    return totals;
}

void SctpAcknowledgements::sentData(std::uint32_t tsn, std::uint32_t bytes, bool counted)
{
    std::lock_guard lock(mutex);
    if (highestSent && atOrBefore(tsn, *highestSent)) {
        return; // sent again: it was counted the first time
    }
    highestSent = tsn;
    if (!counted) {
        return;
    }
    if (unacknowledged.size() >= MaxFollowed) {
        totals.acknowledged += unacknowledged.front().bytes;
        unacknowledged.pop_front();
    }
    unacknowledged.push_back({tsn, bytes});
    totals.sent += bytes;
}

void SctpAcknowledgements::acknowledgedUpTo(std::uint32_t cumulativeTsn)
{
    std::lock_guard lock(mutex);
    while (!unacknowledged.empty() && atOrBefore(unacknowledged.front().tsn, cumulativeTsn)) {
        totals.acknowledged += unacknowledged.front().bytes;
        unacknowledged.pop_front();
    }
}

} // namespace kivanto
