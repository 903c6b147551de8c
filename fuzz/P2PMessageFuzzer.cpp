// Feeds arbitrary SCTP messages through the peer-to-peer message assembler and checks every result
// against a plain reference of the piece format; then checks that splitting the input and assembling it
// again gives it back unchanged.
//
// Input: a sequence of [n: 2 bytes little-endian][n bytes] SCTP messages.

#include "network/transport/P2PMessageAssembler.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kivanto::P2PMessageAssembler;
using Result = P2PMessageAssembler::Result;

constexpr std::uint64_t Limit = 3000; // small, so the fuzzer reaches the size check

// The format, written as plainly as possible.
struct Reference {
    std::string pending;
    bool skipping = false;

    Result feed(const std::string& sctp, std::string& message)
    {
        if (sctp.empty()) {
            pending.clear();
            skipping = false;
            return Result::Invalid;
        }
        const auto kind = static_cast<unsigned char>(sctp[0]);
        const std::string payload = sctp.substr(1);
        if (kind == 2 || kind == 3) {
            return payload.empty() ? (kind == 2 ? Result::Ping : Result::Goodbye) : Result::Invalid;
        }
        if (kind > 3) {
            pending.clear();
            skipping = false;
            return Result::Invalid;
        }
        const bool last = kind == 0;
        if (skipping) {
            if (last) {
                skipping = false;
            }
            return Result::Incomplete;
        }
        if (pending.size() + payload.size() > Limit) {
            pending.clear();
            skipping = !last;
            return Result::TooLarge;
        }
        pending += payload;
        if (!last) {
            return Result::Incomplete;
        }
        message.swap(pending);
        pending.clear();
        return Result::Message;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    P2PMessageAssembler assembler(Limit);
    Reference reference;
    std::size_t offset = 0;
    while (offset + 2 <= size) {
        const std::size_t length = std::size_t(data[offset]) | (std::size_t(data[offset + 1]) << 8);
        offset += 2;
        const std::size_t take = length < size - offset ? length : size - offset;
        const std::string sctp(reinterpret_cast<const char*>(data + offset), take);
        offset += take;

        std::string expectedMessage;
        const Result expected = reference.feed(sctp, expectedMessage);
        const Result got = assembler.feed(reinterpret_cast<const std::uint8_t*>(sctp.data()), sctp.size());
        if (got != expected) {
            std::abort();
        }
        if (got == Result::Message) {
            const QByteArray message = assembler.takeMessage();
            if (std::string(message.constData(), std::size_t(message.size())) != expectedMessage) {
                std::abort();
            }
        }
    }

    // Whatever the bytes, as one message they survive the trip through pieces.
    P2PMessageAssembler whole(1 << 20);
    std::size_t pieces = 0;
    Result last = Result::Invalid;
    P2PMessageAssembler::split(data, size, [&](kivanto::P2PMessageKind kind, const std::uint8_t* piece, std::size_t n) {
        std::vector<std::uint8_t> sctp(n + 1);
        sctp[0] = std::uint8_t(kind);
        for (std::size_t i = 0; i < n; ++i) {
            sctp[i + 1] = piece[i];
        }
        if (sctp.size() > P2PMessageAssembler::MaxSctpMessageSize) {
            std::abort();
        }
        last = whole.feed(sctp.data(), sctp.size());
        ++pieces;
        return true;
    });
    if (pieces != P2PMessageAssembler::pieceCount(size) || last != Result::Message) {
        std::abort();
    }
    const QByteArray again = whole.takeMessage();
    if (std::size_t(again.size()) != size
        || (size > 0
            && std::string(again.constData(), size) != std::string(reinterpret_cast<const char*>(data), size))) {
        std::abort();
    }
    return 0;
}
