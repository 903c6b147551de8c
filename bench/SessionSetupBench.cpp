// Time from the Master's initiateSession to Connected on both sides, for two session engines on one local test
// backend: peer to peer (the backend forwards ICE, the transports meet on loopback) and over the relay (each
// side's heartbeat probe finds a symmetric NAT against the scripted STUN servers, so both go to the relay at
// once). Everything runs on this thread's event loop, backend included. Prints p50 and p95 of each path.

#include "BenchStats.h"
#include "backend/TestBackend.h"
#include "support/SessionEngines.h"
#include "support/TestPki.h"
#include "support/TrustTestCa.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivanto::SessionState;
using kivanto::test::EnginePair;
using kivanto::test::EngineSide;
using kivanto::test::ProbedNat;
using kivanto::test::TestBackend;

constexpr int Runs = 20;
const QString Password = QStringLiteral("Bench-Password-1");

std::unique_ptr<TestBackend> backend;
std::map<std::string, std::vector<double>> setupMs; // per path, one entry per run

EngineSide::Setup setupFor(bool peerToPeer)
{
    // Peer to peer must win on a loaded machine too; the relay path never tries it.
    return EngineSide::Setup{.session = kivanto::test::testSessionOptions(*backend, 60s, 120s, peerToPeer ? 60s : 5s),
                             .sessionPassword = Password,
                             .nat = peerToPeer ? std::nullopt : std::optional(ProbedNat::Symmetric)};
}

void waitOrThrow(const std::function<bool()>& condition, const char* what)
{
    if (!kivanto::test::waitFor(condition, 60s)) {
        throw std::runtime_error(what);
    }
}

void setupBench(benchmark::State& state, bool peerToPeer)
{
    EnginePair pair(*backend, setupFor(peerToPeer), setupFor(peerToPeer));
    if (!pair.start()) {
        state.SkipWithError("engines did not start");
        return;
    }
    const std::string method = peerToPeer ? "p2p" : "relay";
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        pair.connect(Password);
        if (!pair.waitConnected(60s) || pair.master.engine().transportMethod().toStdString() != method) {
            state.SkipWithError("the session did not come up on the expected path");
            return;
        }
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(elapsed);
        setupMs[method].push_back(elapsed * 1000.0);

        pair.master.engine().endSession(QStringLiteral("bench_done"));
        pair.target.engine().endSession(QStringLiteral("bench_done"));
        waitOrThrow([&] { return pair.target.engine().state() == SessionState::Idle; }, "target did not end");
    }
}

using kivanto::bench::percentile;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    kivanto::test::trustTestCaByDefault();
    // Every step logs; the figures are what this program is for.
    spdlog::set_level(spdlog::level::warn);

    backend = std::make_unique<TestBackend>();
    const kivanto::test::TestPki& pki = kivanto::test::TestPki::shared();
    if (!backend->start(pki.server.certificatePem, pki.server.privateKeyPem)) {
        std::fprintf(stderr, "the test backend did not start\n");
        return 1;
    }
    benchmark::RegisterBenchmark("SessionSetup/p2p", [](benchmark::State& state) { setupBench(state, true); })
        ->Iterations(Runs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SessionSetup/relay", [](benchmark::State& state) { setupBench(state, false); })
        ->Iterations(Runs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const auto& [method, values] : setupMs) {
        std::printf("initiateSession to Connected on both sides over %s: p50 %.1f ms, p95 %.1f ms (%zu runs)\n",
                    method.c_str(), percentile(values, 0.5), percentile(values, 0.95), values.size());
    }
    backend.reset();
    return 0;
}
