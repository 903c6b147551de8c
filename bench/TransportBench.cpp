/*
 * Supports transport throughput benchmarks. Pump sends messages through a callback and keeps at
 * most InFlightBytes ahead of what has been received. It runs a local event loop until the total
 * has arrived, and transferVideo connects it to two transports' video channel. RelayPair creates a
 * test relay node on its own thread and connects two RelayTransports to it before returning.
 */
#include "TransportBench.h"

#include "backend/TestRelayNode.h"
#include "support/TestPki.h"
#include "support/WaitFor.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslKey>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kivanto::bench {

// A size is printed only when both the measured (true) and reference (false) runs exist. Example:
// 65536-byte messages print as 64 KiB.
void printRatios(const BestRuns& best, std::span<const qint64> messageSizes, const char* measured,
                 const char* reference, double goal)
{
    for (const qint64 size : messageSizes) {
        const auto a = best.find({true, size});
        const auto b = best.find({false, size});
        if (a != best.end() && b != best.end()) {
            std::printf("%5lld KiB messages: %s %8.1f MiB/s, %s %8.1f MiB/s (best runs), ratio %.2f (goal >= %.2f)\n",
                        size / 1024, measured, a->second, reference, b->second, a->second / b->second, goal);
        }
    }
}

void runUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (!test::waitFor(done, std::chrono::milliseconds(timeoutMs))) {
        throw std::runtime_error("benchmark set-up timed out");
    }
}

double transferVideo(ITransport& sender, ITransport& receiver, qint64 total, const QByteArray& message)
{
    // Each send copies nothing of its own; it passes the whole message on the video channel.
    Pump pump(total, message.size(), [&] {
        sender.send(ChannelType::Video, reinterpret_cast<const std::uint8_t*>(message.constData()),
                    std::size_t(message.size()));
    });
    const auto connection =
        QObject::connect(&receiver, &ITransport::dataReceived, [&](ChannelType channel, const QByteArray& data) {
            // Only video bytes count, so data on other channels cannot end the transfer.
            if (channel == ChannelType::Video) {
                pump.onReceived(data.size());
            }
        });
    const double seconds = pump.run();
    // The lambda holds `pump` by reference, and `pump` dies when this function returns.
    QObject::disconnect(connection);
    return seconds;
}

Pump::Pump(qint64 total, qint64 messageSize, std::function<void()> sendOne)
    : total(total)
    , messageSize(messageSize)
    , sendOne(std::move(sendOne))
{
}

void Pump::onReceived(qint64 bytes)
{
    // The sender is topped up on each arrival, so the window refills as data comes in.
    received += bytes;
    topUp();
    if (received >= total && loop) {
        loop->quit();
    }
}

double Pump::run()
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop eventLoop;
    loop = &eventLoop;
    topUp();
    // If every byte already arrived during the first top-up, nothing would quit the loop, so it is
    // not started.
    if (received < total) {
        eventLoop.exec();
    }
    loop = nullptr;
    return double(clock.nsecsElapsed()) / 1e9;
}

void Pump::topUp()
{
    // Example: total 10 MiB in 3 MiB messages sends 4 messages (12 MiB), because `sent` grows by
    // whole messages.
    while (sent < total && sent - received < InFlightBytes) {
        sendOne();
        sent += messageSize;
    }
}

RelayPair::RelayPair(int setupTimeoutMs)
{
    // Moving `context` to the node thread makes the lambda below run there, so the node is created
    // on that thread. The blocking call makes `port` readable once it returns.
    context.moveToThread(&nodeThread);
    nodeThread.start();
    QMetaObject::invokeMethod(
        &context,
        [this] {
            // Only the token "bench" is accepted; the session id is ignored.
            node = new test::TestRelayNode([](const QString&, const QString& token) { return token == "bench"; });
            if (node->listen(QSslCertificate(test::TestPki::shared().server.certificatePem),
                             QSslKey(test::TestPki::shared().server.privateKeyPem, QSsl::Ec))) {
                port = node->port();
            }
        },
        Qt::BlockingQueuedConnection);
    // A port of 0 means listen failed.
    if (port == 0) {
        throw std::runtime_error("relay node did not start");
    }
    int connectedCount = 0;
    for (RelayTransport* transport : {&first, &second}) {
        transport->setSessionId(QStringLiteral("bench-session"));
        transport->setRelayToken(QStringLiteral("bench"));
        QObject::connect(transport, &RelayTransport::connected, [&connectedCount] { ++connectedCount; });
        transport->connect("localhost", port);
    }
    runUntil([&] { return connectedCount == 2; }, setupTimeoutMs);
    // The connected lambdas capture the local `connectedCount`, so they are removed before the
    // constructor returns.
    QObject::disconnect(&first, &RelayTransport::connected, nullptr, nullptr);
    QObject::disconnect(&second, &RelayTransport::connected, nullptr, nullptr);
}

RelayPair::~RelayPair()
{
    first.disconnect();
    second.disconnect();
    // The node is deleted on its own thread, and the call blocks until that is done, before the
    // thread is stopped and joined.
    QMetaObject::invokeMethod(
        &context, [this] { delete node; }, Qt::BlockingQueuedConnection);
    nodeThread.quit();
    nodeThread.wait();
}

} // namespace kivanto::bench
