/*
 * Tests two meters of sending. SctpAcknowledgements reads raw SCTP packets handed to packetSent or
 * packetReceived with a timestamp, and reports bytes sent and acknowledged, smoothed and least
 * round trips, and when the peer was last heard. SendWaitMeter is fed SendProgress samples in time
 * order and reports the link's rate, how long queued bytes will wait, and whether the link is
 * stalled. The helpers build packets byte by byte (put32, chunk, data, iData, sack, packet), and
 * play feeds them in order. Stretch and samples turn a described link into 20 ms samples, and each
 * table row gets a fresh object.
 */
#include "network/transport/SctpAcknowledgements.h"
#include "network/transport/SendWaitMeter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the value big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void put32(Bytes& out, std::uint32_t value)
{
    // Shifts of 24, 16, 8 and 0 give exactly four bytes, whatever the platform's byte order.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(value >> shift));
    }
}

// One chunk: type, flags, the big-endian length of header and value, the value, padding to 4 bytes.
Bytes chunk(std::uint8_t type, std::uint8_t flags, const Bytes& value)
{
    // The length field counts the 4-byte header plus the value, but not the padding. An 11-byte
    // value gives length 15, written as 0x00 0x0F; only the low 16 bits survive.
    Bytes out{type, flags, std::uint8_t((value.size() + 4) >> 8), std::uint8_t(value.size() + 4)};
    out.insert(out.end(), value.begin(), value.end());
    // Rounds up to a multiple of 4 with zero bytes, so 15 bytes become 16. This lets bundled
    // chunks start aligned even when lengths are odd.
    out.resize((out.size() + 3) & ~std::size_t(3), 0);
    return out;
}

// Used as the PPID field; rows expect chunks carrying ControlPpid to be left out of the counts.
constexpr std::uint32_t BinaryPpid = 53;
constexpr std::uint32_t ControlPpid = 50; // data channel establishment

// Builds a DATA chunk (type 0) whose value is TSN, stream 1, sequence 0 and PPID, then userBytes
// of filler. The 12-byte header makes its length 16 + userBytes. Flags 0x03 mark an unfragmented
// message.
Bytes data(std::uint32_t tsn, std::size_t userBytes, std::uint32_t ppid = BinaryPpid)
{
    Bytes value;
    put32(value, tsn);
    // The stream number is 1 and the stream sequence is 0.
    value.insert(value.end(), {0, 1, 0, 0}); // stream, sequence
    put32(value, ppid);
    // Only these filler bytes are user data; the rows expect sent and acknowledged totals to equal
    // them.
    value.resize(value.size() + userBytes, 0xab);
    return chunk(0, 0x03, value);
}

// Builds an I-DATA chunk (type 64) with a 16-byte header. The last word is the PPID only on a
// first fragment (flag 0x02), otherwise the fragment number. In the I-DATA row, 60 control bytes
// drop out, and 70 + 80 = 150 count, because the end fragment takes its message's first PPID.
Bytes iData(std::uint32_t tsn, std::size_t userBytes, std::uint8_t flags, std::uint32_t ppidOrFragment)
{
    Bytes value;
    put32(value, tsn);
    value.insert(value.end(), {0, 1, 0, 0}); // stream, reserved
    // Every I-DATA chunk built here carries message ID 7, so fragments of different TSNs belong to
    // one message.
    put32(value, 7);                         // message ID
    put32(value, ppidOrFragment);
    value.resize(value.size() + userBytes, 0xcd);
    return chunk(64, flags, value);
}

// Builds a SACK whose cumulative TSN is the only acknowledgement, with no gap blocks or
// duplicates. Passing type 16 gives the NR-SACK row the same layout.
Bytes sack(std::uint32_t cumulative, std::uint8_t type = 3)
{
    Bytes value;
    put32(value, cumulative);
    put32(value, 65536);                     // receiver window
    value.insert(value.end(), {0, 0, 0, 0}); // no gap blocks, no duplicates
    return chunk(type, 0, value);
}

