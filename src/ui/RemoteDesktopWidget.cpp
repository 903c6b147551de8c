/*
 * Shows the partner's screen and turns local mouse and keyboard input into input events for it.
 * Decoded NV12 frames come in through updateFrame, which checks that their planes hold their
 * strides and keeps only the latest one in pendingFrame under frameMutex. The nested Surface
 * window owns the GL context and calls paint when it is exposed or when schedulePaint posts a
 * request. paintGL then takes the pending frame, uploads its planes into a Y texture and an
 * interleaved UV texture, and draws one quad into the rectangle that computeVideoRect picks for
 * the scale mode. In viewing mode that same rectangle turns pointer positions into 0..1
 * coordinates. The held keys and buttons are recorded so that their releases can be sent when
 * focus is lost, the view is hidden or viewing mode ends.
 */
#include "ui/RemoteDesktopWidget.h"

#include "core/StageClock.h"
#include "ui/VirtualKeys.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QPaintEngine>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace kivanto {

namespace {

// Passes each corner's clip-space position and texture coordinate through unchanged; attribute
// locations 0 and 1 match the layout set up in initializeGL.
const char* const VertexShader330 = R"(#version 330 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
out vec2 vTexCoord;
void main()
{
    vTexCoord = aTexCoord;
    gl_Position = vec4(aPosition, 0.0, 1.0);
}
)";

// Converts NV12 to RGB with the BT.601 coefficients. Luma comes from the red channel of yTexture,
// and U and V come from the red and green channels of the half-size uvTexture, each recentred from
// 0.5. The result is clamped to 0..1 and made opaque.
const char* const FragmentShader330 = R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D yTexture;
uniform sampler2D uvTexture;
out vec4 fragColor;
void main()
{
    float y = texture(yTexture, vTexCoord).r;
    float u = texture(uvTexture, vTexCoord).r - 0.5;
    float v = texture(uvTexture, vTexCoord).g - 0.5;
    vec3 rgb = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
    fragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// GLSL 1.30 form of the same vertex shader. It has no layout qualifiers, so initializeGL binds the
// attribute locations by name before linking.
const char* const VertexShader130 = R"(#version 130
attribute vec2 aPosition;
attribute vec2 aTexCoord;
varying vec2 vTexCoord;
void main()
{
    vTexCoord = aTexCoord;
    gl_Position = vec4(aPosition, 0.0, 1.0);
}
)";

