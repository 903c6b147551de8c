/*
 * Checks the slot-reading rule the readers share: for a header's counter, length and the counter
 * last taken, the rule answers nothing new, invalid or taken, and copies the header and payload
 * only when it takes. The two table tests write each header into a packet layout and a frame
 * layout side by side, first in memory and then through a memfd descriptor. They expect both
 * layouts to give the same answer and, on a take, bytes equal to a numbered pattern. The last two
 * tests run real buffers end to end: one side writes, a reader opened on the same name takes each
 * write once.
 */
#include "shm/SegmentSlot.h"
#include "core/Limits.h"
#include "core/UniqueFd.h"
#include "shm/SegmentTestSupport.h"
#include "shm/SharedCaptureBuffer.h"
#include "shm/SharedFrameBuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kivanto::test {
namespace {

// A mapping stand-in: 8-byte aligned like a real mapping, with the header's counter and length set.
struct Mapping {
    // Sized in 8-byte words so the header structs can be cast onto the start; `bytes / 8 + 1`
    // always leaves a little spare, e.g. 4096 bytes gives 513 words (4104 bytes).
    std::vector<std::uint64_t> words;
    // The size the mapping stands for, not the vector's capacity; the tests pass their own size to
    // the reader.
    std::uint64_t size;

    explicit Mapping(std::uint64_t bytes)
        : words(bytes / 8 + 1)
        , size(bytes)
    {
        // Numbers every byte behind the header as `i * 13 + 1`, kept to its low 8 bits (i = 0
        // gives 1, i = 20 gives 261, stored as 5), so a copy taken from the wrong offset or the
        // wrong length shows.
        auto* payload = reinterpret_cast<std::uint8_t*>(words.data()) + SegmentHeaderBytes;
        for (std::uint64_t i = 0; i + SegmentHeaderBytes < bytes; ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
    }
    void* base() { return words.data(); }
    // Reads from byte 32, the offset the table rows treat as a header's worth of mapping.
    const std::uint8_t* payload() const { return reinterpret_cast<const std::uint8_t*>(words.data()) + 32; }
};

// The rule's answers for every way a header can stand, over both segment layouts.
// The header fields both table tests write, as a reader that took the slot copied them.
void expectHeadersTaken(const PacketSlot& packet, const FrameSlot& frame, std::uint64_t counter, std::uint32_t length)
{
    EXPECT_EQ(packet.header.sequence, counter);
    EXPECT_EQ(packet.header.size, length);
    EXPECT_EQ(packet.header.keyFrame, 1);
    EXPECT_EQ(packet.header.width, 640u);
    EXPECT_EQ(packet.header.height, 360u);
    EXPECT_EQ(packet.header.timestampMs, 77);
    EXPECT_EQ(frame.header.frameId, counter);
    EXPECT_EQ(frame.header.dataSize, length);
    EXPECT_EQ(frame.header.uvStride, 640u);
}

// Each row also runs through the frame reader with the same expectation, so the packet and frame
// readers must keep one rule.
TEST(SegmentSlotRule, AnswersForEachHeader)
{
    constexpr std::uint64_t Size = 4096;
    // With Size 4096, Room is the most payload a 4096-byte mapping holds behind the header; Room +
    // 1 is invalid.
    constexpr std::uint64_t Room = Size - SegmentHeaderBytes;
    struct Row {
        const char* what;
        std::uint64_t mappedSize; // as the reader mapped it
        bool mapped;
        std::uint64_t counter;
        std::uint32_t length;
        // The rows with lastTaken 4 and 9 show that only a counter equal to the last one counts as
        // nothing new: counter 2 after 9 is still taken.
        std::uint64_t lastTaken;
        SlotRead expected;
    };
    // clang-format off
    const Row rows[] = {
        // ---- nothing to take
        {"nothing mapped",                    Size, false, 5, 10,            0, SlotRead::NothingNew},
        {"mapping smaller than a header",     31,   true,  5, 0,             0, SlotRead::NothingNew},
        {"counter 0: no slot or a write on",  Size, true,  0, 10,            0, SlotRead::NothingNew},
        {"the slot taken last",               Size, true,  5, 10,            5, SlotRead::NothingNew},
        // ---- lengths past the mapping take nothing
        {"one byte past the mapping",         Size, true,  5, Room + 1,      0, SlotRead::Invalid},
        {"largest length field",              Size, true,  5, 0xFFFFFFFF,    0, SlotRead::Invalid},
        {"a header's worth of mapping",       32,   true,  5, 1,             0, SlotRead::Invalid},
        // ---- taken
        {"exactly the room behind the header", Size, true, 5, Room,          0, SlotRead::Taken},
        {"zero length",                       Size, true,  5, 0,             4, SlotRead::Taken},
        {"a lower counter than the last",     Size, true,  2, 10,            9, SlotRead::Taken},
        {"a header's worth, zero length",     32,   true,  5, 0,             0, SlotRead::Taken},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // At least 32 bytes are allocated so the header can be written even for the 31-byte row;
        // the reader is still told row.mappedSize.
        Mapping packetMapping(std::max<std::uint64_t>(row.mappedSize, 32));
        Mapping frameMapping(std::max<std::uint64_t>(row.mappedSize, 32));
        auto& packetHeader = *static_cast<SharedCapturePacketHeader*>(packetMapping.base());
        auto& frameHeader = *static_cast<SharedFrameHeader*>(frameMapping.base());
        // These constant fields are the values expectHeadersTaken looks for, so only counter and
        // length change from row to row.
        packetHeader = {row.counter, row.length, 1, {}, 640, 360, 77};
        frameHeader = {640, 360, 640, 640, row.counter, row.length, 0};

        PacketSlot packet;
        FrameSlot frame;
        // An unmapped buffer is passed as a null base with a real size, so the rule has to check
        // the pointer itself and not only the size.
        EXPECT_EQ(readPacketSlot(row.mapped ? packetMapping.base() : nullptr, row.mappedSize, row.lastTaken, packet),
                  row.expected);
        EXPECT_EQ(readFrameSlot(row.mapped ? frameMapping.base() : nullptr, row.mappedSize, row.lastTaken, frame),
                  row.expected);
        // A refused read must leave both payloads empty, whether or not the header would have
        // fitted.
        if (row.expected != SlotRead::Taken) {
            EXPECT_TRUE(packet.payload.empty() && frame.payload.empty()) << "nothing may be copied";
            continue;
        }
        expectHeadersTaken(packet, frame, row.counter, row.length);
        ASSERT_EQ(packet.payload.size(), row.length);
        ASSERT_EQ(frame.payload.size(), row.length);
        // On a take the payload must match the numbered bytes starting at the header's end; a zero
        // length compares nothing.
        EXPECT_TRUE(std::equal(packet.payload.begin(), packet.payload.end(), packetMapping.payload()));
        EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), frameMapping.payload()));
    }
}

