#pragma once

#include <QByteArray>

#include <cstdint>
#include <string>
#include <string_view>

namespace kivanto {

// The frame of the local link, written and read here and nowhere else, the same in both directions: the
// payload's length as 32-bit unsigned little-endian, then the payload (one JSON object, compact, UTF-8).
// Pure: no socket.

// The largest payload either side writes or accepts, in bytes (1 MiB). The desktop client drops the link
// above it and the service drops the link of a client that announces more.
inline constexpr std::uint64_t MaxIpcPayloadBytes = 1'048'576;

// Cuts payloads out of the bytes a socket delivered, in order. Bytes come in with append(); next() hands out
// one whole payload at a time, having already taken it out of the buffer, so the caller may run anything
// while it handles it (append more, clear, call next() again). Nothing is reserved for an announced length:
// the buffer holds only bytes that arrived. Taking a payload moves a read position, not the bytes behind it,
// so many small payloads in one read cost time linear in their bytes.
class IpcFrameReader {
public:
    static constexpr std::size_t PrefixBytes = 4;

    enum class Status {
        Payload,  // `payload` holds the next payload
        NeedMore, // no whole frame is buffered yet
        TooLarge, // the next frame announces `length` > the limit; nothing was taken, the link should go
    };

    struct Result {
        Status status = Status::NeedMore;
        std::uint32_t length = 0; // the announced length (Payload, TooLarge)
        std::string payload;
    };

    explicit IpcFrameReader(std::uint64_t maxPayload = MaxIpcPayloadBytes);

    void append(const QByteArray& bytes);
    void append(std::string_view bytes);
    Result next();
    void clear();
    // Bytes buffered and not yet handed out.
    std::size_t size() const { return buffer.size() - position; }

private:
    std::uint64_t maxPayload;
    std::string buffer;
    std::size_t position = 0; // where the first byte not yet handed out lies
};

// One frame around `payload`. The caller bounds its size (MaxIpcPayloadBytes); only the low 32 bits of the
// length are written.
QByteArray writeIpcFrame(std::string_view payload);

} // namespace kivanto
