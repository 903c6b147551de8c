/*
 * Stress-tests the packet slot under a live writer: a forked child writes packets back to back for
 * two seconds while the parent polls readSlot as the capture-feed reader does. Each packet's size,
 * bytes and header fields follow from its sequence number alone, so selfCheckPasses can spot a
 * copy mixed from two writes. The test runs once per SegmentAccess value, through the descriptor
 * and through a mapping, and expects no torn or invalid copies, at least one take, and fewer takes
 * than writes.
 */
#include "core/Limits.h"
#include "shm/SegmentSlot.h"
#include "shm/SegmentTestSupport.h"
#include "shm/SharedCaptureBuffer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxPacket = 1 << 20;         // bytes
// Twice the largest packet, which leaves room behind the header for the biggest size packetSize
// can give.
constexpr std::size_t SegmentSize = 2 * MaxPacket; // bytes, header included
constexpr auto WriteFor = 2s;

// Everything about packet `sequence` follows from the number, so a reader can tell a whole packet from one
// stitched together from two writes.
std::size_t packetSize(std::uint64_t sequence)
{
    // Spreads sizes over 8 to MaxPacket + 7 bytes; e.g. sequence 1 gives 2654435761 % 1048576 =
    // 489905, plus 8 is 489913 bytes, while sequence 2 gives a different size.
    return static_cast<std::size_t>((sequence * 2'654'435'761u) % MaxPacket) + 8;
}

std::uint8_t packetByte(std::uint64_t sequence, std::size_t i)
{
    // The `i >> 9` term adds one every 512 bytes, so bytes at the same position in successive
    // blocks differ: sequence 1 gives 131 at byte 0 and 132 at byte 512.
    return static_cast<std::uint8_t>(sequence * 131 + i * 7 + (i >> 9));
}

void fillPacket(std::uint64_t sequence, std::vector<std::uint8_t>& packet)
{
    packet.resize(packetSize(sequence));
    for (std::size_t i = 0; i < packet.size(); ++i) {
        packet[i] = packetByte(sequence, i);
    }
}

bool selfCheckPasses(const PacketSlot& slot)
{
    const std::uint64_t sequence = slot.header.sequence;
    // The header fields are checked against the sequence the way runWriter sets them: odd
    // sequences are key frames, width is the sequence, height three times it, timestamp seven
    // times it.
    if (slot.payload.size() != packetSize(sequence) || slot.header.keyFrame != sequence % 2
        || slot.header.width != static_cast<std::uint32_t>(sequence)
        || slot.header.height != static_cast<std::uint32_t>(sequence * 3)
        || slot.header.timestampMs != static_cast<std::int64_t>(sequence * 7)) {
        return false;
    }
    for (std::size_t i = 0; i < slot.payload.size(); ++i) {
        if (slot.payload[i] != packetByte(sequence, i)) {
            return false;
        }
    }
    return true;
}

// The agent: opens the segment, writes packets back to back for WriteFor, reports how many on `report`.
[[noreturn]] void runWriter(const std::string& name, int report)
{
    SharedCaptureBuffer writer;
    if (!writer.open(name)) {
        // Distinct exit codes (2 open, 3 write, 4 report) tell from the parent's status which step
        // failed; only 0 passes.
        _exit(2);
    }
    std::vector<std::uint8_t> packet;
    std::uint64_t written = 0;
    const auto end = std::chrono::steady_clock::now() + WriteFor;
    while (std::chrono::steady_clock::now() < end) {
        const std::uint64_t sequence = written + 1;
        fillPacket(sequence, packet);
        if (!writer.writePacket(packet.data(), packet.size(), sequence % 2 == 1, static_cast<std::uint32_t>(sequence),
                                static_cast<std::uint32_t>(sequence * 3), static_cast<std::int64_t>(sequence * 7))) {
            _exit(3);
        }
        ++written;
    }
    // The count goes through the pipe so the parent can compare it with how many copies it took.
    const bool reported = ::write(report, &written, sizeof written) == sizeof written;
    _exit(reported ? 0 : 4);
}

// A forked agent writes as fast as it can while a reader polls every millisecond, as the capture-feed reader
// does: through the descriptor as the service reads, and through a mapping of its own. No copy it accepts may
// be stitched from two packets.
class SegmentStress : public testing::TestWithParam<SegmentAccess> {};

TEST_P(SegmentStress, NoAcceptedCopyIsTornWhileAWriterRuns)
{
    SegmentName name;
    SharedCaptureBuffer service;
    ASSERT_TRUE(service.create(name.str(), SegmentSize));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(report[0]);
        runWriter(name.str(), report[1]);
    }
    ::close(report[1]);

    SharedCaptureBuffer reader;
    // Opened with GetParam() as the access mode, so the same loop runs once through the descriptor
    // and once through a mapping.
    ASSERT_TRUE(reader.open(name.str(), std::nullopt, GetParam()));
    PacketSlot slot;
    std::uint64_t last = 0;
    std::uint64_t polls = 0, nothing = 0, invalid = 0, overtaken = 0, taken = 0, torn = 0;
    int status = 0;
    // A bound on the wait; the writer stops itself after WriteFor, so passing this means it hung,
    // and it is killed and reaped before failing.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &status, 0);
            FAIL() << "the writer did not end";
        }
        ++polls;
        switch (readSlot(reader, last, slot)) {
        case SlotRead::NothingNew:
            ++nothing;
            break;
        case SlotRead::Invalid:
            ++invalid;
            break;
        case SlotRead::Overtaken:
            ++overtaken;
            break;
        case SlotRead::Taken:
            ++taken;
            // The sequence just taken becomes the last one, so the next poll takes only a later
            // write.
            last = slot.header.sequence;
            if (!selfCheckPasses(slot)) {
                ++torn;
            }
            // Straight on to the next poll after a take, as the capture-feed reader does.
            continue;
        }
        std::this_thread::sleep_for(1ms); // the capture-feed reader's poll interval
    }
    std::uint64_t written = 0;
    const bool reported = ::read(report[0], &written, sizeof written) == sizeof written;
    ::close(report[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    ASSERT_TRUE(reported);

    std::printf("segment stress: %llu packets written in %llds; %llu polls: %llu taken, %llu overtaken copies "
                "dropped, %llu nothing new, %llu invalid\n",
                static_cast<unsigned long long>(written), static_cast<long long>(WriteFor.count()),
                static_cast<unsigned long long>(polls), static_cast<unsigned long long>(taken),
                static_cast<unsigned long long>(overtaken), static_cast<unsigned long long>(nothing),
                static_cast<unsigned long long>(invalid));
    // RecordProperty takes an int, so the counts are narrowed for the test report.
    RecordProperty("written", static_cast<int>(written));
    RecordProperty("taken", static_cast<int>(taken));
    RecordProperty("overtaken", static_cast<int>(overtaken));
    EXPECT_EQ(torn, 0u) << "accepted copies that failed their self-check";
    EXPECT_EQ(invalid, 0u);
    EXPECT_GT(taken, 0u);
    // The writer runs without pausing and the reader sleeps between polls, so some packets must be
    // missed; overtaken copies are counted but not asserted.
    EXPECT_GT(written, taken);
}

INSTANTIATE_TEST_SUITE_P(Readers, SegmentStress, testing::Values(SegmentAccess::Descriptor, SegmentAccess::Mapping),
                         [](const testing::TestParamInfo<SegmentAccess>& info) {
                             return info.param == SegmentAccess::Descriptor ? std::string("Descriptor")
                                                                            : std::string("Mapping");
                         });

} // namespace
} // namespace kivanto::test
