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

void put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(value >> shift));
    }
}

// One chunk: type, flags, the big-endian length of header and value, the value, padding to 4 bytes.
Bytes chunk(std::uint8_t type, std::uint8_t flags, const Bytes& value)
{
    Bytes out{type, flags, std::uint8_t((value.size() + 4) >> 8), std::uint8_t(value.size() + 4)};
    out.insert(out.end(), value.begin(), value.end());
    out.resize((out.size() + 3) & ~std::size_t(3), 0);
    return out;
}

constexpr std::uint32_t BinaryPpid = 53;
constexpr std::uint32_t ControlPpid = 50; // data channel establishment

Bytes data(std::uint32_t tsn, std::size_t userBytes, std::uint32_t ppid = BinaryPpid)
{
    Bytes value;
    put32(value, tsn);
    value.insert(value.end(), {0, 1, 0, 0}); // stream, sequence
    put32(value, ppid);
    value.resize(value.size() + userBytes, 0xab);
    return chunk(0, 0x03, value);
}

Bytes iData(std::uint32_t tsn, std::size_t userBytes, std::uint8_t flags, std::uint32_t ppidOrFragment)
{
    Bytes value;
    put32(value, tsn);
    value.insert(value.end(), {0, 1, 0, 0}); // stream, reserved
    put32(value, 7);                         // message ID
    put32(value, ppidOrFragment);
    value.resize(value.size() + userBytes, 0xcd);
    return chunk(64, flags, value);
}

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
    Bytes out(12, 0);
    for (const Bytes& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

struct Step {
    bool sent; // else received
    Bytes packet;
};

TEST(SctpAcknowledgementsTest, CountsUserDataOnceAndWhatTheCumulativeAckReaches)
{
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::uint64_t sent;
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
        SCOPED_TRACE(row.what);
        SctpAcknowledgements acks;
        for (const Step& step : row.steps) {
            (acks.*(step.sent ? &SctpAcknowledgements::packetSent : &SctpAcknowledgements::packetReceived))(
                step.packet.data(), step.packet.size());
        }
        EXPECT_EQ(acks.counts().sent, row.sent);
        EXPECT_EQ(acks.counts().acknowledged, row.acknowledged);
    }
}

// A peer that never acknowledges cannot grow what is followed: past the bound the oldest count as taken.
TEST(SctpAcknowledgementsTest, WhatIsFollowedStaysBounded)
{
    SctpAcknowledgements acks;
    for (std::uint32_t tsn = 0; tsn < SctpAcknowledgements::MaxFollowed + 10; ++tsn) {
        const Bytes p = packet({data(tsn, 1)});
        acks.packetSent(p.data(), p.size());
    }
    EXPECT_EQ(acks.counts().sent, SctpAcknowledgements::MaxFollowed + 10);
    EXPECT_EQ(acks.counts().acknowledged, 10U);
}

using Clock = SendWaitMeter::Clock;
using std::chrono::milliseconds;

struct Sample {
    int atMs;
    std::uint64_t taken;
    std::uint64_t waiting;
};

// A link that takes `bytesPerSecond` for `ms`, sampled every 20 ms, from `fromMs` with `taken` so far, `waiting`
// bytes waiting all along.
std::vector<Sample> steady(int fromMs, int ms, std::uint64_t taken, double bytesPerSecond, std::uint64_t waiting)
{
    std::vector<Sample> samples;
    for (int t = 0; t <= ms; t += 20) {
        samples.push_back({fromMs + t, taken + std::uint64_t(bytesPerSecond * t / 1000.0), waiting});
    }
    return samples;
}

std::vector<Sample> joined(std::vector<std::vector<Sample>> parts)
{
    std::vector<Sample> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(SendWaitMeterTest, TheRateIsWhatABusyLinkTookLatelyAndTheWaitWhatWaitsAtIt)
{
    struct Row {
        const char* what;
        std::vector<Sample> samples;
        std::optional<double> rate; // within 2 %
        std::optional<int> waitMs;  // within 2 %
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"nothing sent: nothing known", steady(0, 2000, 0, 0, 0), std::nullopt, std::nullopt},
        {"a link busy at 10 kB/s, 5 kB waiting", steady(0, 2000, 0, 10000, 5000), 10000, 500},
        {"busy for less than the shortest stretch that counts", steady(0, 260, 0, 10000, 5000),
         std::nullopt, std::nullopt},
        {"the first rate after a short busy stretch", steady(0, 400, 0, 10000, 5000), 10000, 500},
        {"acknowledgements of two packets every 80 ms, sampled every 20 ms",
         [] {
             std::vector<Sample> samples;
             for (int t = 0; t <= 2000; t += 20) {
                 samples.push_back({t, std::uint64_t(t / 80) * 2400, 9000});
             }
             return samples;
         }(), 30000, 300},
        {"a sender with little to send, all taken between its frames, is never busy",
         [] {
             std::vector<Sample> samples;
             for (int t = 0; t <= 3000; t += 20) {
                 samples.push_back({t, std::uint64_t(t / 200) * 3000, t % 200 < 100 ? 3000U : 0U});
             }
             return samples;
         }(), std::nullopt, std::nullopt},
        {"a busy stretch broken by an idle moment starts afresh",
         joined({steady(0, 240, 0, 10000, 4000), steady(260, 400, 2400, 0, 0), steady(680, 240, 2400, 10000, 4000)}),
         std::nullopt, std::nullopt},
        {"acknowledgements that come bunched for a moment do not raise the rate",
         joined({steady(0, 3000, 0, 10000, 10000), steady(3020, 200, 30000, 50000, 10000),
                 steady(3240, 4000, 40000, 10000, 10000)}), 10000, 1000},
        {"a rate older than ten seconds is forgotten",
         joined({steady(0, 2000, 0, 20000, 10000), steady(2020, 11000, 40000, 0, 0),
                 steady(13040, 2000, 40000, 2000, 10000)}), 2000, 5000},
        {"a busy link that stops acknowledging slows down",
         joined({steady(0, 1000, 0, 10000, 5000), steady(1020, 980, 10000, 0, 5000)}), 5665, 883},
        {"a little waiting for its delayed acknowledgement is no sign of a busy link",
         joined({steady(0, 1000, 0, 10000, 5000), steady(1020, 1000, 10000, 0, 100)}), 10000, 10},
        {"a busy link that acknowledges nothing any more takes for ever",
         joined({steady(0, 1000, 0, 10000, 5000), steady(1020, 1980, 10000, 0, 5000)}), 0, 3600000},
        {"a new connection counts afresh",
         joined({steady(0, 2000, 100000, 10000, 5000), steady(2020, 2000, 0, 5000, 5000)}), 10000, 500},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SendWaitMeter meter;
        const Clock::time_point start{};
        for (const Sample& s : row.samples) {
            meter.sample(start + milliseconds(s.atMs), {s.taken, s.waiting});
        }
        ASSERT_EQ(meter.bytesPerSecond().has_value(), row.rate.has_value());
        if (row.rate) {
            EXPECT_NEAR(*meter.bytesPerSecond(), *row.rate, *row.rate * 0.02);
        }
        ASSERT_EQ(meter.wait().has_value(), row.waitMs.has_value());
        if (row.waitMs) {
            EXPECT_NEAR(double(meter.wait()->count()), double(*row.waitMs), *row.waitMs * 0.02 + 1);
        }
    }
}

} // namespace
} // namespace kivanto
