#pragma once

#include "FrameStrip.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kivanto::bench {

// Watches an X server's screen for the frame strip, on a thread and an X connection of its own, and notes when
// each frame number first shows (the steady clock, in microseconds). It grabs the whole screen through MIT-SHM
// until it finds the strip, then only the strip's rectangle, as often as `interval` allows; when the strip no
// longer reads there for a while it looks over the whole screen again.
class ScreenReader {
public:
    // Throws std::runtime_error when the server cannot be reached or has no MIT-SHM.
    ScreenReader(const std::string& display, std::chrono::microseconds interval);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // Frame number -> first sighting, so far.
    std::map<std::uint32_t, std::int64_t> sightings() const;
    std::optional<FrameStrip::Placement> placement() const;
    std::int64_t grabs() const { return grabCount.load(); }

private:
    struct Screen;
    void run(std::stop_token stop);

    std::unique_ptr<Screen> screen;
    std::chrono::microseconds interval;
    mutable std::mutex mutex;
    std::map<std::uint32_t, std::int64_t> firstSeen;
    std::optional<FrameStrip::Placement> found;
    std::atomic<std::int64_t> grabCount{0};
    std::jthread thread;
};

} // namespace kivanto::bench
