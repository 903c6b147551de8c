/*
 * Runs one typed suite of ownership checks against UniqueFd and MappedRegion, followed by tests of
 * members that only one of the two owners has. Each resource kind, Descriptor or Mapping, supplies
 * a way to make an owned resource, an owner built from a failure value, the raw handle, and a
 * kernel query telling whether that handle is still held. The typed tests check three things.
 * Destruction, reset and move assignment release the resource. A move leaves its source empty.
 * Failure values and default-constructed owners own nothing.
 */
#include "core/MappedRegion.h"
#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace kivanto::test {
namespace {

// The descriptor and mapping owners pass the same ownership checks. Each resource kind makes one owned
// resource and asks the kernel whether its raw handle is still held by the process.
struct Descriptor {
    using Owner = UniqueFd;
    using Raw = int;

    // The read end of a pipe whose write end is closed at once.
    static Owner make()
    {
        std::array<int, 2> ends{};
        // O_CLOEXEC keeps the descriptor out of child processes; closing the write end at once
        // leaves the read end as the one descriptor to own.
        EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC), 0) << std::strerror(errno);
        close(ends[1]);
        return Owner(ends[0]);
    }
    static Owner failed() { return Owner(-1); }
    static Raw raw(const Owner& owner) { return owner.get(); }
    static bool alive(Raw fd)
    {
        // F_GETFD succeeds on any open descriptor; the only failure accepted is EBADF, and any
        // other errno fails the test.
        if (fcntl(fd, F_GETFD) != -1)
            return true;
        EXPECT_EQ(errno, EBADF);
        return false;
    }
};

struct Mapping {
    using Owner = MappedRegion;
    using Raw = void*;

    // Two pages, so the mapping spans more than one page and mincore reports two residency bytes.
    static std::size_t size() { return 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    static Owner make()
    {
        // The owner is given the mapped length along with the address;
        // HoldsTheMappingsAddressAndSize checks that it reports both back.
        return Owner(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), size());
    }
    // MAP_FAILED is what mmap returns on error; an owner built from it must count as empty and
    // report null data and zero size.
    static Owner failed() { return Owner(MAP_FAILED, size()); }
    static Raw raw(const Owner& owner) { return owner.data(); }
    // mincore() fails with ENOMEM for any page of the range that is not mapped.
    static bool alive(Raw address)
    {
        std::array<unsigned char, 2> residency{};
        // mincore writes one byte per page of the range, so residency needs two entries for the
        // two-page size.
        if (mincore(address, size(), residency.data()) == 0)
            return true;
        EXPECT_EQ(errno, ENOMEM);
        return false;
    }
};

template <typename Resource>
class ResourceOwnerTest : public testing::Test {
};

using ResourceKinds = testing::Types<Descriptor, Mapping>;
TYPED_TEST_SUITE(ResourceOwnerTest, ResourceKinds);

TYPED_TEST(ResourceOwnerTest, DestructionReleasesTheResource)
{
    // The raw handle is copied out before the owner's scope ends, so it can still be queried after
    // destruction.
    typename TypeParam::Raw raw{};
    {
        const auto owner = TypeParam::make();
        ASSERT_TRUE(owner.valid());
        raw = TypeParam::raw(owner);
        ASSERT_TRUE(TypeParam::alive(raw));
    }
    EXPECT_FALSE(TypeParam::alive(raw));
}

TYPED_TEST(ResourceOwnerTest, ResetReleasesAtOnce)
{
    auto owner = TypeParam::make();
    const auto raw = TypeParam::raw(owner);
    owner.reset();
    // After reset the owner converts to false, and the kernel no longer holds the handle.
    EXPECT_FALSE(owner);
    EXPECT_FALSE(TypeParam::alive(raw));
}

TYPED_TEST(ResourceOwnerTest, MoveConstructionTransfersOwnership)
{
    auto source = TypeParam::make();
    const auto raw = TypeParam::raw(source);
    {
        const auto moved = std::move(source);
        EXPECT_FALSE(source);
        EXPECT_EQ(TypeParam::raw(moved), raw);
        // Resetting the moved-from owner must not release the handle that moved now holds.
        source.reset(); // an emptied owner releases nothing
        EXPECT_TRUE(TypeParam::alive(raw));
    }
    EXPECT_FALSE(TypeParam::alive(raw));
}

TYPED_TEST(ResourceOwnerTest, MoveAssignmentReleasesTheTargetsOwnResource)
{
    auto target = TypeParam::make();
    auto source = TypeParam::make();
    const auto targetRaw = TypeParam::raw(target);
    const auto sourceRaw = TypeParam::raw(source);
    // Assigning over a live owner must release the target's old resource and keep the source's,
    // which target now holds.
    target = std::move(source);
    EXPECT_FALSE(TypeParam::alive(targetRaw));
    EXPECT_TRUE(TypeParam::alive(sourceRaw));
    EXPECT_EQ(TypeParam::raw(target), sourceRaw);
    EXPECT_FALSE(source);
}

TYPED_TEST(ResourceOwnerTest, TheFailureValueOwnsNothing)
{
    const auto failed = TypeParam::failed();
    EXPECT_FALSE(failed);
    // A default-constructed owner is empty as well.
    EXPECT_FALSE(typename TypeParam::Owner());
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpWithoutClosingIt)
{
    int fd = -1;
    {
        auto owner = Descriptor::make();
        const int held = owner.get();
        // release hands back the descriptor and leaves the owner at -1, so leaving the scope does
        // not close it; the test closes it itself.
        fd = owner.release();
        EXPECT_EQ(fd, held);
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_TRUE(Descriptor::alive(fd));
    close(fd);
}

TEST(UniqueFd, ResetWithADescriptorClosesTheOldOneAndOwnsTheNew)
{
    auto owner = Descriptor::make();
    auto other = Descriptor::make();
    const int old = owner.get();
    const int taken = other.release();
    // reset with a new descriptor closes the old one and takes ownership of the new one.
    owner.reset(taken);
    EXPECT_FALSE(Descriptor::alive(old));
    EXPECT_EQ(owner.get(), taken);
    EXPECT_TRUE(Descriptor::alive(taken));
}

TEST(MappedRegion, HoldsTheMappingsAddressAndSize)
{
    const MappedRegion region = Mapping::make();
    ASSERT_TRUE(region);
    EXPECT_EQ(region.size(), Mapping::size());
    // Every byte of the size is writable.
    auto* bytes = static_cast<unsigned char*>(region.data());
    // Writing every byte checks that the whole recorded size is mapped and writable.
    std::memset(bytes, 0x5a, region.size());
    EXPECT_EQ(bytes[region.size() - 1], 0x5a);

    const MappedRegion failed = Mapping::failed();
    EXPECT_EQ(failed.data(), nullptr);
    EXPECT_EQ(failed.size(), 0u);
}

} // namespace
} // namespace kivanto::test
