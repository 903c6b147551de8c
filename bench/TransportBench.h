#pragma once

// Pieces shared by the transport benchmarks: an event-loop wait, a sender pump that keeps a bounded amount in
// flight, and two relay transports joined through a test relay node that runs on a thread of its own.

#include "network/RelayTransport.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <functional>

namespace kivanto::test {
class TestRelayNode;
}

namespace kivanto::bench {

// The sender stays at most this far ahead of the receiver: enough to keep both hops of the relay busy, small
// enough that the buffers stay in cache (more in flight slows every path down).
constexpr qint64 InFlightBytes = 4LL * 1024 * 1024;

// Runs the event loop until `done` holds; throws after `timeoutMs`.
void runUntil(const std::function<bool()>& done, int timeoutMs);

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
