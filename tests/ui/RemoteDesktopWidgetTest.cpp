// The remote view on its own: the picture rectangle, what GL draws (read back from the frame buffer) and the input
// events it makes. Runs on xcb on the test's Xvfb (llvmpipe); ctest runs the GL cases once more with the GLSL 1.30
// fallback forced, and the geometry cases at scale factors 1.5 and 2.

#include "Nv12Frames.h"
#include "XKeyboard.h"

#include "ui/RemoteDesktopWidget.h"

#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using Mode = RemoteDesktopWidget::ScaleMode;

// ---- The rectangle as a pure function

struct RectCase {
    const char* name;
    QSize widget;
    QSize picture;
    double dpr;
    Mode mode;
    QRect expected;
};

// clang-format off
const RectCase RectCases[] = {
    {"square widget: bars top and bottom", {1000, 1000}, {1920, 1080}, 1.0, Mode::FitToWindow, {0, 218, 1000, 563}},
    {"wide widget: bars left and right", {2000, 1000}, {1920, 1080}, 1.0, Mode::FitToWindow, {111, 0, 1778, 1000}},
    {"equal aspect fills", {1280, 720}, {1920, 1080}, 1.0, Mode::FitToWindow, {0, 0, 1280, 720}},
    {"fit ignores the ratio", {1000, 1000}, {1920, 1080}, 2.0, Mode::FitToWindow, {0, 218, 1000, 563}},
    {"original size at ratio 2", {1000, 800}, {1920, 1080}, 2.0, Mode::OriginalSize, {20, 130, 960, 540}},
    {"original size squeezed", {1000, 800}, {3840, 2160}, 1.0, Mode::OriginalSize, {0, 0, 1000, 800}},
    {"original size at ratio 1.5, too wide", {1000, 800}, {1920, 1080}, 1.5, Mode::OriginalSize, {0, 40, 1000, 720}},
    {"stretch is the whole widget", {1000, 800}, {1920, 1080}, 1.0, Mode::StretchToFill, {0, 0, 1000, 800}},
    {"no picture yet", {640, 480}, {0, 0}, 1.0, Mode::FitToWindow, {0, 0, 640, 480}},
    {"no picture, original size", {640, 480}, {0, 0}, 2.0, Mode::OriginalSize, {0, 0, 640, 480}},
};
// clang-format on

TEST(RemoteViewGeometry, RectangleTable)
{
    // Checks the static function with no widget. For example, fitting 1920x1080 into 1000x1000
    // scales by 1000/1920 to 1000x562.5, which the table expects as 563 rows from row 218.
    // OriginalSize at ratio 2 shows the picture at 960x540 logical pixels, centred at (20, 130) in
    // 1000x800.
    for (const RectCase& row : RectCases) {
        EXPECT_EQ(RemoteDesktopWidget::computeVideoRect(row.widget, row.picture, row.dpr, row.mode), row.expected)
            << row.name;
    }
}

// ---- Fixture: a shown view, its events collected

class RemoteViewTest : public ::testing::Test {
protected:
    // Every fixture test starts from a shown 400x300 view with its input events being recorded.
    void SetUp() override { open({400, 300}); }

