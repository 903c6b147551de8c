#pragma once

#include "codec/DecodedFrame.h"
#include "core/InputEvent.h"
#include "ui/VirtualKeys.h"

#include <QImage>
#include <QOpenGLBuffer>
#include <QOpenGLExtraFunctions>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class QOpenGLShaderProgram;

namespace kivanto {

// The Master's view of the partner's screen: draws each decoded NV12 picture with a YUV-to-RGB shader and, in viewing
// mode, turns the local mouse, wheel and keys over the picture into input events. Main thread only.
//
// The picture is drawn into a GL window of its own that covers the widget and is swapped straight to the screen: a GL
// widget would be drawn into a texture and composed with the rest of the window on every frame, which costs more than
// the drawing itself where GL runs in software. Input and focus stay with the widget; the GL window lets the pointer
// through and never takes the keyboard.
class RemoteDesktopWidget : public QWidget, protected QOpenGLExtraFunctions {
    Q_OBJECT

public:
    enum ScaleMode { FitToWindow = 0, StretchToFill = 1, OriginalSize = 2 };

    explicit RemoteDesktopWidget(QWidget* parent = nullptr);
    ~RemoteDesktopWidget() override;

    void setViewingMode(bool on);
    bool isViewingMode() const { return viewingMode; }
    void setScaleMode(ScaleMode mode);
    ScaleMode currentScaleMode() const { return scaleMode; }
    void toggleFullscreen();
    // Forgets the picture shown and any waiting one: the view is empty until the next frame.
    void clearPicture();

    static std::uint8_t mapMouseButton(Qt::MouseButton button);
    // The picture's rectangle in logical pixels for a widget of logical size `widget` at device-pixel ratio `dpr`;
    // the whole widget while no picture size is known.
    static QRect computeVideoRect(QSize widget, QSize picture, double dpr, ScaleMode mode);
    QRect computeVideoRect() const;
    bool widgetToNormalized(const QPointF& point, double& x, double& y) const;
    // Whether the upload may read the frame: at least 2x2 (one chroma sample), strides that cover a row and planes
    // that hold every row.
    static bool frameFitsPlanes(const DecodedFrame& frame);
    // Draws the view as it stands (taking a waiting picture) and reads it back, in device pixels; null before GL
    // could start. For tests and grabs of the window only: the screen never needs it.
    QImage grabFramebuffer();

public slots:
    void updateFrame(std::shared_ptr<kivanto::DecodedFrame> frame);

signals:
    void inputEvent(kivanto::InputEvent event);
    // A drawn picture went to the screen.
    void frameSwapped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Surface;

    // Run by the surface with its context current.
    void initializeGL();
    void resizeGL(int w, int h);
    void paintGL();
    // Asks the surface for one paint; requests made before it runs are served by that one paint.
    void schedulePaint();
    void createTextures(int width, int height, int yStride, int uvStride);
    void uploadTextures(const DecodedFrame& frame);
    void destroyTextures();
    void checkGlError(const char* where);
    // Sends a release for every key and button whose press went out and whose release did not.
    void releaseHeldInput();
    void emitMouse(std::uint8_t type, std::uint8_t button, double x, double y, std::int16_t wheelDelta = 0);
    void emitKey(std::uint8_t type, const KeyCodes& codes);
    using HeldKey = std::pair<std::uint32_t, std::uint32_t>; // (scan code, virtual-key code), one of them 0
    static HeldKey heldKeyOf(const KeyCodes& codes);

    Surface* surface = nullptr;          // owned by its container
    QWidget* surfaceContainer = nullptr; // child of this widget
    QOpenGLShaderProgram* shaderProgram = nullptr;
    QOpenGLBuffer vertexBuffer;
    GLuint vertexArray = 0;
    GLuint yTextureId = 0;
    GLuint uvTextureId = 0;
    int textureWidth = 0;
    int textureHeight = 0;
    int textureYStride = 0;
    int textureUvStride = 0;
    int yTextureLocation = -1;
    int uvTextureLocation = -1;
    std::mutex frameMutex;
    std::shared_ptr<DecodedFrame> pendingFrame;
    int frameWidth = 0;
    int frameHeight = 0;
    bool viewingMode = false;
    bool glReady = false;
    ScaleMode scaleMode = FitToWindow;

    bool inBadFrameRun = false; // one warning per run of frames that do not fit their planes
    // Presses sent without their release yet: buttons by Qt button (value: the code sent), keys by physical key
    // (value: the codes sent).
    std::map<Qt::MouseButton, std::uint8_t> heldButtons;
    std::map<HeldKey, KeyCodes> heldKeys;
    double lastSentX = 0;
    double lastSentY = 0;

    static const float kQuadVertices[24];
    static std::uint64_t dbgCounter;
};

} // namespace kivanto
