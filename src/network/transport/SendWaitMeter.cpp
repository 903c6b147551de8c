#include "network/transport/SendWaitMeter.h"

#include <algorithm>
#include <vector>

namespace kivanto {

namespace {

using Seconds = std::chrono::duration<double>;

// A link that takes nothing keeps what waits for ever: longer than anything is allowed to wait.
constexpr Seconds Stalled{3600.0};

} // namespace

void SendWaitMeter::sample(Clock::time_point now, const ITransport::SendProgress& progress)
{
    waiting = progress.waiting;
    if (progress.taken < lastTaken) {
        // A new connection counts afresh.
        busy.clear();
    }
    const bool acknowledged = progress.taken != lastTaken;
    lastTaken = progress.taken;
    while (!rates.empty() && now - rates.front().at > RateMemory) {
        lastRate = rates.front().bytesPerSecond;
        rates.pop_front();
    }
    if (progress.waiting <= AcknowledgedAtOnce) {
        busy.clear();
        return;
    }
    // Only the moments an acknowledgement arrived time the link: between them nothing is known.
    if (acknowledged) {
        busy.push_back({now, progress.taken});
    }
    while (busy.size() > 1 && busy[1].at <= now - Window) {
        busy.pop_front();
    }
    if (busy.empty()) {
        return;
    }
    // From the first acknowledgement kept (what came with it was taken before) to the last, or to a while ago
    // when that is later.
    const Seconds span = std::max(busy.back().at, now - AcknowledgementGap) - busy.front().at;
    if (span < (rates.empty() && !lastRate ? FirstBusySpan : MinBusySpan)) {
        return;
    }
    rates.push_back({now, double(busy.back().taken - busy.front().taken) / span.count()});
    // A rate measured over a stretch that ended with acknowledgements that stopped replaces the higher ones: the
    // link is slowing down now, whatever it took before.
    if (busy.back().at < now - AcknowledgementGap) {
        const double slowing = rates.back().bytesPerSecond;
        for (Rate& earlier : rates) {
            earlier.bytesPerSecond = std::min(earlier.bytesPerSecond, slowing);
        }
    }
}

std::optional<double> SendWaitMeter::bytesPerSecond() const
{
    if (rates.empty()) {
        return lastRate;
    }
    std::vector<double> values;
    values.reserve(rates.size());
    for (const Rate& r : rates) {
        values.push_back(r.bytesPerSecond);
    }
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::optional<std::chrono::milliseconds> SendWaitMeter::wait(std::uint64_t extraBytes) const
{
    const std::optional<double> rate = bytesPerSecond();
    if (!rate) {
        return std::nullopt;
    }
    const double bytes = double(waiting + extraBytes);
    const double seconds = *rate > 0.0 ? bytes / *rate : (bytes > 0.0 ? Stalled.count() : 0.0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(std::min(seconds, Stalled.count())));
}

} // namespace kivanto
