/*
 * Tests the length-prefixed framing of the IPC link, where each frame is a 4-byte little-endian
 * payload length followed by the payload. IpcFrameReader buffers whatever append() receives, and
 * each next() call yields one whole payload, NeedMore, or TooLarge for a length over the limit.
 * The reader tests check that payloads come out correctly however the reads split them, that the
 * buffer is left as expected, and that handed-out payloads no longer depend on the buffer. The
 * writer test checks the bytes writeIpcFrame() produces and that the reader reads them back.
 */
#include "ipc/protocol/IpcFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Status = IpcFrameReader::Status;

std::string prefix(std::uint32_t length)
{
    // Byte i holds bits 8i to 8i+7 of the length, lowest byte first. For example, 256 becomes
    // "\0\x01\0\0".
    return {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff), char(length >> 24)};
}

std::string frame(const std::string& payload)
{
    return prefix(std::uint32_t(payload.size())) + payload;
}

// What next() gives until it has nothing more: "payload:<text>" or "too large:<L>" per call.
std::vector<std::string> drain(IpcFrameReader& reader)
{
    // Collects every result the buffered bytes allow, stopping at NeedMore.
    std::vector<std::string> got;
    for (;;) {
        const IpcFrameReader::Result result = reader.next();
        if (result.status == Status::NeedMore) {
            return got;
        }
        // Stops after one TooLarge because next() keeps returning it without consuming anything,
        // so continuing would loop forever.
        if (result.status == Status::TooLarge) {
            got.push_back("too large:" + std::to_string(result.length));
            return got;
        }
        // For a payload, the reported length must match the bytes actually delivered.
        EXPECT_EQ(result.length, result.payload.size());
        got.push_back("payload:" + result.payload);
    }
}

TEST(IpcFrameReader, CutsPayloadsOutOfTheReadsAsTheyCome)
{
    // A payload of exactly MaxIpcPayloadBytes; the "exactly the limit" case passes only if that
    // limit equals 1048576.
    const std::string limit(MaxIpcPayloadBytes, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        // Element i is what drain() must return right after reads[i] is appended, so it must have
        // as many entries as reads.
        std::vector<std::vector<std::string>> afterEachRead;
        // The reader's size() after the last read and drain. For "one and a half messages",
        // frame("a") is 5 bytes and is consumed, leaving prefix(3) + "b" = 5 bytes.
        std::size_t leftBuffered;
    };
    // clang-format off
    const Case cases[] = {
        {"three bytes of a prefix",          {std::string("\x05\x00\x00", 3)},     {{}},                          3},
        {"prefix, then payload in three",    {prefix(5), "ab", "c", "de"},         {{}, {}, {}, {"payload:abcde"}}, 0},
        {"prefix split over two reads",      {std::string("\x02", 1), std::string("\0\0\0hi", 5)},
                                                                                   {{}, {"payload:hi"}},          0},
        {"two messages in one read",         {frame("a") + frame("bc")},           {{"payload:a", "payload:bc"}}, 0},
        {"one and a half messages",          {frame("a") + prefix(3) + "b"},       {{"payload:a"}},               5},
        {"length 0: an empty payload",       {prefix(0)},                          {{"payload:"}},                0},
        {"little-endian length (256)",       {prefix(256) + std::string(256, 'q')},
                                                                                   {{"payload:" + std::string(256, 'q')}}, 0},
        {"exactly the limit",                {prefix(1048576), limit},             {{}, {"payload:" + limit}},    0},
        {"one above the limit, no payload",  {prefix(1048577)},                    {{"too large:1048577"}},       4},
        {"largest length",                   {"\xff\xff\xff\xff"},                 {{"too large:4294967295"}},    4},
        {"too large behind a good one",      {frame("ok") + prefix(0x01000000)},   {{"payload:ok", "too large:16777216"}}, 4},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh reader for each case keeps leftovers from one case out of the next.
        IpcFrameReader reader;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            reader.append(c.reads[i]);
            EXPECT_EQ(drain(reader), c.afterEachRead[i]) << "after read " << i;
        }
        EXPECT_EQ(reader.size(), c.leftBuffered);
    }
}