    void open(QSize size)
    {
        view = std::make_unique<RemoteDesktopWidget>();
        // Connected before the view is shown, so every inputEvent the view emits lands in events
        // in emission order.
        QObject::connect(view.get(), &RemoteDesktopWidget::inputEvent,
                         [this](const InputEvent& event) { events.push_back(event); });
        view->resize(size);
        view->show();
        view->activateWindow();
        // Later grabs, mapToGlobal and the screen reads need a window the window system has
        // actually exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Paints now and reads the frame buffer back (device pixels).
    QImage grab() { return view->grabFramebuffer(); }

    // The colour at a logical point of the view.
    static QColor at(const QImage& image, double x, double y, const RemoteDesktopWidget& widget)
    {
        // Converts logical coordinates to the device pixels of the grabbed image: at ratio 1.5 the
        // centre (200, 150) is read at (300, 225).
        const double dpr = widget.devicePixelRatioF();
        return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
    }

    void sendMouse(QEvent::Type type, QPointF position, Qt::MouseButton button = Qt::LeftButton)
    {
        // A release carries no held buttons. A move reports no changed button but still lists it
        // as held, which is what a drag looks like.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, position, view->mapToGlobal(position),
                          type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }

    void sendWheel(QPoint angleDelta, QPointF position = {50, 50})
    {
        // Only the angle delta is set; the pixel delta stays empty and the direction is not
        // inverted.
        QWheelEvent event(position, view->mapToGlobal(position), QPoint(), angleDelta, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.get(), &event);
    }

    // Declared before view, so it is destroyed after it and still exists while the view is torn
    // down.
    LogCapture log;
    std::unique_ptr<RemoteDesktopWidget> view;
    std::vector<InputEvent> events;
};

bool fallbackForced()
{
    // The ctest rerun that forces the GLSL 1.30 fallback is recognised by this environment value.
    return qEnvironmentVariable("MESA_GLSL_VERSION_OVERRIDE") == QStringLiteral("130");
}

void expectColour(const QColor& colour, int red, int green, int blue, const char* what)
{
    // Each channel may differ by up to 3 to allow for GL's rounding in the YUV conversion.
    EXPECT_NEAR(colour.red(), red, 3) << what;
    EXPECT_NEAR(colour.green(), green, 3) << what;
    EXPECT_NEAR(colour.blue(), blue, 3) << what;
}

// ---- Geometry of the live widget (also at scale factors 1.5 and 2)

TEST_F(RemoteViewTest, GeometryFollowsThePictureAndTheRatio)
{
    ASSERT_TRUE(view->computeVideoRect() == QRect(0, 0, 400, 300)) << "no picture: the whole widget";
    view->updateFrame(solidFrame({1920, 1080}, 128, 128, 128));
    // Painting takes in the pending frame, so the picture size is known before the rectangle is
    // queried.
    grab();
    const double dpr = view->devicePixelRatioF();
    for (const Mode mode : {Mode::FitToWindow, Mode::StretchToFill, Mode::OriginalSize}) {
        view->setScaleMode(mode);
        // The live widget must agree with the pure function at its own ratio, which covers the
        // reruns at 1.5 and 2.
        EXPECT_EQ(view->computeVideoRect(),
                  RemoteDesktopWidget::computeVideoRect(view->size(), {1920, 1080}, dpr, mode))
            << "mode " << mode << " at ratio " << dpr;
    }
}

TEST_F(RemoteViewTest, GeometryEdgesOfThePictureAreInside)
{
    view->updateFrame(solidFrame({1920, 1080}, 128, 128, 128));
    grab();
    view->setViewingMode(true);
    const QRect rect = view->computeVideoRect(); // 400x300: bars top and bottom
    // 400/1920 scales 1080 rows to 225, leaving 75 rows of bars, and the top bar of 37.5 rows
    // becomes 37.
    ASSERT_EQ(rect, QRect(0, 37, 400, 225));
    double x = -1;
    double y = -1;
    // The far edges, left + width and top + height, are inside and map to exactly 1.0.
    // QRect::right() would be one pixel short of this.
    EXPECT_TRUE(view->widgetToNormalized(QPointF(rect.left() + rect.width(), rect.top() + rect.height()), x, y));
    EXPECT_DOUBLE_EQ(x, 1.0);
    EXPECT_DOUBLE_EQ(y, 1.0);
    // A point outside returns false, but the coordinates are still written, here past 1.0.
    EXPECT_FALSE(view->widgetToNormalized(QPointF(rect.left() + rect.width() + 1, rect.top()), x, y));
    EXPECT_GT(x, 1.0) << "written although outside";

    // The corner point is sent. One row below the picture and one column right of it are both
    // dropped.
    sendMouse(QEvent::MouseMove, QPointF(rect.left() + rect.width(), rect.top() + rect.height()));
    sendMouse(QEvent::MouseMove, QPointF(200, rect.top() + rect.height() + 1));
    sendMouse(QEvent::MouseMove, QPointF(rect.left() + rect.width() + 1, 150));
    ASSERT_EQ(events.size(), 1U) << "only the point on the edges is sent";
    EXPECT_EQ(events[0].type, InputEvent::MouseMove);
    EXPECT_DOUBLE_EQ(events[0].mouse_x, 1.0);
    EXPECT_DOUBLE_EQ(events[0].mouse_y, 1.0);
}

// ---- What GL draws

TEST_F(RemoteViewTest, DrawsWhiteOverBlack)
{
    view->resize(320, 180);
    // The split falls at row 90 of 180, so the probes at y 20 and 160 sit well inside each half.
    view->updateFrame(splitFrame(320, 180, 255, 0));
    const QImage image = grab();
    expectColour(at(image, 160, 20, *view), 255, 255, 255, "top half");
    expectColour(at(image, 160, 160, *view), 0, 0, 0, "bottom half");
    // The log names the shader path that was chosen, so the fallback run expects the 1.30 message.
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             fallbackForced() ? "Using GLSL 1.30 fallback shaders" : "Using GLSL 3.30 shaders"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "RemoteDesktopWidget GL initialisation complete"));
    EXPECT_TRUE(log.textsStartingWith("OpenGL error").empty());
}

