#pragma once

#include <chrono>
#include <cstdint>

namespace kivanto {

// The steady clock in microseconds. Every process of the machine reads the same clock, so the per-frame "Stage"
// debug lines of both programs can be set side by side to follow one picture from capture to screen.
inline std::int64_t stageClockUs(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now())
{
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

} // namespace kivanto
