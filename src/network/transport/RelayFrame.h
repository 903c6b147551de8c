#pragma once

#include "network/transport/ChannelType.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kivanto {

// The relay frame, written and read here and nowhere else: one channel byte (0 or 1), a 32-bit big-endian
// payload length and the payload. Pure: no socket, no state of its own.

// Cuts relay frames out of the front of a receive buffer, which holds whatever the connection delivered so far.
class RelayFrameReader {
public:
    static constexpr qsizetype HeaderSize = 5; // bytes: channel + length

    enum class Error {
        InvalidChannel,  // value: the channel byte
        PayloadTooLarge, // value: the announced length
    };

    using FrameHandler = std::function<void(ChannelType channel, QByteArray payload)>;
    using ErrorHandler = std::function<void(Error error, std::uint32_t value)>;

    // Delivers every complete frame at the front of `buffer`, in order. Each frame is removed from the
    // buffer before its handler runs, so the handler may clear or append to the buffer. An invalid channel
    // byte or a length above `maxPayload` clears the whole buffer, calls `onError` and stops. The bytes of
    // an incomplete frame stay buffered; nothing is reserved for a length the peer merely announces.
    static void parse(QByteArray& buffer, std::uint64_t maxPayload, const FrameHandler& onFrame,
                      const ErrorHandler& onError);
};

// One relay frame: channel byte, low 32 bits of `size` big-endian, payload. The caller bounds `size`.
QByteArray writeRelayFrame(ChannelType channel, const std::uint8_t* data, std::size_t size);

} // namespace kivanto