TEST_F(RemoteViewTest, AClearedViewShowsNothingUntilTheNextPicture)
{
    view->resize(320, 180);
    view->updateFrame(solidFrame({320, 180}, 255, 128, 128));
    expectColour(at(grab(), 160, 90, *view), 255, 255, 255, "the picture");

    // A picture waiting to be drawn goes too.
    view->updateFrame(solidFrame({320, 180}, 200, 128, 128));
    view->clearPicture();
    expectColour(at(grab(), 160, 90, *view), 0, 0, 0, "cleared");
    EXPECT_EQ(view->computeVideoRect(), QRect(0, 0, 320, 180)) << "no picture: the whole widget";

    // Two frames arrive before one paint; only the split one may show.
    view->updateFrame(solidFrame({320, 180}, 0, 128, 128));
    view->updateFrame(splitFrame(320, 180, 255, 0));
    const QImage image = grab();
    expectColour(at(image, 160, 20, *view), 255, 255, 255, "the next picture, top half");
    expectColour(at(image, 160, 160, *view), 0, 0, 0, "the next picture, bottom half");
}

TEST_F(RemoteViewTest, ConvertsFullRangeBt601)
{
    struct Yuv {
        int y, u, v;
    };
    for (const Yuv& yuv : {Yuv{100, 90, 200}, Yuv{200, 160, 60}, Yuv{30, 128, 128}}) {
        view->updateFrame(solidFrame({64, 48}, yuv.y, yuv.u, yuv.v));
        // The probe is at the centre of the 400x300 view, inside the picture.
        const QColor colour = at(grab(), 200, 150, *view);
        // Full-range BT.601 with chroma centred on 128. For 30,128,128, u and v are each about
        // 0.002, so the expected colour is 31,29,31 rather than an exact grey.
        const double y = yuv.y / 255.0;
        const double u = yuv.u / 255.0 - 0.5;
        const double v = yuv.v / 255.0 - 0.5;
        const auto channel = [](double value) {
            return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
        };
        const std::string what =
            "YUV " + std::to_string(yuv.y) + "," + std::to_string(yuv.u) + "," + std::to_string(yuv.v);
        expectColour(colour, channel(y + 1.402 * v), channel(y - 0.344 * u - 0.714 * v), channel(y + 1.772 * u),
                     what.c_str());
    }
}

TEST_F(RemoteViewTest, WideInSquareLeavesBlackBars)
{
    view->resize(300, 300);
    // 300/320 scales 180 rows to 168.75, leaving bars of about 65 rows, so y 10 and y 290 are in
    // the bars.
    view->updateFrame(solidFrame({320, 180}, 255, 128, 128));
    const QImage image = grab();
    expectColour(at(image, 150, 10, *view), 0, 0, 0, "top bar");
    expectColour(at(image, 150, 290, *view), 0, 0, 0, "bottom bar");
    expectColour(at(image, 150, 150, *view), 255, 255, 255, "picture");
}

