// From the frame segment to the screen: a writer puts 1920x1080 NV12 pictures carrying their frame number into the
// segment (the real writer) and announces each with FRAME over the real framing at 30 per second; the real IPC
// client, the main window's frame handler and the remote view present them. Per frame, from the write to the view's
// frameSwapped: p50/p95/p99, frames shown against frames written, and the process's CPU use, with the window at
// 1280x720 and full screen at 1920x1080. Beside it, in the same run, the anchor: a bare QOpenGLWidget uploading the
// same NV12 and drawing it. Private Xvfb (llvmpipe); 2 s warm-up, then 20 s per row. Run on demand; fails nothing.

#include "core/SettingsController.h"
#include "ipc/client/ServiceIpcClient.h"
#include "ui/MainWindow.h"
#include "ui/RemoteDesktopWidget.h"

#include "../tests/ui/Nv12Frames.h"
#include "support/DBusDaemon.h"
#include "support/FakeIpcService.h"
#include "support/WaitFor.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

using namespace kivanto;
using Clock = std::chrono::steady_clock;

constexpr int Width = 1920;
constexpr int Height = 1080;
constexpr int Fps = 30;
constexpr auto WarmUp = std::chrono::seconds(2);
constexpr auto Run = std::chrono::seconds(20);
// A number covers 24 × 16 = 384 pixels of each stamped row; bits above the 24th are not written.
constexpr int NumberBits = 24;
constexpr int BitWidth = 16; // px per bit, in the first rows

// The frame number, one bit per 16-pixel block across the first 8 rows (Y 0 or 255).
void stamp(std::uint8_t* yPlane, int yStride, std::uint32_t number)
{
    // Bit b fills columns 16b to 16b + 15, lowest bit leftmost: number 5 makes blocks 0 and 2
    // white. Rows are yStride bytes apart.
    for (int row = 0; row < 8; ++row) {
        for (int bit = 0; bit < NumberBits; ++bit) {
            std::memset(yPlane + static_cast<std::size_t>(row) * yStride + bit * BitWidth,
                        (number >> bit & 1U) != 0 ? 255 : 0, BitWidth);
        }
    }
}

std::uint32_t readStamp(const DecodedFrame& frame)
{
    std::uint32_t number = 0;
    // Reads row 4, the middle of the eight stamped rows, at each block's centre column 16b + 8,
    // away from the block edges. Values above 127 count as a set bit.
    const std::uint8_t* row = frame.yPlane.data() + static_cast<std::size_t>(4) * frame.yStride;
    for (int bit = 0; bit < NumberBits; ++bit) {
        if (row[bit * BitWidth + BitWidth / 2] > 127) {
            number |= 1U << bit;
        }
    }
    return number;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, in seconds.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double p50 = 0, p95 = 0, p99 = 0; // ms
    std::uint64_t written = 0;
    std::uint64_t shown = 0;
    double cpuPercent = 0;
};

// Collects the latencies of one measured period: written frame numbers with their write time, shown numbers at
// frameSwapped.
class Recorder {
public:
    void written(std::uint32_t number)
    {
        // Write times are kept from the warm-up on as well. A frame written before start() and
        // shown after it still gets a latency, and the map is never cleared.
        writeTimes[number] = Clock::now();
        if (measuring) {
            ++writtenCount;
        }
    }
    // Only the last decoded number is kept; the next swap is credited to it.
    void decoded(std::uint32_t number) { latest = number; }
    void swapped()
    {
        // A swap before any decode, or a repeat swap of a number already seen, is ignored.
        // shownNumbers is filled outside the measured period too, so a frame first shown during
        // the warm-up is never counted later.
        if (!latest || shownNumbers.count(*latest) != 0) {
            return;
        }
        shownNumbers[*latest] = true;
        const auto found = writeTimes.find(*latest);
        if (measuring && found != writeTimes.end()) {
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
        }
    }
    void start()
    {
        measuring = true;
        latencies.clear();
        writtenCount = 0;
        cpuStart = cpuSeconds();
        wallStart = Clock::now();
    }
    Figures finish()
    {
        measuring = false;
        Figures figures;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        // Percent of one core: 4 s of CPU over 20 s of wall time gives 20%. With several threads
        // busy it can pass 100.
        figures.cpuPercent = 100.0 * (cpuSeconds() - cpuStart) / wall;
        figures.written = writtenCount;
        // Shown means shown for the first time while measuring, with a known write time.
        figures.shown = latencies.size();
        std::sort(latencies.begin(), latencies.end());
        // Index floor(q × (n − 1)): with 600 latencies, p50 is index 299 and p99 is index
        // floor(593.01) = 593.
        const auto at = [&](double q) {
            return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
        };
        figures.p50 = at(0.50);
        figures.p95 = at(0.95);
        figures.p99 = at(0.99);
        return figures;
    }

private:
    std::map<std::uint32_t, Clock::time_point> writeTimes;
    std::map<std::uint32_t, bool> shownNumbers;
    std::optional<std::uint32_t> latest;
    std::vector<double> latencies;
    std::uint64_t writtenCount = 0;
    bool measuring = false;
    double cpuStart = 0;
    Clock::time_point wallStart;
};

