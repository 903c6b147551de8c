/*
 * Tests reading one decoded picture out of a shared frame segment, through a mapping with
 * readFrameFromMapping and through a descriptor with readFrameFromDescriptor. Each table row
 * builds a header, treated by the tests as 32 bytes, followed by counting bytes. It hands them to
 * a read-out together with the last frame ID taken, then checks the verdict, the reported frame ID
 * and the plane bytes. Further tests cover the sizes reported on PlanesTooLarge, a null mapping,
 * reuse of a spent picture's storage, and a writer thread that overwrites the segment while the
 * client reads.
 */
#include "ipc/client/FrameReadout.h"
#include "shm/SharedFrameBuffer.h"

#include "shm/SegmentTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace kivanto {
namespace {

// A mapping of `bytes` bytes, aligned for the header, holding one header and a counting byte pattern.
struct Mapping {
    // Storage is a vector of 64-bit words, so the header sits at 8-byte alignment; (bytes + 7) / 8
    // rounds up, for example 96 bytes to 12 words and 20 bytes to 3.
    explicit Mapping(std::size_t bytes)
        : storage((bytes + 7) / 8)
        , size(bytes)
    {
        auto* data = reinterpret_cast<std::uint8_t*>(storage.data());
        // Byte i holds i modulo 256 from the end of the header on, so the first plane byte after a
        // 32-byte header is 32. Later checks such as shown->yPlane[0] == 32 rely on that.
        for (std::size_t i = sizeof(SharedFrameHeader); i < bytes; ++i) {
            data[i] = static_cast<std::uint8_t>(i);
        }
    }
    // Reinterprets the first words as the header, so a row's header is written straight into the
    // bytes the read-out sees.
    SharedFrameHeader& header() { return *reinterpret_cast<SharedFrameHeader*>(storage.data()); }
    const void* data() const { return storage.data(); }