TEST_F(RemoteViewTest, NewStrideRecreatesTexturesAndSkipsPadding)
{
    view->resize(320, 180);
    view->updateFrame(solidFrame({320, 180}, 0, 128, 128));
    grab();
    // Same size, wider rows; the padding would show as bright, coloured columns if it were read.
    view->updateFrame(solidFrame({320, 180, 384, 400}, 128, 128, 128, 0xFF));
    const QImage image = grab();
    for (const double x : {1.0, 100.0, 318.0}) {
        expectColour(at(image, x, 90, *view), 128, 128, 128, "grey everywhere");
    }
    // Two creations: one for the first frame and one for the changed stride.
    EXPECT_EQ(log.textsStartingWith("Created NV12 textures").size(), 2U);
}

TEST_F(RemoteViewTest, OnlyTheNewestOfTwoFramesIsDrawn)
{
    view->updateFrame(solidFrame({64, 48}, 0, 128, 128));
    view->updateFrame(solidFrame({64, 48}, 255, 128, 128));
    // A null frame does not replace the pending one.
    view->updateFrame(nullptr); // ignored
    expectColour(at(grab(), 200, 150, *view), 255, 255, 255, "the second frame");
}

TEST_F(RemoteViewTest, OddWidthsAndTinyPicturesDraw)
{
    // 33x20 has an odd width with 16 chroma pairs, 2x2 has a single chroma sample, and 3x3 is odd
    // both ways with one UV row of one pair.
    for (const Nv12Layout layout : {Nv12Layout{33, 20}, Nv12Layout{2, 2}, Nv12Layout{3, 3}}) {
        view->updateFrame(solidFrame(layout, 255, 128, 128));
        expectColour(at(grab(), 200, 150, *view), 255, 255, 255, "picture centre");
    }
    EXPECT_TRUE(log.textsStartingWith("OpenGL error").empty());
}

// What reaches the X server, read from the screen: the reads above draw into an image of their own, the screen
// shows what the view's surface swapped. Each step waits until the screen settles on its grey levels.
TEST_F(RemoteViewTest, TheScreenShowsEachPictureWholeAtTheViewsSize)
{
    // The probed grey levels are read from a grab of the whole screen.
    struct Probe {
        QPointF at; // logical point of the view
        int level;  // grey expected there
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<Probe> probes;
    };
    // clang-format off
    const Step steps[] = {
        {"first picture, bars above and below",
         [&] { view->updateFrame(solidFrame({320, 180, 640, 640}, 255, 128, 128)); },
         {{{200, 20}, 0}, {{200, 60}, 255}, {{200, 240}, 255}, {{200, 290}, 0}}},
        // The rows as long as before: only the size tells that the textures no longer fit.
        {"a larger picture of another shape, whole", [&] { view->updateFrame(splitFrame(640, 480, 100, 255)); },
         {{{2, 2}, 100}, {{397, 2}, 100}, {{200, 146}, 100}, {{200, 154}, 255}, {{2, 297}, 255}, {{397, 297}, 255}}},
        {"the view grows, the picture with it", [&] { view->resize(600, 450); },
         {{{2, 2}, 100}, {{597, 221}, 100}, {{300, 229}, 255}, {{597, 447}, 255}}},
        {"same size, wider rows", [&] { view->updateFrame(solidFrame({640, 480, 704, 720}, 200, 128, 128, 0xFF)); },
         {{{2, 2}, 200}, {{597, 447}, 200}, {{300, 225}, 200}}},
        {"cleared", [&] { view->clearPicture(); }, {{{2, 2}, 0}, {{300, 225}, 0}}},
    };
    // clang-format on
    const auto levels = [&](const std::vector<Probe>& probes) {
        // grabWindow(0) grabs the whole screen. Logical view points go through mapToGlobal and the
        // image's ratio to reach device pixels.
        const QImage screen = view->screen()->grabWindow(0).toImage();
        const double dpr = screen.devicePixelRatio();
        std::vector<int> seen;
        for (const Probe& probe : probes) {
            const QPoint global = view->mapToGlobal(probe.at.toPoint());
            seen.push_back(
                screen.pixelColor(static_cast<int>(global.x() * dpr), static_cast<int>(global.y() * dpr)).green());
        }
        return seen;
    };
    for (const Step& step : steps) {
        step.act();
        std::vector<int> seen;
        // Retries until every probe is within 3. The checks below report the last reading whether
        // or not it settled.
        waitFor([&] {
            seen = levels(step.probes);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (std::abs(seen[i] - step.probes[i].level) > 3) {
                    return false;
                }
            }
            return true;
        });
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_NEAR(seen[i], step.probes[i].level, 3)
                << step.name << " at " << step.probes[i].at.x() << "," << step.probes[i].at.y();
        }
    }
}

