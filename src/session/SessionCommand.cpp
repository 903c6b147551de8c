/*
 * Parses and writes the control channel's text commands. parse tries the fixed words against the
 * whole text, then each prefix at its start. It hands the rest to withNumber or withSize, and both
 * rest on parseCommandNumber. The writers join the same constants with std::to_string, so what
 * they write parses back to the same kind and numbers. normalizeEncodeSize turns a requested width
 * and height into the size the encoder is asked for.
 */
#include "session/SessionCommand.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kivanto {

namespace {

// Each constant serves both parse and the matching writer.
constexpr std::string_view DisconnectWord = "disconnect";
constexpr std::string_view SendSasWord = "send_sas";
constexpr std::string_view MonitorCountPrefix = "monitor_count:";
constexpr std::string_view SwitchMonitorPrefix = "switch_monitor:";
constexpr std::string_view EncodeResolutionPrefix = "encode_resolution:";
constexpr std::string_view CaptureResolutionPrefix = "capture_resolution:";

constexpr int MinEncodeSide = 16; // pixels

bool isSpace(char c)
{
    // The same six characters std::isspace accepts in the C locale, with no locale lookup.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The whole rest after the prefix goes to parseCommandNumber. An empty or digitless rest is
// Invalid, never Absent, so "monitor_count:" gives Invalid.
SessionCommand withNumber(SessionCommand::Kind kind, std::string_view argument)
{
    SessionCommand command{.kind = kind};
    if (const std::optional<int> number = parseCommandNumber(argument)) {
        command.argument = SessionCommand::Argument::Valid;
        command.first = *number;
    } else {
        command.argument = SessionCommand::Argument::Invalid;
    }
    return command;
}

SessionCommand withSize(SessionCommand::Kind kind, std::string_view argument)
{
    SessionCommand command{.kind = kind};
    // The first 'x' splits the text. "1920x1080" reads W from "1920" and H from "1080".
    // "1920x1080x5" reads H from "1080x5", where parsing stops at the second x, giving 1080.
    const std::size_t x = argument.find('x');
    if (argument.empty() || x == std::string_view::npos) {
        command.argument = SessionCommand::Argument::Absent;
        return command;
    }
    const std::optional<int> width = parseCommandNumber(argument.substr(0, x));
    const std::optional<int> height = parseCommandNumber(argument.substr(x + 1));
    // One side without digits, as in "x1080" or "1920x", makes the whole size Invalid.
    if (!width || !height) {
        command.argument = SessionCommand::Argument::Invalid;
        return command;
    }
    command.argument = SessionCommand::Argument::Valid;
    command.first = *width;
    command.second = *height;
    return command;
}

// Even, and at least the smallest side the encoder takes.
int evenAtLeastMinimum(int value)
{
    // Clearing the lowest bit rounds an odd value down. 1281 becomes 1280, 15 becomes 14 and then
    // 16 by the max, and -3 becomes -4 and then 16.
    return std::max(value & ~1, MinEncodeSide);
}

} // namespace

std::optional<int> parseCommandNumber(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The sign must be followed directly by a digit, so "+" and "- 5" give nothing.
    if (at >= text.size() || !isDigit(text[at])) {
        return std::nullopt;
    }
    // Kept below 2^32 while digits keep coming, so a long run of digits cannot wrap into the range.
    constexpr std::int64_t Beyond = std::int64_t(std::numeric_limits<std::uint32_t>::max());
    std::int64_t magnitude = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        // Ten nines saturate at 4294967295, which then fails the int range check. "-2147483648"
        // gives magnitude 2147483648, which negates to int's minimum and passes.
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), Beyond);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(value);
}

SessionCommand SessionCommand::parse(std::string_view text)
{
    // Equality with the whole text, so "disconnect " with a trailing space is Unknown.
    if (text == DisconnectWord) {
        return {.kind = Kind::Disconnect};
    }
    if (text == SendSasWord) {
        return {.kind = Kind::SendSas};
    }
    if (text.starts_with(MonitorCountPrefix)) {
        return withNumber(Kind::MonitorCount, text.substr(MonitorCountPrefix.size()));
    }
    if (text.starts_with(SwitchMonitorPrefix)) {
        return withNumber(Kind::SwitchMonitor, text.substr(SwitchMonitorPrefix.size()));
    }
    if (text.starts_with(EncodeResolutionPrefix)) {
        return withSize(Kind::EncodeResolution, text.substr(EncodeResolutionPrefix.size()));
    }
    if (text.starts_with(CaptureResolutionPrefix)) {
        return withSize(Kind::CaptureResolution, text.substr(CaptureResolutionPrefix.size()));
    }
    // Any other text is Unknown, with Argument None.
    return {};
}

std::string_view SessionCommand::name(Kind kind)
{
    switch (kind) {
    case Kind::MonitorCount:
        return "monitor_count";
    case Kind::SwitchMonitor:
        return "switch_monitor";
    case Kind::EncodeResolution:
        return "encode_resolution";
    case Kind::CaptureResolution:
        return "capture_resolution";
    case Kind::Disconnect:
    case Kind::SendSas:
    case Kind::Unknown:
        break;
    }
    // Fixed words and Unknown have no prefix and fall through to an empty view.
    return {};
}

std::string SessionCommand::disconnect()
{
    return std::string(DisconnectWord);
}

std::string SessionCommand::sendSas()
{
    return std::string(SendSasWord);
}

std::string SessionCommand::monitorCount(int count)
{
    return std::string(MonitorCountPrefix) + std::to_string(count);
}

std::string SessionCommand::switchMonitor(int index)
{
    return std::string(SwitchMonitorPrefix) + std::to_string(index);
}

std::string SessionCommand::encodeResolution(int width, int height)
{
    // A negative side keeps its minus sign, which parseCommandNumber reads back.
    return std::string(EncodeResolutionPrefix) + std::to_string(width) + 'x' + std::to_string(height);
}

std::string SessionCommand::captureResolution(int width, int height)
{
    return std::string(CaptureResolutionPrefix) + std::to_string(width) + 'x' + std::to_string(height);
}

// A negative width counts as 0. (1281, 721) gives (1280, 720), and (1281, 0) gives (1280, 16). (0,
// 720) gives (16, 720), since a zero width still rises to the minimum. (0, 0) and (-5, -5) give
// (0, 0).
EncodeSize normalizeEncodeSize(int width, int height)
{
    const int clampedWidth = std::max(width, 0);
    if (height > 0) {
        return {evenAtLeastMinimum(clampedWidth), evenAtLeastMinimum(height)};
    }
    if (width > 0) {
        return {evenAtLeastMinimum(clampedWidth), MinEncodeSide};
    }
    return {};
}

} // namespace kivanto
