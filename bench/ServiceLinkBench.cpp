// The service and the agent end to end, through the link tests' harness: the service's object graph as a root
// process, the agent program as a test user on an Xvfb, a scripted Master over the relay node. Two parts:
//   first picture: at 1280x720, the time from the Master's offer to its first video message (p50, p95 over the
//     runs; the service is started again for each run, so every run is a first session) and the CPU the agent
//     and the service use while streaming;
//   latency: at 1920x1080 with the animated desktop drawing at 30 Hz, capture to decoded at the Master for
//     every picture after a 2 s warm-up for 20 s (or the seconds given as the first argument): each video
//     message is decoded as it arrives and matched, by its bytes, to the packet the agent wrote into the capture
//     segment with its capture time (the same clock in both processes); the frame number the decoded picture
//     shows counts the distinct frames that got through.
// Needs root.

#include "AnimatedDesktop.h"
#include "BenchStats.h"

#include "codec/AV1Decoder.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedCaptureBuffer.h"
#include "support/ServiceAgentHarness.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <spdlog/spdlog.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivanto::ChannelType;
using kivanto::bench::percentile;
using kivanto::test::waitFor;

constexpr int Runs = 10;
constexpr auto CpuWindow = 5s;
const QString Password = QStringLiteral("Bench-Link-Pass-1");

// User and system time of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name, which ends with the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::uint64_t fnv1a(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
    return hash ^ size;
}

double systemMs()
{
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count())
           / 1000.0;
}

// Every packet the agent writes into the capture segment, by its bytes, with its capture time; polled every
// half millisecond on a thread of its own, as the service's reader polls.
class SegmentWatch {
public:
    explicit SegmentWatch(const std::string& name)
    {
        opened = segment.open(name);
        if (opened) {
            thread = std::jthread([this](std::stop_token stop) { run(stop); });
        }
    }

    bool isOpen() const { return opened; }

    std::optional<std::int64_t> captureMs(const QByteArray& packet) const
    {
        const std::uint64_t key =
            fnv1a(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()));
        const std::lock_guard lock(mutex);
        const auto found = captured.find(key);
        return found == captured.end() ? std::nullopt : std::optional(found->second);
    }

private:
    void run(const std::stop_token& stop)
    {
        std::uint64_t last = 0;
        kivanto::PacketSlot slot;
        while (!stop.stop_requested()) {
            if (kivanto::readSlot(segment, last, slot) == kivanto::SlotRead::Taken) {
                last = slot.header.sequence;
                const std::lock_guard lock(mutex);
                captured[fnv1a(slot.payload.data(), slot.payload.size())] = slot.header.timestampMs;
            } else {
                std::this_thread::sleep_for(500us);
            }
        }
    }

    kivanto::SharedCaptureBuffer segment;
    bool opened = false;
    mutable std::mutex mutex;
    std::map<std::uint64_t, std::int64_t> captured;
    std::jthread thread;
};

struct LatencyRow {
    std::vector<double> latencyMs;
    std::set<int> frames; // distinct frame numbers decoded in the window
    int decoded = 0;
    int unmatched = 0; // decoded, but the watch missed its packet (overwritten between two polls)
    int failures = 0;
    double seconds = 0;
    double agentCpu = 0;
    double serviceCpu = 0;
    int width = 0;
    int height = 0;
};

constexpr int LatencyWidth = 1920;
constexpr int LatencyHeight = 1080;
constexpr auto WarmUp = 2s;

