// The peer-to-peer transport beside the relay transport, in one run: throughput of 64 KiB and 1 MiB video
// messages, and the round trip of a small control message (sent, echoed by the peer, received). Both P2P
// transports run on loopback in this process; the relay node runs on a thread of its own, as it would on a
// machine of its own. Prints the best throughput of each path, their ratio and the median round trips.

#include "TransportBench.h"

#include "network/transport/P2PTestPeers.h"
#include "network/transport/P2PTransport.h"
#include "network/transport/RelayTransport.h"
#include "support/TrustTestCa.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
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
    {
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            QObject::connect(from, &P2PTransport::localDescriptionReady, to, &P2PTransport::setRemoteDescription);
            QObject::connect(from, &P2PTransport::localCandidateReady, to, &P2PTransport::addRemoteCandidate);
        }
        b.startAsAnswerer();
        a.startAsOfferer();
        runUntil([&] { return a.isConnected() && b.isConnected(); }, SetupTimeoutMs);
        startEcho();
    }

    ITransport& sender() override { return a; }
    ITransport& receiver() override { return b; }

private:
    P2PTransport a{kivanto::test::loopbackSettings()};
    P2PTransport b{kivanto::test::loopbackSettings()};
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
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
