#include "network/transport/RelayFrame.h"

#include <utility>

namespace kivanto {

namespace {

// Room beyond a frame for the bytes of the next read that may arrive together with its end.
constexpr qsizetype ReadSlack = 16384;
// Room is only reserved this far ahead of the bytes that have arrived; a larger frame grows as it comes in.
constexpr qsizetype MaxReserveAhead = 2 * 1024 * 1024;

} // namespace

void RelayFrameReader::parse(QByteArray& buffer, std::uint64_t maxPayload, const FrameHandler& onFrame,
                             const ErrorHandler& onError)
{
    // The buffer is re-read on every turn: a handler may have changed it.
    while (buffer.size() >= HeaderSize) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(buffer.constData());
        const std::uint8_t channelByte = header[0];
        const std::uint32_t length = (std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16)
                                     | (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]);
        if (channelByte > static_cast<std::uint8_t>(ChannelType::Video)) {
            buffer.clear();
            onError(Error::InvalidChannel, channelByte);
            return;
        }
        if (std::uint64_t(length) > maxPayload) {
            buffer.clear();
            onError(Error::PayloadTooLarge, length);
            return;
        }
        const std::uint64_t frameSize = std::uint64_t(HeaderSize) + length;
        if (std::uint64_t(buffer.size()) < frameSize) {
            // The length is valid, so make room for the rest of the frame and the start of the read behind
            // it: the frame then arrives without the buffer being moved again.
            const qsizetype wanted = qsizetype(frameSize) + ReadSlack;
            if (wanted - buffer.size() <= MaxReserveAhead) {
                buffer.reserve(wanted);
            }
            return;
        }

        // Hand the buffer's storage over as the payload and copy what follows the frame, or copy the payload
        // out, whichever moves fewer bytes. Removing at the front of an unshared array moves nothing.
        QByteArray payload;
        const qsizetype behind = buffer.size() - qsizetype(frameSize);
        if (behind < qsizetype(length)) {
            QByteArray rest = buffer.mid(qsizetype(frameSize));
            payload.swap(buffer);
            payload.truncate(qsizetype(frameSize));
            payload.remove(0, HeaderSize);
            buffer.swap(rest);
        } else {
            payload = buffer.mid(HeaderSize, qsizetype(length));
            buffer.remove(0, qsizetype(frameSize));
        }
        onFrame(static_cast<ChannelType>(channelByte), std::move(payload));
    }
}

QByteArray writeRelayFrame(ChannelType channel, const std::uint8_t* data, std::size_t size)
{
    const auto length = static_cast<std::uint32_t>(size);
    QByteArray frame;
    frame.reserve(qsizetype(size) + RelayFrameReader::HeaderSize);
    frame.append(static_cast<char>(channel));
    frame.append(static_cast<char>((length >> 24) & 0xff));
    frame.append(static_cast<char>((length >> 16) & 0xff));
    frame.append(static_cast<char>((length >> 8) & 0xff));
    frame.append(static_cast<char>(length & 0xff));
    if (size > 0) {
        frame.append(reinterpret_cast<const char*>(data), qsizetype(size));
    }
    return frame;
}

} // namespace kivanto