    std::vector<std::uint64_t> storage;
    // The requested length, which can be less than the storage rounded up to whole words.
    std::size_t size;
};

constexpr std::uint32_t U32Max = std::numeric_limits<std::uint32_t>::max();

// One read-out of a header over `bytes` bytes (the mapping's, or the object's), and what comes of it.
struct Row {
    const char* what;
    std::size_t bytes;
    SharedFrameHeader header;
    // The frame ID the caller took last; a header carrying the same ID must give NothingNew.
    std::uint64_t last;
    FrameReadResult result;
    // The frame ID the read reports. It is the header's ID for Taken, PlanesTooLarge and Invalid,
    // and 0 wherever the rows expect NothingNew.
    std::uint64_t recordedId;
    std::size_t yBytes;
    std::size_t uvBytes;
};

// The read as the row says: its verdict and, for a picture taken, its size and its planes as `bytes` holds them.
void expectReadAsRow(const FrameRead& read, const Row& row, const std::uint8_t* bytes)
{
    EXPECT_EQ(read.result, row.result);
    EXPECT_EQ(read.frameId, row.recordedId);
    // A picture must come back exactly when the verdict is Taken; this is an ASSERT so the
    // dereference below never meets a null frame.
    ASSERT_EQ(read.frame != nullptr, row.result == FrameReadResult::Taken);
    if (!read.frame) {
        return;
    }
    const DecodedFrame& frame = *read.frame;
    EXPECT_EQ(frame.width, static_cast<int>(row.header.width));
    EXPECT_EQ(frame.height, static_cast<int>(row.header.height));
    ASSERT_EQ(frame.yPlane.size(), row.yBytes);
    ASSERT_EQ(frame.uvPlane.size(), row.uvBytes);
    // The Y plane is copied from the first bytes after the header, and the UV plane directly
    // follows it at offset yBytes. With stride 8 and height 5 that is 8 * 5 = 40 and 8 * (5 / 2) =
    // 16 bytes, 56 in all.
    EXPECT_TRUE(std::equal(frame.yPlane.begin(), frame.yPlane.end(), bytes));
    EXPECT_TRUE(std::equal(frame.uvPlane.begin(), frame.uvPlane.end(), bytes + row.yBytes));
}

TEST(FrameReadoutTest, HeadersByTable)
{
    // clang-format off
    const Row rows[] = {
        {"56 bytes at height 5", 32 + 64, {4, 5, 8, 8, 7, 56, 0}, 0, FrameReadResult::Taken, 7, 40, 16},
        {"55 bytes at height 5", 32 + 64, {4, 5, 8, 8, 7, 55, 0}, 0, FrameReadResult::PlanesTooLarge, 7, 0, 0},
        {"odd height rounds down", 32 + 64, {4, 5, 8, 8, 7, 64, 0}, 0, FrameReadResult::Taken, 7, 40, 16},
        {"no picture yet", 32 + 64, {4, 5, 8, 8, 0, 56, 0}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"the picture taken last", 32 + 64, {4, 5, 8, 8, 7, 56, 0}, 7, FrameReadResult::NothingNew, 0, 0, 0},
        {"length past the mapping", 32 + 64, {4, 5, 8, 8, 7, 65, 0}, 0, FrameReadResult::Invalid, 7, 0, 0},
        {"length 0xFFFFFFFF", 32 + 64, {4, 5, 8, 8, 7, U32Max, 0}, 0, FrameReadResult::Invalid, 7, 0, 0},
        {"planes far beyond the data", 32 + 64, {4, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 9, 64, 0}, 0, FrameReadResult::PlanesTooLarge, 9, 0, 0},
        {"sizes beyond int", 32 + 64, {4, U32Max, U32Max, U32Max, 9, 64, 0}, 0, FrameReadResult::Invalid, 9, 0, 0},
        {"16-byte mapping", 16, {}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"header only, empty picture", 32, {0, 0, 0, 0, 3, 0, 0}, 0, FrameReadResult::Taken, 3, 0, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // At least 32 bytes are allocated so the header can always be written, while the read-out
        // is told only row.bytes. The 16-byte row therefore sees a mapping shorter than a header
        // and gives NothingNew.
        Mapping mapping(std::max<std::size_t>(row.bytes, 32));
        mapping.header() = row.header;
        const FrameRead read = readFrameFromMapping(mapping.data(), row.bytes, row.last);
        expectReadAsRow(read, row, static_cast<const std::uint8_t*>(mapping.data()) + 32);
        // Strides and the timestamp are checked only for a taken picture; the header rows leave
        // the field read as timestampMs at 0.
        if (read.frame) {
            EXPECT_EQ(read.frame->yStride, static_cast<int>(row.header.yStride));
            EXPECT_EQ(read.frame->uvStride, static_cast<int>(row.header.uvStride));
            EXPECT_EQ(read.frame->timestampMs, 0);
        }
    }
}

// The object as the read-out meets it through its descriptor: the header and counting bytes, cut at `size`.
UniqueFd objectOf(const SharedFrameHeader& header, std::size_t size)
{
    // The content is padded to 32 bytes so the header can be set even for objects that are cut
    // short inside it; pwrite then writes only the first `size` bytes.
    Mapping content(std::max<std::size_t>(size, 32));
    content.header() = header;
    // A memfd stands in for the segment's object, and its length is exactly `size`. That lets rows
    // end the object inside the header or the picture, or leave it empty.
    UniqueFd object(::memfd_create("frame", MFD_CLOEXEC));
    if (!object || ::pwrite(object.get(), content.data(), size, 0) != static_cast<ssize_t>(size)) {
        return UniqueFd();
    }
    return object;
}

TEST(FrameReadoutTest, HeadersThroughTheDescriptorByTable)
{
    // clang-format off
    const Row rows[] = {
        {"56 bytes at height 5", 32 + 64, {4, 5, 8, 8, 7, 56, 0}, 0, FrameReadResult::Taken, 7, 40, 16},
        {"55 bytes at height 5", 32 + 64, {4, 5, 8, 8, 7, 55, 0}, 0, FrameReadResult::PlanesTooLarge, 7, 0, 0},
        {"no picture yet", 32 + 64, {4, 5, 8, 8, 0, 56, 0}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"the picture taken last", 32 + 64, {4, 5, 8, 8, 7, 56, 0}, 7, FrameReadResult::NothingNew, 0, 0, 0},
        {"the object ends inside the picture", 32 + 50, {4, 5, 8, 8, 7, 56, 0}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"the object ends inside the header", 20, {4, 5, 8, 8, 7, 56, 0}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"an empty object", 0, {}, 0, FrameReadResult::NothingNew, 0, 0, 0},
        {"length one past the limit", 32 + 64, {4, 5, 8, 8, 7, 16'777'185, 0}, 0, FrameReadResult::Invalid, 7, 0, 0},
        {"length 0xFFFFFFFF", 32 + 64, {4, 5, 8, 8, 7, U32Max, 0}, 0, FrameReadResult::Invalid, 7, 0, 0},
        {"sizes beyond int", 32 + 64, {4, U32Max, U32Max, U32Max, 9, 64, 0}, 0, FrameReadResult::Invalid, 9, 0, 0},
        {"header only, empty picture", 32, {0, 0, 0, 0, 3, 0, 0}, 0, FrameReadResult::Taken, 3, 0, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // For a size of 0, pwrite writes nothing and returns 0, so even the empty object passes
        // this check.
        const UniqueFd object = objectOf(row.header, row.bytes);
        ASSERT_TRUE(object);
        std::shared_ptr<DecodedFrame> spent;
        // Through the descriptor, an object that ends before the picture does gives NothingNew
        // with ID 0, not Invalid or PlanesTooLarge as a mapping of the same header would.
        const FrameRead read = readFrameFromDescriptor(object.get(), row.last, spent);
        // Counting bytes depend only on the offset, so a fresh mapping of header plus planes holds
        // the bytes the object should have yielded.
        const Mapping expected(32 + row.yBytes + row.uvBytes);
        expectReadAsRow(read, row, static_cast<const std::uint8_t*>(expected.data()) + 32);
    }
    std::shared_ptr<DecodedFrame> spent;
    // A descriptor of -1 is read as nothing there rather than as a failure.
    EXPECT_EQ(readFrameFromDescriptor(-1, 0, spent).result, FrameReadResult::NothingNew);
}

TEST(FrameReadoutTest, PlanesTooLargeReportsTheSizes)
{
    // The header says 55 data bytes while the planes need 8 * 5 + 8 * 2 = 56, so the read reports
    // both numbers.
    Mapping mapping(32 + 64);
    mapping.header() = {4, 5, 8, 8, 7, 55, 0};
    const FrameRead read = readFrameFromMapping(mapping.data(), mapping.size, 0);
    EXPECT_EQ(read.dataSize, 55u);
    EXPECT_EQ(read.needed, 56u);
}

TEST(FrameReadoutTest, NothingMappedGivesNothing)
{
    EXPECT_EQ(readFrameFromMapping(nullptr, 0, 0).result, FrameReadResult::NothingNew);
}

// The picture handed out last takes the next one in its own storage only once nobody else holds it; a read
// that takes nothing leaves it with the caller.
TEST(FrameReadoutTest, SpentPictureLendsItsStorageOnlyWhenNobodyHoldsIt)
{
    Mapping mapping(32 + 64);
    mapping.header() = {4, 5, 8, 8, 7, 56, 0};
    // The first read uses last ID 0 against frame ID 7, so the picture is taken; its address is
    // kept to see whether later reads reuse it.
    std::shared_ptr<DecodedFrame> spent = readFrameFromMapping(mapping.data(), mapping.size, 0).frame;
    ASSERT_NE(spent, nullptr);
    const DecodedFrame* const storage = spent.get();

    // Nothing new: the caller keeps its picture.
    EXPECT_EQ(readFrameFromMapping(mapping.data(), mapping.size, 7, spent).result, FrameReadResult::NothingNew);
    // A read that takes nothing must not consume the spent picture passed in.
    ASSERT_EQ(spent.get(), storage);

    // Still shown by the view: the new picture is a picture of its own and the shown one is untouched.
    std::shared_ptr<DecodedFrame> shown = spent;
    // Refills the picture bytes and bumps the frame ID so the next read takes a new picture while
    // `shown` still shares the old one.
    auto* bytes = reinterpret_cast<std::uint8_t*>(mapping.storage.data()) + 32;
    std::fill(bytes, bytes + 56, std::uint8_t{0xA5});
    mapping.header().frameId = 8;
    FrameRead read = readFrameFromMapping(mapping.data(), mapping.size, 7, spent);
    ASSERT_EQ(read.result, FrameReadResult::Taken);
    // The spent picture has a second owner, so the read-out allocates new storage instead of
    // overwriting it.
    EXPECT_NE(read.frame.get(), storage);
    // The shown picture still holds the counting byte 32 at offset 32, not the 0xA5 written since.
    EXPECT_EQ(shown->yPlane[0], 32);
    shown.reset();

    // Let go of: the next picture is written into the same planes.
    spent = std::move(read.frame);
    const DecodedFrame* const second = spent.get();
    const std::uint8_t* const secondY = spent->yPlane.data();
    std::fill(bytes, bytes + 56, std::uint8_t{0x3C});
    mapping.header().frameId = 9;
    // Now `spent` is the only owner, so its storage is reused: the read moves it out, leaving
    // `spent` null, and returns the same object and Y buffer filled with the new bytes.
    read = readFrameFromMapping(mapping.data(), mapping.size, 8, spent);
    ASSERT_EQ(read.result, FrameReadResult::Taken);
    EXPECT_EQ(spent, nullptr);
    EXPECT_EQ(read.frame.get(), second);
    EXPECT_EQ(read.frame->yPlane.data(), secondY);
    EXPECT_EQ(read.frame->yPlane, std::vector<std::uint8_t>(40, 0x3C));
    EXPECT_EQ(read.frame->uvPlane, std::vector<std::uint8_t>(16, 0x3C));
}

// A writer replaces the picture as fast as it can while the client reads it out, into fresh pictures and into the
// storage of the one taken before; every picture is one byte value throughout, the frame ID's low byte, so a copy
// stitched from two pictures shows.
TEST(FrameReadoutTest, NoPictureIsMixedWhileAWriterOverwritesIt)
{
    // Runs every pairing of storage reuse and access path: mapping or descriptor, fresh or reused
    // pictures.
    for (const auto& [reuse, mapped] :
         {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}}) {
        SCOPED_TRACE(reuse ? "reused storage" : "fresh pictures");
        SCOPED_TRACE(mapped ? "through a mapping" : "through the descriptor");
        constexpr std::uint32_t Width = 64;
        constexpr std::uint32_t Height = 64;
        // A 64 by 64 picture needs 64 * 64 bytes of Y and half as much again of UV, 6144 bytes;
        // the segment holds that plus the 32-byte header.
        constexpr std::size_t PictureBytes = Width * Height * 3 / 2;
        test::SegmentName name;
        SharedFrameBuffer service;
        ASSERT_TRUE(service.create(name.str(), 32 + PictureBytes));
        SharedFrameBuffer client;
        // The client opens the same segment by name, either mapped or through its descriptor, as
        // the read-out under test requires.
        ASSERT_TRUE(client.open(name.str(), std::nullopt, mapped ? SegmentAccess::Mapping : SegmentAccess::Descriptor));

        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::vector<std::uint8_t> picture(PictureBytes);
            for (std::uint64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
                std::fill(picture.begin(), picture.end(), static_cast<std::uint8_t>(id));
                // Strides equal the width, so each written picture fills the segment's 6144
                // picture bytes exactly.
                service.writeFrame(Width, Height, Width, Width, picture.data(), picture.size());
            }
        });
        int taken = 0;
        std::uint64_t last = 0;
        std::shared_ptr<DecodedFrame> spent;
        // Stops after 500 taken pictures, or after 50 million attempts if the writer starves the
        // reader.
        for (int attempt = 0; attempt < 50000000 && taken < 500; ++attempt) {
            FrameRead read = mapped ? readFrameFromMapping(client.header(), client.mappedSize(), last, spent)
                                    : readFrameFromDescriptor(client.descriptor(), last, spent);
            // While the writer is busy, a read may find nothing new or be overtaken; any other
            // verdict fails the test.
            if (read.result != FrameReadResult::Taken) {
                ASSERT_TRUE(read.result == FrameReadResult::NothingNew || read.result == FrameReadResult::Overtaken)
                    << static_cast<int>(read.result);
                continue;
            }
            ++taken;
            last = read.frameId;
            // The check assumes the frame ID the read reports equals the writer's loop counter for
            // the picture it wrote.
            const auto expected = static_cast<std::uint8_t>(read.frameId);
            const auto same = [expected](std::uint8_t byte) { return byte == expected; };
            ASSERT_TRUE(std::all_of(read.frame->yPlane.begin(), read.frame->yPlane.end(), same)) << read.frameId;
            ASSERT_TRUE(std::all_of(read.frame->uvPlane.begin(), read.frame->uvPlane.end(), same)) << read.frameId;
            // Handing the taken picture back as spent makes the next read write into its storage,
            // the case where a stitched copy would be easiest to miss.
            if (reuse) {
                spent = std::move(read.frame);
            }
        }
        stop = true;
        writer.join();
        // At least one picture must get through, or the loop proved nothing about mixing.
        EXPECT_GT(taken, 0);
    }
}

} // namespace
} // namespace kivanto