// The anchor: NV12 in two textures and the same conversion, nothing else.
class AnchorWidget : public QOpenGLWidget, protected QOpenGLExtraFunctions {
public:
    // Set by the writer and consumed by paintGL. While it is null, paintGL draws whatever the
    // textures last held.
    std::shared_ptr<DecodedFrame> frame;

protected:
    void initializeGL() override
    {
        initializeOpenGLFunctions();
        // Maps each clip-space corner to a texture coordinate with y flipped, so (-1, 1) samples
        // (0, 0) and the picture's first row is drawn at the top.
        program.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                        "#version 330 core\n"
                                        "layout(location = 0) in vec2 p;\nout vec2 t;\n"
                                        "void main() { t = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);"
                                        " gl_Position = vec4(p, 0.0, 1.0); }\n");
        // Full-range conversion with the common BT.601 coefficients: U from the red channel and V
        // from the green channel of the interleaved chroma texture, both centred by subtracting
        // 0.5.
        program.addShaderFromSourceCode(
            QOpenGLShader::Fragment,
            "#version 330 core\nin vec2 t;\nuniform sampler2D yT;\nuniform sampler2D uvT;\nout vec4 c;\n"
            "void main() { float y = texture(yT, t).r; vec2 uv = texture(uvT, t).rg - 0.5;\n"
            " c = vec4(clamp(vec3(y + 1.402 * uv.y, y - 0.344 * uv.x - 0.714 * uv.y, y + 1.772 * uv.x), 0.0, 1.0), "
            "1.0); }\n");
        program.link();
        // Two triangles that together cover the whole viewport.
        const float quad[] = {-1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, 1};
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glBindVertexArray(0);
        glGenTextures(2, textures);
        for (int i = 0; i < 2; ++i) {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            // Storage is allocated once, with no data: Y as R8 at 1920 × 1080 and the interleaved
            // UV as RG8 at 960 × 540. The uploads in paintGL then only replace contents.
            glTexImage2D(GL_TEXTURE_2D, 0, i == 0 ? GL_R8 : GL_RG8, Width >> i, Height >> i, 0, i == 0 ? GL_RED : GL_RG,
                         GL_UNSIGNED_BYTE, nullptr);
        }
    }
    void paintGL() override
    {
        const qreal dpr = devicePixelRatioF();
        // The viewport is set in device pixels, scaled by the device pixel ratio.
        glViewport(0, 0, static_cast<int>(width() * dpr), static_cast<int>(height() * dpr));
        if (frame) {
            // The uploads read rows exactly Width bytes apart (Width / 2 pairs for UV), with no
            // row padding.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glBindTexture(GL_TEXTURE_2D, textures[0]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, Width, Height, GL_RED, GL_UNSIGNED_BYTE, frame->yPlane.data());
            glBindTexture(GL_TEXTURE_2D, textures[1]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, Width / 2, Height / 2, GL_RG, GL_UNSIGNED_BYTE,
                            frame->uvPlane.data());
            // Dropping the frame keeps a repaint without a new picture from uploading it again.
            frame.reset();
        }
        program.bind();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        program.setUniformValue("yT", 0);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        program.setUniformValue("uvT", 1);
        glActiveTexture(GL_TEXTURE0);
        glBindVertexArray(vao);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        glBindVertexArray(0);
        program.release();
    }