// Frames whose planes cannot hold the rows the upload reads never reach GL; the last good picture stays.
TEST_F(RemoteViewTest, FramesThatDoNotFitArePassedOverWithOneWarningPerRun)
{
    // A white picture is drawn first, so every rejected frame must leave white on screen.
    view->updateFrame(solidFrame({64, 48}, 255, 128, 128));
    grab();
    const auto shortY = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        // The last Y byte is missing, so the final row is one byte short.
        frame->yPlane.pop_back();
        return frame;
    }();
    const auto shortUv = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        frame->uvPlane.pop_back();
        return frame;
    }();
    const auto strideBelowWidth = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        frame->yStride = 63;
        return frame;
    }();
    const auto zeroStride = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        frame->yStride = 0;
        return frame;
    }();
    const auto narrowUv = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        // 64 columns need 32 pairs, that is 64 UV bytes per row, so 63 cannot hold a row.
        frame->uvStride = 63;
        return frame;
    }();
    const auto noWidth = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        frame->width = 0;
        return frame;
    }();
    const auto noHeight = [] {
        auto frame = solidFrame({64, 48}, 0, 128, 128);
        frame->height = 0;
        return frame;
    }();
    // 1x1 gives a chroma stride of 2 × (1/2) = 0 and no UV rows, so the UV plane is empty.
    const auto onePixel = solidFrame({1, 1}, 0, 128, 128);
    for (const auto& bad : {shortY, shortUv, strideBelowWidth, zeroStride, narrowUv, noWidth, noHeight, onePixel}) {
        view->updateFrame(bad);
        expectColour(at(grab(), 200, 150, *view), 255, 255, 255, "the last good picture");
    }
    // The eight bad frames in a row are one run, and a run logs a single warning.
    EXPECT_EQ(log.textsStartingWith("RemoteDesktopWidget: frame").size(), 1U) << "one warning for the run";
    view->updateFrame(solidFrame({64, 48}, 0, 128, 128));
    expectColour(at(grab(), 200, 150, *view), 0, 0, 0, "a good frame ends the run");
    // After the good frame, the same bad frame starts a new run and warns again.
    view->updateFrame(shortY);
    EXPECT_EQ(log.textsStartingWith("RemoteDesktopWidget: frame").size(), 2U) << "a new run warns again";
}

TEST(RemoteViewLifetime, DestroyedWithoutGl)
{
    LogCapture log;
    {
        // Never shown, so no GL context exists. Destruction with a frame pending must still log
        // and not crash.
        RemoteDesktopWidget never;
        never.updateFrame(solidFrame({64, 48}, 0, 128, 128));
    }
    EXPECT_TRUE(log.contains(spdlog::level::debug, "RemoteDesktopWidget destroyed"));
}

// ---- Input

