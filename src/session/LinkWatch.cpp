#include "session/LinkWatch.h"

#include "network/transport/ITransport.h"

#include <algorithm>
#include <utility>

namespace kivanto {

LinkWatch::LinkWatch(TransportSource transport, QObject* parent)
    : LinkWatch(std::move(transport), Options{}, parent)
{
}

LinkWatch::LinkWatch(TransportSource transport, Options options, QObject* parent)
    : QObject(parent)
    , source(std::move(transport))
    , options(std::move(options))
{
    if (this->options.tick.count() > 0) {
        ticker.setInterval(this->options.tick);
        ticker.setTimerType(Qt::PreciseTimer);
        connect(&ticker, &QTimer::timeout, this, [this] {
            sample();
            emit sampled();
        });
        ticker.start();
    }
}

void LinkWatch::sample()
{
    const ITransport* link = source();
    if (link != sampledTransport) {
        // Another connection: what was learnt of the last one says nothing of it.
        estimate.reset();
        sampledTransport = link;
    }
    const std::optional<ITransport::SendProgress> progress = link ? link->sendProgress() : std::nullopt;
    isMeasured = progress.has_value();
    if (progress) {
        estimate.sample(options.clock(), *progress);
    }
}

bool LinkWatch::roomForBulk()
{
    bulkWanted = options.clock();
    // What the transfer handed over since the last tick counts already.
    sample();
    if (!isMeasured) {
        return true;
    }
    const std::optional<std::chrono::milliseconds> wait = estimate.wait();
    // Until the link's rate is known, one chunk at a time: what the link holds beyond what it always holds.
    return wait ? *wait < BulkBound : estimate.bytesInFront() <= SendWaitMeter::AcknowledgedAtOnce;
}

std::size_t LinkWatch::chunkBytes(std::size_t largest) const
{
    const std::optional<double> rate = isMeasured ? estimate.bytesPerSecond() : std::nullopt;
    if (!rate) {
        return largest;
    }
    const auto fitting = std::size_t(*rate * std::chrono::duration<double>(BulkBound).count());
    return std::clamp(fitting, std::min(MinChunkBytes, largest), largest);
}

bool LinkWatch::sharedWithBulk() const
{
    return bulkWanted && options.clock() - *bulkWanted < SharingFor;
}

} // namespace kivanto