private:
    QOpenGLShaderProgram program;
    GLuint vao = 0;
    GLuint vbo = 0;
    GLuint textures[2] = {0, 0};
};

// Shared by every row, so a number is never reused and a late swap from one row cannot match a
// write time of the next.
std::uint32_t nextNumber = 1; // frame numbers never repeat over the rows

// Runs the writer at 30 per second for the warm-up and the measured period.
template <typename Write>
Figures measure(Recorder& recorder, Write write)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    // Integer division gives 33 ms, so the timer actually ticks about 30.3 times a second.
    timer.setInterval(1000 / Fps);
    QObject::connect(&timer, &QTimer::timeout, [&] { write(nextNumber++); });
    timer.start();
    // The predicate is never true, so this only runs the event loop for the warm-up. Frames shown
    // in that time fill shownNumbers but add no latency.
    test::waitFor([] { return false; }, WarmUp);
    recorder.start();
    test::waitFor([] { return false; }, Run);
    // The timer stops before finish(). Frames still in flight when measuring ends add no latency.
    timer.stop();
    return recorder.finish();
}

void printRow(const char* name, const Figures& view, const Figures& anchor)
{
    // The goal needs both percentiles within 1.2 × the anchor's and p99 under 33 ms. With an
    // anchor p99 of 20 ms, the view's p99 must be at most 24 ms.
    const bool met = view.p50 <= 1.2 * anchor.p50 && view.p99 <= 1.2 * anchor.p99 && view.p99 < 33.0;
    std::printf("%-22s %8.1f %8.1f %8.1f %7llu/%-7llu %6.0f%%   anchor %5.1f %5.1f %5.1f %7llu/%-7llu %5.0f%%   %s\n",
                name, view.p50, view.p95, view.p99, static_cast<unsigned long long>(view.shown),
                static_cast<unsigned long long>(view.written), view.cpuPercent, anchor.p50, anchor.p95, anchor.p99,
                static_cast<unsigned long long>(anchor.shown), static_cast<unsigned long long>(anchor.written),
                anchor.cpuPercent, met ? "goal met" : "goal missed");
}

} // namespace

