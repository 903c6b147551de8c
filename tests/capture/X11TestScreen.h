#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace kivanto::test {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// The colour the test pattern gives the pixel (x, y) of a width × height screen: a grid of 4 × 3 cells of
// distinct colours, so that a pixel or row stepping fault shows as a wrong colour.
Rgb patternColour(int x, int y, int width, int height);

// A client of the X server that DISPLAY names (opened with plain Xlib, not through the code under test),
// which draws on the screen and changes its RandR configuration.
class X11TestScreen {
public:
    X11TestScreen(); // throws std::runtime_error when DISPLAY cannot be opened
    ~X11TestScreen();
    X11TestScreen(const X11TestScreen&) = delete;
    X11TestScreen& operator=(const X11TestScreen&) = delete;

    int width() const; // of the root window, now
    int height() const;

    // Covers the whole screen with an override-redirect window showing the test pattern; returns once the
    // server has drawn it.
    void showPattern();
    // Fills a rectangle with one colour, over the pattern when it is shown; returns once the server has drawn it.
    void fill(int x, int y, int width, int height, Rgb colour);

    // Makes the screen width × height the way a resolution change does: CRTC 0 off, the screen resized, CRTC 0
    // on again with a mode of that size. Throws when the server refuses a step.
    void resizeScreen(int width, int height);
    // Gives CRTC 0 a mode of width × height at the top left and leaves the screen's size alone: the monitor then
    // covers only part of the screen. Throws when the server refuses a step.
    void setFirstCrtcSize(int width, int height);
    // Marks the output of CRTC 0 as the primary output.
    void makeFirstOutputPrimary();

private:
    // CRTC 0 off, the screen resized when `resize` says so, CRTC 0 on again with a mode of width × height.
    void configureFirstCrtc(int width, int height, bool resize);

    Display* display = nullptr;
    unsigned long window = 0;
};

// A square of the screen that keeps changing, from a thread and an X connection of its own, until stop(): a
// screen that never stands still. It alternates between two colours, the first one first, every `period`, in a
// window of its own that it keeps above the others and that stays until destruction.
class ScreenAnimation {
public:
    ScreenAnimation(int x, int y, int size, Rgb first, Rgb second,
                    std::chrono::milliseconds period = std::chrono::milliseconds(5));
    ~ScreenAnimation();
    ScreenAnimation(const ScreenAnimation&) = delete;
    ScreenAnimation& operator=(const ScreenAnimation&) = delete;

    // Stops changing; returns the colour the square keeps, which the server has drawn by then.
    Rgb stop();
    int changes() const { return drawn.load(); }

private:
    Rgb colours[2];
    std::atomic<int> drawn{0};
    std::atomic<bool> halted{false};
    std::atomic<bool> haltSeen{false};
    std::jthread thread; // last: it ends first
};

} // namespace kivanto::test