TEST_F(RemoteViewTest, MouseButtonsAndWheel)
{
    view->setViewingMode(true);
    struct ButtonCase {
        Qt::MouseButton button;
        std::uint8_t code;
    };
    // clang-format off
    const ButtonCase buttons[] = {{Qt::LeftButton, 1}, {Qt::RightButton, 2}, {Qt::MiddleButton, 3},
                                  {Qt::BackButton, 4}, {Qt::ForwardButton, 5}, {Qt::ExtraButton3, 1},
                                  {Qt::ExtraButton9, 1}, {Qt::NoButton, 1}};
    // clang-format on
    for (const ButtonCase& row : buttons) {
        // Left, right, middle, back and forward map to 1 to 5. Any other button, NoButton
        // included, maps to 1.
        EXPECT_EQ(RemoteDesktopWidget::mapMouseButton(row.button), row.code) << row.button;
    }
    // With no picture the rectangle is the whole 400x300 view, so (100, 75) is 0.25,0.25 and (300,
    // 225) is 0.75,0.75. Each click gives a press and a release.
    QTest::mouseClick(view.get(), Qt::BackButton, Qt::NoModifier, QPoint(100, 75));
    QTest::mouseClick(view.get(), Qt::ForwardButton, Qt::NoModifier, QPoint(300, 225));
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].type, InputEvent::MousePress);
    EXPECT_EQ(events[0].mouse_button, 4);
    EXPECT_DOUBLE_EQ(events[0].mouse_x, 0.25);
    EXPECT_DOUBLE_EQ(events[0].mouse_y, 0.25);
    EXPECT_EQ(events[1].type, InputEvent::MouseRelease);
    EXPECT_EQ(events[1].mouse_button, 4);
    EXPECT_EQ(events[2].mouse_button, 5);
    EXPECT_DOUBLE_EQ(events[2].mouse_x, 0.75);
    EXPECT_GT(events[0].timestamp_ms, 0);

    events.clear();
    struct WheelCase {
        QPoint angle;
        int sent; // 0: nothing
    };
    // Vertical deltas are clamped to the 16-bit range, so 40000 becomes 32767 and -40000 becomes
    // -32768. A horizontal-only delta and a zero delta send nothing.
    const WheelCase wheels[] = {{{0, 120}, 120},       {{0, -120}, -120}, {{0, 15}, 15}, {{0, 40000}, 32767},
                                {{0, -40000}, -32768}, {{120, 0}, 0},     {{0, 0}, 0}};
    for (const WheelCase& row : wheels) {
        events.clear();
        sendWheel(row.angle);
        if (row.sent == 0) {
            EXPECT_TRUE(events.empty()) << row.angle.x() << "," << row.angle.y();
            continue;
        }
        ASSERT_EQ(events.size(), 1U) << row.angle.y();
        EXPECT_EQ(events[0].type, InputEvent::MouseWheel);
        EXPECT_EQ(events[0].wheel_delta, row.sent);
        // Wheel events carry button code 1.
        EXPECT_EQ(events[0].mouse_button, 1);
    }
}

TEST_F(RemoteViewTest, NothingIsSentOutsideViewingModeOrForRepeatsAndKeysWithoutCode)
{
    // Viewing mode is off: presses, moves, the wheel and keys all stay local.
    sendMouse(QEvent::MouseButtonPress, {10, 10});
    sendMouse(QEvent::MouseButtonRelease, {10, 10});
    sendMouse(QEvent::MouseMove, {20, 20});
    sendWheel({0, 120});
    QTest::keyClick(view.get(), Qt::Key_A);
    EXPECT_TRUE(events.empty()) << "viewing mode off";

    view->setViewingMode(true);
    EXPECT_TRUE(log.contains(spdlog::level::info, "RemoteDesktopWidget viewing mode enabled"));
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
    QApplication::sendEvent(view.get(), &repeat);
    // The repeat is accepted by the view, so it goes no further, yet nothing is sent for it.
    EXPECT_TRUE(repeat.isAccepted());
    QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
    QApplication::sendEvent(view.get(), &repeatRelease);
    for (const Qt::Key key : {Qt::Key_F13, Qt::Key_Launch0}) { // nor a scan code: synthetic events have none
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &release);
    }
    EXPECT_TRUE(events.empty()) << "auto-repeats and keys without any code";
}

