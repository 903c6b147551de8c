#pragma once

#include <cstdint>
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

    // Makes the screen width × height the way a resolution change does: CRTC 0 off, the screen resized, CRTC 0
    // on again with a mode of that size. Throws when the server refuses a step.
    void resizeScreen(int width, int height);
    // Marks the output of CRTC 0 as the primary output.
    void makeFirstOutputPrimary();

private:
    Display* display = nullptr;
    unsigned long window = 0;
};

} // namespace kivanto::test
