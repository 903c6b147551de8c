#pragma once

#include <string>
#include <string_view>

namespace kivanto {

// Text a peer chose (a channel label, a media ID, a session command, a file path, a remote error text), made
// fit for one log line: a peer's newline must not start a line of its own, nor its escape sequence drive the
// terminal that shows the log. Control characters become escapes: "\n", "\r", "\t", "\x1b" for the other C0
// characters and DEL, "\u009b" for the C1 ones. Bytes that are not well-formed UTF-8 become "\xff" each.
// Every other character is kept as it is, the backslash included.
std::string escapeForLog(std::string_view text);

} // namespace kivanto