TEST(IpcFrameReader, TooLargeTakesNothingAndClearEmptiesTheBuffer)
{
    IpcFrameReader reader;
    // A 4-byte prefix above the limit followed by 3 payload bytes: 7 bytes in total.
    reader.append(prefix(1048577) + "abc");
    EXPECT_EQ(reader.next().status, Status::TooLarge);
    EXPECT_EQ(reader.next().status, Status::TooLarge);
    // Both TooLarge results left all 7 bytes in place. Only clear() gets the reader past an
    // oversized length.
    EXPECT_EQ(reader.size(), 7u);
    reader.clear();
    EXPECT_EQ(reader.size(), 0u);
    reader.append(frame("{}"));
    EXPECT_EQ(drain(reader), std::vector<std::string>{"payload:{}"});
}

// A payload is out of the buffer when it is handed out: bytes appended or cleared while it is handled change
// neither it nor what comes next.
TEST(IpcFrameReader, APayloadHandedOutHasLeftTheBuffer)
{
    IpcFrameReader reader;
    reader.append(frame("first") + frame("second"));
    // The first result is taken before another append, so its payload must survive the buffer
    // growing.
    const IpcFrameReader::Result first = reader.next();
    reader.append(frame("third"));
    EXPECT_EQ(first.payload, "first");
    EXPECT_EQ(drain(reader), (std::vector<std::string>{"payload:second", "payload:third"}));

    reader.append(frame("dropped"));
    // Taken just before clear(); its payload must still read "dropped" after the buffer is
    // emptied.
    const IpcFrameReader::Result before = reader.next();
    reader.clear();
    EXPECT_EQ(before.payload, "dropped");
    EXPECT_EQ(reader.next().status, Status::NeedMore);
}

// Many small payloads, appended while earlier ones are taken, keep their order and bytes.
TEST(IpcFrameReader, InterleavedAppendsAndTakesKeepOrder)
{
    IpcFrameReader reader;
    std::vector<std::string> sent;
    std::vector<std::string> got;
    // The payloads are the decimal strings of i * 7919, so their lengths vary and each one is
    // distinct.
    for (int i = 0; i < 5000; ++i) {
        sent.push_back(std::to_string(i * 7919));
        reader.append(frame(sent.back()));
        // Drains on every third append (i = 0, 3, 6, ...), so some drains find one frame and
        // others find several queued.
        if (i % 3 == 0) {
            for (const std::string& item : drain(reader)) {
                // Skips the 8 characters of "payload:" to recover the bare payload.
                got.push_back(item.substr(8));
            }
        }
    }
    for (const std::string& item : drain(reader)) {
        got.push_back(item.substr(8));
    }
    EXPECT_EQ(got, sent);
}

TEST(IpcFrameWriter, WritesTheLengthLittleEndianBeforeThePayload)
{
    EXPECT_EQ(writeIpcFrame("abc"), QByteArray("\x03\x00\x00\x00"
                                               "abc",
                                               7));
    EXPECT_EQ(writeIpcFrame(""), QByteArray("\x00\x00\x00\x00", 4));
    // A length of 0x010203 bytes, so each of the three low prefix bytes is different; expected
    // prefix: 03 02 01 00.
    const std::string big(0x010203, 'z');
    const QByteArray written = writeIpcFrame(big);
    EXPECT_EQ(written.left(4), QByteArray("\x03\x02\x01\x00", 4));

    // Round trip for an empty payload, a JSON payload and the large one: each must come back
    // whole, leaving nothing buffered.
    for (const std::string& payload : {std::string(), std::string("{\"type\":\"STATE\"}"), big}) {
        IpcFrameReader reader;
        reader.append(writeIpcFrame(payload));
        const IpcFrameReader::Result result = reader.next();
        ASSERT_EQ(result.status, Status::Payload);
        EXPECT_EQ(result.payload, payload);
        EXPECT_EQ(reader.size(), 0u);
    }
}

} // namespace
} // namespace kivanto