// GLSL 1.30 form of the same NV12 conversion, using texture2D and gl_FragColor.
const char* const FragmentShader130 = R"(#version 130
varying vec2 vTexCoord;
uniform sampler2D yTexture;
uniform sampler2D uvTexture;
void main()
{
    float y = texture2D(yTexture, vTexCoord).r;
    float u = texture2D(uvTexture, vTexCoord).r - 0.5;
    float v = texture2D(uvTexture, vTexCoord).g - 0.5;
    vec3 rgb = vec3(y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Halves away from zero.
int nearest(double value)
{
    return static_cast<int>(std::lround(value));
}

// Monotonic milliseconds for input-event timestamps, so a change of the wall clock never moves
// them.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Six vertices of x, y, u, v, forming two triangles over the whole clip space. Texture v runs from
// 0 at the top (y = 1) to 1 at the bottom, so the frame's first row is drawn at the top.
const float RemoteDesktopWidget::kQuadVertices[24] = {
    -1.0F, 1.0F, 0.0F, 0.0F, -1.0F, -1.0F, 0.0F, 1.0F, 1.0F, -1.0F, 1.0F, 1.0F,
    -1.0F, 1.0F, 0.0F, 0.0F, 1.0F,  -1.0F, 1.0F, 1.0F, 1.0F, 1.0F,  1.0F, 0.0F,
};

// Shared across all views; widgetToNormalized logs only every 60th conversion it counts.
std::uint64_t RemoteDesktopWidget::dbgCounter = 0;

// The GL window the picture is drawn in, with a context of its own. It paints when shown and when the view asks, on
// a posted event rather than the platform's update timer, which would add its idle time to every picture.
class RemoteDesktopWidget::Surface : public QWindow {
public:
    // The view outlives nothing here: the destructor deletes the surface before any other member
    // of the view goes.
    explicit Surface(RemoteDesktopWidget& view)
        : view(view)
    {
        // Input flags: the widget container below is also made transparent to the mouse, so
        // presses, moves and keys all reach RemoteDesktopWidget's own handlers.
        setSurfaceType(QSurface::OpenGLSurface);
        // The pointer passes through to the widget below and the keyboard stays with it.
        setFlags(Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

    // Makes the context current, creating it and running the view's GL set-up the first time; false while the
    // window has no native counterpart yet or the context cannot be made.
    bool start()
    {
        if (glContext) {
            return makeCurrent();
        }
        // Without a native window there is nothing for a context to render into yet. Expose and
        // grab calls simply retry later.
        if (handle() == nullptr) {
            return false;
        }
        auto context = std::make_unique<QOpenGLContext>();
        context->setFormat(requestedFormat());
        if (!context->create() || !context->makeCurrent(this)) {
            // contextFailed only stops the error from being logged on every paint; creation is
            // still attempted again each time.
            if (!contextFailed) {
                spdlog::error("RemoteDesktopWidget: no OpenGL context for the view");
                contextFailed = true;
            }
            return false;
        }
        // The context is stored before initializeGL runs, so a call back into makeCurrent during
        // set-up already finds it.
        glContext = std::move(context);
        view.initializeGL();
        return true;
    }

    // Makes an existing context current, on a stand-in surface when the window has lost its native counterpart.
    bool makeCurrent()
    {
        if (!glContext) {
            return false;
        }
        if (handle() != nullptr) {
            return glContext->makeCurrent(this);
        }
        if (!standIn) {
            standIn = std::make_unique<QOffscreenSurface>(nullptr);
            standIn->setFormat(glContext->format());
            standIn->create();
        }
        return glContext->makeCurrent(standIn.get());
    }

    void doneCurrent()
    {
        if (glContext) {
            glContext->doneCurrent();
        }
    }

    // Coalesces requests: however many frames arrive before the event is handled, only one
    // UpdateRequest is queued, and it draws the latest pending frame.
    void schedule()
    {
        if (!paintPosted) {
            paintPosted = true;
            QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
        }
    }

protected:
    bool event(QEvent* event) override
    {
        // Handles the posted request itself, instead of passing it to QWindow.
        if (event->type() == QEvent::UpdateRequest) {
            paint();
            return true;
        }
        return QWindow::event(event);
    }

    // Paints at once on expose so a newly shown or uncovered window is never left blank.
    void exposeEvent(QExposeEvent* /*event*/) override { paint(); }

    void resizeEvent(QResizeEvent* /*event*/) override
    {
        // Only an existing context is touched here. Before the first paint, start() has not
        // created one, and resizeGL would have nothing to act on.
        if (glContext && makeCurrent()) {
            view.resizeGL(width(), height());
        }
        schedule();
    }

private:
    void paint()
    {
        // Cleared first, so a schedule() made while painting posts a fresh request rather than
        // being lost.
        paintPosted = false;
        // Nothing is drawn until the window is visible, the context is current and initializeGL
        // has finished without error (glReady).
        if (!isExposed() || !start() || !view.glReady) {
            return;
        }
        view.paintGL();
        glContext->swapBuffers(this);
        emit view.frameSwapped();
    }

    RemoteDesktopWidget& view;
    std::unique_ptr<QOpenGLContext> glContext;
    std::unique_ptr<QOffscreenSurface> standIn;
    bool paintPosted = false;
    bool contextFailed = false;
};

// Builds the view and its GL surface; the surface's context is only created on its first paint or
// grab.
RemoteDesktopWidget::RemoteDesktopWidget(QWidget* parent)
    : QWidget(parent)
    , surface(new Surface(*this))
    , vertexBuffer(QOpenGLBuffer::VertexBuffer)
{
    // StrongFocus lets the view take the keyboard by click or Tab, so key events can be forwarded
    // to the partner.
    setFocusPolicy(Qt::StrongFocus);
    // Mouse tracking delivers moves with no button held, so the partner's pointer follows the
    // local one.
    setAttribute(Qt::WA_MouseTracking);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The container takes ownership of the surface window and is a child of this widget.
    // resizeEvent keeps it covering the whole view.
    surfaceContainer = QWidget::createWindowContainer(surface, this);
    surfaceContainer->setAttribute(Qt::WA_TransparentForMouseEvents);
    surfaceContainer->setFocusPolicy(Qt::NoFocus);
    spdlog::debug("RemoteDesktopWidget created");
}

RemoteDesktopWidget::~RemoteDesktopWidget()
{
    // Before GL started there is no context: nothing below touches GL then.
    const bool current = surface->makeCurrent();
    // Textures, buffer and vertex array are deleted only while their context is current. If the
    // context was never created, they were never created either.
    if (current) {
        destroyTextures();
        vertexBuffer.destroy();
        if (vertexArray != 0) {
            glDeleteVertexArrays(1, &vertexArray);
            vertexArray = 0;
        }
    }
    // Deleted whether or not the context exists, since initializeGL may have built the program
    // before failing on a later step.
    delete shaderProgram;
    shaderProgram = nullptr;
    surface->doneCurrent();
    // The surface and its context go before anything else of this widget does.
    delete surfaceContainer;
    surfaceContainer = nullptr;
    surface = nullptr;
    spdlog::debug("RemoteDesktopWidget destroyed");
    // The frame is released under the same lock paintGL and updateFrame use.
    const std::lock_guard lock(frameMutex);
    pendingFrame.reset();
}

// Checks that the planes hold enough bytes for the frame's size and strides. Example: 1920x1080
// with yStride 2048 and uvStride 2048 needs at least 2048*1080 = 2,211,840 bytes of Y and 2048*540
// = 1,105,920 bytes of UV.
bool RemoteDesktopWidget::frameFitsPlanes(const DecodedFrame& frame)
{
    // Below 2x2 a picture has no chroma sample to draw it with.
    if (frame.width < 2 || frame.height < 2 || frame.yStride < frame.width || frame.uvStride < 2 * (frame.width / 2)) {
        // Also rejects a UV stride narrower than two bytes per chroma column; for width 1921 the
        // least accepted is 2*(1921/2) = 1920.
        return false;
    }
    // Products are taken in 64 bits so that large strides times rows cannot overflow int.
    const auto rows = static_cast<std::uint64_t>(frame.height);
    return std::uint64_t{frame.yPlane.size()} >= static_cast<std::uint64_t>(frame.yStride) * rows
           && std::uint64_t{frame.uvPlane.size()} >= static_cast<std::uint64_t>(frame.uvStride) * (rows / 2);
}

void RemoteDesktopWidget::updateFrame(std::shared_ptr<DecodedFrame> frame)
{
    // A null frame leaves the current picture and the pending frame as they are.
    if (!frame) {
        return;
    }
    // The upload reads rows at the frame's strides: a frame whose planes do not hold them is never handed to GL.
    if (!frameFitsPlanes(*frame)) {
        // Warns only at the start of a run of bad frames; the next good frame clears
        // inBadFrameRun, so a later run is reported again.
        if (!inBadFrameRun) {
            spdlog::warn("RemoteDesktopWidget: frame {}x{} (yStride={}, uvStride={}, planes {}+{} bytes) cannot be "
                         "drawn, dropped",
                         frame->width, frame->height, frame->yStride, frame->uvStride, frame->yPlane.size(),
                         frame->uvPlane.size());
            inBadFrameRun = true;
        }
        return;
    }
    inBadFrameRun = false;
    {
        // Replaces any frame not yet painted: only the newest one is ever drawn.
        const std::lock_guard lock(frameMutex);
        pendingFrame = std::move(frame);
    }
    schedulePaint();
}

void RemoteDesktopWidget::setViewingMode(bool on)
{
    // Releases are sent before the flag goes off, because releaseHeldInput sends nothing once
    // viewingMode is false.
    if (!on) {
        releaseHeldInput();
    }
    viewingMode = on;
    spdlog::info("RemoteDesktopWidget viewing mode {}", on ? "enabled" : "disabled");
}

void RemoteDesktopWidget::clearPicture()
{
    {
        const std::lock_guard lock(frameMutex);
        pendingFrame.reset();
    }
    // With no size, paintGL only clears; the next frame recreates the textures.
    frameWidth = 0;
    frameHeight = 0;
    schedulePaint();
}

// The new mode takes effect on the next paint, and also on the next pointer mapping, since both go
// through computeVideoRect.
void RemoteDesktopWidget::setScaleMode(ScaleMode mode)
{
    scaleMode = mode;
    schedulePaint();
}

void RemoteDesktopWidget::schedulePaint()
{
    surface->schedule();
}

// Acts on the top-level window holding the view, not on the view itself.
void RemoteDesktopWidget::toggleFullscreen()
{
    QWidget* top = window();
    if (top->isFullScreen()) {
        top->showNormal();
    } else {
        top->showFullScreen();
    }
}

// Turns a Qt mouse button into the numbered code sent in input events. The left button, and any
// button not listed, become 1.
std::uint8_t RemoteDesktopWidget::mapMouseButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::RightButton:
        return 2;
    case Qt::MiddleButton:
        return 3;
    case Qt::BackButton:
        return 4;
    case Qt::ForwardButton:
        return 5;
    default:
        return 1;
    }
}

// StretchToFill, or a picture with no size, fills the widget. OriginalSize shows the picture at
// one device pixel per picture pixel, centred and cut down to the widget. Any other mode fits the
// picture inside the widget at its own aspect ratio. Example: a 1000x500 widget and a 1920x1080
// picture give aspect 1.778 < 2, so w = nearest(500*1.778) = 889 and the rectangle is {55, 0, 889,
// 500}.
QRect RemoteDesktopWidget::computeVideoRect(QSize widget, QSize picture, double dpr, ScaleMode mode)
{
    const int W = widget.width();
    const int H = widget.height();
    if (picture.width() <= 0 || picture.height() <= 0 || mode == StretchToFill) {
        return {0, 0, W, H};
    }
    // Example: a 1920x1080 picture at dpr 2 in a 1000x500 widget becomes 960x500 (540 cut to 500),
    // placed at (20, 0).
    if (mode == OriginalSize) {
        const int w = std::min(nearest(picture.width() / dpr), W);
        const int h = std::min(nearest(picture.height() / dpr), H);
        return {(W - w) / 2, (H - h) / 2, w, h};
    }
    const double aspect = static_cast<double>(picture.width()) / picture.height();
    // A widget of height 0 falls through to the width-limited branch below.
    if (H > 0 && static_cast<double>(W) / H > aspect) {
        const int w = nearest(H * aspect);
        return {(W - w) / 2, 0, w, H};
    }
    const int h = nearest(W / aspect);
    return {0, (H - h) / 2, W, h};
}

QRect RemoteDesktopWidget::computeVideoRect() const
{
    return computeVideoRect(size(), {frameWidth, frameHeight}, devicePixelRatioF(), scaleMode);
}

// Maps a widget point to 0..1 across the drawn picture. Example: (500, 250) in {55, 0, 889, 500}
// gives x = 445/889 ≈ 0.5006 and y = 0.5. Outside the picture it still writes x and y but returns
// false; with an empty rectangle it writes neither.
bool RemoteDesktopWidget::widgetToNormalized(const QPointF& point, double& x, double& y) const
{
    const QRect rect = computeVideoRect();
    if (rect.width() <= 0 || rect.height() <= 0) {
        return false;
    }
    x = (point.x() - rect.left()) / rect.width();
    y = (point.y() - rect.top()) / rect.height();
    if (++dbgCounter % 60 == 0) {
        spdlog::info("widgetToNormalized: widget=({:.0f},{:.0f}) videoRect=({},{} {}x{}) frameSize={}x{} "
                     "widgetSize={}x{} dpr={:.2f} norm=({:.4f},{:.4f})",
                     point.x(), point.y(), rect.left(), rect.top(), rect.width(), rect.height(), frameWidth,
                     frameHeight, width(), height(), devicePixelRatioF(), x, y);
    }
    // Both ends are inclusive, so the picture's exact edge counts as inside.
    return x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0;
}

// ---- Input

void RemoteDesktopWidget::emitMouse(std::uint8_t type, std::uint8_t button, double x, double y, std::int16_t wheelDelta)
{
    InputEvent event;
    event.type = type;
    event.timestamp_ms = steadyMs();
    event.mouse_x = x;
    event.mouse_y = y;
    event.mouse_button = button;
    event.wheel_delta = wheelDelta;
    // Remembered so that releases sent later (focus loss, or a release outside the picture) go to
    // the last point the partner saw.
    lastSentX = x;
    lastSentY = y;
    emit inputEvent(event);
}

void RemoteDesktopWidget::emitKey(std::uint8_t type, const KeyCodes& codes)
{
    InputEvent event;
    event.type = type;
    event.timestamp_ms = steadyMs();
    event.vk_code = codes.vk;
    event.scan_code = codes.scanCode;
    event.extended = codes.extended;
    emit inputEvent(event);
}

// Keys the held-key map by scan code when there is one, and by virtual-key code otherwise.
RemoteDesktopWidget::HeldKey RemoteDesktopWidget::heldKeyOf(const KeyCodes& codes)
{
    // The physical key, whose virtual-key code may differ between press and release (Shift let go first on a layout
    // whose digits are shifted).
    return codes.scanCode != 0 ? HeldKey{codes.scanCode, 0} : HeldKey{0, codes.vk};
}

void RemoteDesktopWidget::mousePressEvent(QMouseEvent* event)
{
    if (!viewingMode) {
        QWidget::mousePressEvent(event);
        return;
    }
    double x = 0;
    double y = 0;
    if (!widgetToNormalized(event->position(), x, y)) {
        return;
    }
    const std::uint8_t button = mapMouseButton(event->button());
    // Stores the code sent with the press, so its release sends the same code even if it is let go
    // elsewhere.
    heldButtons[event->button()] = button;
    emitMouse(InputEvent::MousePress, button, x, y);
}

void RemoteDesktopWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (!viewingMode) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Preset to the last sent point: with no picture rectangle widgetToNormalized writes nothing,
    // and the release then goes to that point.
    double x = lastSentX;
    double y = lastSentY;
    const bool inside = widgetToNormalized(event->position(), x, y);
    const auto held = heldButtons.find(event->button());
    // A release with no recorded press (pressed outside the picture or before viewing mode) is
    // sent only when it lands on the picture.
    if (held == heldButtons.end()) {
        if (inside) {
            emitMouse(InputEvent::MouseRelease, mapMouseButton(event->button()), x, y);
        }
        return;
    }
    // A press that went out always gets its release, at the nearest point of the picture.
    const std::uint8_t button = held->second;
    heldButtons.erase(held);
    emitMouse(InputEvent::MouseRelease, button, std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

void RemoteDesktopWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!viewingMode) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    double x = 0;
    double y = 0;
    if (!widgetToNormalized(event->position(), x, y)) {
        return;
    }
    // Moves always carry button code 1; they are only sent while the pointer is over the picture.
    emitMouse(InputEvent::MouseMove, 1, x, y);
}

void RemoteDesktopWidget::wheelEvent(QWheelEvent* event)
{
    if (!viewingMode) {
        QWidget::wheelEvent(event);
        return;
    }
    double x = 0;
    double y = 0;
    if (!widgetToNormalized(event->position(), x, y)) {
        return;
    }
    // Only the vertical wheel is forwarded. A zero delta, such as a purely horizontal scroll, is
    // dropped.
    const int delta = event->angleDelta().y();
    if (delta == 0) {
        return;
    }
    // Clamped to the 16-bit range of the event's wheel_delta field.
    emitMouse(InputEvent::MouseWheel, 1, x, y, static_cast<std::int16_t>(std::clamp(delta, -32768, 32767)));
}

void RemoteDesktopWidget::keyPressEvent(QKeyEvent* event)
{
    if (!viewingMode) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Accepted even when no codes are found, so keys in viewing mode never reach the local
    // window's shortcuts.
    event->accept();
    // Auto-repeats are dropped, so the partner sees one press per physical press.
    if (event->isAutoRepeat()) {
        return;
    }
    const std::optional<KeyCodes> codes = keyCodes(*event);
    if (!codes) {
        return; // nothing the partner could inject
    }
    heldKeys[heldKeyOf(*codes)] = *codes;
    emitKey(InputEvent::KeyPress, *codes);
}

void RemoteDesktopWidget::keyReleaseEvent(QKeyEvent* event)
{
    if (!viewingMode) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (event->isAutoRepeat()) {
        return;
    }
    // A release whose key has no codes is dropped too, as its press was.
    const std::optional<KeyCodes> codes = keyCodes(*event);
    if (!codes) {
        return;
    }
    // Erased by the physical key, so a release whose virtual-key code changed since the press
    // still clears its entry.
    heldKeys.erase(heldKeyOf(*codes));
    emitKey(InputEvent::KeyRelease, *codes);
}

void RemoteDesktopWidget::focusOutEvent(QFocusEvent* event)
{
    // The view no longer sees the releases of what is held: release it on the partner now.
    releaseHeldInput();
    QWidget::focusOutEvent(event);
}

void RemoteDesktopWidget::hideEvent(QHideEvent* event)
{
    // A hidden view receives no more releases, so whatever is held is let go on the partner first.
    releaseHeldInput();
    QWidget::hideEvent(event);
}

bool RemoteDesktopWidget::focusNextPrevChild(bool next)
{
    // In viewing mode Tab and Shift+Tab belong to the partner.
    if (viewingMode) {
        return false;
    }
    return QWidget::focusNextPrevChild(next);
}

void RemoteDesktopWidget::resizeEvent(QResizeEvent* event)
{
    // Keeps the GL container the same size as the view. Its resize reaches Surface::resizeEvent,
    // which schedules a repaint.
    surfaceContainer->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void RemoteDesktopWidget::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // On the screen the surface covers this widget. Anything else painting the widget (a grab of the window) cannot
    // see the surface, so it gets the picture from GL.
    QBackingStore* store = window()->backingStore();
    // Only painting into the window's own backing store counts as going to the screen.
    const bool toScreen = store != nullptr && painter.paintEngine()->paintDevice() == store->paintDevice();
    const QImage picture = toScreen ? QImage() : grabFramebuffer();
    if (picture.isNull()) {
        // Black on the screen, under the surface, and also the result of a grab when GL is not
        // ready.
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.drawImage(rect(), picture);
}

QImage RemoteDesktopWidget::grabFramebuffer()
{
    // This can create the context, and run initializeGL, for a view never painted on screen.
    if (!surface->start() || !glReady) {
        return {};
    }
    const double dpr = devicePixelRatioF();
    // Rendered at device-pixel size, so the image matches what the surface shows.
    QOpenGLFramebufferObject target(nearest(width() * dpr), nearest(height() * dpr));
    target.bind();
    paintGL();
    QImage image = target.toImage();
    target.release();
    image.setDevicePixelRatio(dpr);
    // A picture taken here went into the textures: the screen shows it too.
    schedulePaint();
    return image;
}

// Sends a release for each held key and button, then forgets them. Outside viewing mode they are
// only forgotten.
void RemoteDesktopWidget::releaseHeldInput()
{
    if (!viewingMode) {
        heldKeys.clear();
        heldButtons.clear();
        return;
    }
    // The maps are emptied before any signal is sent, so a handler that reaches this view again
    // finds nothing left to release.
    const auto keys = std::exchange(heldKeys, {});
    for (const auto& [key, codes] : keys) {
        emitKey(InputEvent::KeyRelease, codes);
    }
    const auto buttons = std::exchange(heldButtons, {});
    for (const auto& [qtButton, button] : buttons) {
        emitMouse(InputEvent::MouseRelease, button, lastSentX, lastSentY);
    }
}

// ---- GL

void RemoteDesktopWidget::initializeGL()
{
    // Runs from Surface::start, with the new context current, on every context creation.
    initializeOpenGLFunctions();
    spdlog::info("OpenGL initialised: vendor={}, renderer={}", reinterpret_cast<const char*>(glGetString(GL_VENDOR)),
                 reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
    // Stays false until every step below succeeds; paint and grab do nothing while it is false.
    glReady = false;
    // A new context holds none of the old names.
    yTextureId = 0;
    uvTextureId = 0;
    textureWidth = textureHeight = textureYStride = textureUvStride = 0;
    vertexArray = 0;

    delete shaderProgram;
    // A child of the view as well, so it goes with the view even if the destructor's explicit
    // delete were skipped.
    shaderProgram = new QOpenGLShaderProgram(this);
    if (shaderProgram->addShaderFromSourceCode(QOpenGLShader::Vertex, VertexShader330)
        && shaderProgram->addShaderFromSourceCode(QOpenGLShader::Fragment, FragmentShader330)
        && shaderProgram->link()) {
        spdlog::info("Using GLSL 3.30 shaders");
    } else {
        spdlog::warn("GLSL 3.30 shaders failed, trying 1.30 fallback");
        delete shaderProgram;
        shaderProgram = new QOpenGLShaderProgram(this);
        if (!shaderProgram->addShaderFromSourceCode(QOpenGLShader::Vertex, VertexShader130)) {
            spdlog::error("Vertex shader 1.30 failed: {}", shaderProgram->log().toStdString());
            return;
        }
        if (!shaderProgram->addShaderFromSourceCode(QOpenGLShader::Fragment, FragmentShader130)) {
            spdlog::error("Fragment shader 1.30 failed: {}", shaderProgram->log().toStdString());
            return;
        }
        // GLSL 1.30 has no layout qualifiers, so locations 0 and 1 are bound by name before link
        // to match the vertex set-up below.
        shaderProgram->bindAttributeLocation("aPosition", 0);
        shaderProgram->bindAttributeLocation("aTexCoord", 1);
        if (!shaderProgram->link()) {
            spdlog::error("Shader 1.30 link failed: {}", shaderProgram->log().toStdString());
            return;
        }
        spdlog::info("Using GLSL 1.30 fallback shaders");
    }

    yTextureLocation = shaderProgram->uniformLocation("yTexture");
    uvTextureLocation = shaderProgram->uniformLocation("uvTexture");
    // A missing uniform leaves glReady false, so nothing is drawn with a shader that cannot sample
    // both planes.
    if (yTextureLocation < 0 || uvTextureLocation < 0) {
        spdlog::error("Failed to locate texture uniforms (yTexture={}, uvTexture={})", yTextureLocation,
                      uvTextureLocation);
        return;
    }

    // The array records the attribute set-up below, so paintGL needs only to bind it.
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    checkGlError("glGenVertexArrays");

    vertexBuffer.destroy();
    vertexBuffer.create();
    vertexBuffer.setUsagePattern(QOpenGLBuffer::StaticDraw);
    vertexBuffer.bind();
    vertexBuffer.allocate(kQuadVertices, static_cast<int>(sizeof(kQuadVertices)));

    // Each vertex is four floats: position at offset 0 and texture coordinate at 8 bytes.
    constexpr GLsizei VertexStride = 4 * sizeof(float); // bytes
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, VertexStride, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, VertexStride,
                          reinterpret_cast<const void*>(2 * sizeof(float))); // NOLINT(performance-no-int-to-ptr)

    // Unbound afterwards so that no later GL call changes the recorded state.
    glBindVertexArray(0);
    vertexBuffer.release();

    glReady = true;
    spdlog::info("RemoteDesktopWidget GL initialisation complete");
}

// Only logs: paintGL sets its viewport from the widget's size on every paint.
void RemoteDesktopWidget::resizeGL(int w, int h)
{
    spdlog::debug("RemoteDesktopWidget resized to {}x{}", w, h);
}

// Allocates empty textures for a frame shape: Y at full size as one byte per texel, and UV at half
// width and half height as two bytes per texel. The stored sizes let paintGL see when a frame no
// longer matches.
void RemoteDesktopWidget::createTextures(int width, int height, int yStride, int uvStride)
{
    destroyTextures();
    textureWidth = width;
    textureHeight = height;
    textureYStride = yStride;
    textureUvStride = uvStride;

    glGenTextures(1, &yTextureId);
    glBindTexture(GL_TEXTURE_2D, yTextureId);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Alignment 1 because rows of odd widths are not multiples of four bytes.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, yStride);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("create Y texture");

    glGenTextures(1, &uvTextureId);
    glBindTexture(GL_TEXTURE_2D, uvTextureId);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Example: width 1920 with uvStride 1920 gives a row length of 960 texels for a 960x540
    // texture.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, uvStride / 2); // one RG texel is two bytes
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, width / 2, height / 2, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("create UV texture");

    spdlog::info("Created NV12 textures: {}x{} (yStride={}, uvStride={})", width, height, yStride, uvStride);
}

// Copies a frame into the existing textures. Both row lengths come from the frame's strides, so
// padding at the end of each row is skipped.
void RemoteDesktopWidget::uploadTextures(const DecodedFrame& frame)
{
    glBindTexture(GL_TEXTURE_2D, yTextureId);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.yStride);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width, frame.height, GL_RED, GL_UNSIGNED_BYTE, frame.yPlane.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("upload Y texture");

    glBindTexture(GL_TEXTURE_2D, uvTextureId);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, frame.uvStride / 2);
    // A plane of size 0 is skipped, since glTexSubImage2D has nothing to copy then.
    if (frame.width / 2 > 0 && frame.height / 2 > 0) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frame.width / 2, frame.height / 2, GL_RG, GL_UNSIGNED_BYTE,
                        frame.uvPlane.data());
    }
    // Reset so that later pixel transfers in this context read tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    checkGlError("upload UV texture");
}