// A packet: the 12-byte common header and the chunks.
Bytes packet(const std::vector<Bytes>& chunks)
{
    // The common header (ports, verification tag, checksum) is left all zero; chunks begin at
    // offset 12.
    Bytes out(12, 0);
    for (const Bytes& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// One packet handed to the tracker; steps without a time all fall at the clock's start.
struct Step {
    bool sent; // else received
    Bytes packet;
    int atMs = 0;
};

using Clock = SctpAcknowledgements::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Replays steps in order, choosing packetSent or packetReceived through a member pointer. Each
// step is stamped at epoch + atMs.
void play(SctpAcknowledgements& acks, const std::vector<Step>& steps)
{
    const Clock::time_point start{};
    for (const Step& step : steps) {
        (acks.*(step.sent ? &SctpAcknowledgements::packetSent : &SctpAcknowledgements::packetReceived))(
            step.packet.data(), step.packet.size(), start + milliseconds(step.atMs));
    }
}

// Each row replays its steps on a new tracker and checks the two byte totals. Retransmitted TSNs
// count once, acknowledgements never move back, and wrapped TSNs compare as later. Malformed
// chunks end or skip parsing rather than failing.
TEST(SctpAcknowledgementsTest, CountsUserDataOnceAndWhatTheCumulativeAckReaches)
{
    struct Row {
        const char* what;
        std::vector<Step> steps;
        // User bytes expected as sent, after duplicates and control messages are dropped.
        std::uint64_t sent;
        // User bytes whose TSN the cumulative acknowledgement reached, for example 100 + 200 = 300
        // when sack(2) covers TSNs 1 and 2.
        std::uint64_t acknowledged;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"a message, then its acknowledgement",
         {{true, packet({data(10, 1000)})}, {false, packet({sack(10)})}}, 1000, 1000},
        {"the acknowledgement reaches only the first two of three",
         {{true, packet({data(1, 100), data(2, 200)})}, {true, packet({data(3, 300)})}, {false, packet({sack(2)})}},
         600, 300},
        {"a retransmission counts once",
         {{true, packet({data(5, 700)})}, {true, packet({data(5, 700)})}, {false, packet({sack(5)})}}, 700, 700},
        {"an older acknowledgement after a newer one takes nothing back",
         {{true, packet({data(1, 10), data(2, 20)})}, {false, packet({sack(2)})}, {false, packet({sack(1)})}},
         30, 30},
        {"data channel control messages are not counted; the data after them is",
         {{true, packet({data(1, 40, ControlPpid)})}, {true, packet({data(2, 50)})}, {false, packet({sack(2)})}},
         50, 50},
        {"TSNs wrap past the top",
         {{true, packet({data(0xffffffff, 11), data(0, 22)})}, {false, packet({sack(0)})}}, 33, 33},
        {"odd sizes are padded between bundled chunks",
         {{true, packet({data(1, 3), data(2, 5), data(3, 1)})}, {false, packet({sack(3)})}}, 9, 9},
        {"I-DATA: its longer header, and its control messages by the first fragment's PPID",
         {{true, packet({iData(1, 60, 0x03, ControlPpid), iData(2, 70, 0x02, BinaryPpid), iData(3, 80, 0x01, 1)})},
          {false, packet({sack(3)})}}, 150, 150},
        {"NR-SACK acknowledges as SACK does",
         {{true, packet({data(1, 64)})}, {false, packet({sack(1, 16)})}}, 64, 64},
        {"what arrives is never counted as sent, what leaves never as acknowledged",
         {{false, packet({data(1, 500)})}, {true, packet({sack(1)})}}, 0, 0},
        {"a chunk longer than the packet ends it; the chunks before it count",
         {{true, [] { Bytes p = packet({data(1, 10), data(2, 10)}); p.resize(p.size() - 4); return p; }()},
          {false, packet({sack(2)})}}, 10, 10},
        {"a chunk claiming less than its own header ends the packet",
         {{true, [] { Bytes p = packet({data(1, 10)}); p[14] = 0; p[15] = 2; return p; }()}}, 0, 0},
        {"a packet shorter than the common header has no chunks",
         {{true, Bytes(11, 0)}, {false, Bytes(3, 0)}}, 0, 0},
        {"chunks too short for their kind are skipped",
         {{true, packet({chunk(0, 3, Bytes(11, 0)), data(4, 8)})}, {false, packet({chunk(3, 0, Bytes(3, 0))})},
          {false, packet({sack(4)})}}, 8, 8},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Names the failing row in gtest output, since all rows share one test.
        SCOPED_TRACE(row.what);
        // A fresh tracker per row, so no TSN or count carries over between rows.
        SctpAcknowledgements acks;
        play(acks, row.steps);
        EXPECT_EQ(acks.counts().sent, row.sent);
        EXPECT_EQ(acks.counts().acknowledged, row.acknowledged);
    }
}

// The round trip from a TSN's first sending to the acknowledgement that first reaches it, smoothed as TCP does, and
// the least sample of the last minutes; an acknowledgement reaching a TSN that went twice times nothing.
TEST(SctpAcknowledgementsTest, AcknowledgementsTimeTheRoundTripOfWhatWentOnce)
{
    // Times are compared in whole microseconds; nullopt means no sample was taken.
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::optional<int> roundTripUs;
        std::optional<int> leastUs;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"nothing acknowledged: nothing timed", {{true, packet({data(1, 100)}), 0}}, std::nullopt, std::nullopt},
        {"one TSN, acknowledged 30 ms later",
         {{true, packet({data(1, 100)}), 0}, {false, packet({sack(1)}), 30}}, 30000, 30000},
        {"an acknowledgement of several times the newest it reaches",
         {{true, packet({data(1, 100)}), 0}, {true, packet({data(2, 100)}), 20}, {false, packet({sack(2)}), 50}},
         30000, 30000},
        {"later samples are smoothed in by an eighth",
         {{true, packet({data(1, 100)}), 0}, {false, packet({sack(1)}), 40},
          {true, packet({data(2, 100)}), 100}, {false, packet({sack(2)}), 180}}, 45000, 40000},
        {"a TSN sent again times nothing (Karn): which sending was answered cannot be told",
         {{true, packet({data(1, 100)}), 0}, {true, packet({data(1, 100)}), 1000}, {false, packet({sack(1)}), 1010}},
         std::nullopt, std::nullopt},
        {"... nor does an acknowledgement that reaches past it",
         {{true, packet({data(1, 100)}), 0}, {true, packet({data(2, 100)}), 5}, {true, packet({data(1, 100)}), 1000},
          {false, packet({sack(2)}), 1010}}, std::nullopt, std::nullopt},
        {"an acknowledgement that reaches nothing new times nothing",
         {{true, packet({data(1, 100)}), 0}, {false, packet({sack(1)}), 30}, {false, packet({sack(1)}), 500}},
         30000, 30000},
        {"the least sample is forgotten once older than the window",
         {{true, packet({data(1, 100)}), 0}, {false, packet({sack(1)}), 10},
          {true, packet({data(2, 100)}), 400000}, {false, packet({sack(2)}), 400080}}, 18750, 80000},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SctpAcknowledgements acks;
        play(acks, row.steps);
        const SctpAcknowledgements::Counts counts = acks.counts();
        // Presence is asserted first, so the dereferences below only run on rows that expect a
        // value.
        ASSERT_EQ(counts.roundTrip.has_value(), row.roundTripUs.has_value());
        ASSERT_EQ(counts.leastRoundTrip.has_value(), row.leastUs.has_value());
        if (row.roundTripUs) {
            // Rows always give both times or neither, so one check guards both comparisons.
            EXPECT_EQ(counts.roundTrip->count(), *row.roundTripUs);
            EXPECT_EQ(counts.leastRoundTrip->count(), *row.leastUs);
        }
    }
}

