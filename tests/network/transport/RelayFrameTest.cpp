/*
 * Pins the relay frame format: a channel byte, a four-byte big-endian length, then the payload.
 * The first test checks that writeRelayFrame and RelayTransport::buildFrame produce the same
 * hand-written bytes. The parameterised test appends each case's reads to one buffer and calls
 * RelayFrameReader::parse after every read. It then compares the delivered frames, the reported
 * failures (each stamped with its read index) and the bytes left unparsed. The last test checks
 * that parsing stops when a handler clears the buffer.
 */
#include "network/transport/RelayFrame.h"
#include "network/transport/RelayFrameBytes.h"
#include "network/transport/RelayTransport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivanto {
namespace {

// Taken from the transport, so the cases at the limit and one past it follow it.
constexpr std::uint64_t MaxPayload = RelayTransport::MAX_PAYLOAD_SIZE;

using test::randomBytes;
using test::relayFrame;
using test::relayHeader;

TEST(RelayFrameFormat, BuildFrameWritesChannelBigEndianLengthAndPayload)
{
    const QByteArray p300 = randomBytes(300, 7);
    struct Case {
        const char* what;
        ChannelType channel;
        QByteArray payload;
        QByteArray expected;
    };
    // clang-format off
    const Case cases[] = {
        {"empty control", ChannelType::Control, {}, QByteArray::fromHex("0000000000")},
        {"short video", ChannelType::Video, "abc", QByteArray::fromHex("0100000003616263")},
        {"length above one byte", ChannelType::Control, p300, QByteArray::fromHex("000000012c") + p300},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Both producers must emit the same bytes. For the 300-byte payload, relayHeader writes
        // channel 0 and then length bytes 0, 0, 1 and 44, since 1 × 256 + 44 = 300.
        SCOPED_TRACE(c.what);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.payload.constData());
        EXPECT_EQ(writeRelayFrame(c.channel, data, std::size_t(c.payload.size())), c.expected);
        EXPECT_EQ(RelayTransport::buildFrame(c.channel, data, std::size_t(c.payload.size())), c.expected);
    }
}

struct Delivered {
    ChannelType channel;
    QByteArray payload;
    int afterRead; // index of the read after which it was delivered
    bool operator==(const Delivered&) const = default;
};

struct Failure {
    RelayFrameReader::Error error;
    std::uint32_t value;
    int afterRead;
    bool operator==(const Failure&) const = default;
};

void PrintTo(const Delivered& d, std::ostream* os)
{
    *os << "{channel " << int(d.channel) << ", " << d.payload.size() << " bytes, after read " << d.afterRead << "}";
}

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << "{error " << int(f.error) << ", value " << f.value << ", after read " << f.afterRead << "}";
}

