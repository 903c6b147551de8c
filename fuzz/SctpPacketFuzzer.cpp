// Feeds arbitrary bytes as SCTP packets leaving and arriving through the acknowledgement follower, and checks
// the chunk walk of every packet against a plain reference of the chunk layout, and that no more is ever
// counted as acknowledged than was sent.
//
// Input: a sequence of [d][n][n bytes]; d even: a packet sent, odd: received; n = 0 means "the rest".

#include "network/transport/SctpAcknowledgements.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Chunk {
    std::uint8_t type;
    std::uint8_t flags;
    std::vector<std::uint8_t> value;
    bool operator==(const Chunk&) const = default;
};

// The layout, written as plainly as possible: a 12-byte header, then chunks of a 4-byte header whose length
// counts itself, each padded to a multiple of 4.
std::vector<Chunk> referenceChunks(const std::uint8_t* packet, std::size_t size)
{
    std::vector<Chunk> chunks;
    if (size < 12) {
        return chunks;
    }
    std::size_t at = 12;
    while (size - at >= 4) {
        const std::size_t length = packet[at + 2] * 256U + packet[at + 3];
        if (length < 4 || at + length > size) {
            break;
        }
        chunks.push_back({packet[at], packet[at + 1], {packet + at + 4, packet + at + length}});
        at += length;
        while (at % 4 != 0) {
            ++at;
        }
        if (at > size) {
            break;
        }
    }
    return chunks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivanto::SctpAcknowledgements acks;
    kivanto::SctpAcknowledgements::Clock::time_point now{};
    std::size_t position = 0;
    while (position + 2 <= size) {
        const bool sent = data[position] % 2 == 0;
        const std::size_t wanted = data[position + 1];
        position += 2;
        const std::size_t remaining = size - position;
        const std::size_t take = wanted == 0 || wanted > remaining ? remaining : wanted;
        const std::uint8_t* packet = data + position;
        position += take;

        std::vector<Chunk> got;
        for (const kivanto::SctpChunk& chunk : kivanto::sctpChunks(packet, take)) {
            got.push_back({chunk.type, chunk.flags, {chunk.value, chunk.value + chunk.size}});
        }
        if (got != referenceChunks(packet, take)) {
            std::abort();
        }
        // Time moves by the length byte, so round trips of every size and long silences are met.
        now += std::chrono::milliseconds(wanted * 8);
        (acks.*(sent ? &kivanto::SctpAcknowledgements::packetSent : &kivanto::SctpAcknowledgements::packetReceived))(
            packet, take, now);
        if (acks.counts().acknowledged > acks.counts().sent) {
            std::abort();
        }
    }
    return 0;
}
