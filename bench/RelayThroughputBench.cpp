// Throughput of messages through two relay transports and the test relay node on loopback, against the same
// bytes through one plain TLS socket pair. The relay node runs on a thread of its own, as it would run on a
// machine of its own; both transports (and both ends of the plain pair) share the main thread.
// Prints each throughput and, at the end, the relay/plain ratio per message size.

#include "TransportBench.h"

#include "network/transport/RelayTransport.h"
#include "support/TrustTestCa.h"

#include "support/TestPki.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kivanto::bench::BestRuns;
using kivanto::bench::measureThroughput;
using kivanto::bench::printRatios;
using kivanto::bench::Pump;
using kivanto::bench::RelayPair;
using kivanto::bench::runUntil;
using kivanto::bench::transferVideo;
using kivanto::test::TestPki;

constexpr qint64 BytesPerIteration = 128LL * 1024 * 1024;
constexpr int SetupTimeoutMs = 10000;

QSslCertificate serverCertificate()
{
    return QSslCertificate(TestPki::shared().server.certificatePem);
}

QSslKey serverKey()
{
    return QSslKey(TestPki::shared().server.privateKeyPem, QSsl::Ec);
}

// ---- Relay path: two transports joined to one session of a relay node on its own thread.

class RelayPath {
public:
    double transfer(qint64 total, const QByteArray& message)
    {
        return transferVideo(relays.first, relays.second, total, message);
    }

private:
    RelayPair relays{SetupTimeoutMs};
};

// ---- Anchor: the same bytes through one plain TLS socket pair.

class PlainServer : public QTcpServer {
public:
    QSslSocket* accepted = nullptr;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        accepted = new QSslSocket(this);
        accepted->setSocketDescriptor(descriptor);
        accepted->setLocalCertificate(serverCertificate());
        accepted->setPrivateKey(serverKey());
        accepted->startServerEncryption();
    }
};

class PlainPath {
public:
    PlainPath()
    {
        if (!server.listen(QHostAddress::LocalHost)) {
            throw std::runtime_error("plain TLS server did not start");
        }
        client.connectToHostEncrypted(QStringLiteral("localhost"), server.serverPort());
        runUntil([&] { return client.isEncrypted() && server.accepted && server.accepted->isEncrypted(); },
                 SetupTimeoutMs);
        sink.resize(4 * 1024 * 1024);
    }

    double transfer(qint64 total, const QByteArray& message)
    {
        QSslSocket* reader = server.accepted;
        Pump pump(total, message.size(), [&] { client.write(message); });
        const auto connection = QObject::connect(reader, &QSslSocket::readyRead, [&] {
            qint64 got = 0;
            while (reader->bytesAvailable() > 0) {
                got += reader->read(sink.data(), sink.size());
            }
            pump.onReceived(got);
        });
        const double seconds = pump.run();
        QObject::disconnect(connection);
        return seconds;
    }

private:
    PlainServer server;
    QSslSocket client;
    QByteArray sink;
};

std::unique_ptr<RelayPath> relayPath;
std::unique_ptr<PlainPath> plainPath;
BestRuns bestMiBPerSecond; // (relay?, message size) → MiB/s

template <class Path>
void transferBench(benchmark::State& state, Path& path, bool relay)
{
    // Other work on the machine only ever slows a run down, so the best run is the fairest figure.
    double& best = bestMiBPerSecond[{relay, state.range(0)}];
    best = std::max(best, measureThroughput(state, path, BytesPerIteration));
}

constexpr int Rounds = 6;
constexpr qint64 MessageSizes[] = {64 * 1024, 1024 * 1024};

// Rounds alternate between the two paths, so load from elsewhere on the machine hits both alike.
void registerBenchmarks()
{
    for (int round = 1; round <= Rounds; ++round) {
        for (const qint64 size : MessageSizes) {
            const std::string suffix = "/round:" + std::to_string(round);
            benchmark::RegisterBenchmark(("PlainTlsPair" + suffix).c_str(),
                                         [](benchmark::State& state) { transferBench(state, *plainPath, false); })
                ->Arg(size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
            benchmark::RegisterBenchmark(("RelayTransport" + suffix).c_str(),
                                         [](benchmark::State& state) { transferBench(state, *relayPath, true); })
                ->Arg(size)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    kivanto::test::trustTestCaByDefault();

    relayPath = std::make_unique<RelayPath>();
    plainPath = std::make_unique<PlainPath>();
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printRatios(bestMiBPerSecond, MessageSizes, "relay", "plain TLS", 0.8);
    plainPath.reset();
    relayPath.reset();
    return 0;
}
