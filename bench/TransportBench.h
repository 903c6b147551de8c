#pragma once

// Pieces shared by the transport benchmarks: an event-loop wait, a sender pump that keeps a bounded amount in
// flight, a video transfer between two transports, and two relay transports joined through a test relay node
// that runs on a thread of its own.

#include "network/transport/RelayTransport.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <span>
#include <utility>

namespace kivanto::test {
class TestRelayNode;
}

namespace kivanto::bench {

// The sender stays at most this far ahead of the receiver: enough to keep both hops of the relay busy, small
// enough that the buffers stay in cache (more in flight slows every path down).
constexpr qint64 InFlightBytes = 4LL * 1024 * 1024;

// Best throughput in MiB/s per (measured path?, message size); false is the path it is measured against.
using BestRuns = std::map<std::pair<bool, qint64>, double>;

// Prints, per message size, both best runs and the measured/reference ratio beside its goal.
void printRatios(const BestRuns& best, std::span<const qint64> messageSizes, const char* measured,
                 const char* reference, double goal);

// Runs the event loop until `done` holds; throws after `timeoutMs`.
void runUntil(const std::function<bool()>& done, int timeoutMs);

// Times `transfer(message)` once per iteration of `state` (manual time), the message size being the
// benchmark's argument; returns the run's throughput in MiB/s.
template <class Path>
double measureThroughput(benchmark::State& state, Path& path, qint64 bytesPerIteration)
{
    const QByteArray message(state.range(0), 'k');
    double seconds = 0;
    for (auto _ : state) {
        const double elapsed = path.transfer(bytesPerIteration, message);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    const double bytes = double(bytesPerIteration) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    return bytes / seconds / (1024.0 * 1024.0);
}

// Sends `total` bytes as copies of `message` on the video channel from `sender` to `receiver` through a Pump;
// returns the elapsed seconds.
double transferVideo(ITransport& sender, ITransport& receiver, qint64 total, const QByteArray& message);

// Moves `sent` ahead of `received` by up to InFlightBytes, one message at a time, until `total` is sent.
class Pump {
public:
    Pump(qint64 total, qint64 messageSize, std::function<void()> sendOne);

    void onReceived(qint64 bytes);
    // Returns the elapsed seconds.
    double run();

private:
    void topUp();

    qint64 total;
    qint64 messageSize;
    std::function<void()> sendOne;
    qint64 sent = 0;
    qint64 received = 0;
    QEventLoop* loop = nullptr;
};

// Two relay transports joined to one session of a relay node on its own thread, as the node would run on a
// machine of its own. The clients verify the node against the default configuration's CAs.
class RelayPair {
public:
    explicit RelayPair(int setupTimeoutMs);
    ~RelayPair();
    RelayPair(const RelayPair&) = delete;
    RelayPair& operator=(const RelayPair&) = delete;

private:
    // Declared first so the transports are gone before the node's thread object is.
    QThread nodeThread;
    QObject context;
    test::TestRelayNode* node = nullptr; // lives on nodeThread
    quint16 port = 0;

public:
    RelayTransport first;
    RelayTransport second;
};

} // namespace kivanto::bench
