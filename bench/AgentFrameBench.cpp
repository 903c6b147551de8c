// Pictures from the service to the desktop client over the real link. The server runs on this thread's event
// loop and gets decoded pictures the way the session engine hands them over (its frameDecoded signal), paced
// at a frame rate; it writes each into the frame segment and announces it with FRAME. Two clients, each run as
// "nobody" with group 0 (as root only):
//   - the raw peer program of the IPC tests: the time until the FRAME message arrives;
//   - the agent program (a ServiceIpcClient): the time until frameDecoded, the picture copied out.
// For 1920x1080 at 30 and 60 fps and 3840x2160 at 30 fps: p50 and p99 from the hand-over to the client's
// report, and the pictures that never reached the client. Then the read-out's copy alone, in this process.

#include "ipc/IpcTestSupport.h"

#include "codec/DecodedFrame.h"
#include "ipc/client/FrameReadout.h"
#include "ipc/server/ServiceIpcServer.h"
#include "ipc/shm/SharedFrameBuffer.h"
#include "network/backend/ApiClient.h"
#include "network/backend/SignalingClient.h"
#include "session/SessionManager.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int FramesPerRun = 150;
constexpr int CopyRuns = 50;

std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A client program; its stdout lines are collected as they come.
class Client {
public:
    Client(const QStringList& command)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            pending += process.readAllStandardOutput();
            for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                lines.push_back(json::parse(pending.left(end).toStdString(), nullptr, false));
                pending.remove(0, end + 1);
            }
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("setpriv"), command);
    }
    ~Client()
    {
        process.kill();
        process.waitForFinished();
    }

    std::vector<json> lines;

private:
    QProcess process;
    QByteArray pending;
};

struct Run {
    const char* client;
    int width;
    int height;
    int fps;
};

struct Figures {
    double p50Ms = 0;
    double p99Ms = 0;
    int missed = 0;
};

std::shared_ptr<kivanto::DecodedFrame> picture(int width, int height)
{
    auto frame = std::make_shared<kivanto::DecodedFrame>();
    frame->width = width;
    frame->height = height;
    frame->yStride = width;
    frame->uvStride = width;
    frame->yPlane.assign(std::size_t(width) * std::size_t(height), 0x80);
    frame->uvPlane.assign(std::size_t(width) * std::size_t(height / 2), 0x40);
    return frame;
}