// One session at 1920x1080 over the relay with the animated desktop, measured from its first picture on.
std::optional<LatencyRow> measureLatency(std::chrono::seconds measure, const kivanto::test::TestUser& user)
{
    kivanto::test::ServiceAgentHarness harness({.service = QStringLiteral(KIVANTO_E2E_SERVICE),
                                                .agent = QStringLiteral(KIVANTO_IPC_AGENT),
                                                .screenWidth = LatencyWidth,
                                                .screenHeight = LatencyHeight});
    QString error;
    if (!harness.ready(&error) || !harness.startService()) {
        std::fprintf(stderr, "latency fixtures: %s\n", qPrintable(error));
        return std::nullopt;
    }
    kivanto::bench::AnimatedDesktop desktop(harness.xvfb().display(), LatencyWidth, LatencyHeight);
    kivanto::test::AgentProcess& agent = harness.startAgent(user.uid());
    if (!agent.waitForSignal("authenticated")) {
        std::fprintf(stderr, "the agent was not admitted\n");
        return std::nullopt;
    }
    const QString clientId =
        QString::fromStdString(agent.signalsNamed("authenticated").back()["args"][0].get<std::string>());
    agent.setSessionPassword(Password);
    SegmentWatch watch(harness.segmentNames().capture);
    std::unique_ptr<kivanto::test::ScriptedPeer> master = harness.master(Password);
    if (!watch.isOpen() || !master) {
        std::fprintf(stderr, "no capture segment or no Master\n");
        return std::nullopt;
    }
    master->offerSession(clientId);
    if (!waitFor([&] { return !master->opened(ChannelType::Video).isEmpty(); }, 60s)) {
        std::fprintf(stderr, "no picture at 1920x1080\n");
        return std::nullopt;
    }

    LatencyRow row;
    kivanto::AV1Decoder decoder;
    decoder.initialize(0, 0);
    qsizetype taken = 0;
    const double start = systemMs();
    const double from = start + double(std::chrono::milliseconds(WarmUp).count());
    const double to = from + double(std::chrono::milliseconds(measure).count());
    double agentBefore = 0;
    double serviceBefore = 0;
    bool counting = false;
    // Runs after every batch of events: each video message is decoded in the batch it arrived in.
    waitFor(
        [&] {
            const QList<QByteArray> video = master->opened(ChannelType::Video);
            for (; taken < video.size(); ++taken) {
                const QByteArray& packet = video[taken];
                const std::unique_ptr<kivanto::DecodedFrame> picture = decoder.decode(
                    reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()), 0);
                const double now = systemMs();
                if (now < from || now >= to) {
                    continue;
                }
                if (!picture) {
                    ++row.failures;
                    continue;
                }
                ++row.decoded;
                row.width = picture->width;
                row.height = picture->height;
                row.frames.insert(kivanto::bench::AnimatedDesktop::stampOfLuma(picture->yPlane.data(), picture->width,
                                                                               picture->height, picture->yStride));
                if (const auto captured = watch.captureMs(packet)) {
                    row.latencyMs.push_back(now - double(*captured));
                } else {
                    ++row.unmatched;
                }
            }
            const double now = systemMs();
            if (!counting && now >= from) {
                counting = true;
                agentBefore = cpuSeconds(agent.pid());
                serviceBefore = cpuSeconds(harness.servicePid());
            }
            return now >= to;
        },
        measure + WarmUp + 10s);
    row.seconds = double(measure.count());
    row.agentCpu = 100.0 * (cpuSeconds(agent.pid()) - agentBefore) / row.seconds;
    row.serviceCpu = 100.0 * (cpuSeconds(harness.servicePid()) - serviceBefore) / row.seconds;
    master.reset();
    harness.stopAgents();
    harness.stopService(SIGTERM);
    return row;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the service runs as root, the agent as a test user\n");
        return 1;
    }
    kivanto::test::ServiceAgentHarness harness(
        {.service = QStringLiteral(KIVANTO_E2E_SERVICE), .agent = QStringLiteral(KIVANTO_IPC_AGENT)});
    kivanto::test::TestUser user;
    QString error;
    if (!harness.ready(&error) || !user.available()) {
        std::fprintf(stderr, "fixtures: %s %s\n", qPrintable(error), qPrintable(user.skipReason()));
        return 1;
    }

    std::vector<double> firstPictureMs;
    double agentCpu = 0;
    double serviceCpu = 0;
    for (int run = 0; run < Runs; ++run) {
        if (!harness.startService()) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        kivanto::test::AgentProcess& agent = harness.startAgent(user.uid());
        if (!agent.waitForSignal("authenticated")) {
            std::fprintf(stderr, "the agent was not admitted\n");
            return 1;
        }
        const QString clientId =
            QString::fromStdString(agent.signalsNamed("authenticated").back()["args"][0].get<std::string>());
        agent.setSessionPassword(Password);
        std::unique_ptr<kivanto::test::ScriptedPeer> master = harness.master(Password);
        if (!master) {
            std::fprintf(stderr, "the Master did not register\n");
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        master->offerSession(clientId);
        if (!waitFor([&] { return !master->opened(ChannelType::Video).isEmpty(); }, 60s)) {
            std::fprintf(stderr, "no picture in run %d\n", run);
            return 1;
        }
        firstPictureMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (run == 0) {
            const double agentBefore = cpuSeconds(agent.pid());
            const double serviceBefore = cpuSeconds(harness.servicePid());
            waitFor([] { return false; }, CpuWindow);
            const double window = std::chrono::duration<double>(CpuWindow).count();
            agentCpu = 100.0 * (cpuSeconds(agent.pid()) - agentBefore) / window;
            serviceCpu = 100.0 * (cpuSeconds(harness.servicePid()) - serviceBefore) / window;
        }
        master.reset();
        harness.stopAgents();
        harness.stopService(SIGTERM);
    }

    std::printf("Master's offer to its first video message over the relay, 1280x720: p50 %.1f ms, p95 %.1f ms "
                "(%zu runs)\n",
                percentile(firstPictureMs, 0.5), percentile(firstPictureMs, 0.95), firstPictureMs.size());
    std::printf("CPU while streaming (%lld s): agent %.1f %%, service %.1f %%\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(CpuWindow).count()), agentCpu,
                serviceCpu);

    const std::chrono::seconds measure(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    const std::optional<LatencyRow> relay = measureLatency(measure, user);
    std::printf("\nCapture to decoded at the Master, animated desktop at %dx%d drawing at %d Hz, %lld s after a %lld s "
                "warm-up\n",
                LatencyWidth, LatencyHeight, kivanto::bench::AnimatedDesktop::Rate,
                static_cast<long long>(measure.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(WarmUp).count()));
    std::printf("  %-8s %9s %9s %9s %8s %8s %9s %9s %9s %9s\n", "path", "p50 ms", "p95 ms", "p99 ms", "pictures",
                "frames", "unmatched", "failures", "agent CPU", "svc CPU");
    if (relay) {
        std::printf("  %-8s %9.1f %9.1f %9.1f %8d %8zu %9d %9d %8.0f%% %8.0f%%   (%dx%d decoded, %.1f pictures/s)\n",
                    "relay", percentile(relay->latencyMs, 0.5), percentile(relay->latencyMs, 0.95),
                    percentile(relay->latencyMs, 0.99), relay->decoded, relay->frames.size(), relay->unmatched,
                    relay->failures, relay->agentCpu, relay->serviceCpu, relay->width, relay->height,
                    double(relay->decoded) / relay->seconds);
    } else {
        std::printf("  %-8s did not run\n", "relay");
    }
    std::printf("  %-8s not run: the scripted Master joins the relay node only\n", "p2p");
    std::printf("Goal of the streaming path (capture to decoded at the Master, 1080p30): p50 < 20 ms, p99 < 40 ms; "
                "pipeline_bench prints the streaming path's figures with the agent played in process\n");
    return 0;
}
