#pragma once

#include <cstdint>

namespace kivanto {

// The part this machine plays in the running session: the Master controls and views, the Target is
// controlled and shares its screen.
enum class SessionRole : std::uint8_t {
    None = 0,
    Master = 1,
    Target = 2,
};

} // namespace kivanto
