/*
 * Rebuilds transport messages from SCTP pieces that each start with a kind byte, one `feed` call
 * per piece. Pieces are appended to `pending` until a Last piece completes the message, which
 * `takeMessage` then hands over once; `skipping` drops the remaining pieces of an oversized
 * message, and `complete` marks a finished message not yet taken.
 */
#include "network/transport/P2PMessageAssembler.h"

#include <utility>

namespace kivanto {

P2PMessageAssembler::P2PMessageAssembler(std::uint64_t maxMessageSize)
    : maxMessageSize(maxMessageSize)
{
}

void P2PMessageAssembler::reset()
{
    pending = QByteArray();
    skipping = false;
    complete = false;
}

P2PMessageAssembler::Result P2PMessageAssembler::feed(const std::uint8_t* data, std::size_t size)
{
    // A finished message that was never taken is discarded when the next piece arrives.
    if (complete) {
        reset();
    }
    if (data == nullptr || size == 0) {
        reset();
        return Result::Invalid;
    }
    const std::uint8_t kind = data[0];
    const std::uint8_t* payload = data + 1;
    const std::size_t payloadSize = size - 1;
    switch (kind) {
    case std::uint8_t(P2PMessageKind::Ping):
        // Ping and Goodbye leave `pending` untouched, so they may arrive between pieces of a
        // message.
        return payloadSize == 0 ? Result::Ping : Result::Invalid;
    case std::uint8_t(P2PMessageKind::Goodbye):
        return payloadSize == 0 ? Result::Goodbye : Result::Invalid;
    case std::uint8_t(P2PMessageKind::More):
    case std::uint8_t(P2PMessageKind::Last):
        break;
    default:
        reset();
        return Result::Invalid;
    }

    const bool last = kind == std::uint8_t(P2PMessageKind::Last);
    if (skipping) {
        if (last) {
            reset();
        }
        return Result::Incomplete;
    }
    // Example: with a limit of 100, 80 bytes pending and a 30-byte piece, the result is TooLarge,
    // and `skipping` is set unless that piece was Last.
    if (std::uint64_t(pending.size()) + std::uint64_t(payloadSize) > maxMessageSize) {
        reset();
        skipping = !last;
        return Result::TooLarge;
    }
    if (payloadSize > 0) {
        pending.append(reinterpret_cast<const char*>(payload), qsizetype(payloadSize));
    }
    if (!last) {
        return Result::Incomplete;
    }
    complete = true;
    return Result::Message;
}

QByteArray P2PMessageAssembler::takeMessage()
{
    QByteArray message = complete ? std::exchange(pending, QByteArray()) : QByteArray();
    complete = false;
    return message;
}

std::size_t P2PMessageAssembler::pieceCount(std::size_t size)
{
    // Example: 65535 bytes take 1 piece and 65536 take 2; an empty message still takes a single
    // Last piece.
    return size == 0 ? 1 : (size + MaxPiecePayload - 1) / MaxPiecePayload;
}

} // namespace kivanto