int main(int argc, char** argv)
{
    // The private X server, session bus, home and runtime directory are set up before
    // QApplication, so Qt and the settings find them from the start.
    test::XvfbServer xvfb;
    test::DBusDaemon bus(test::DBusDaemon::BusType::Session);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QTemporaryDir home;
    QTemporaryDir runtime;
    // Owner-only access, as the XDG specification requires for a runtime directory.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    QApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);

    // The picture: the desktop scene, its number stamped per frame.
    const auto scene = test::desktopFrame(Width, Height);
    // One contiguous NV12 picture, the Y plane followed by the UV plane, in the layout written to
    // the segment.
    std::vector<std::uint8_t> bytes = scene->yPlane;
    bytes.insert(bytes.end(), scene->uvPlane.begin(), scene->uvPlane.end());

    test::FakeIpcService service;
    // The greeting reports an authenticated, connected master session. The check below then waits
    // for the window to show its remote view.
    service.setGreeting({{{"type", "STATE"},
                          {"authenticated", true},
                          {"client_id", "123456789"},
                          {"session_password", "Secr3tPw"},
                          {"session_state", "Connected"},
                          {"session_role", "master"}}});
    if (!service.createFrameSegment(bytes.size() + 4096)) {
        std::fprintf(stderr, "cannot create the frame segment\n");
        return 1;
    }
    ServiceIpcClient::Options options;
    options.socketPath = service.socketPath();
    options.frameSegmentName = service.frameSegmentName();
    // The fake service runs in this process, so the expected service uid is this process's own.
    options.serviceUid = ::geteuid();
    ServiceIpcClient client(options);
    SettingsController settings(home.path() + QStringLiteral("/credentials.conf"),
                                SettingsController::defaultServerUrls());
    MainWindow window(&client, &settings);
    window.show();
    if (!client.connectToService()
        || !test::waitFor([&] { return window.findChild<RemoteDesktopWidget*>()->isVisible(); })) {
        std::fprintf(stderr, "the remote page did not open\n");
        return 1;
    }
    auto* view = window.findChild<RemoteDesktopWidget*>();

    Recorder recorder;
    // Each decoded frame's stamp is handed to the recorder, and the view's next frameSwapped
    // credits that number.
    QObject::connect(&client, &ServiceIpcClient::frameDecoded, [&](const std::shared_ptr<DecodedFrame>& frame) {
        if (frame) {
            recorder.decoded(readStamp(*frame));
        }
    });
    QObject::connect(view, &RemoteDesktopWidget::frameSwapped, [&] { recorder.swapped(); });
    const auto writeToSegment = [&](std::uint32_t number) {
        // Only the first eight rows of bytes are rewritten; the rest stays the scene. The write
        // time is taken before the segment write, so the latency includes that write.
        stamp(bytes.data(), Width, number);
        recorder.written(number);
        service.writePicture(Width, Height, Width, Width, bytes);
        service.send({{"type", "FRAME"}, {"frame_id", number}, {"width", Width}, {"height", Height}});
    };

    AnchorWidget anchor;
    Recorder anchorRecorder;
    QObject::connect(&anchor, &QOpenGLWidget::frameSwapped, [&] { anchorRecorder.swapped(); });
    // A second copy of the scene, stamped in place for the anchor and copied again for each frame.
    auto anchorFrame = test::desktopFrame(Width, Height);
    const auto writeToAnchor = [&](std::uint32_t number) {
        stamp(anchorFrame->yPlane.data(), Width, number);
        anchorRecorder.written(number);
        // The anchor's copy stands for the read-out: a fresh picture per frame, as the client makes.
        anchor.frame = std::make_shared<DecodedFrame>(*anchorFrame);
        // No decoding happens on this path, so the number counts as decoded as soon as the frame
        // is handed over.
        anchorRecorder.decoded(number);
        anchor.update();
    };

    std::printf("%-22s %8s %8s %8s %15s %7s   %s\n", "row (ms from write)", "p50", "p95", "p99", "shown/written", "CPU",
                "anchor p50 p95 p99 shown/written CPU");

    window.showNormal();
    window.resize(1280, 720);
    // Lets the resize settle before the warm-up.
    test::waitFor([] { return false; }, std::chrono::milliseconds(300));
    const Figures windowed = measure(recorder, writeToSegment);
    window.hide();
    // The anchor gets the view's own size, so both draw the same number of pixels.
    anchor.resize(view->size());
    anchor.show();
    const Figures windowedAnchor = measure(anchorRecorder, writeToAnchor);
    anchor.hide();
    // The row is labelled with the view's size, not the window's.
    printRow(QStringLiteral("window %1x%2").arg(view->width()).arg(view->height()).toUtf8().constData(), windowed,
             windowedAnchor);

    window.show();
    window.showFullScreen();
    // No window manager on the private Xvfb: the full-screen geometry is applied in its place.
    window.setGeometry(0, 0, Width, Height);
    // Waits up to 2 s for the geometry to take effect.
    test::waitFor([&] { return window.size() == QSize(Width, Height); }, std::chrono::seconds(2));
    test::waitFor([] { return false; }, std::chrono::milliseconds(300));
    const Figures full = measure(recorder, writeToSegment);
    window.hide();
    anchor.showFullScreen();
    anchor.setGeometry(0, 0, Width, Height);
    test::waitFor([] { return false; }, std::chrono::milliseconds(300));
    // The size is read before measuring and printed below, so the output shows whether the anchor
    // really filled the screen.
    const QSize anchorSize = anchor.size();
    const Figures fullAnchor = measure(anchorRecorder, writeToAnchor);
    printRow(QStringLiteral("full screen %1x%2").arg(view->width()).arg(view->height()).toUtf8().constData(), full,
             fullAnchor);
    std::printf("anchor full-screen size %dx%d\n", anchorSize.width(), anchorSize.height());
    std::printf("goal: p50 and p99 within 1.2x the anchor's, p99 below 33 ms\n");
    return 0;
}