struct ReaderCase {
    std::string name;
    std::vector<QByteArray> reads; // what each read appends to the receive buffer
    std::vector<Delivered> frames;
    std::vector<Failure> failures;
    // Bytes parse leaves in the buffer after the last read, which is an unfinished frame.
    qsizetype leftInBuffer = 0;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

// Splits the input into one read per byte, so a frame is complete only after its last byte's read.
std::vector<QByteArray> bytewise(const QByteArray& bytes)
{
    std::vector<QByteArray> reads;
    for (char byte : bytes) {
        reads.emplace_back(1, byte);
    }
    return reads;
}

std::vector<ReaderCase> readerCases()
{
    using E = RelayFrameReader::Error;
    const QByteArray big = randomBytes(70000, 7);
    const QByteArray max = randomBytes(qsizetype(MaxPayload), 7);
    const QByteArray one = relayFrame(1, "split");
    std::vector<ReaderCase> cases;

    // ---- Well-formed streams
    cases.push_back({"EmptyPayload", {relayFrame(0, {})}, {{ChannelType::Control, {}, 0}}, {}, 0});
    cases.push_back({"TwoFramesInOneRead",
                     {relayFrame(1, "first") + relayFrame(0, "second")},
                     {{ChannelType::Video, "first", 0}, {ChannelType::Control, "second", 0}},
                     {},
                     0});
    // The frame is 5 header bytes plus 5 payload bytes, one read each, so it arrives after read 9,
    // which is size − 1.
    cases.push_back(
        {"FrameSplitByteByByte", bytewise(one), {{ChannelType::Video, "split", int(one.size()) - 1}}, {}, 0});
    // The header is split 3 + 2, and the payload comes in the third read, index 2.
    cases.push_back({"HeaderSplitThreeAndTwo",
                     {relayHeader(0, 3).left(3), relayHeader(0, 3).mid(3), "xyz"},
                     {{ChannelType::Control, "xyz", 2}},
                     {},
                     0});
    // Read 0 has the header and 1000 bytes, read 1 has 60000 and read 2 has the last 9000, so the
    // 70000-byte frame arrives after read 2.
    cases.push_back({"LargeFrameOverManyReads",
                     {relayHeader(1, 70000) + big.left(1000), big.mid(1000, 60000), big.mid(61000)},
                     {{ChannelType::Video, big, 2}},
                     {},
                     0});
    // The frame "done" is consumed. The next header announces 10 bytes, but only "abc" follows, so
    // 5 + 3 = 8 bytes stay buffered.
    cases.push_back({"FrameThenStartOfNext",
                     {relayFrame(0, "done") + relayHeader(1, 10) + "abc"},
                     {{ChannelType::Control, "done", 0}},
                     {},
                     8});
    cases.push_back({"ExactlyMaximumPayload",
                     {relayHeader(1, std::uint32_t(MaxPayload)), max},
                     {{ChannelType::Video, max, 1}},
                     {},
                     0});
    // Only the header is buffered: the announced 16 MiB is waited for.
    cases.push_back({"MaximumAnnouncedHeaderOnly", {relayHeader(1, std::uint32_t(MaxPayload))}, {}, {}, 5});

    // ---- Framing errors: the whole buffer goes, parsing restarts with the next read
    cases.push_back({"InvalidChannelDropsFramesBehindIt",
                     {relayFrame(0, "a") + relayFrame(2, "x") + relayFrame(1, "b")},
                     {{ChannelType::Control, "a", 0}},
                     {{E::InvalidChannel, 2, 0}},
                     0});
    // A channel byte of 255 is refused even with an empty payload.
    cases.push_back({"ChannelByte255", {relayFrame(255, {})}, {}, {{E::InvalidChannel, 255, 0}}, 0});
    // Refused on the header alone: the 3 payload bytes already there are dropped along with it,
    // and nothing stays buffered.
    cases.push_back({"LengthOneAboveMaximum",
                     {relayHeader(1, std::uint32_t(MaxPayload) + 1) + "abc"},
                     {},
                     {{E::PayloadTooLarge, std::uint32_t(MaxPayload) + 1, 0}},
                     0});
    // The reported value is the raw 32-bit length, here the largest one possible.
    cases.push_back({"LengthAllOnes", {relayHeader(0, 0xffffffffu)}, {}, {{E::PayloadTooLarge, 0xffffffffu, 0}}, 0});
    // Only the first read is lost. The second read starts on an empty buffer and its frame parses
    // normally.
    cases.push_back({"ParsingRestartsAfterError",
                     {relayFrame(7, "x"), relayFrame(0, "after")},
                     {{ChannelType::Control, "after", 1}},
                     {{E::InvalidChannel, 7, 0}},
                     0});
    // Read 0 ends with two header bytes that read 1 completes. Frame "four" still arrives, then
    // the channel-3 frame in that same read clears the buffer.
    cases.push_back(
        {"ErrorInsideLaterRead",
         {relayFrame(1, "ok") + relayHeader(1, 4).left(2), relayHeader(1, 4).mid(2) + "four" + relayFrame(3, {})},
         {{ChannelType::Video, "ok", 0}, {ChannelType::Video, "four", 1}},
         {{E::InvalidChannel, 3, 1}},
         0});
    return cases;
}

class RelayFrameReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(RelayFrameReaderTest, CutsFramesFromTheReceiveBuffer)
{
    const ReaderCase& c = GetParam();
    QByteArray buffer;
    std::vector<Delivered> frames;
    std::vector<Failure> failures;
    // The lambdas capture read by reference, so every record gets the index of the read being
    // parsed. It is increased only after parse returns.
    int read = 0;
    for (const QByteArray& bytes : c.reads) {
        buffer.append(bytes);
        // The buffer is passed by reference: parse removes what it consumed, which is what
        // leftInBuffer compares.
        RelayFrameReader::parse(
            buffer, MaxPayload,
            [&](ChannelType channel, QByteArray payload) {
                frames.push_back({channel, payload, read});
            },
            [&](RelayFrameReader::Error error, std::uint32_t value) {
                failures.push_back({error, value, read});
            });
        ++read;
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(buffer.size(), c.leftInBuffer);
}

// Each case's name becomes the test name, so names must be unique and valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Streams, RelayFrameReaderTest, testing::ValuesIn(readerCases()),
                         [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// A receiver may end the connection from its slot, which empties the buffer under the running parse.
TEST(RelayFrameReader, StopsWhenAHandlerEmptiesTheBuffer)
{
    // Three complete frames. The handler clears the buffer on the first, and parse must not go on
    // to frames that are no longer there.
    QByteArray buffer = relayFrame(0, "one") + relayFrame(0, "two") + relayFrame(1, "three");
    std::vector<QByteArray> seen;
    RelayFrameReader::parse(
        buffer, MaxPayload,
        [&](ChannelType, QByteArray payload) {
            seen.push_back(payload);
            buffer.clear();
        },
        [](RelayFrameReader::Error, std::uint32_t) { ADD_FAILURE() << "no framing error expected"; });
    EXPECT_EQ(seen, std::vector<QByteArray>{"one"});
    EXPECT_TRUE(buffer.isEmpty());
}

} // namespace
} // namespace kivanto