void RemoteDesktopWidget::destroyTextures()
{
    if (yTextureId != 0) {
        glDeleteTextures(1, &yTextureId);
        yTextureId = 0;
    }
    if (uvTextureId != 0) {
        glDeleteTextures(1, &uvTextureId);
        uvTextureId = 0;
    }
    // The size fields return to 0 as well, so a later frame with matching strides is not taken to
    // fit the deleted textures.
    textureWidth = textureHeight = textureYStride = textureUvStride = 0;
}

void RemoteDesktopWidget::checkGlError(const char* where)
{
    // GL can hold several error flags at once; each read clears one, so the loop logs them all.
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        spdlog::error("OpenGL error in {}: 0x{:04X}", where, error);
    }
}

// Clears to black and draws the latest picture into its rectangle; the cleared area outside it
// forms the bars of the fit and original-size modes.
void RemoteDesktopWidget::paintGL()
{
    if (!glReady) {
        return;
    }
    const double dpr = devicePixelRatioF();
    const int fullHeight = nearest(height() * dpr);
    // The whole surface is cleared first, at device-pixel size, so areas left from a larger
    // picture rectangle do not remain.
    glViewport(0, 0, nearest(width() * dpr), fullHeight);
    glClear(GL_COLOR_BUFFER_BIT);

    std::shared_ptr<DecodedFrame> frame;
    {
        const std::lock_guard lock(frameMutex);
        // The frame is taken out of pendingFrame, so a repaint with no new frame redraws the
        // textures as they stand.
        frame = std::exchange(pendingFrame, nullptr);
    }
    if (frame) {
        // A change of size or of either stride recreates both textures. After clearPicture sets
        // the size to 0, any next frame leads here.
        if (frame->width != frameWidth || frame->height != frameHeight || frame->yStride != textureYStride
            || frame->uvStride != textureUvStride) {
            createTextures(frame->width, frame->height, frame->yStride, frame->uvStride);
            frameWidth = frame->width;
            frameHeight = frame->height;
        }
        uploadTextures(*frame);
        spdlog::debug("Stage uploaded {} us", stageClockUs());
    }
    // Nothing to draw before the first frame or after clearPicture; the screen stays black.
    if (yTextureId == 0 || uvTextureId == 0 || frameWidth <= 0 || frameHeight <= 0) {
        return;
    }

    const QRect rect = computeVideoRect();
    // GL measures y from the bottom. Example at dpr 2, height 500 (1000 device pixels), rectangle
    // {0, 50, 1000, 400}: y = 1000 - nearest(450*2) = 100 and height 800.
    glViewport(nearest(rect.x() * dpr), fullHeight - nearest((rect.y() + rect.height()) * dpr),
               nearest(rect.width() * dpr), nearest(rect.height() * dpr));
    shaderProgram->bind();
    // Y is on unit 0 and UV on unit 1, matching the sampler values set just after each bind.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, yTextureId);
    shaderProgram->setUniformValue(yTextureLocation, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, uvTextureId);
    shaderProgram->setUniformValue(uvTextureLocation, 1);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(vertexArray);
    // Six vertices: the two triangles of kQuadVertices.
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glBindVertexArray(0);
    shaderProgram->release();
    checkGlError("paintGL");
}

} // namespace kivanto
