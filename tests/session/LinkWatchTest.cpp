#include "session/LinkWatch.h"

#include "PlayedLink.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kivanto {
namespace {

using namespace std::chrono_literals;
using Clock = LinkWatch::Clock;

// A watch on played links, on a played clock, sampled by the test alone.
struct PlayedWatch {
    PlayedWatch()
        : watch([this] { return active; }, LinkWatch::Options{.clock = [this] { return now; }, .tick = 0ms})
    {
    }

    // The active link busy for `span` at `bytesPerSecond`, `waiting` bytes in flight all along, sampled every 20 ms.
    void busyFor(std::chrono::milliseconds span, double bytesPerSecond, std::uint64_t waiting)
    {
        for (auto t = 0ms; t < span; t += 20ms) {
            now += 20ms;
            active->progress.taken += std::uint64_t(bytesPerSecond * 0.02);
            active->progress.inFlight = waiting;
            watch.sample();
        }
    }

    Clock::time_point now = Clock::now();
    PlayedLink first;
    PlayedLink second;
    PlayedLink* active = &first;
    LinkWatch watch;
};

TEST(LinkWatchTest, AnotherTransportStartsTheEstimateAfresh)
{
    PlayedWatch played;
    played.busyFor(1200ms, 10000, 5000);
    ASSERT_TRUE(played.watch.meter().bytesPerSecond().has_value());

    played.active = &played.second; // the relay after peer to peer, say: what was learnt says nothing of it
    played.watch.sample();
    EXPECT_TRUE(played.watch.measured());
    EXPECT_FALSE(played.watch.meter().bytesPerSecond().has_value());
    played.busyFor(1200ms, 40000, 20000);
    EXPECT_NEAR(*played.watch.meter().bytesPerSecond(), 40000, 800);

    played.active = nullptr;
    played.watch.sample();
    EXPECT_FALSE(played.watch.measured());
}

// A transfer hands over its next chunk only while less than BulkBound of link time stands in front of the link, in
// chunks of about that much link time.
TEST(LinkWatchTest, ATransferGoesOnWhileLittleWaitsInChunksTheLinkTakesInThatTime)
{
    struct Row {
        const char* what;
        std::optional<double> rate; // the link's, learnt first; none: not yet known
        bool tells;
        std::uint64_t inFlight;
        bool room;
        std::size_t chunk;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"a link that cannot tell: nothing holds a transfer here", 10000, false, 1000000, true, 65536},
        {"no rate known yet: what is in flight is little", std::nullopt, true, 2000, true, 65536},
        {"no rate known yet: one chunk in flight is enough", std::nullopt, true, 65536, false, 65536},
        {"less than the bound of a 250 kbit/s link in front: room, and the smallest chunk", 31250, true, 3000, true,
         LinkWatch::MinChunkBytes},
        {"the bound of it in front: no room", 31250, true, 3200, false, LinkWatch::MinChunkBytes},
        {"1 Mbit/s: chunks of a tenth of a second", 125000, true, 0, true, 12500},
        {"20 Mbit/s: whole chunks", 2500000, true, 200000, true, 65536},
        {"20 Mbit/s with half a second in front: no room", 2500000, true, 1250000, false, 65536},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PlayedWatch played;
        if (row.rate) {
            played.busyFor(1200ms, *row.rate, std::uint64_t(*row.rate));
        }
        played.first.tells = row.tells;
        played.first.progress.inFlight = row.inFlight;
        played.watch.sample();
        EXPECT_EQ(played.watch.roomForBulk(), row.room);
        EXPECT_EQ(played.watch.chunkBytes(65536), row.chunk);
    }
}

TEST(LinkWatchTest, ATransferThatWantedRoomLatelySharesTheLink)
{
    PlayedWatch played;
    EXPECT_FALSE(played.watch.sharedWithBulk());
    played.watch.roomForBulk();
    played.now += LinkWatch::SharingFor - 1ms;
    EXPECT_TRUE(played.watch.sharedWithBulk());
    played.now += 1ms;
    EXPECT_FALSE(played.watch.sharedWithBulk());
}

} // namespace
} // namespace kivanto