// Real keys through XTest: Qt gets them with their X key code and symbol.
TEST_F(RemoteViewTest, VirtualKeyTableThroughXTest)
{
    // XTest keys go to the focused widget of the active window, so the test needs both.
    view->setViewingMode(true);
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    XKeyboard keyboard;
    struct KeyCase {
        std::vector<std::string> keys;
        std::vector<std::uint32_t> codes; // pressed in order, released in reverse
    };
    // clang-format off
    const std::vector<KeyCase> cases = {
        {{"a"}, {0x41}}, {{"z"}, {0x5A}}, {{"Shift_L", "a"}, {0x10, 0x41}}, {{"Shift_L", "q"}, {0x10, 0x51}},
        {{"1"}, {0x31}}, {{"0"}, {0x30}}, {{"Shift_L", "1"}, {0x10, 0x31}}, {{"Shift_L", "9"}, {0x10, 0x39}},
        {{"F1"}, {0x70}}, {{"F5"}, {0x74}}, {{"F12"}, {0x7B}},
        {{"BackSpace"}, {0x08}}, {{"Tab"}, {0x09}}, {{"Shift_L", "Tab"}, {0x10, 0x09}}, {{"Return"}, {0x0D}},
        {{"Control_L"}, {0x11}}, {{"Alt_L"}, {0x12}}, {{"Pause"}, {0x13}}, {{"Escape"}, {0x1B}},
        {{"space"}, {0x20}}, {{"Prior"}, {0x21}}, {{"Next"}, {0x22}}, {{"End"}, {0x23}}, {{"Home"}, {0x24}},
        {{"Left"}, {0x25}}, {{"Up"}, {0x26}}, {{"Right"}, {0x27}}, {{"Down"}, {0x28}},
        {{"Insert"}, {0x2D}}, {{"Delete"}, {0x2E}}, {{"Super_L"}, {0x5B}},
        {{"semicolon"}, {0xBA}}, {{"Shift_L", "semicolon"}, {0x10, 0xBA}}, {{"equal"}, {0xBB}},
        {{"comma"}, {0xBC}}, {{"minus"}, {0xBD}}, {{"period"}, {0xBE}}, {{"slash"}, {0xBF}},
        {{"Shift_L", "slash"}, {0x10, 0xBF}}, {{"grave"}, {0xC0}}, {{"bracketleft"}, {0xDB}},
        {{"backslash"}, {0xDC}}, {{"bracketright"}, {0xDD}}, {{"apostrophe"}, {0xDE}},
        {{"KP_Enter"}, {0x0D}}, {{"KP_Subtract"}, {0xBD}},
    };
    // clang-format on
    for (const KeyCase& row : cases) {
        // Keypad Enter and Subtract expect the same codes as Return and minus.
        const std::string name = row.keys.back();
        bool known = true;
        for (const std::string& key : row.keys) {
            // A key code of 0 means the display's keymap lacks that symbol. The row fails and the
            // remaining rows still run.
            known = known && keyboard.keyCode(key) != 0;
        }
        if (!known) {
            ADD_FAILURE() << "the test display's keymap has no " << name;
            continue;
        }
        events.clear();
        keyboard.chord(row.keys);
        // Each key gives a press and a release. Shift+a gives press 0x10, press 0x41, release
        // 0x41, release 0x10, so release i is counted from the end.
        const std::size_t expected = 2 * row.codes.size();
        ASSERT_TRUE(waitFor([&] { return events.size() >= expected; })) << name << ": " << events.size();
        // The predicate is never true, so this only processes events for 20 ms to catch any extra
        // events.
        waitFor([] { return false; }, std::chrono::milliseconds(20)); // nothing more arrives
        ASSERT_EQ(events.size(), expected) << name;
        for (std::size_t i = 0; i < row.codes.size(); ++i) {
            const InputEvent& press = events[i];
            const InputEvent& release = events[expected - 1 - i];
            EXPECT_EQ(press.type, InputEvent::KeyPress) << name;
            EXPECT_EQ(press.vk_code, row.codes[i]) << name;
            EXPECT_EQ(release.type, InputEvent::KeyRelease) << name;
            EXPECT_EQ(release.vk_code, row.codes[i]) << name;
            // scan_code carries the X key code that the display maps the symbol to.
            EXPECT_EQ(press.scan_code, keyboard.keyCode(row.keys[i])) << name << ": the X key code";
            EXPECT_FALSE(press.extended) << name;
            EXPECT_EQ(press.mouse_button, 1);
        }
    }
    // Tab and Shift+Tab must reach the remote side instead of moving focus to another widget.
    EXPECT_TRUE(view->hasFocus()) << "Tab and Shift+Tab stay with the view";
}

