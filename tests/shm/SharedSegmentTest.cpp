#include "core/Limits.h"
#include "shm/SegmentKinds.h"
#include "shm/SegmentTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

constexpr std::size_t SegmentSize = MaxMessageBytes; // 16 MiB, as the service creates them

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
    }
    return bytes;
}

std::vector<std::string> warningsAndErrors(const LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        if (line.level >= spdlog::level::warn) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

template <typename Kind>
class SharedSegmentTest : public testing::Test {
protected:
    using Buffer = typename Kind::Buffer;
    SegmentName name;
    LogCapture log;
};

using Kinds = testing::Types<FrameKind, CaptureKind>;
TYPED_TEST_SUITE(SharedSegmentTest, Kinds);

// Writes in order on one 16 MiB segment; after each, what a reader of the raw mapping sees.
TYPED_TEST(SharedSegmentTest, WritesUpToTheMappingAndRefuseOneByteMore)
{
    struct Row {
        const char* what;
        std::size_t size;
        bool accepted;
        std::uint64_t counter; // after the write
        std::string warning;   // empty: none
    };
    const std::string tooLarge = std::string(TypeParam::TooLarge) + "(16777217 > 16777216)";
    // clang-format off
    const Row rows[] = {
        {"the first write stores 1",                100,        true,  1, ""},
        {"exactly the mapped size minus 32 bytes",  16'777'184, true,  2, ""},
        {"one byte more is refused",                16'777'185, false, 2, tooLarge},
        {"a zero-length payload advances the count", 0,         true,  3, ""},
        {"counting goes on after a refusal",        5,          true,  4, ""},
    };
    // clang-format on
    typename TestFixture::Buffer buffer;
    ASSERT_TRUE(buffer.create(this->name.str(), SegmentSize));
    const auto raw = RawSegment::open(this->name.str());
    ASSERT_TRUE(raw);
    std::vector<std::uint8_t> slot; // the payload of the last accepted write
    std::uint8_t seed = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        this->log.clear();
        const std::vector<std::uint8_t> payload = filled(row.size, seed++);
        EXPECT_EQ(TypeParam::write(buffer, payload), row.accepted);
        if (row.accepted) {
            slot = payload;
        }
        EXPECT_EQ(TypeParam::counter(buffer), row.counter);
        std::uint32_t length = 0;
        const std::size_t lengthOffset = std::is_same_v<TypeParam, FrameKind> ? 24 : 8;
        std::memcpy(&length, raw->bytes() + lengthOffset, 4);
        EXPECT_EQ(length, slot.size());
        EXPECT_TRUE(std::equal(slot.begin(), slot.end(), raw->bytes() + SegmentHeaderBytes));
        const auto warnings = warningsAndErrors(this->log);
        EXPECT_EQ(warnings, row.warning.empty() ? std::vector<std::string>{} : std::vector{row.warning});
    }
}

// A new object and a closed one answer alike, and say nothing.
TYPED_TEST(SharedSegmentTest, ClosedObjectsWriteNothingAndReadNothing)
{
    typename TestFixture::Buffer fresh;
    typename TestFixture::Buffer closed;
    ASSERT_TRUE(closed.create(this->name.str(), 4096));
    ASSERT_TRUE(TypeParam::write(closed, filled(10, 1)));
    closed.close();
    closed.close();
    this->log.clear();
    for (auto* buffer : {&fresh, &closed}) {
        SCOPED_TRACE(buffer == &fresh ? "never opened" : "closed");
        EXPECT_FALSE(TypeParam::write(*buffer, filled(10, 2)));
        EXPECT_TRUE(TypeParam::answersClosed(*buffer));
        EXPECT_EQ(buffer->mappedSize(), 0u);
    }
    EXPECT_TRUE(this->log.lines().empty());
}

