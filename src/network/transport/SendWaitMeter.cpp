#include "network/transport/SendWaitMeter.h"

#include <algorithm>
#include <vector>

namespace kivanto {

namespace {

using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

} // namespace

void SendWaitMeter::reset()
{
    *this = SendWaitMeter();
}

void SendWaitMeter::sample(Clock::time_point now, const ITransport::SendProgress& progress)
{
    if (progress.taken < lastTaken) {
        reset(); // a new connection
    }
    lastSample = now;
    inFlight = progress.inFlight;
    unsent = progress.unsent;
    const bool acknowledged = progress.taken != lastTaken;
    lastTaken = progress.taken;
    roundTrip = progress.roundTrip;
    base = progress.leastRoundTrip;
    if (acknowledged || inFlight == 0 || !lastProgress) {
        lastProgress = now;
    }
    const auto silentFor = std::max<Clock::duration>(StallAfter, 2 * roundTrip.value_or(0us));
    isStalled = inFlight > 0 && now - *lastProgress > silentFor;
    measure(now, acknowledged);
}

void SendWaitMeter::measure(Clock::time_point now, bool acknowledged)
{
    while (!rates.empty() && now - rates.front().at > RateMemory) {
        lastRate = rates.front().bytesPerSecond;
        rates.pop_front();
    }
    if (!queueAlongThePath()) {
        lastUnqueued = now;
    }
    // What the link took lately, idle moments and all, it takes at least: a sender that waits for room by this measure
    // learns a first rate even when what it hands over never keeps the link busy for long.
    taken.push_back({now, lastTaken});
    while (taken.size() > 2 && now - taken[1].at >= MinBusySpan) {
        taken.pop_front();
    }
    if (!isStalled && !rateIsCapacity() && now - taken.front().at >= FirstBusySpan) {
        const double atLeast = double(lastTaken - taken.front().taken) / Seconds(now - taken.front().at).count();
        if (const std::optional<double> known = bytesPerSecond(); atLeast > 0.0 && (!known || atLeast > *known)) {
            sinceRaised = Rate{now, atLeast};
        }
    }
    if (isStalled || bytesInFront() <= AcknowledgedAtOnce) {
        busy.clear();
        return;
    }
    // Only the moments an acknowledgement arrived time the link: between them nothing is known.
    if (acknowledged) {
        busy.push_back({now, lastTaken});
    }
    while (busy.size() > 1 && busy[1].at <= now - Window) {
        busy.pop_front();
    }
    if (busy.size() < 2) {
        return;
    }
    // What came with the first acknowledgement kept was taken before it: from there to the last. Of the stretch,
    // the part since a queue stands along the path is the link's rate, once long enough; the whole of it, without
    // one, only what the link took at least.
    const Clock::duration needed = rateIsCapacity() ? MinBusySpan : FirstBusySpan;
    const auto rate = [this](const Point& from) {
        return double(busy.back().taken - from.taken) / Seconds(busy.back().at - from.at).count();
    };
    const auto queued =
        lastUnqueued ? std::find_if(busy.begin(), busy.end(), [this](const Point& p) { return p.at > *lastUnqueued; })
                     : busy.begin();
    if (queued != busy.end() && busy.back().at - queued->at >= needed) {
        rates.push_back({now, rate(*queued)});
        lastFull = now;
        sinceRaised.reset();
        return;
    }
    if (busy.back().at - busy.front().at < needed) {
        return;
    }
    const double measured = rate(busy.front());
    if (const std::optional<double> known = bytesPerSecond(); !known || measured > *known) {
        sinceRaised = Rate{now, measured};
    }
}

bool SendWaitMeter::rateIsCapacity() const
{
    return lastFull && !sinceRaised && *lastSample - *lastFull <= CapacityMemory;
}

bool SendWaitMeter::queueAlongThePath() const
{
    if (!roundTrip || !base) {
        return false;
    }
    return *roundTrip - *base >= std::max<std::chrono::microseconds>(QueueAboveBase, *base / 4);
}

std::optional<double> SendWaitMeter::bytesPerSecond() const
{
    std::optional<double> measured = lastRate;
    if (!rates.empty()) {
        std::vector<double> values;
        values.reserve(rates.size());
        for (const Rate& r : rates) {
            values.push_back(r.bytesPerSecond);
        }
        const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        measured = *middle;
    }
    if (sinceRaised && (!measured || sinceRaised->bytesPerSecond > *measured)) {
        return sinceRaised->bytesPerSecond;
    }
    return measured;
}

std::uint64_t SendWaitMeter::bytesInFront(std::uint64_t extraBytes) const
{
    const std::uint64_t handed = inFlight + unsent + extraBytes;
    const std::optional<double> rate = bytesPerSecond();
    const auto onThePath = rate && base ? std::uint64_t(*rate * Seconds(*base).count()) : std::uint64_t(0);
    return handed > onThePath ? handed - onThePath : 0;
}

std::optional<std::chrono::milliseconds> SendWaitMeter::wait(std::uint64_t extraBytes) const
{
    const std::optional<double> rate = bytesPerSecond();
    if (!rate || *rate <= 0.0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(double(bytesInFront(extraBytes)) / *rate));
}

} // namespace kivanto
