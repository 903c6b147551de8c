#pragma once

#include "network/transport/SendWaitMeter.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kivanto {

class ITransport;

// The session's link as the senders of bulk see it (the Target's video, files either way): the active transport's
// send progress sampled into one SendWaitMeter every Tick while the session streams. A transport other than the one
// sampled last starts the estimate afresh.
//
// Files share the link by time with what must stay prompt. A transfer hands over its next chunk only while less than
// BulkBound of link time stands in front of the link, and its chunks are cut to about that much link time (never
// below MinChunkBytes), so the video, handed over up to its own bound, goes before it, and a message sent behind both
// waits no longer than the video's bound and one chunk. Lives on the session's thread.
class LinkWatch : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    // The session's active transport, or none.
    using TransportSource = std::function<ITransport*()>;

    static constexpr std::chrono::milliseconds Tick{20};
    static constexpr std::chrono::milliseconds BulkBound{100};
    // A chunk's header and sealing cost about 40 bytes: below this they would cost more than a hundredth.
    static constexpr std::size_t MinChunkBytes = 4096;
    // A transfer that wanted room this recently shares the link.
    static constexpr std::chrono::milliseconds SharingFor{1000};

    // What tests inject; the default is production's.
    struct Options {
        std::function<Clock::time_point()> clock = &Clock::now;
        // Samples on a timer of its own this often; with 0 only the owner's calls to sample() do.
        std::chrono::milliseconds tick = Tick;
    };

    explicit LinkWatch(TransportSource transport, QObject* parent = nullptr);
    LinkWatch(TransportSource transport, Options options, QObject* parent = nullptr);

    // Reads the active transport's progress now.
    void sample();
    // The active transport told its progress at the last sample.
    bool measured() const { return isMeasured; }
    const SendWaitMeter& meter() const { return estimate; }
    ITransport* transport() const { return source(); }
    Clock::time_point now() const { return options.clock(); }

    // Whether a transfer may hand over its next chunk now, as the transport tells it now. Where the transport cannot
    // tell what waits, nothing holds it here. Each call counts as a transfer that wants to send.
    bool roomForBulk();
    // The data bytes of a transfer's next chunk: about BulkBound of the link, from MinChunkBytes to `largest`.
    std::size_t chunkBytes(std::size_t largest) const;
    // A transfer wanted to send within SharingFor.
    bool sharedWithBulk() const;

signals:
    // After each sample of the timer's.
    void sampled();

private:
    TransportSource source;
    const Options options;
    QTimer ticker;
    SendWaitMeter estimate;
    const ITransport* sampledTransport = nullptr;
    bool isMeasured = false;
    std::optional<Clock::time_point> bulkWanted;
};

} // namespace kivanto
