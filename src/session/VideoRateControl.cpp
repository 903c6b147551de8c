#include "session/VideoRateControl.h"

#include <algorithm>

namespace kivanto {

namespace {

using namespace std::chrono_literals;

constexpr double Headroom = 0.65; // of the link's rate: room for the control channel and for the rate's own error
// What waits past the bound should be gone within this: the more waits, the less the video may add meanwhile.
constexpr auto DrainTime = 2000ms;
constexpr double Cut = 0.8; // of the limit, when a limit in force for a while did not make the wait shrink
constexpr auto CutAfter = 1000ms;
// The agent follows a new limit within a frame or two.
constexpr auto DecreaseGap = 300ms;
constexpr auto KeepUpBeforeRaise = 1000ms;
constexpr auto RaiseGap = 1000ms;
constexpr double RaiseFactor = 1.15;
// Of the limit: only a video that needed its limit learns whether the link takes more.
constexpr double UsedEnough = 0.7;

} // namespace

VideoRateControl::VideoRateControl(int sessionKbps)
    : sessionKbps(std::max(sessionKbps, MinimumKbps))
{
}

std::optional<int> VideoRateControl::update(const Reading& reading)
{
    if (!reading.wait || !reading.linkBytesPerSecond) {
        keepingUpSince.reset();
        return std::nullopt;
    }
    const std::chrono::milliseconds wait = *reading.wait;
    const double linkKbps = *reading.linkBytesPerSecond * 8.0 / 1000.0;
    const bool settled = !lastChange || reading.now - *lastChange >= DecreaseGap;
    const auto change = [&](double kbps) -> std::optional<int> {
        const int chosen = std::max(MinimumKbps, int(kbps));
        limit = chosen >= sessionKbps ? 0 : chosen;
        lastChange = reading.now;
        waitAtChange = wait;
        return limit;
    };
    // What the video may take of the link: all it can, or its part beside a file transfer.
    const double partKbps = linkKbps * Headroom * (reading.sharing ? SharedPart : 1.0);
    if (reading.sharing && reading.linkFull && settled && (limit == 0 || limit > int(partKbps) + 1)
        && partKbps < sessionKbps) {
        keepingUpSince.reset();
        return change(partKbps);
    }

    if (wait > Bound / 2) {
        keepingUpSince.reset();
        // Without a queue along the path what waits is held back by the sender's own window (a connection starting,
        // or back from a loss), not by the link: it goes within round trips, and the rate known is not the link's.
        if (!settled || !reading.linkFull) {
            return std::nullopt;
        }
        // Past the bound, what the video adds while the rest drains is less the more there is to drain.
        const double drained =
            wait > Bound ? std::max(0.0, 1.0 - double(wait.count()) / double(DrainTime.count())) : 1.0;
        double proposed = partKbps * drained;
        if (limit != 0 && reading.now - *lastChange >= CutAfter && wait >= waitAtChange) {
            proposed = std::min(proposed, limit * Cut);
        }
        // A link that takes more than the session asks for is not what makes the video wait.
        if (std::max(double(MinimumKbps), proposed) >= (limit != 0 ? double(limit) : double(sessionKbps))) {
            return std::nullopt;
        }
        return change(proposed);
    }
    if (wait > Bound / 4) {
        keepingUpSince.reset();
        return std::nullopt;
    }
    if (limit == 0 || !settled) {
        return std::nullopt;
    }
    // Drained: back up to what the link was measured to take, at once.
    if (limit < int(partKbps) - 1) {
        keepingUpSince.reset();
        return change(partKbps);
    }
    if (!keepingUpSince) {
        keepingUpSince = reading.now;
    }
    if (reading.now - *keepingUpSince < KeepUpBeforeRaise || reading.now - *lastChange < RaiseGap
        || reading.videoBytesPerSecond * 8.0 / 1000.0 < UsedEnough * limit) {
        return std::nullopt;
    }
    // Alone on a link not seen full lately the video may find that it takes more than was measured; beside a transfer
    // it keeps to its part.
    const double ceiling = reading.sharing ? partKbps : reading.linkFull ? linkKbps : double(sessionKbps);
    if (limit >= int(ceiling)) {
        return std::nullopt;
    }
    return change(std::min(limit * RaiseFactor + 1.0, ceiling));
}

} // namespace kivanto
