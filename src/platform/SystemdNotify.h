#pragma once

#include <chrono>
#include <optional>

namespace kivanto::platform {

// Sends one state line ("READY=1", "WATCHDOG=1", "STOPPING=1") to the service manager named by NOTIFY_SOCKET
// and leaves the environment as it is. The result is not looked at: outside systemd the line goes nowhere.
void notifySystemd(const char* state);

// The watchdog ping interval for the text of WATCHDOG_USEC (null when the variable is unset): half the
// period, in whole milliseconds. Empty when there is to be no ping: unset, not a decimal integer (which
// counts as 0), out of the 64-bit range, 0 or negative. 1 to 1999 microseconds give 0 ms. An interval
// beyond what a timer takes is held at the timer's largest.
std::optional<std::chrono::milliseconds> watchdogPingInterval(const char* watchdogUsec);

} // namespace kivanto::platform
