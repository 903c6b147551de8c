#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivanto {

// The text commands of the control channel (type 3): bare ASCII, without length or terminator. A command is a
// fixed word ("disconnect", "send_sas") or a prefix ending in a colon followed by one number N
// ("monitor_count:", "switch_monitor:") or by two numbers W "x" H ("encode_resolution:", "capture_resolution:").
// Pure: parsing and writing only; what a command does, and which role takes it, is the session's business.
struct SessionCommand {
    enum class Kind {
        Disconnect,
        SendSas,
        MonitorCount,
        SwitchMonitor,
        EncodeResolution,
        CaptureResolution,
        Unknown, // any other text, "Disconnect" included: matching is case-sensitive
    };

    enum class Argument {
        None,    // a fixed word, or an unknown text
        Valid,   // `first` (N or W) and, for a size, `second` (H) hold the numbers
        Invalid, // a number without digits or outside the signed 32-bit range: warned about, no effect
        Absent,  // a size command whose text after the prefix is empty or holds no "x": ignored silently
    };

    Kind kind = Kind::Unknown;
    Argument argument = Argument::None;
    int first = 0;
    int second = 0;

    // The fixed words match only as the whole text, the prefixes at its start. A number is optional leading
    // white space, an optional sign and decimal digits; whatever follows the digits is ignored. W is read from
    // the text before the first "x" after the prefix, H from the text after it.
    static SessionCommand parse(std::string_view text);

    // The prefix of a command with numbers ("monitor_count" without the colon), for the invalid-command
    // warning; empty for the others.
    static std::string_view name(Kind kind);

    static std::string disconnect();
    static std::string sendSas();
    static std::string monitorCount(int count);
    static std::string switchMonitor(int index);
    static std::string encodeResolution(int width, int height);
    static std::string captureResolution(int width, int height);
};

// One number by the command rule, or nothing (no digits, or outside the signed 32-bit range).
std::optional<int> parseCommandNumber(std::string_view text);

struct EncodeSize {
    int width = 0;
    int height = 0;

    bool operator==(const EncodeSize&) const = default;
};

// The size a Target asks its agent to encode at, from the Master's request: even values of at least 16, a
// missing height taken as 16 when a width is given, and 0 x 0 (the captured size) when neither is.
EncodeSize normalizeEncodeSize(int width, int height);

} // namespace kivanto
