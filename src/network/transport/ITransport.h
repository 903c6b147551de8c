#pragma once

#include "core/Limits.h"
#include "network/transport/ChannelType.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivanto {

// Carries the two channels of one session, opaque already-encrypted messages, between the two machines.
//
// Contract for the session engine:
// - `connect` starts the transport; true means the attempt has started. `connected()` follows once both
//   channels can carry data.
// - `send` hands one message to the lower layer and returns at once: true when handed over, false when
//   dropped. Nothing is ever retried. A transport holds at most MaxWaitingBytes of its own not yet taken by
//   the network; a message that would go past it is refused (false, one log line), never queued.
// - Each message sent on a channel arrives at the peer as exactly one `dataReceived` on the same channel,
//   with the same bytes, in the order sent.
// - `disconnected()` announces that an established transport went down; `transportError` carries a
//   human-readable English text.
// - Threads: `connect`, `send`, `isConnected` and `disconnect` are called only on the thread that owns the
//   transport, and every signal is emitted there. No implementation locks; a caller on another thread posts
//   to the owner (a queued hop added to every transport, never a lock in one). A `send` may wait inside the
//   lower layer, and a lock held across it would stall `disconnect` behind it.
// - Signals are emitted from within the transport's own notifications, so a slot called directly must not
//   destroy the transport; defer that with a queued call.
class ITransport : public QObject {
    Q_OBJECT

public:
    // Room for two messages of the largest size with their framing: a full-size one always fits behind what a
    // steady stream keeps waiting.
    static constexpr std::size_t MaxWaitingBytes = 2 * MaxMessageBytes + 1048576;

    using QObject::QObject;
    ~ITransport() override = default;

    virtual bool connect(const std::string& host, std::uint16_t port) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    virtual bool send(ChannelType channel, const std::uint8_t* data, std::size_t size) = 0;
    // Messages of a channel waiting on this side: handed to `send` and not yet taken by the lower layer, and
    // arrived but not yet delivered. 0 where the transport keeps no queue of its own.
    virtual std::size_t waitingToSend(ChannelType /*channel*/) const { return 0; }
    virtual std::size_t waitingToDeliver(ChannelType /*channel*/) const { return 0; }
    // During a `dataReceived`: how long its message waited on this side after it arrived. 0 where the
    // transport delivers what arrives at once.
    virtual std::chrono::milliseconds deliveryLag() const { return std::chrono::milliseconds(0); }
    // Bytes this side holds for the channel and has not yet handed to the network; where both channels share
    // one connection, what that connection holds.
    virtual std::size_t bytesWaitingToSend(ChannelType /*channel*/) const { return 0; }

    // What this side handed over and where it is, both channels together, in bytes as the layer that tells counts
    // them: acknowledged by the receiving end (the peer, or the relay node), on its way over the network, or not yet
    // sent. And the connection's round trip as the sending layer measures it: smoothed, and the least one sample
    // took over the last minutes (the path's own, without a queue), both nothing until measured.
    struct SendProgress {
        std::uint64_t taken = 0;    // acknowledged since the connection began
        std::uint64_t inFlight = 0; // sent, not yet acknowledged
        std::uint64_t unsent = 0;   // handed to `send`, not yet sent: our queues and the sending layer's buffers
        std::optional<std::chrono::microseconds> roundTrip;
        std::optional<std::chrono::microseconds> leastRoundTrip;

        std::uint64_t waiting() const { return inFlight + unsent; }
    };
    // Nothing where the transport cannot tell.
    virtual std::optional<SendProgress> sendProgress() const { return std::nullopt; }

signals:
    void connected();
    void disconnected();
    void dataReceived(kivanto::ChannelType channel, const QByteArray& data);
    void transportError(const QString& error);
};

} // namespace kivanto