// What a crashed service left under the name is reused when this user made it: the header is cleared, so
// readers see no slot, and the payload bytes are the old ones (nobody clears 16 MiB at start-up).
TYPED_TEST(SharedSegmentTest, CreateReusesOwnObjectWithHeaderZeroedAndOldPayload)
{
    const auto left = RawSegment::make(this->name.str(), SegmentSize, 0600);
    ASSERT_TRUE(left);
    std::fill_n(left->bytes(), SegmentHeaderBytes, std::uint8_t{0xEE});
    const std::vector<std::uint8_t> old = filled(1000, 9);
    std::copy(old.begin(), old.end(), left->bytes() + SegmentHeaderBytes);

    typename TestFixture::Buffer buffer;
    ASSERT_TRUE(buffer.create(this->name.str(), SegmentSize));
    EXPECT_EQ(TypeParam::counter(buffer), 0u);
    EXPECT_TRUE(std::all_of(left->bytes(), left->bytes() + SegmentHeaderBytes, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(old.begin(), old.end(), left->bytes() + SegmentHeaderBytes));
    const auto now = RawSegment::open(this->name.str());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status().st_ino, left->status().st_ino);
    EXPECT_EQ(now->status().st_mode & 07777, TypeParam::Mode);
    EXPECT_TRUE(this->log.contains(spdlog::level::info, std::string(TypeParam::ClassName) + ": created '"
                                                            + this->name.str() + "' (16777216 bytes)"));
}

// The mode is exact whatever the creator's umask: the other program's user needs its group access, and
// nobody else gets any.
TYPED_TEST(SharedSegmentTest, CreatedObjectHasExactModeUnderAnyUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0077}}) {
        SCOPED_TRACE(mask);
        const mode_t previous = ::umask(mask);
        typename TestFixture::Buffer buffer;
        const bool created = buffer.create(this->name.str(), 4096);
        ::umask(previous);
        ASSERT_TRUE(created);
        const auto raw = RawSegment::open(this->name.str());
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->status().st_mode & 07777, TypeParam::Mode);
        EXPECT_EQ(raw->status().st_uid, ::geteuid());
    }
}