// An object of `size` bytes whose header holds `counter` and `length` in the layout of `Header`, its payload
// bytes numbered; read through its descriptor.
template <typename Header>
UniqueFd objectWith(std::uint64_t size, const Header& header)
{
    // An anonymous memfd stands in for a shared object; on any failure an empty descriptor comes
    // back, and the ASSERT in the test catches it.
    UniqueFd fd(::memfd_create("slot", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), off_t(size)) != 0) {
        return UniqueFd();
    }
    ::pwrite(fd.get(), &header, std::min<std::uint64_t>(size, sizeof header), 0);
    // At most the first 8192 bytes are numbered: a 4096-byte object gets 4064 payload bytes, a 3 ×
    // MaxMessageBytes object gets 8160, and the rest stays zero from ftruncate.
    std::vector<std::uint8_t> payload(std::min<std::uint64_t>(size, 8192) - std::min<std::uint64_t>(size, 32));
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    ::pwrite(fd.get(), payload.data(), payload.size(), SegmentHeaderBytes);
    return fd;
}

// Through a descriptor the rule answers alike, with two differences: the room behind the header is the
// message limit whatever the object's size, and an object that ends before the slot does is nothing new.
TEST(SegmentSlotRule, AnswersForEachHeaderThroughADescriptor)
{
    // Through a descriptor the room behind the header is this fixed limit, so a length of Limit +
    // 1 is invalid even in an object three times MaxMessageBytes long.
    constexpr std::uint64_t Limit = MaxMessageBytes - SegmentHeaderBytes;
    struct Row {
        const char* what;
        std::uint64_t objectSize;
        bool open;
        std::uint64_t counter;
        std::uint32_t length;
        std::uint64_t lastTaken;
        SlotRead expected;
    };
    // clang-format off
    const Row rows[] = {
        // ---- nothing to take
        {"nothing open",                        4096,                false, 5, 10,         0, SlotRead::NothingNew},
        {"object smaller than a header",        31,                  true,  5, 0,          0, SlotRead::NothingNew},
        {"counter 0: no slot or a write on",    4096,                true,  0, 10,         0, SlotRead::NothingNew},
        {"the slot taken last",                 4096,                true,  5, 10,         5, SlotRead::NothingNew},
        {"the object ends inside the payload",  4096,                true,  5, 4065,       0, SlotRead::NothingNew},
        // ---- lengths past the message limit take nothing, however large the object
        {"one byte past the limit",             3 * MaxMessageBytes, true,  5, Limit + 1,  0, SlotRead::Invalid},
        {"largest length field",                3 * MaxMessageBytes, true,  5, 0xFFFFFFFF, 0, SlotRead::Invalid},
        // ---- taken
        {"exactly the limit",                   MaxMessageBytes,     true,  5, Limit,      0, SlotRead::Taken},
        {"exactly the object",                  4096,                true,  5, 4064,       0, SlotRead::Taken},
        {"zero length",                         4096,                true,  5, 0,          4, SlotRead::Taken},
        {"a header's worth, zero length",       32,                  true,  5, 0,          0, SlotRead::Taken},
    };
    // clang-format on
    Mapping numbered(8192);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const UniqueFd packetObject =
            objectWith(row.objectSize, SharedCapturePacketHeader{row.counter, row.length, 1, {}, 640, 360, 77});
        const UniqueFd frameObject =
            objectWith(row.objectSize, SharedFrameHeader{640, 360, 640, 640, row.counter, row.length, 0});
        ASSERT_TRUE(packetObject && frameObject);

        PacketSlot packet;
        FrameSlot frame;
        // -1 stands for a reader with no descriptor open.
        EXPECT_EQ(readPacketSlotAt(row.open ? packetObject.get() : -1, row.lastTaken, packet), row.expected);
        EXPECT_EQ(readFrameSlotAt(row.open ? frameObject.get() : -1, row.lastTaken, frame), row.expected);
        if (row.expected != SlotRead::Taken) {
            EXPECT_TRUE(packet.payload.empty() && frame.payload.empty()) << "nothing may be kept";
            continue;
        }
        expectHeadersTaken(packet, frame, row.counter, row.length);
        ASSERT_EQ(packet.payload.size(), row.length);
        ASSERT_EQ(frame.payload.size(), row.length);
        // Only the numbered head of the payload is compared, e.g. 8160 of the Limit bytes in the
        // "exactly the limit" row; for a 4064-byte take every byte is checked.
        const std::size_t numberedBytes = std::min<std::size_t>(row.length, 8192 - 32);
        EXPECT_TRUE(std::equal(packet.payload.begin(), packet.payload.begin() + numberedBytes, numbered.payload()));
        EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.begin() + numberedBytes, numbered.payload()));
    }
}