// ---- Presses always get their releases

TEST_F(RemoteViewTest, DragEndingBesideThePictureIsReleasedAtItsEdge)
{
    view->setViewingMode(true);
    // With no picture the whole view is the picture, so (100, 100) is inside and the press is
    // sent.
    sendMouse(QEvent::MouseButtonPress, {100, 100}, Qt::RightButton);
    sendMouse(QEvent::MouseMove, {-30, 500}); // dropped, as designed
    sendMouse(QEvent::MouseButtonRelease, {-30, 500}, Qt::RightButton);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].type, InputEvent::MouseRelease);
    EXPECT_EQ(events[1].mouse_button, 2);
    // The release outside is clamped to the edge: x -30 becomes 0.0, and y 500 in a 300-row view
    // becomes 1.0.
    EXPECT_DOUBLE_EQ(events[1].mouse_x, 0.0);
    EXPECT_DOUBLE_EQ(events[1].mouse_y, 1.0);

    events.clear();
    sendMouse(QEvent::MouseButtonPress, {-5, -5}); // outside: not sent, and so never released
    sendMouse(QEvent::MouseButtonRelease, {-5, -5});
    EXPECT_TRUE(events.empty());
}

TEST_F(RemoteViewTest, LeavingViewingModeReleasesHeldButtonsOnce)
{
    view->setViewingMode(true);
    sendMouse(QEvent::MouseButtonPress, {200, 150});
    sendMouse(QEvent::MouseMove, {100, 75});
    events.clear();
    // Turning viewing mode off emits one release for the held left button, at the last position
    // sent: (100, 75) of 400x300 is 0.25.
    view->setViewingMode(false);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].type, InputEvent::MouseRelease);
    EXPECT_EQ(events[0].mouse_button, 1);
    EXPECT_DOUBLE_EQ(events[0].mouse_x, 0.25) << "at the last position sent";
    // The real release after leaving the mode, re-entering the mode and hiding the view must all
    // send nothing, since no button is held any more.
    sendMouse(QEvent::MouseButtonRelease, {100, 75});
    view->setViewingMode(true);
    view->hide();
    EXPECT_EQ(events.size(), 1U) << "nothing released twice";
}

TEST_F(RemoteViewTest, KeyHeldWhileAnotherWindowIsActivatedIsReleased)
{
    view->setViewingMode(true);
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    XKeyboard keyboard;
    keyboard.press("Shift_L");
    keyboard.press("b");
    // Shift and b pressed: two KeyPress events.
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));

    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Activating another window must release both held keys.
    ASSERT_TRUE(waitFor([&] { return events.size() == 4; })) << events.size();
    keyboard.release("b");
    keyboard.release("Shift_L");
    // Waits 100 ms so that any release of the real keys would have arrived.
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(events.size(), 4U) << "nothing released twice";
    std::vector<std::uint32_t> released;
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(events[i].type, InputEvent::KeyRelease);
        released.push_back(events[i].vk_code);
    }
    // Sorted because the test does not fix the order of the two releases. 0x10 and 0x42 are the
    // codes for Shift and b.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::uint32_t>{0x10, 0x42}));
}

} // namespace
} // namespace kivanto::test
