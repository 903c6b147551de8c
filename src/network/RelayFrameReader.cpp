#include "network/RelayFrameReader.h"

#include <utility>

namespace kivanto {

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
            return;
        }

        QByteArray payload;
        if (std::uint64_t(buffer.size()) == frameSize) {
            // The usual case for large messages: the buffer is exactly one frame, so hand its storage over
            // instead of copying the payload. Removing at the front of an unshared array moves no bytes.
            payload.swap(buffer);
            payload.remove(0, HeaderSize);
        } else {
            payload = buffer.mid(HeaderSize, qsizetype(length));
            buffer.remove(0, qsizetype(frameSize));
        }
        onFrame(static_cast<ChannelType>(channelByte), std::move(payload));
    }
}

} // namespace kivanto
