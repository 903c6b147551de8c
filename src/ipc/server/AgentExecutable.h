#pragma once

#include <string_view>

namespace kivanto {

// Whether the executable link of a connecting process ("/proc/PID/exe" as read) names the desktop client:
// "/usr/bin/KivantoClient", "/usr/local/bin/KivantoClient" or any path whose last component is
// "KivantoClient", after a trailing " (deleted)" (a binary replaced while it runs) is removed. A plausibility
// check only: any member of the socket's group can name a program so.
bool isAgentExecutable(std::string_view linkText);

} // namespace kivanto
