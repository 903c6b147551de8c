#include "core/CHandle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kivanto::test {
namespace {

// A stand-in C object; the release functions below only record what they were given.
struct Thing {
    int id = 0;
};

std::vector<const void*> released;

void freeThing(Thing* thing)
{
    released.push_back(thing);
}

// Shaped like g_free and gst_object_unref.
void freeAnything(void* pointer)
{
    released.push_back(pointer);
}

// Shaped like BIO_free: the result is not the handle's business.
int freeReportingResult(Thing* thing)
{
    released.push_back(thing);
    return 1;
}

template <typename Handle>
class CHandleTest : public testing::Test {
protected:
    void SetUp() override { released.clear(); }

    Thing first{1};
    Thing second{2};
};

using ReleaseShapes =
    testing::Types<CHandle<Thing, freeThing>, CHandle<Thing, freeAnything>, CHandle<Thing, freeReportingResult>>;
TYPED_TEST_SUITE(CHandleTest, ReleaseShapes);

TYPED_TEST(CHandleTest, ReleasesItsPointerExactlyOnceWhenDestroyed)
{
    {
        const TypeParam handle(&this->first);
        EXPECT_EQ(handle.get(), &this->first);
        EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, std::vector<const void*>{&this->first});
}

TYPED_TEST(CHandleTest, ResetReleasesTheOldPointerAndOwnsTheNewOne)
{
    {
        TypeParam handle(&this->first);
        handle.reset(&this->second);
        EXPECT_EQ(released, std::vector<const void*>{&this->first});
    }
    EXPECT_EQ(released, (std::vector<const void*>{&this->first, &this->second}));
}

TYPED_TEST(CHandleTest, MovesTransferOwnershipWithoutReleasing)
{
    {
        TypeParam source(&this->first);
        TypeParam constructed(std::move(source));
        EXPECT_EQ(source.get(), nullptr);
        EXPECT_EQ(constructed.get(), &this->first);

        TypeParam assigned(&this->second);
        assigned = std::move(constructed);
        // The target's own pointer goes when it takes another.
        EXPECT_EQ(released, std::vector<const void*>{&this->second});
        EXPECT_EQ(constructed.get(), nullptr);
        EXPECT_EQ(assigned.get(), &this->first);
    }
    EXPECT_EQ(released, (std::vector<const void*>{&this->second, &this->first}));
}

TYPED_TEST(CHandleTest, ReleaseGivesUpOwnershipAndEmptyHandlesReleaseNothing)
{
    Thing* taken = nullptr;
    {
        TypeParam handle(&this->first);
        taken = handle.release();
        EXPECT_EQ(handle.get(), nullptr);
        const TypeParam empty;
        TypeParam cleared(nullptr);
        cleared.reset();
    }
    EXPECT_EQ(taken, &this->first);
    EXPECT_TRUE(released.empty());
}

// No state: the handle is exactly as large as the pointer it holds.
static_assert(sizeof(CHandle<Thing, freeThing>) == sizeof(Thing*));
static_assert(sizeof(CHandle<Thing, freeAnything>) == sizeof(Thing*));

} // namespace
} // namespace kivanto::test
