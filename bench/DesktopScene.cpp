/*
 * Each frame is drawn from scratch on a fresh Canvas: wallpaper, task bar, two fixed windows, the
 * editor with its last lines blanked and redrawn under a growing glyph cap, and the dragged window
 * on top. Canvas holds width × height × 4 BGRA bytes. Its fill clips rectangles to the buffer, and
 * text and window are built from fills. Every random choice comes from an mt19937 with a fixed
 * seed per window.
 */
#include "DesktopScene.h"

#include <algorithm>
#include <random>

namespace kivanto::bench {

namespace {

struct Colour {
    std::uint8_t blue, green, red;
};

class Canvas {
public:
    Canvas(int width, int height)
        : width(width)
        , height(height)
        , pixels(static_cast<std::size_t>(width) * height * 4)
    {
    }

    // Clips to the canvas, so negative origins and overhanging sizes are cut and a zero or
    // negative size draws nothing; alpha is always 255.
    void fill(int left, int top, int w, int h, Colour colour)
    {
        const int right = std::min(width, left + w);
        const int bottom = std::min(height, top + h);
        for (int y = std::max(0, top); y < bottom; ++y) {
            std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * width * 4;
            for (int x = std::max(0, left); x < right; ++x) {
                row[4 * x] = colour.blue;
                row[4 * x + 1] = colour.green;
                row[4 * x + 2] = colour.red;
                row[4 * x + 3] = 255;
            }
        }
    }

    // Words of 7 x 11 glyph cells made of strokes; `letters` caps the number of glyphs drawn.
    void text(int left, int top, int w, int h, Colour ink, unsigned seed, int letters = 1 << 30)
    {
        // A fixed seed gives the same glyphs in every frame, so the retyped editor lines below
        // extend rather than change.
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> coin(0, 3);
        std::uniform_int_distribution<int> wordLength(2, 9);
        // Rows of glyphs sit 16 pixels apart; a row is drawn only when all 11 of its pixels fit.
        for (int line = top; line + 11 <= top + h; line += 16) {
            int x = left;
            while (x + 7 <= left + w) {
                const int word = wordLength(random);
                for (int i = 0; i < word && x + 7 <= left + w; ++i, x += 7) {
                    // The cap counts glyph cells, whether or not any stroke lands in them.
                    if (letters-- <= 0)
                        return;
                    // coin gives 0 to 3, so the first two strokes appear in three cells of four
                    // and the last two in one of four.
                    if (coin(random) != 0)
                        fill(x + 1, line + 1, 1, 9, ink);
                    if (coin(random) != 0)
                        fill(x + 1, line + 5, 4, 1, ink);
                    if (coin(random) == 0)
                        fill(x + 4, line + 3, 2, 7, ink);
                    if (coin(random) == 0)
                        fill(x + 1, line + 9, 4, 1, ink);
                }
                x += 7;
            }
        }
    }

    void window(int left, int top, int w, int h, Colour body, Colour title, Colour ink, unsigned seed)
    {
        fill(left - 1, top - 1, w + 2, h + 2, {60, 60, 60}); // border
        fill(left, top, w, h, body);
        fill(left, top, w, 24, title);
        text(left + 8, top + 32, w - 16, h - 40, ink, seed);
    }

    int width;
    int height;
    std::vector<std::uint8_t> pixels;
};

} // namespace

std::vector<std::vector<std::uint8_t>> desktopSequence(int width, int height, int frames)
{
    std::vector<std::vector<std::uint8_t>> sequence;
    sequence.reserve(static_cast<std::size_t>(frames));
    const int w = width;
    const int h = height;
    for (int frame = 0; frame < frames; ++frame) {
        Canvas canvas(width, height);
        canvas.fill(0, 0, w, h, {120, 80, 30});      // wallpaper
        canvas.fill(0, h - 40, w, 40, {50, 45, 40}); // task bar
        canvas.window(w / 40, h / 20, w * 11 / 20, h * 3 / 4, {248, 248, 248}, {180, 110, 40}, {30, 30, 30}, 1);
        canvas.window(w * 3 / 5, h / 10, w * 7 / 20, h / 2, {40, 42, 46}, {90, 90, 90}, {200, 220, 210}, 2);
        // The editor window: its last lines are typed, eight letters a frame.
        const int editorLeft = w / 3;
        const int editorTop = h * 11 / 20;
        canvas.window(editorLeft, editorTop, w / 2, h / 3, {235, 250, 255}, {60, 140, 60}, {20, 20, 90}, 3);
        // Blanks the editor's bottom 48 pixels and redraws them with seed 4 under a cap of 8 ×
        // (frame + 1): frame 0 shows 8 glyphs, frame 9 shows 80.
        canvas.fill(editorLeft + 8, editorTop + h / 3 - 60, w / 2 - 16, 48, {235, 250, 255});
        canvas.text(editorLeft + 8, editorTop + h / 3 - 60, w / 2 - 16, 48, {20, 20, 90}, 4, 8 * (frame + 1));
        // A small window dragged diagonally, 12 pixels a frame.
        const int dragX = (w / 10 + 12 * frame) % (w - w / 4);
        const int dragY = (h / 3 + 6 * frame) % (h - h / 4);
        canvas.window(dragX, dragY, w / 5, h / 5, {200, 230, 250}, {40, 40, 200}, {10, 10, 10}, 5);
        sequence.push_back(std::move(canvas.pixels));
    }
    return sequence;
}

} // namespace kivanto::bench
