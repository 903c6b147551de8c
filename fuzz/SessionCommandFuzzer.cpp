// Parses arbitrary bytes as a session command and checks the answer against a plain reference built on the C
// library's strtoll: the same kind, the same verdict on the numbers and the same values; then the encode-size
// normalisation against its formula, and that a written command parses back to its values. The log escaping of
// the text, which the engine applies to every command it receives, runs too.

#include "core/LogText.h"
#include "session/SessionCommand.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using kivanto::SessionCommand;
using Kind = SessionCommand::Kind;
using Argument = SessionCommand::Argument;

// The number rule through strtoll: the copy ends at the first NUL, which no number contains.
std::optional<int> referenceNumber(const std::string& text)
{
    // Copying through c_str() cuts the text at its first NUL, so "12\0x" is judged as "12";
    // strtoll then skips leading whitespace, takes a sign and ignores whatever follows the digits.
    const std::string copy(text.c_str());
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    // A number is refused when no digit was read, when strtoll leaves the long long range, or when
    // the value lies outside int; "2147483648" fits a long long but is above INT_MAX, so it gives
    // nullopt.
    if (end == copy.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return int(value);
}

SessionCommand referenceParse(const std::string& text)
{
    // rfind from position 0 only tests whether the text begins with the prefix.
    const auto startsWith = [&](const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
    SessionCommand command;
    // Exact matches only: "disconnect " with a trailing space falls through every prefix test and
    // ends as a default command.
    if (text == "disconnect") {
        command.kind = Kind::Disconnect;
        return command;
    }
    if (text == "send_sas") {
        command.kind = Kind::SendSas;
        return command;
    }
    // A bad number still sets the kind; the argument becomes Invalid and first stays 0.
    for (const auto& [prefix, kind] : {std::pair<std::string, Kind>{"monitor_count:", Kind::MonitorCount},
                                       std::pair<std::string, Kind>{"switch_monitor:", Kind::SwitchMonitor}}) {
        if (startsWith(prefix)) {
            command.kind = kind;
            const std::optional<int> number = referenceNumber(text.substr(prefix.size()));
            command.argument = number ? Argument::Valid : Argument::Invalid;
            command.first = number.value_or(0);
            return command;
        }
    }
    for (const auto& [prefix, kind] : {std::pair<std::string, Kind>{"encode_resolution:", Kind::EncodeResolution},
                                       std::pair<std::string, Kind>{"capture_resolution:", Kind::CaptureResolution}}) {
        if (startsWith(prefix)) {
            command.kind = kind;
            const std::string rest = text.substr(prefix.size());
            // The first 'x' splits width from height: "encode_resolution:1920x1080" gives 1920 and
            // 1080, while "encode_resolution:x5" is Invalid because the empty width has no digit.
            // With no 'x' at all the argument is Absent, not Invalid.
            const std::size_t x = rest.find('x');
            if (x == std::string::npos) {
                command.argument = Argument::Absent;
                return command;
            }
            const std::optional<int> width = referenceNumber(rest.substr(0, x));
            const std::optional<int> height = referenceNumber(rest.substr(x + 1));
            command.argument = width && height ? Argument::Valid : Argument::Invalid;
            command.first = width.value_or(0);
            command.second = height.value_or(0);
            return command;
        }
    }
    // Any other text keeps the kind of a default-constructed command.
    return command;
}

kivanto::EncodeSize referenceSize(long long width, long long height)
{
    // Each side is rounded down to even and raised to at least 16: 1081 gives 1080, 9 gives 8 and
    // then 16, -5 gives -4 and then 16.
    const auto side = [](long long value) { return value / 2 * 2 < 16 ? 16 : int(value / 2 * 2); };
    // A positive height keeps both sides, with a negative width counted as 0; a positive width
    // alone gets height 16, so (1921, 0) gives {1920, 16}; otherwise {0, 0}.
    if (height > 0) {
        return {side(width < 0 ? 0 : width), side(height)};
    }
    if (width > 0) {
        return {side(width), 16};
    }
    return {0, 0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const SessionCommand parsed = SessionCommand::parse(text);
    const SessionCommand expected = referenceParse(text);
    // Values are compared only for a Valid argument, since on Invalid the parser's numbers are not
    // checked.
    if (parsed.kind != expected.kind || parsed.argument != expected.argument) {
        std::abort();
    }
    if (parsed.argument == Argument::Valid && (parsed.first != expected.first || parsed.second != expected.second)) {
        std::abort();
    }

    // Escaping runs on every input, valid or not, and must leave no raw line break.
    const std::string escaped = kivanto::escapeForLog(text);
    if (escaped.find('\n') != std::string::npos || escaped.find('\r') != std::string::npos) {
        std::abort();
    }

    if (parsed.argument == Argument::Valid) {
        if (!(kivanto::normalizeEncodeSize(parsed.first, parsed.second)
              == referenceSize(parsed.first, parsed.second))) {
            std::abort();
        }
        // The builder is picked by kind, and parsing its text must give back the same kind, a
        // Valid argument and the same numbers.
        const std::string written =
            parsed.kind == Kind::EncodeResolution    ? SessionCommand::encodeResolution(parsed.first, parsed.second)
            : parsed.kind == Kind::CaptureResolution ? SessionCommand::captureResolution(parsed.first, parsed.second)
            : parsed.kind == Kind::MonitorCount      ? SessionCommand::monitorCount(parsed.first)
                                                     : SessionCommand::switchMonitor(parsed.first);
        const SessionCommand again = SessionCommand::parse(written);
        if (again.kind != parsed.kind || again.argument != Argument::Valid || again.first != parsed.first
            || again.second != parsed.second) {
            std::abort();
        }
    }
    return 0;
}
