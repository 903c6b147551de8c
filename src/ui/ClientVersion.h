#pragma once

namespace kivanto {

// The desktop client's version: the application object's, the main window's version label and what the update check
// compares against.
inline constexpr const char* ClientVersion = "1.12";

} // namespace kivanto
