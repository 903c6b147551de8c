#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace kivanto {

// The peer-to-peer data channels carry SCTP messages of at most 64 KiB: the peer's stack writes no
// a=max-message-size, so 64 KiB is all either side may assume (RFC 8841, section 6). A transport message
// of up to 16 MiB therefore travels as a run of SCTP messages, each starting with one kind byte:
// More for every piece but the last, Last for the last (an empty message is a single Last with no
// payload). Ping and Goodbye are one byte each and belong to the control channel's keep-alive.
enum class P2PMessageKind : std::uint8_t {
    Last = 0,
    More = 1,
    Ping = 2,
    Goodbye = 3,
};

// Turns the SCTP messages of one data channel back into transport messages. One object per channel;
// not thread-safe (the owner serialises the calls of one channel).
class P2PMessageAssembler {
public:
    static constexpr std::size_t MaxSctpMessageSize = 65536;               // bytes, kind byte included
    static constexpr std::size_t MaxPiecePayload = MaxSctpMessageSize - 1; // bytes of message per piece

    enum class Result {
        Incomplete, // a piece was taken; the message is not complete yet
        Message,    // a message is complete: takeMessage()
        Ping,
        Goodbye,
        Invalid,  // empty SCTP message or unknown kind byte: the message in progress is dropped
        TooLarge, // the message in progress outgrew the limit: dropped, and its later pieces are skipped
    };

    explicit P2PMessageAssembler(std::uint64_t maxMessageSize);

    Result feed(const std::uint8_t* data, std::size_t size);
    QByteArray takeMessage();

    // How many SCTP messages `size` bytes take.
    static std::size_t pieceCount(std::size_t size);

    // Calls `emitPiece(kind, data, size)` for each piece of the message, in order; stops at the first
    // call that returns false and returns false then.
    template <typename EmitPiece>
    static bool split(const std::uint8_t* data, std::size_t size, EmitPiece&& emitPiece)
    {
        std::size_t offset = 0;
        do {
            const std::size_t piece = size - offset < MaxPiecePayload ? size - offset : MaxPiecePayload;
            const bool last = offset + piece == size;
            if (!emitPiece(last ? P2PMessageKind::Last : P2PMessageKind::More, data + offset, piece)) {
                return false;
            }
            offset += piece;
        } while (offset < size);
        return true;
    }

private:
    void reset();

    std::uint64_t maxMessageSize;
    QByteArray pending;
    bool skipping = false; // pieces of an oversized message are dropped until its Last piece
    bool complete = false;
};

} // namespace kivanto
