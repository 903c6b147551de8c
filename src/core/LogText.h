#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivanto {

// The characters of an outside text a log line keeps; the rest is named by its length only.
inline constexpr std::size_t LogTextMaxCharacters = 200;

// Text a client, the peer or the backend chose (a target ID, a reason, a command type, a file path, a remote error
// text), made fit for one log line: a newline must not start a line of its own, an escape sequence must not drive
// the terminal that shows the log, and a megabyte of text must not flush the log. Control characters become
// escapes: "\n", "\r", "\t", "\x1b" for the other C0 characters and DEL, "\u009b" for the C1 ones; the
// backslash becomes "\\", so an escape in the log always means a character that was there. Bytes that are not
// well-formed UTF-8 become "\xff" each. Past `maxCharacters` characters (a byte that is not well-formed counts
// as one) the text is cut and " ... (N bytes in all)" follows.
std::string escapeForLog(std::string_view text, std::size_t maxCharacters = LogTextMaxCharacters);

} // namespace kivanto