TYPED_TEST(SharedSegmentTest, FailedCreateLogsRemovesTheNameAndLeavesTheObjectClosed)
{
    struct Row {
        const char* what;
        std::size_t size;
        std::string error;
    };
    const std::string prefix = std::string(TypeParam::ClassName) + "::create: ";
    // clang-format off
    const Row rows[] = {
        {"size beyond what ftruncate takes", SIZE_MAX, prefix + "ftruncate failed: Invalid argument"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        this->log.clear();
        typename TestFixture::Buffer buffer;
        EXPECT_FALSE(buffer.create(this->name.str(), row.size));
        EXPECT_EQ(warningsAndErrors(this->log), std::vector{row.error});
        EXPECT_TRUE(TypeParam::answersClosed(buffer));
        EXPECT_FALSE(RawSegment::open(this->name.str()));
    }
}

TYPED_TEST(SharedSegmentTest, OpenOfAMissingNameFailsWithTheShmOpenError)
{
    typename TestFixture::Buffer buffer;
    EXPECT_FALSE(buffer.open(this->name.str()));
    EXPECT_EQ(warningsAndErrors(this->log), std::vector{std::string(TypeParam::ClassName) + "::open: shm_open('"
                                                        + this->name.str() + "') failed: No such file or directory"});
    EXPECT_TRUE(TypeParam::answersClosed(buffer));
    EXPECT_FALSE(RawSegment::open(this->name.str())) << "open must never create the object";
}

// With an expected owner, an object of any other uid is not used, mapped or not; the owner is read from the
// descriptor held.
TYPED_TEST(SharedSegmentTest, OpenWithAnExpectedOwnerMapsOnlyThatOwnersObject)
{
    typename TestFixture::Buffer creator;
    ASSERT_TRUE(creator.create(this->name.str(), 8192));
    ASSERT_TRUE(TypeParam::write(creator, filled(10, 1)));
    const uid_t stranger = ::geteuid() + 4242;
    struct Row {
        SegmentAccess access;
        std::uint64_t mapped;
        const char* refusal;
    };
    for (const Row& row : {Row{SegmentAccess::Mapping, 8192, "mapped"}, Row{SegmentAccess::Descriptor, 0, "read"}}) {
        SCOPED_TRACE(row.refusal);
        typename TestFixture::Buffer reader;
        EXPECT_TRUE(reader.open(this->name.str(), ::geteuid(), row.access));
        EXPECT_EQ(reader.mappedSize(), row.mapped);
        EXPECT_EQ(TypeParam::counter(reader), 1u);

        this->log.clear();
        EXPECT_FALSE(reader.open(this->name.str(), stranger, row.access));
        EXPECT_EQ(warningsAndErrors(this->log),
                  std::vector{std::string(TypeParam::ClassName) + "::open: '" + this->name.str() + "' is owned by uid "
                              + std::to_string(::geteuid()) + ", not " + std::to_string(stranger) + "; not "
                              + row.refusal});
        EXPECT_TRUE(TypeParam::answersClosed(reader));
    }
}

// The service's objects (the creator, and a reader through the descriptor) never map what they use: whoever
// may write the object can shrink or grow it under them, which faults a mapping. A shrunk object reads as no
// slot and the next write fills it again; a grown one bounds the writes no further than the size made.
TYPED_TEST(SharedSegmentTest, TheServicesSideOutlivesTheObjectShrunkAndGrownUnderIt)
{
    constexpr std::size_t Made = 1 << 20;
    typename TestFixture::Buffer service;
    ASSERT_TRUE(service.create(this->name.str(), Made));
    typename TestFixture::Buffer reader;
    ASSERT_TRUE(reader.open(this->name.str(), ::geteuid(), SegmentAccess::Descriptor));
    EXPECT_EQ(service.mappedSize(), 0u);
    EXPECT_EQ(reader.mappedSize(), 0u);
    const auto resize = [&](std::size_t size) {
        const int fd = ::shm_open(this->name.c_str(), O_RDWR, 0);
        const bool resized = fd >= 0 && ::ftruncate(fd, off_t(size)) == 0;
        ::close(fd);
        return resized;
    };
    typename TypeParam::Slot slot;
    const std::vector<std::uint8_t> first = filled(1000, 1);
    ASSERT_TRUE(TypeParam::write(service, first));
    ASSERT_EQ(readSlot(reader, 0, slot), SlotRead::Taken);
    EXPECT_EQ(slot.payload, first);

    ASSERT_TRUE(resize(0));
    EXPECT_EQ(readSlot(reader, 0, slot), SlotRead::NothingNew);
    EXPECT_EQ(TypeParam::counter(service), 0u);
    const std::vector<std::uint8_t> second = filled(3000, 2);
    EXPECT_TRUE(TypeParam::write(service, second));
    ASSERT_EQ(readSlot(reader, 1, slot), SlotRead::Taken);
    EXPECT_EQ(slot.payload, second);

    ASSERT_TRUE(resize(3 * MaxMessageBytes));
    this->log.clear();
    EXPECT_FALSE(TypeParam::write(service, filled(Made - SegmentHeaderBytes + 1, 3)));
    EXPECT_EQ(warningsAndErrors(this->log), std::vector{std::string(TypeParam::TooLarge) + "(1048577 > 1048576)"});
    EXPECT_TRUE(TypeParam::write(service, filled(Made - SegmentHeaderBytes, 4)));
    EXPECT_EQ(readSlot(reader, 2, slot), SlotRead::Taken);
}

// The agent's writer (opened for writing through the descriptor, as any member of the service's group may)
// outlives the object shrunk and grown under it, as the service does; the bound of its writes is the size it
// found. A write that fails drops the packet; a run of them is one warning, not one per packet.
TEST(SharedSegmentAgent, TheWriterOutlivesTheObjectShrunkAndGrownAndWarnsOncePerRunOfFailures)
{
    constexpr std::size_t Made = 1 << 20;
    SegmentName name;
    LogCapture log;
    SharedCaptureBuffer service;
    ASSERT_TRUE(service.create(name.str(), Made));
    SharedCaptureBuffer agent;
    ASSERT_TRUE(agent.open(name.str(), ::geteuid(), SegmentAccess::WritableDescriptor));
    EXPECT_EQ(agent.mappedSize(), 0u);
    const auto resize = [&](std::size_t size) {
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        const bool resized = fd >= 0 && ::ftruncate(fd, off_t(size)) == 0;
        ::close(fd);
        return resized;
    };
    const auto write = [&](const std::vector<std::uint8_t>& packet) { return CaptureKind::write(agent, packet); };
    PacketSlot slot;
    std::uint64_t last = 0;
    const auto taken = [&](const std::vector<std::uint8_t>& packet) {
        const bool took = readSlot(service, last, slot) == SlotRead::Taken && slot.payload == packet;
        last = slot.header.sequence;
        return took;
    };

    const std::vector<std::uint8_t> first = filled(1000, 1);
    ASSERT_TRUE(write(first));
    EXPECT_TRUE(taken(first));
    ASSERT_TRUE(resize(0));
    const std::vector<std::uint8_t> second = filled(3000, 2);
    EXPECT_TRUE(write(second));
    EXPECT_TRUE(taken(second));
    ASSERT_TRUE(resize(3 * Made));
    log.clear();
    EXPECT_FALSE(write(filled(Made - SegmentHeaderBytes + 1, 3)));
    EXPECT_EQ(warningsAndErrors(log), std::vector{std::string(CaptureKind::TooLarge) + "(1048577 > 1048576)"});
    const std::vector<std::uint8_t> largest = filled(Made - SegmentHeaderBytes, 4);
    EXPECT_TRUE(write(largest));
    EXPECT_TRUE(taken(largest));

    // Writes past a file size limit fail (EFBIG) without ending the process.
    const auto limited = [&](const std::function<void()>& run) {
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit lowered = before;
        lowered.rlim_cur = 4096;
        const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        run();
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        log.clear();
        limited([&] {
            for (int packet = 0; packet < 5; ++packet) {
                EXPECT_FALSE(write(filled(8000, std::uint8_t(packet))));
            }
        });
        EXPECT_EQ(warningsAndErrors(log), std::vector<std::string>{"SharedCaptureBuffer: writing the slot failed: "
                                                                   + std::string(std::strerror(EFBIG))});
        const std::vector<std::uint8_t> after = filled(8000, 9);
        EXPECT_TRUE(write(after));
        EXPECT_TRUE(taken(after));
    }
}

// Only the creator removes the name; an object that opened the segment leaves it for the others.
TYPED_TEST(SharedSegmentTest, OnlyTheCreatorsCloseRemovesTheName)
{
    typename TestFixture::Buffer creator;
    typename TestFixture::Buffer reader;
    ASSERT_TRUE(creator.create(this->name.str(), 8192));
    ASSERT_TRUE(TypeParam::write(creator, filled(100, 3)));
    ASSERT_TRUE(reader.open(this->name.str()));
    EXPECT_EQ(reader.mappedSize(), 8192u);
    EXPECT_EQ(TypeParam::counter(reader), 1u);
    EXPECT_TRUE(this->log.contains(spdlog::level::info, std::string(TypeParam::ClassName) + ": opened '"
                                                            + this->name.str() + "' (8192 bytes)"));

    reader.close();
    typename TestFixture::Buffer later;
    EXPECT_TRUE(later.open(this->name.str()));
    creator.close();
    EXPECT_FALSE(later.open(this->name.str()));
    EXPECT_TRUE(TypeParam::answersClosed(later));
}

// A new writer goes on from the counter in the segment: a reader, mapped or through the descriptor, that took
// the last slot of the writer before takes the first slot of the new one. The count never falls, and past its
// top it starts again at 1, never at 0.
TYPED_TEST(SharedSegmentTest, ANewWritersFirstSlotIsNewToEveryReader)
{
    constexpr std::size_t Size = 8192;
    constexpr std::uint64_t Top = ~std::uint64_t{0};
    struct Row {
        const char* what;
        int earlierSlots;       // written by the writer before
        bool leftAtTheTop;      // its last counter is the highest there is
        std::uint64_t expected; // the new writer's first counter
    };
    // clang-format off
    const Row rows[] = {
        {"after one slot",                    1, false, 2},
        {"after three slots",                 3, false, 4},
        {"after a slot counted at the top",   1, true,  1},
    };
    // clang-format on
    for (const Row& row : rows) {
        for (const SegmentAccess access : {SegmentAccess::Mapping, SegmentAccess::Descriptor}) {
            SCOPED_TRACE(std::string(row.what) + (access == SegmentAccess::Mapping ? ", mapped" : ", descriptor"));
            typename TestFixture::Buffer service;
            ASSERT_TRUE(service.create(this->name.str(), Size));
            typename TestFixture::Buffer reader;
            ASSERT_TRUE(reader.open(this->name.str(), ::geteuid(), access));
            typename TestFixture::Buffer before;
            ASSERT_TRUE(TypeParam::startWriter(before, this->name.str(), Size));
            for (int i = 0; i < row.earlierSlots; ++i) {
                ASSERT_TRUE(TypeParam::write(before, filled(100, std::uint8_t(i))));
            }
            if (row.leftAtTheTop) {
                const auto raw = RawSegment::open(this->name.str());
                ASSERT_TRUE(raw);
                std::memcpy(raw->bytes() + TypeParam::CounterOffset, &Top, sizeof Top);
            }
            typename TypeParam::Slot slot;
            ASSERT_EQ(readSlot(reader, 0, slot), SlotRead::Taken);
            const std::uint64_t last = TypeParam::counter(slot);

            typename TestFixture::Buffer after;
            ASSERT_TRUE(TypeParam::startWriter(after, this->name.str(), Size));
            const std::vector<std::uint8_t> first = filled(200, 77);
            ASSERT_TRUE(TypeParam::write(after, first));
            ASSERT_EQ(readSlot(reader, last, slot), SlotRead::Taken);
            EXPECT_EQ(TypeParam::counter(slot), row.expected);
            EXPECT_EQ(slot.payload, first);
        }
    }
}

// The header fields land at their offsets, in the machine's byte order.
TEST(SharedSegmentLayout, WritersStoreEveryFieldAtItsOffset)
{
    SegmentName frameName;
    SegmentName captureName;
    SharedFrameBuffer frame;
    SharedCaptureBuffer capture;
    ASSERT_TRUE(frame.create(frameName.str(), 4096));
    ASSERT_TRUE(capture.create(captureName.str(), 4096));
    const std::vector<std::uint8_t> payload = filled(48, 5);
    ASSERT_TRUE(frame.writeFrame(8, 4, 8, 8, payload.data(), payload.size()));
    ASSERT_TRUE(capture.writePacket(payload.data(), 30, true, 1920, 1080, -2));

    const auto frameBytes = RawSegment::open(frameName.str());
    const auto captureBytes = RawSegment::open(captureName.str());
    ASSERT_TRUE(frameBytes && captureBytes);
    const std::vector<std::uint8_t> frameHeader(frameBytes->bytes(), frameBytes->bytes() + 32);
    const std::vector<std::uint8_t> captureHeader(captureBytes->bytes(), captureBytes->bytes() + 32);
    // clang-format off
    EXPECT_EQ(frameHeader, (std::vector<std::uint8_t>{
        8, 0, 0, 0,   4, 0, 0, 0,   8, 0, 0, 0,   8, 0, 0, 0,   // width, height, yStride, uvStride
        1, 0, 0, 0, 0, 0, 0, 0,                                 // frameId
        48, 0, 0, 0,  0, 0, 0, 0}));                            // dataSize, reserved
    EXPECT_EQ(captureHeader, (std::vector<std::uint8_t>{
        1, 0, 0, 0, 0, 0, 0, 0,                                 // sequence
        30, 0, 0, 0,  1, 0, 0, 0,                               // size, keyFrame, reserved
        0x80, 0x07, 0, 0,   0x38, 0x04, 0, 0,                   // width, height
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));      // timestampMs
    // clang-format on
    ASSERT_TRUE(capture.writePacket(payload.data(), 30, false, 1, 1, 0));
    EXPECT_EQ(captureBytes->bytes()[12], 0);
}

} // namespace
} // namespace kivanto::test