// The desktop client's read-out: the service writes, a read-only mapping of the client takes each picture
// once.
TEST(SegmentSlotRule, FrameReaderTakesEachPictureOnce)
{
    // The service creates a 1 MiB segment under a fresh name and the client opens it; before the
    // first write the counter is 0, so nothing is taken.
    SegmentName name;
    SharedFrameBuffer service;
    SharedFrameBuffer client;
    ASSERT_TRUE(service.create(name.str(), 1 << 20));
    ASSERT_TRUE(client.open(name.str()));
    FrameSlot slot;
    EXPECT_EQ(readSlot(client, 0, slot), SlotRead::NothingNew);

    // 16 Y bytes plus 8 interleaved UV bytes give 24 bytes for a 4×4 picture.
    const std::vector<std::uint8_t> picture(4 * 4 + 2 * 4, 0x42); // 4×4 NV12
    ASSERT_TRUE(service.writeFrame(4, 4, 4, 4, picture.data(), picture.size()));
    ASSERT_EQ(readSlot(client, 0, slot), SlotRead::Taken);
    EXPECT_EQ(slot.header.frameId, 1u);
    EXPECT_EQ(slot.header.width, 4u);
    EXPECT_EQ(slot.header.height, 4u);
    EXPECT_EQ(slot.header.dataSize, picture.size());
    EXPECT_EQ(slot.payload, picture);
    // Passing the frameId just taken as the last one must give nothing new: this is how the client
    // takes each picture once.
    EXPECT_EQ(readSlot(client, slot.header.frameId, slot), SlotRead::NothingNew);

    // A second, shorter write moves the counter to 2 and the length to 8, so the slot's length
    // follows each write and not the first one.
    ASSERT_TRUE(service.writeFrame(4, 4, 4, 4, picture.data(), 8));
    ASSERT_EQ(readSlot(client, 1, slot), SlotRead::Taken);
    EXPECT_EQ(slot.header.frameId, 2u);
    EXPECT_EQ(slot.payload.size(), 8u);
}

// The capture-feed reader's side: the agent's packets through the service's own mapping, and a closed
// buffer gives nothing.
TEST(SegmentSlotRule, PacketReaderTakesWhatTheAgentWrote)
{
    // The reader is used before it opens anything, which gives nothing new; it then opens the name
    // the service created, next to the agent that writes.
    SegmentName name;
    SharedCaptureBuffer service;
    SharedCaptureBuffer agent;
    SharedCaptureBuffer reader;
    PacketSlot slot;
    EXPECT_EQ(readSlot(reader, 0, slot), SlotRead::NothingNew);
    ASSERT_TRUE(service.create(name.str(), 1 << 20));
    ASSERT_TRUE(agent.open(name.str()));
    ASSERT_TRUE(reader.open(name.str()));
    EXPECT_EQ(readSlot(reader, 0, slot), SlotRead::NothingNew);

    const std::vector<std::uint8_t> packet{1, 2, 3, 4, 5};
    ASSERT_TRUE(agent.writePacket(packet.data(), packet.size(), true, 1280, 720, 1234));
    ASSERT_EQ(readSlot(reader, 0, slot), SlotRead::Taken);
    EXPECT_EQ(slot.header.sequence, 1u);
    EXPECT_EQ(slot.header.keyFrame, 1);
    EXPECT_EQ(slot.header.width, 1280u);
    EXPECT_EQ(slot.header.timestampMs, 1234);
    EXPECT_EQ(slot.payload, packet);
    // The sequence just taken was 1, so passing it back gives nothing new.
    EXPECT_EQ(readSlot(reader, 1, slot), SlotRead::NothingNew);
}

} // namespace
} // namespace kivanto::test
