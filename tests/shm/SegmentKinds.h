#pragma once

#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SharedFrameBuffer.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivanto::test {

// The two segment classes behind one face, for tests that hold for both.
struct FrameKind {
    using Buffer = SharedFrameBuffer;
    using Slot = FrameSlot;
    static constexpr const char* ClassName = "SharedFrameBuffer";
    static constexpr mode_t Mode = 0640;
    static constexpr const char* TooLarge = "SharedFrameBuffer: frame too large ";
    static constexpr std::size_t CounterOffset = 16;

    // A new writer of the segment under `name`: the service started again, creating it over the object an
    // earlier run left.
    static bool startWriter(Buffer& writer, const std::string& name, std::size_t size)
    {
        return writer.create(name, size);
    }
    static bool write(Buffer& buffer, const std::vector<std::uint8_t>& payload)
    {
        return buffer.writeFrame(640, 480, 640, 640, payload.data(), payload.size());
    }
    static std::uint64_t counter(const Buffer& buffer) { return buffer.readFrameId(); }
    static std::uint64_t counter(const Slot& slot) { return slot.header.frameId; }
    // Whether the object answers as closed: no counter, no header, no payload.
    static bool answersClosed(const Buffer& buffer)
    {
        return buffer.readFrameId() == 0 && buffer.header() == nullptr && buffer.data() == nullptr;
    }
};

struct CaptureKind {
    using Buffer = SharedCaptureBuffer;
    using Slot = PacketSlot;
    static constexpr const char* ClassName = "SharedCaptureBuffer";
    static constexpr mode_t Mode = 0660;
    static constexpr const char* TooLarge = "SharedCaptureBuffer: packet too large ";
    static constexpr std::size_t CounterOffset = 0;

    // A new writer of the segment under `name`: an agent (re)starting its capture opens it.
    static bool startWriter(Buffer& writer, const std::string& name, std::size_t /*size*/)
    {
        return writer.open(name, std::nullopt, SegmentAccess::WritableDescriptor);
    }
    static bool write(Buffer& buffer, const std::vector<std::uint8_t>& payload)
    {
        return buffer.writePacket(payload.data(), payload.size(), true, 1920, 1080, 1'700'000'000'000);
    }
    static std::uint64_t counter(const Buffer& buffer)
    {
        const SharedCapturePacketHeader* header = nullptr;
        const std::uint8_t* data = nullptr;
        return buffer.readPacket(header, data);
    }
    static std::uint64_t counter(const Slot& slot) { return slot.header.sequence; }
    static bool answersClosed(const Buffer& buffer)
    {
        // Both out-parameters are cleared, also when they held something before.
        static const SharedCapturePacketHeader before{};
        static const std::uint8_t byte = 0;
        const SharedCapturePacketHeader* header = &before;
        const std::uint8_t* data = &byte;
        return buffer.readPacket(header, data) == 0 && header == nullptr && data == nullptr;
    }
};

} // namespace kivanto::test