// Any packet of the peer's shows it is there, what it holds aside; what leaves tells nothing of the peer.
TEST(SctpAcknowledgementsTest, AnyPacketThePeerSendsIsHeard)
{
    SctpAcknowledgements acks;
    // An outgoing packet leaves lastReceived empty.
    play(acks, {{true, packet({data(1, 100)}), 10}});
    EXPECT_FALSE(acks.lastReceived().has_value());
    // A 12-byte packet with no chunks still counts as heard, so the newest time is 30 ms.
    play(acks, {{false, packet({data(7, 100)}), 20}, {false, Bytes(12, 0), 30}});
    ASSERT_TRUE(acks.lastReceived().has_value());
    EXPECT_EQ(*acks.lastReceived(), Clock::time_point{} + milliseconds(30));
    // A packet stamped earlier than the latest one does not move lastReceived back.
    play(acks, {{false, packet({sack(1)}), 25}}); // from another thread, a little late
    EXPECT_EQ(*acks.lastReceived(), Clock::time_point{} + milliseconds(30));
}

// A peer that never acknowledges cannot grow what is followed: past the bound the oldest count as taken.
TEST(SctpAcknowledgementsTest, WhatIsFollowedStaysBounded)
{
    SctpAcknowledgements acks;
    // Sends MaxFollowed + 10 one-byte TSNs that are never acknowledged. Only the 10 oldest, pushed
    // out past the bound, are counted as acknowledged.
    for (std::uint32_t tsn = 0; tsn < SctpAcknowledgements::MaxFollowed + 10; ++tsn) {
        const Bytes p = packet({data(tsn, 1)});
        acks.packetSent(p.data(), p.size(), Clock::time_point{});
    }
    EXPECT_EQ(acks.counts().sent, SctpAcknowledgements::MaxFollowed + 10);
    EXPECT_EQ(acks.counts().acknowledged, 10U);
}

