// The peer-to-peer transport beside the relay transport, in one run: throughput of 64 KiB and 1 MiB video
// messages, and the round trip of a small control message (sent, echoed by the peer, received). Both P2P
// transports run on loopback in this process; the relay node runs on a thread of its own, as it would on a
// machine of its own. Prints the best throughput of each path, their ratio and the median round trips.
//
// With --latency (root: a network namespace of its own) it measures instead the one-way time of video messages
// from send() to dataReceived, per message size, at 30 messages a second and with key frames among small ones;
// with --latency --shaped the two transports talk over the bench's link of 20 Mbit/s and a 30 ms round trip, and
// each size's time is set beside what the link itself takes (its delay plus the message's time on the wire).

#include "BenchStats.h"
#include "TransportBench.h"

#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"
#include "network/transport/RelayTransport.h"
#include "support/ShapedNetwork.h"
#include "support/TrustTestCa.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivanto::ChannelType;
using kivanto::ITransport;
using kivanto::P2PTransport;
using kivanto::bench::BestRuns;
using kivanto::bench::measureThroughput;
using kivanto::bench::printRatios;
using kivanto::bench::RelayPair;
using kivanto::bench::runUntil;
using kivanto::bench::transferVideo;
using kivanto::test::ShapedNetwork;

constexpr qint64 BytesPerIteration = 64LL * 1024 * 1024;
constexpr int SetupTimeoutMs = 20000;
constexpr int ControlMessageBytes = 64; // about an encrypted input event

bool send(ITransport& transport, ChannelType channel, const QByteArray& data)
{
    return transport.send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
}

// One sender, one receiver that echoes control messages back.
class Path {
public:
    virtual ~Path() = default;
    virtual ITransport& sender() = 0;
    virtual ITransport& receiver() = 0;

    void startEcho()
    {
        QObject::connect(&receiver(), &ITransport::dataReceived, &receiver(),
                         [this](ChannelType channel, const QByteArray& data) {
                             if (channel == ChannelType::Control) {
                                 send(receiver(), ChannelType::Control, data);
                             }
                         });
    }

    double transfer(qint64 total, const QByteArray& message)
    {
        return transferVideo(sender(), receiver(), total, message);
    }

    double roundTrip(const QByteArray& message)
    {
        QEventLoop loop;
        const auto connection =
            QObject::connect(&sender(), &ITransport::dataReceived, [&](ChannelType channel, const QByteArray&) {
                if (channel == ChannelType::Control) {
                    loop.quit();
                }
            });
        QElapsedTimer clock;
        clock.start();
        send(sender(), ChannelType::Control, message);
        loop.exec();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        QObject::disconnect(connection);
        return seconds;
    }
};

class RelayPath : public Path {
public:
    RelayPath()
    {
        // The node pairs the two once both joins are in: a first echo shows the path is through.
        startEcho();
        roundTrip(QByteArray(ControlMessageBytes, 'w'));
    }

    ITransport& sender() override { return relays.first; }
    ITransport& receiver() override { return relays.second; }

private:
    RelayPair relays{SetupTimeoutMs};
};

class P2PPath : public Path {
public:
    P2PPath()
        : P2PPath(kivanto::test::loopbackSettings())
    {
        startEcho();
    }

    explicit P2PPath(const kivanto::P2PSettings& settings)
        : a(settings)
        , b(settings)
    {
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            QObject::connect(from, &P2PTransport::localDescriptionReady, to, &P2PTransport::setRemoteDescription);
            QObject::connect(from, &P2PTransport::localCandidateReady, to, &P2PTransport::addRemoteCandidate);
        }
        b.startAsAnswerer();
        a.startAsOfferer();
        runUntil([&] { return a.isConnected() && b.isConnected(); }, SetupTimeoutMs);
    }

    ITransport& sender() override { return a; }
    ITransport& receiver() override { return b; }

private:
    P2PTransport a;
    P2PTransport b;
};

std::unique_ptr<RelayPath> relayPath;
std::unique_ptr<P2PPath> p2pPath;
BestRuns bestMiBPerSecond;                        // (p2p?, message size) -> MiB/s
std::map<bool, std::vector<double>> roundTripsMs; // p2p? -> every round trip measured

void transferBench(benchmark::State& state, Path& path, bool p2p)
{
    // Other work on the machine only ever slows a run down, so the best run is the fairest figure.
    double& best = bestMiBPerSecond[{p2p, state.range(0)}];
    best = std::max(best, measureThroughput(state, path, BytesPerIteration));
}

