#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace kivanto::bench {

// A small X client that animates a desktop on an X server at 30 Hz, on a thread and an X connection of its own:
// a full-screen window with a wallpaper, a terminal whose text scrolls, a window that moves across the screen,
// and along the top edge the frame number as a row of large black and white blocks, so a captured or decoded
// picture names the frame it shows. Each frame is drawn into a pixmap and copied to the window in one request.
// On request the frame number is also drawn as a `FrameStrip` in the bottom left corner, for readers of a
// scaled picture, and the time each frame reached the screen is kept.
class AnimatedDesktop {
public:
    struct Options {
        bool frameStrip = false;
    };

    static constexpr int Rate = 30;       // frames per second
    static constexpr int StampBits = 20;  // blocks in the frame number row
    static constexpr int StampBlock = 48; // pixels per block side; large enough to survive the encoder
    static constexpr int StampTop = 8;    // pixels from the top edge
    static constexpr int DrawTimesKept = 1 << 16;

    // Connects to `display` and starts drawing; throws std::runtime_error when the server cannot be reached.
    AnimatedDesktop(const std::string& display, int width, int height);
    AnimatedDesktop(const std::string& display, int width, int height, const Options& options);
    ~AnimatedDesktop();
    AnimatedDesktop(const AnimatedDesktop&) = delete;
    AnimatedDesktop& operator=(const AnimatedDesktop&) = delete;

    int framesDrawn() const { return drawn.load(); }
    // When the server had drawn `frame` (the steady clock, in microseconds since its epoch), for the last
    // `DrawTimesKept` frames; -1 for any other.
    std::int64_t drawnAtUs(int frame) const;

    // The number of the frame a picture shows, read from the centres of its blocks: in 4-byte BGRA pixels, or in
    // the luma plane of an NV12 picture. -1 when the picture is too small to hold the row.
    static int stampOfBgra(const std::uint8_t* pixels, int width, int height, int stride);
    static int stampOfLuma(const std::uint8_t* luma, int width, int height, int stride);

private:
    void run(std::stop_token stop, const std::string& display, int width, int height);

    // The frame number is cleared before the time is stored and set after it; a reader checks it before and after.
    struct DrawTime {
        std::atomic<int> frame{-1};
        std::atomic<std::int64_t> us{0};
    };

    Options options;
    std::atomic<int> drawn{0};
    std::unique_ptr<DrawTime[]> drawTimes = std::make_unique<DrawTime[]>(DrawTimesKept);
    std::atomic<bool> failed{false};
    std::jthread thread;
};

} // namespace kivanto::bench