// A link as the meter sees it, sampled every 20 ms: `bytesPerSecond` acknowledged from `taken` on, with `inFlight` and
// `unsent` bytes all along, the smoothed round trip and the least one (ms; 0: not measured).
struct Stretch {
    int fromMs;
    int ms;
    std::uint64_t taken;
    double bytesPerSecond;
    std::uint64_t inFlight;
    std::uint64_t unsent;
    int roundTripMs = 0;
    int leastMs = 0;
};

// Expands each stretch into samples every 20 ms, from fromMs to fromMs + ms inclusive. For
// example, {0, 2000, 0, 10000, ...} yields 101 samples ending at taken 20000.
std::vector<std::pair<int, ITransport::SendProgress>> samples(const std::vector<Stretch>& stretches)
{
    std::vector<std::pair<int, ITransport::SendProgress>> all;
    for (const Stretch& s : stretches) {
        for (int t = 0; t <= s.ms; t += 20) {
            ITransport::SendProgress progress;
            // Taken grows linearly within a stretch and is truncated to whole bytes; a later
            // stretch may restart it lower, as a new connection does.
            progress.taken = s.taken + std::uint64_t(s.bytesPerSecond * t / 1000.0);
            progress.inFlight = s.inFlight;
            progress.unsent = s.unsent;
            // A round trip of 0 leaves both round-trip fields unassigned, for the "no round trip
            // told" row.
            if (s.roundTripMs > 0) {
                progress.roundTrip = milliseconds(s.roundTripMs);
                progress.leastRoundTrip = milliseconds(s.leastMs);
            }
            all.emplace_back(s.fromMs + t, progress);
        }
    }
    return all;
}

