// Throughput of messages through two relay transports and the test relay node on loopback, against the same
// bytes through one plain TLS socket pair. The relay node runs on a thread of its own, as it would run on a
// machine of its own; both transports (and both ends of the plain pair) share the main thread.
// Prints each throughput and, at the end, the relay/plain ratio per message size.

#include "network/RelayTransport.h"

#include "backend/TestRelayNode.h"
#include "support/TestPki.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kivanto::ChannelType;
using kivanto::RelayTransport;
using kivanto::test::TestPki;
using kivanto::test::TestRelayNode;

constexpr qint64 BytesPerIteration = 128LL * 1024 * 1024;
// The sender stays at most this far ahead of the receiver: enough to keep both hops of the relay busy, small
// enough that the buffers stay in cache (more in flight slows both paths down).
constexpr qint64 InFlightBytes = 4LL * 1024 * 1024;
constexpr int SetupTimeoutMs = 10000;

QSslCertificate serverCertificate()
{
    return QSslCertificate(TestPki::shared().server.certificatePem);
}

QSslKey serverKey()
{
    return QSslKey(TestPki::shared().server.privateKeyPem, QSsl::Ec);
}

// Runs the event loop until `done` holds; throws after `timeoutMs`.
void runUntil(const std::function<bool()>& done, int timeoutMs = SetupTimeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QElapsedTimer clock;
    clock.start();
    poll.start(1);
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            throw std::runtime_error("benchmark set-up timed out");
        }
        loop.exec();
    }
}

// Moves `sent` ahead of `received` by up to InFlightBytes, one message at a time, until `total` is sent.
class Pump {
public:
    Pump(qint64 total, qint64 messageSize, std::function<void()> sendOne)
        : total(total), messageSize(messageSize), sendOne(std::move(sendOne))
    {
    }

    void onReceived(qint64 bytes)
    {
        received += bytes;
        topUp();
        if (received >= total && loop) {
            loop->quit();
        }
    }

    // Returns the elapsed seconds.
    double run()
    {
        QElapsedTimer clock;
        clock.start();
        QEventLoop eventLoop;
        loop = &eventLoop;
        topUp();
        if (received < total) {
            eventLoop.exec();
        }
        loop = nullptr;
        return double(clock.nsecsElapsed()) / 1e9;
    }

private:
    void topUp()
    {
        while (sent < total && sent - received < InFlightBytes) {
            sendOne();
            sent += messageSize;
        }
    }

    qint64 total;
    qint64 messageSize;
    std::function<void()> sendOne;
    qint64 sent = 0;
    qint64 received = 0;
    QEventLoop* loop = nullptr;
};

// ---- Relay path: two transports joined to one session of a relay node on its own thread.

class RelayPath {
public:
    RelayPath()
    {
        context.moveToThread(&nodeThread);
        nodeThread.start();
        QMetaObject::invokeMethod(&context, [this] {
            node = new TestRelayNode([](const QString&, const QString& token) { return token == "bench"; });
            if (node->listen(serverCertificate(), serverKey())) {
                port = node->port();
            }
        }, Qt::BlockingQueuedConnection);
        if (port == 0) {
            throw std::runtime_error("relay node did not start");
        }
        int connectedCount = 0;
        for (RelayTransport* transport : {&sender, &receiver}) {
            transport->setSessionId(QStringLiteral("bench-session"));
            transport->setRelayToken(QStringLiteral("bench"));
            QObject::connect(transport, &RelayTransport::connected, [&connectedCount] { ++connectedCount; });
            transport->connect("localhost", port);
        }
        runUntil([&] { return connectedCount == 2; });
        QObject::disconnect(&sender, &RelayTransport::connected, nullptr, nullptr);
        QObject::disconnect(&receiver, &RelayTransport::connected, nullptr, nullptr);
    }

    ~RelayPath()
    {
        sender.disconnect();
        receiver.disconnect();
        QMetaObject::invokeMethod(&context, [this] { delete node; }, Qt::BlockingQueuedConnection);
        nodeThread.quit();
        nodeThread.wait();
    }

    double transfer(qint64 total, const QByteArray& message)
    {
        Pump pump(total, message.size(), [&] {
            sender.send(ChannelType::Video, reinterpret_cast<const std::uint8_t*>(message.constData()),
                        std::size_t(message.size()));
        });
        const auto connection = QObject::connect(&receiver, &RelayTransport::dataReceived,
                                                 [&](ChannelType, const QByteArray& data) { pump.onReceived(data.size()); });
        const double seconds = pump.run();
        QObject::disconnect(connection);
        return seconds;
    }

private:
    QThread nodeThread;
    QObject context;
    TestRelayNode* node = nullptr; // lives on nodeThread
    quint16 port = 0;
    RelayTransport sender;
    RelayTransport receiver;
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
        runUntil([&] { return client.isEncrypted() && server.accepted && server.accepted->isEncrypted(); });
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
std::map<std::pair<bool, qint64>, double> bestMiBPerSecond; // (relay?, message size) → MiB/s

template <class Path>
void transferBench(benchmark::State& state, Path& path, bool relay)
{
    const qint64 messageSize = state.range(0);
    const QByteArray message(messageSize, 'k');
    double seconds = 0;
    for (auto _ : state) {
        const double elapsed = path.transfer(BytesPerIteration, message);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    const double bytes = double(BytesPerIteration) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    // Other work on the machine only ever slows a run down, so the best run is the fairest figure.
    double& best = bestMiBPerSecond[{relay, messageSize}];
    best = std::max(best, bytes / seconds / (1024.0 * 1024.0));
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
                ->Arg(size)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
            benchmark::RegisterBenchmark(("RelayTransport" + suffix).c_str(),
                                         [](benchmark::State& state) { transferBench(state, *relayPath, true); })
                ->Arg(size)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    // The client sides trust the run-time test CA; verification stays on.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(TestPki::shared().caPem));
    QSslConfiguration::setDefaultConfiguration(config);

    relayPath = std::make_unique<RelayPath>();
    plainPath = std::make_unique<PlainPath>();
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const qint64 size : MessageSizes) {
        const auto relay = bestMiBPerSecond.find({true, size});
        const auto plain = bestMiBPerSecond.find({false, size});
        if (relay != bestMiBPerSecond.end() && plain != bestMiBPerSecond.end()) {
            std::printf("%5lld KiB messages: relay %8.1f MiB/s, plain TLS %8.1f MiB/s (best runs), ratio %.2f (goal >= 0.80)\n",
                        size / 1024, relay->second, plain->second, relay->second / plain->second);
        }
    }
    plainPath.reset();
    relayPath.reset();
    return 0;
}
