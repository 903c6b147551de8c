// The session-command parser as a table: prefixes and fixed words, the number rule, the size split at the first
// "x", and the encode-size normalisation; then the texts the senders write, which parse back to their values.

#include "session/SessionCommand.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kivanto {
namespace {

using Kind = SessionCommand::Kind;
using Argument = SessionCommand::Argument;

// One expected parse of a command text. `first` and `second` default to 0, and rows whose argument
// is not Valid leave them unset. They are compared only for Valid rows. So a Valid one-number row
// also asserts that `second` stays 0.
struct ParseRow {
    std::string text;
    Kind kind;
    Argument argument;
    int first = 0;
    int second = 0;
};

// The table pins down the rules. Fixed words must match the whole text exactly, so "disconnect "
// and "Disconnect" are Unknown. A number may have leading white space and one sign, and any
// trailing text is ignored, so "12abc" gives 12 and a NUL after "5" gives 5. A size is split at
// the first lowercase "x": with no "x" the argument is Absent, and with a bad side it is Invalid.
TEST(SessionCommandTest, ParsesByPrefixAndNumberRule)
{
    // clang-format off
    const ParseRow rows[] = {
        // Fixed words: the whole text, case-sensitive.
        {"disconnect", Kind::Disconnect, Argument::None},
        {"send_sas", Kind::SendSas, Argument::None},
        {"Disconnect", Kind::Unknown, Argument::None},
        {"disconnect ", Kind::Unknown, Argument::None},
        {"send_sas:1", Kind::Unknown, Argument::None},
        {"", Kind::Unknown, Argument::None},
        {"monitor_count", Kind::Unknown, Argument::None},
        {"MONITOR_COUNT:2", Kind::Unknown, Argument::None},
        // One number: white space, sign, digits; the rest ignored.
        {"monitor_count:3", Kind::MonitorCount, Argument::Valid, 3},
        {"monitor_count:0", Kind::MonitorCount, Argument::Valid, 0},
        {"monitor_count: \t\n 7", Kind::MonitorCount, Argument::Valid, 7},
        {"monitor_count:+4", Kind::MonitorCount, Argument::Valid, 4},
        {"monitor_count:12abc", Kind::MonitorCount, Argument::Valid, 12},
        {"monitor_count:", Kind::MonitorCount, Argument::Invalid},
        {"monitor_count:abc", Kind::MonitorCount, Argument::Invalid},
        {"monitor_count:-", Kind::MonitorCount, Argument::Invalid},
        {"monitor_count:- 5", Kind::MonitorCount, Argument::Invalid},
        {"monitor_count:x5", Kind::MonitorCount, Argument::Invalid},
        {"switch_monitor:-1", Kind::SwitchMonitor, Argument::Valid, -1},
        {"switch_monitor:2147483647", Kind::SwitchMonitor, Argument::Valid, INT_MAX},
        {"switch_monitor:-2147483648", Kind::SwitchMonitor, Argument::Valid, INT_MIN},
        {"switch_monitor:2147483648", Kind::SwitchMonitor, Argument::Invalid},
        {"switch_monitor:-2147483649", Kind::SwitchMonitor, Argument::Invalid},
        {"switch_monitor:000000000000000000000000001", Kind::SwitchMonitor, Argument::Valid, 1},
        {"switch_monitor:99999999999999999999999999999", Kind::SwitchMonitor, Argument::Invalid},
        {std::string("switch_monitor:5\0" "9", 18), Kind::SwitchMonitor, Argument::Valid, 5},
        // Two numbers: W before the first "x", H after it.
        {"encode_resolution:1281x721", Kind::EncodeResolution, Argument::Valid, 1281, 721},
        {"encode_resolution:-5x0", Kind::EncodeResolution, Argument::Valid, -5, 0},
        {"encode_resolution: 640x 480px", Kind::EncodeResolution, Argument::Valid, 640, 480},
        {"encode_resolution:1280x720x5", Kind::EncodeResolution, Argument::Valid, 1280, 720},
        {"encode_resolution:1280", Kind::EncodeResolution, Argument::Absent},
        {"encode_resolution:", Kind::EncodeResolution, Argument::Absent},
        {"encode_resolution:1280X720", Kind::EncodeResolution, Argument::Absent},
        {"encode_resolution:abcx720", Kind::EncodeResolution, Argument::Invalid},
        {"encode_resolution:x720", Kind::EncodeResolution, Argument::Invalid},
        {"encode_resolution:1280x", Kind::EncodeResolution, Argument::Invalid},
        {"encode_resolution:99999999999x1", Kind::EncodeResolution, Argument::Invalid},
        {"capture_resolution:-1x-1", Kind::CaptureResolution, Argument::Valid, -1, -1},
        {"capture_resolution:1920x1080", Kind::CaptureResolution, Argument::Valid, 1920, 1080},
        {"capture_resolution:1920", Kind::CaptureResolution, Argument::Absent},
        {"capture_resolution:1920x99999999999", Kind::CaptureResolution, Argument::Invalid},
    };
    // clang-format on
    for (const ParseRow& row : rows) {
        // Each assertion inside the loop then names the row's text, so a failing row can be told
        // apart from the others.
        SCOPED_TRACE(row.text);
        const SessionCommand command = SessionCommand::parse(row.text);
        EXPECT_EQ(command.kind, row.kind);
        EXPECT_EQ(command.argument, row.argument);
        // The command's numbers are asserted only for Valid rows. For Invalid, Absent and None the
        // table sets no values, so the parser's leftovers are left unchecked.
        if (row.argument == Argument::Valid) {
            EXPECT_EQ(command.first, row.first);
            EXPECT_EQ(command.second, row.second);
        }
    }
}

// The traced rows show the normalisation. 1281x721 becomes 1280x720 and INT_MAX becomes INT_MAX -
// 1, so odd sides drop to even. 10x10 becomes 16x16, and a side of 0 or below next to a positive
// side becomes 16, as in 1920x0 giving 1920x16. Two sides of 0 or below give 0x0.
TEST(SessionCommandTest, NormalisesEncodeSizes)
{
    // EXPECT_EQ below compares EncodeSize values directly, so the type must support equality.
    struct Row {
        int width, height;
        EncodeSize expected;
    };
    // clang-format off
    const Row rows[] = {
        {1281, 721, {1280, 720}},
        {10, 10, {16, 16}},
        {1920, 0, {1920, 16}},
        {0, 1080, {16, 1080}},
        {0, 0, {0, 0}},
        {-5, 0, {0, 0}},
        {-5, -7, {0, 0}},
        {-5, 17, {16, 16}},
        {17, -1, {16, 16}},
        {3840, 2160, {3840, 2160}},
        {INT_MAX, INT_MAX, {INT_MAX - 1, INT_MAX - 1}},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The trace uses the same "WxH" form the size commands carry.
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        EXPECT_EQ(normalizeEncodeSize(row.width, row.height), row.expected);
    }
}

// First the writers' exact texts are checked; then their output is parsed back with the same
// `parse` the table uses.
TEST(SessionCommandTest, WrittenCommandsParseBackToTheirValues)
{
    EXPECT_EQ(SessionCommand::disconnect(), "disconnect");
    EXPECT_EQ(SessionCommand::sendSas(), "send_sas");
    EXPECT_EQ(SessionCommand::monitorCount(1), "monitor_count:1");
    EXPECT_EQ(SessionCommand::switchMonitor(-1), "switch_monitor:-1");
    EXPECT_EQ(SessionCommand::encodeResolution(1280, 720), "encode_resolution:1280x720");
    EXPECT_EQ(SessionCommand::captureResolution(0, -3), "capture_resolution:0x-3");

    // INT_MIN and INT_MAX are the ends of the range the number rule accepts, so a round trip must
    // hold at both.
    for (const int value : {INT_MIN, -1, 0, 1, INT_MAX}) {
        SCOPED_TRACE(value);
        const SessionCommand count = SessionCommand::parse(SessionCommand::monitorCount(value));
        EXPECT_EQ(count.argument, Argument::Valid);
        EXPECT_EQ(count.first, value);
        // The height is -value / 2, so every size has sides of different sign, or both 0. INT_MAX
        // gives -1073741823, since division truncates toward zero. INT_MIN gives 1073741824: the
        // division happens before the negation, so nothing overflows.
        const SessionCommand size = SessionCommand::parse(SessionCommand::captureResolution(value, -value / 2));
        EXPECT_EQ(size.argument, Argument::Valid);
        EXPECT_EQ(size.first, value);
        EXPECT_EQ(size.second, -value / 2);
    }
}

} // namespace
} // namespace kivanto