void roundTripBench(benchmark::State& state, Path& path, bool p2p)
{
    const QByteArray message(ControlMessageBytes, 'c');
    for (auto _ : state) {
        const double elapsed = path.roundTrip(message);
        state.SetIterationTime(elapsed);
        roundTripsMs[p2p].push_back(elapsed * 1000.0);
    }
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int Rounds = 3;
constexpr qint64 MessageSizes[] = {64 * 1024, 1024 * 1024};

// Rounds alternate between the two paths, so load from elsewhere on the machine hits both alike.
void registerBenchmarks()
{
    for (int round = 1; round <= Rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        for (const qint64 size : MessageSizes) {
            benchmark::RegisterBenchmark(("RelayThroughput" + suffix).c_str(),
                                         [](benchmark::State& state) { transferBench(state, *relayPath, false); })
                ->Arg(size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
            benchmark::RegisterBenchmark(("P2PThroughput" + suffix).c_str(),
                                         [](benchmark::State& state) { transferBench(state, *p2pPath, true); })
                ->Arg(size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
        benchmark::RegisterBenchmark(("RelayControlRoundTrip" + suffix).c_str(),
                                     [](benchmark::State& state) { roundTripBench(state, *relayPath, false); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(1000);
        benchmark::RegisterBenchmark(("P2PControlRoundTrip" + suffix).c_str(),
                                     [](benchmark::State& state) { roundTripBench(state, *p2pPath, true); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(1000);
    }
}

// --- one-way latency ---

using Clock = std::chrono::steady_clock;

// One run of messages, `perSecond` of them, their sizes taken in turn from `sizes`; every `keyEvery`-th (0: none)
// is a key frame of `keySize` bytes instead.
struct LatencyRun {
    const char* name;
    std::vector<int> sizes;
    int perSecond;
    int keyEvery;
    int keySize;
    double seconds;
};

const LatencyRun LatencyRuns[] = {
    {"1 KB", {1000}, 30, 0, 0, 6},
    {"4 KB", {4000}, 30, 0, 0, 6},
    {"16 KB", {16000}, 30, 0, 0, 6},
    {"48 KB", {48000}, 30, 0, 0, 6},
    {"100 KB at 15/s", {100000}, 15, 0, 0, 6},
    // Sizes as the bench's animated desktop gives them at 1080p: mostly 6-12 KB, now and then 20-45 KB.
    {"mixed 6-44 KB", {8000, 6000, 9000, 19000, 8000, 7000, 44000, 10000, 8000, 12000}, 30, 0, 0, 10},
    {"4 KB, 250 KB key each 2 s", {4000}, 30, 60, 250000, 12},
    {"2 KB at 20/s (idle between)", {2000}, 20, 0, 0, 6},
};

constexpr int DrainLimitMs = 20000;

// Per packet of at most 1200 bytes of SCTP: its headers, DTLS, UDP and IPv4 add about 8 %.
constexpr double WireOverhead = 1.08;

// The link's delay and the message's time on the wire; 0 on an unshaped link.
double linkTimeMs(const std::optional<ShapedNetwork::Shape>& shape, int size)
{
    if (!shape) {
        return 0;
    }
    return double(shape->oneWayDelay.count()) / 1000.0
           + double(size) * WireOverhead * 8.0 / double(shape->rateKbitPerSecond);
}

// Sends the runs' messages from `path`'s sender on a timer and times each from send() to dataReceived; prints, per
// message size, p50/p95/max and, on a shaped link, the link's own time for it.
void measureLatency(Path& path, const std::optional<ShapedNetwork::Shape>& shape)
{
    std::map<std::uint32_t, std::pair<Clock::time_point, int>> inFlight; // sequence -> sent, size
    std::map<int, std::vector<double>> latenciesMs;                      // size -> one-way times
    const auto connection =
        QObject::connect(&path.receiver(), &ITransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
            if (channel != ChannelType::Video || data.size() < int(sizeof(std::uint32_t))) {
                return;
            }
            const Clock::time_point now = Clock::now();
            std::uint32_t sequence = 0;
            std::memcpy(&sequence, data.constData(), sizeof(sequence));
            const auto found = inFlight.find(sequence);
            if (found != inFlight.end()) {
                latenciesMs[found->second.second].push_back(
                    std::chrono::duration<double, std::milli>(now - found->second.first).count());
                inFlight.erase(found);
            }
        });
    std::uint32_t sequence = 0;
    std::printf("%-30s %7s %8s %8s %8s %8s %10s %10s\n", "run", "size", "count", "p50 ms", "p95 ms", "max ms",
                "link ms", "p50 extra");
    for (const LatencyRun& run : LatencyRuns) {
        latenciesMs.clear();
        const int total = int(run.seconds * run.perSecond);
        int sent = 0;
        int drainTicks = 0;
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (sent == total) {
                // The next run starts on an idle link: once the last message is in, and a second later.
                if (inFlight.empty() || ++drainTicks * timer.interval() > DrainLimitMs) {
                    timer.stop();
                    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
                }
                return;
            }
            const bool key = run.keyEvery > 0 && sent % run.keyEvery == 0;
            QByteArray message(key ? run.keySize : run.sizes[std::size_t(sent) % run.sizes.size()], 'v');
            ++sequence;
            std::memcpy(message.data(), &sequence, sizeof(sequence));
            inFlight[sequence] = {Clock::now(), int(message.size())};
            send(path.sender(), ChannelType::Video, message);
            ++sent;
        });
        timer.start(1000 / run.perSecond);
        loop.exec();
        for (const auto& [size, values] : latenciesMs) {
            const double linkMs = linkTimeMs(shape, size);
            const double p50 = kivanto::bench::percentile(values, 0.5);
            std::printf("%-30s %7d %8zu %8.1f %8.1f %8.1f %10.1f %10.1f\n", run.name, size, values.size(), p50,
                        kivanto::bench::percentile(values, 0.95), kivanto::bench::percentile(values, 1.0), linkMs,
                        p50 - linkMs);
        }
        if (latenciesMs.size() > 1) {
            // The run as a whole: each message's time beyond the link's own for its size.
            std::vector<double> extra;
            for (const auto& [size, values] : latenciesMs) {
                for (const double value : values) {
                    extra.push_back(value - linkTimeMs(shape, size));
                }
            }
            std::printf("%-30s %7s %8zu %8s %8s %8s %10s %10.1f   p95 extra %.1f\n", run.name, "all", extra.size(), "",
                        "", "", "", kivanto::bench::percentile(extra, 0.5), kivanto::bench::percentile(extra, 0.95));
        }
        if (!inFlight.empty()) {
            std::printf("%-30s %zu messages still on their way\n", run.name, inFlight.size());
        }
        std::fflush(stdout);
        inFlight.clear();
    }
    QObject::disconnect(connection);
}

int latencyMain(bool shaped)
{
    std::string error;
    const std::optional<ShapedNetwork::Shape> shape =
        shaped ? std::optional<ShapedNetwork::Shape>(ShapedNetwork::Shape{}) : std::nullopt;
    const std::unique_ptr<ShapedNetwork> network = ShapedNetwork::enter(shape, &error);
    if (!network) {
        std::fprintf(stderr, "p2p_transport_bench: the bench's network: %s\n", error.c_str());
        return 1;
    }
    kivanto::P2PSettings settings;
    settings.stunServers.clear();
    settings.localAddresses = {ShapedNetwork::Address};
    P2PPath path(settings);
    if (shape) {
        std::printf("link: %d kbit/s, %lld ms one way; 'link ms' is its delay plus the message's time on the wire\n",
                    shape->rateKbitPerSecond, static_cast<long long>(shape->oneWayDelay.count() / 1000));
    } else {
        std::printf("link: unshaped (veth in a namespace of its own)\n");
    }
    measureLatency(path, shape);
    // What the association carries when it is never short of data, beside what the link could.
    constexpr qint64 BulkBytes = 16LL * 1024 * 1024;
    const double seconds = path.transfer(BulkBytes, QByteArray(64 * 1024, 'b'));
    std::printf("bulk: %.1f Mbit/s of messages (64 KB each)\n", double(BulkBytes) * 8.0 / seconds / 1e6);
    std::printf("packets dropped by the link: %llu\n", static_cast<unsigned long long>(network->packetsDropped()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.contains(QStringLiteral("--latency"))) {
        spdlog::set_level(spdlog::level::warn);
        return latencyMain(arguments.contains(QStringLiteral("--shaped")));
    }
    benchmark::Initialize(&argc, argv);

    kivanto::test::trustTestCaByDefault();
    // The transports log every control message; the figures are what this program is for.
    spdlog::set_level(spdlog::level::warn);

    relayPath = std::make_unique<RelayPath>();
    p2pPath = std::make_unique<P2PPath>();
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printRatios(bestMiBPerSecond, MessageSizes, "p2p", "relay", 0.5);
    if (!roundTripsMs[true].empty()) {
        std::printf("control round trip (%d bytes): p2p median %.3f ms, relay median %.3f ms (goal: p2p < 1 ms)\n",
                    ControlMessageBytes, median(roundTripsMs[true]), median(roundTripsMs[false]));
    }
    p2pPath.reset();
    relayPath.reset();
    return 0;
}
