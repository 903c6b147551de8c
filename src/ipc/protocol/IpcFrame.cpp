/*
 * Cuts length-prefixed payloads out of a byte stream and builds such frames. append() grows one
 * string buffer, next() reads the four-byte little-endian prefix at the read position and copies
 * the payload out once all of it is buffered, and writeIpcFrame() writes the same layout.
 */
#include "ipc/protocol/IpcFrame.h"

namespace kivanto {

IpcFrameReader::IpcFrameReader(std::uint64_t maxPayload)
    : maxPayload(maxPayload)
{
}

void IpcFrameReader::append(const QByteArray& bytes)
{
    append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void IpcFrameReader::append(std::string_view bytes)
{
    // Drop what was handed out once it is at least as long as what is left: each byte is then moved at most
    // once per time the buffer's contents halve, which keeps the total work linear.
    if (position > 0 && position >= buffer.size() - position) {
        buffer.erase(0, position);
        position = 0;
    }
    buffer.append(bytes);
}

IpcFrameReader::Result IpcFrameReader::next()
{
    Result result;
    if (size() < PrefixBytes) {
        return result;
    }
    // Reading through unsigned char keeps bytes of 0x80 and above from sign-extending; e.g. 2C 01
    // 00 00 gives 300.
    const auto* prefix = reinterpret_cast<const unsigned char*>(buffer.data() + position);
    const std::uint32_t length = std::uint32_t(prefix[0]) | (std::uint32_t(prefix[1]) << 8)
                                 | (std::uint32_t(prefix[2]) << 16) | (std::uint32_t(prefix[3]) << 24);
    result.length = length;
    // The position stays on the prefix, so every later call returns TooLarge again until clear().
    if (std::uint64_t(length) > maxPayload) {
        result.status = Status::TooLarge;
        return result;
    }
    // Summed in 64 bits so a length near 2^32 cannot wrap a 32-bit size_t.
    if (std::uint64_t(size()) < PrefixBytes + std::uint64_t(length)) {
        return result;
    }
    result.status = Status::Payload;
    result.payload.assign(buffer, position + PrefixBytes, length);
    position += PrefixBytes + length;
    // Everything was handed out: emptying here spares the next append() its erase.
    if (position == buffer.size()) {
        buffer.clear();
        position = 0;
    }
    return result;
}

void IpcFrameReader::clear()
{
    buffer.clear();
    buffer.shrink_to_fit();
    position = 0;
}

QByteArray writeIpcFrame(std::string_view payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray frame;
    frame.reserve(qsizetype(payload.size() + IpcFrameReader::PrefixBytes));
    frame.append(static_cast<char>(length & 0xff));
    frame.append(static_cast<char>((length >> 8) & 0xff));
    frame.append(static_cast<char>((length >> 16) & 0xff));
    frame.append(static_cast<char>((length >> 24) & 0xff));
    frame.append(payload.data(), qsizetype(payload.size()));
    return frame;
}

} // namespace kivanto