void readoutCopyTimes()
{
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3 / 2;
        kivanto::test::SegmentNames names;
        kivanto::SharedFrameBuffer segment;
        if (!segment.create(names.frame, 32 + bytes)) {
            return;
        }
        std::vector<std::uint8_t> nv12(bytes, 0x55);
        segment.writeFrame(std::uint32_t(width), std::uint32_t(height), std::uint32_t(width), std::uint32_t(width),
                           nv12.data(), nv12.size());
        std::vector<double> ms;
        for (int i = 0; i < CopyRuns; ++i) {
            const std::int64_t start = nowNs();
            const kivanto::FrameRead read = kivanto::readFrameFromMapping(segment.header(), segment.mappedSize(), 0);
            ms.push_back(double(nowNs() - start) / 1e6);
            if (read.result != kivanto::FrameReadResult::Taken) {
                std::printf("read-out of %dx%d failed\n", width, height);
                return;
            }
        }
        std::printf("read-out copy %dx%d (%zu bytes): p50 %.2f ms, p99 %.2f ms\n", width, height, bytes,
                    percentile(ms, 0.5), percentile(ms, 0.99));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    readoutCopyTimes();
    if (::geteuid() != 0) {
        std::printf("link figures skipped: root is needed to run the clients as nobody\n");
        return 0;
    }
    const passwd* nobody = ::getpwnam("nobody");
    kivanto::test::IpcPrograms programs;
    const QString agentFolder = programs.root() + QStringLiteral("/agent");
    const QString agent = agentFolder + QStringLiteral("/KivantoClient");
    if (nobody == nullptr || !programs.ready() || !QDir().mkpath(agentFolder)
        || ::chmod(QFile::encodeName(agentFolder).constData(), 0755) != 0
        || !QFile::copy(QStringLiteral(KIVANTO_IPC_AGENT), agent)
        || ::chmod(QFile::encodeName(agent).constData(), 0755) != 0) {
        std::printf("link figures skipped: no user nobody, or the programs could not be copied\n");
        return 0;
    }
    const kivanto::test::RunAs as = kivanto::test::RunAs::userAndGroup(nobody->pw_uid, 0);

    kivanto::test::SegmentNames segments;
    kivanto::ServiceIpcServer::Options options;
    options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
    options.frameSegmentName = segments.frame;
    options.captureSegmentName = segments.capture;
    kivanto::ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
    kivanto::SignalingClient signaling;
    kivanto::SessionManager session(&api, &signaling);
    kivanto::ServiceIpcServer server(nullptr, &session, nullptr, nullptr, nullptr, options);
    server.start();
    ::chmod(QFile::encodeName(programs.root() + QStringLiteral("/run")).constData(), 0755);

    const Run runs[] = {
        {"raw peer", 1920, 1080, 30}, {"raw peer", 1920, 1080, 60}, {"raw peer", 3840, 2160, 30},
        {"agent", 1920, 1080, 30},    {"agent", 1920, 1080, 60},    {"agent", 3840, 2160, 30},
    };
    std::uint64_t written = 0; // pictures the segment took so far: the frame ID of the last one
    std::printf("%-9s %-10s %4s %7s %9s %9s %7s\n", "client", "picture", "fps", "frames", "p50 ms", "p99 ms", "missed");
    for (const Run& run : runs) {
        const bool isAgent = std::string(run.client) == "agent";
        const QStringList command =
            as.setpriv + QStringList{QStringLiteral("--")}
            + (isAgent ? QStringList{agent, QStringLiteral("--socket"), options.socketPath,
                                     QStringLiteral("--frame-segment"), QString::fromStdString(segments.frame),
                                     QStringLiteral("--log-level"), QStringLiteral("warn"), QStringLiteral("--connect")}
                       : QStringList{programs.client(), QStringLiteral("--socket"), options.socketPath,
                                     QStringLiteral("--hold")});
        auto client = std::make_unique<Client>(command);
        if (!kivanto::test::waitFor([&] { return server.hasConnectedAgent(); }, 10s)) {
            std::printf("%s was not admitted\n", run.client);
            return 1;
        }
        // The admission's STATE has been read by the client: its first line after it.
        kivanto::test::waitFor([&] { return !client->lines.empty(); }, 10s);

        const std::shared_ptr<kivanto::DecodedFrame> frame = picture(run.width, run.height);
        std::map<std::uint64_t, std::int64_t> pushedAt; // mark -> time of the hand-over
        int pushed = 0;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(1000 / run.fps);
        QObject::connect(&pace, &QTimer::timeout, [&] {
            // The frame ID the segment will give this picture, also written into its first Y bytes as the mark
            // the agent reports.
            const std::uint64_t mark = ++written;
            for (int i = 0; i < 8; ++i) {
                frame->yPlane[std::size_t(i)] = std::uint8_t(mark >> (8 * i));
            }
            pushedAt[mark] = nowNs();
            emit session.frameDecoded(frame);
            if (++pushed == FramesPerRun) {
                pace.stop();
            }
        });
        pace.start();
        kivanto::test::waitFor([&] { return pushed == FramesPerRun; }, 60s);
        const auto reached = [&] {
            std::set<std::uint64_t> marks;
            std::vector<double> latencyMs;
            for (const json& line : client->lines) {
                std::uint64_t mark = 0;
                if (isAgent && line.value("signal", "") == "frameDecoded") {
                    mark = line.value("yHead", std::uint64_t{0});
                } else if (!isAgent && line.value("event", "") == "message"
                           && line["message"].value("type", "") == "FRAME") {
                    mark = line["message"].value("frame_id", std::uint64_t{0});
                }
                const auto at = pushedAt.find(mark);
                if (at != pushedAt.end() && marks.insert(mark).second) {
                    latencyMs.push_back(double(line["t_ns"].get<std::int64_t>() - at->second) / 1e6);
                }
            }
            return latencyMs;
        };
        kivanto::test::waitFor([&] { return reached().size() == std::size_t(FramesPerRun); }, 3s);
        const std::vector<double> latency = reached();
        std::printf("%-9s %4dx%-5d %4d %7d %9.2f %9.2f %7d\n", run.client, run.width, run.height, run.fps, pushed,
                    percentile(latency, 0.5), percentile(latency, 0.99), pushed - int(latency.size()));
        client.reset();
        kivanto::test::waitFor([&] { return !server.hasConnectedAgent(); }, 10s);
    }
    server.stop();
    return 0;
}