// Bytes in flight for one round trip are the link working; only what waits beyond them is a wait. A rate measured
// while no queue stood (the sender had less to send, or its window held it back) never lowers what is known; an
// outage is no rate at all.
TEST(SendWaitMeterTest, TheWaitIsWhatStandsBeyondThePathAtTheRateTheLinkTakes)
{
    struct Row {
        const char* what;
        std::vector<Stretch> stretches;
        // The wait is bytes beyond what the path holds (rate × least round trip), divided by the
        // rate. With rate 10000 and a 30 ms least, the path holds 300, so (5300 − 300) / 10000
        // gives 500 ms. With in flight 2000 plus 20000 unsent at a kept rate of 50000, (22000 −
        // 1500) / 50000 gives 410 ms.
        std::optional<double> rate; // within 2 %
        std::optional<int> waitMs;  // within 2 %
        // Expected only after an outage stretch: bytes wait while nothing is acknowledged, e.g.
        // (70000 − 1500) / 50000 = 1370 ms with the old rate kept.
        bool stalled = false;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"nothing sent: nothing known", {{0, 2000, 0, 0, 0, 0}}, std::nullopt, std::nullopt},
        {"a queue on a short path: the link's rate, and what stands beyond the path its wait",
         {{0, 2000, 0, 10000, 5300, 0, 530, 30}}, 10000, 500},
        {"the same queue still in our hands",
         {{0, 2000, 0, 10000, 300, 5000, 30, 30}}, 10000, 500},
        {"a long round trip with no queue: what is in flight is the path working, no wait",
         {{0, 3000, 0, 100000, 20000, 0, 200, 200}}, 100000, 0},
        {"... also before the rate is known, the first stretch counts",
         {{0, 400, 0, 100000, 20000, 0, 200, 200}}, 100000, 0},
        {"busy for less than the shortest stretch that counts", {{0, 260, 0, 10000, 5300, 0, 530, 30}},
         std::nullopt, std::nullopt},
        {"application-limited: a sender its own window holds back never lowers what a queue showed",
         {{0, 2000, 0, 50000, 26500, 0, 530, 30}, {2020, 4000, 100000, 10000, 2000, 20000, 30, 30}}, 50000, 410},
        {"... but a faster stretch without a queue raises it: the link took that much",
         {{0, 2000, 0, 50000, 26500, 0, 530, 30}, {2020, 3000, 100000, 80000, 2400, 20000, 30, 30}}, 80000, 250},
        {"a queue at a lower rate lowers it: the link became slower",
         {{0, 2000, 0, 50000, 26500, 0, 530, 30}, {2020, 11000, 100000, 20000, 10600, 0, 530, 30}}, 20000, 500},
        {"a sender with little to send, all taken between its frames: the link takes at least that",
         [] {
             // Every 200 ms comes one frame: 100 ms with 3000 bytes in flight and none taken, then
             // from 120 ms on, 80 ms with those 3000 taken and nothing in flight.
             std::vector<Stretch> frames;
             for (int t = 0; t < 3000; t += 200) {
                 // Taken before the frame is all earlier frames' bytes, 3000 each.
                 frames.push_back({t, 100, std::uint64_t(t / 200) * 3000, 0, 3000, 0, 40, 30});
                 frames.push_back({t + 120, 80, std::uint64_t(t / 200 + 1) * 3000, 0, 0, 0, 40, 30});
             }
             return frames;
         }(), 18750, 0},
        {"acknowledgements that come bunched for a moment do not raise the rate",
         {{0, 3000, 0, 10000, 10300, 0, 1030, 30}, {3020, 200, 30000, 50000, 10300, 0, 1030, 30},
          {3240, 4000, 40000, 10000, 10300, 0, 1030, 30}}, 10000, 1000},
        {"a link out (nothing acknowledged for a while) is no rate: what was known stays, the meter says it is out",
         {{0, 2000, 0, 50000, 26500, 0, 530, 30}, {2020, 3000, 100000, 0, 30000, 40000, 530, 30}}, 50000, 1370, true},
        {"back after the outage: measured afresh, at what the link takes now",
         {{0, 2000, 0, 50000, 26500, 0, 530, 30}, {2020, 3000, 100000, 0, 30000, 40000, 530, 30},
          {5040, 2000, 100000, 50000, 26500, 0, 530, 30}}, 50000, 500},
        {"a rate older than ten seconds is forgotten, the last one kept",
         {{0, 2000, 0, 20000, 10600, 0, 530, 30}, {2020, 11000, 40000, 0, 0, 0, 30, 30}}, 20000, 0},
        {"a new connection counts afresh",
         {{0, 2000, 100000, 10000, 5300, 0, 530, 30}, {2020, 2000, 0, 20000, 10600, 0, 530, 30}}, 20000, 500},
        {"no round trip told: every stretch only raises",
         {{0, 2000, 0, 50000, 10000, 0}, {2020, 3000, 100000, 10000, 10000, 0}}, 50000, 200},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Samples go to a fresh meter in time order; only its state after the last sample is
        // checked.
        SCOPED_TRACE(row.what);
        SendWaitMeter meter;
        const SendWaitMeter::Clock::time_point start{};
        for (const auto& [atMs, progress] : samples(row.stretches)) {
            meter.sample(start + milliseconds(atMs), progress);
        }
        ASSERT_EQ(meter.bytesPerSecond().has_value(), row.rate.has_value());
        if (row.rate) {
            // A 2 % tolerance absorbs the truncation of taken and the 20 ms sampling.
            EXPECT_NEAR(*meter.bytesPerSecond(), *row.rate, *row.rate * 0.02);
        }
        ASSERT_EQ(meter.wait().has_value(), row.waitMs.has_value());
        if (row.waitMs) {
            // The +1 ms gives rows expecting a zero wait some room, since 2 % of zero is nothing.
            EXPECT_NEAR(double(meter.wait()->count()), double(*row.waitMs), *row.waitMs * 0.02 + 1);
        }
        EXPECT_EQ(meter.stalled(), row.stalled);
    }
}

} // namespace
} // namespace kivanto
