#include "ipc/client/EncodeBudget.h"

#include <algorithm>

namespace kivanto {

namespace {

using Microseconds = std::chrono::microseconds;

// kbit/s for a stretch of time, in bits (1 kbit/s is 1 bit a millisecond).
std::int64_t bitsOver(int kbps, Microseconds span)
{
    return std::int64_t(kbps) * span.count() / 1000;
}

} // namespace

void EncodeBudget::setLimit(int kbps, Clock::time_point now)
{
    const bool fresh = limitKbps == 0;
    refill(now);
    limitKbps = std::max(kbps, 0);
    // A limit that changes keeps what the frames before it used: a new room with every change would let the video
    // past the limit exactly while the link needs it to use less.
    const std::int64_t most = bitsOver(limitKbps, Burst);
    bits = fresh ? most : std::clamp(bits, -bitsOver(limitKbps, MaxPause), most);
    refilledAt = now;
}

void EncodeBudget::refill(Clock::time_point now)
{
    if (now <= refilledAt) {
        return;
    }
    bits = std::min(bits + bitsOver(limitKbps, std::chrono::duration_cast<Microseconds>(now - refilledAt)),
                    bitsOver(limitKbps, Burst));
    refilledAt = now;
}

std::chrono::milliseconds EncodeBudget::wait(Clock::time_point now)
{
    if (limitKbps == 0) {
        return std::chrono::milliseconds(0);
    }
    refill(now);
    return std::chrono::ceil<std::chrono::milliseconds>(bits >= 0 ? Microseconds(0)
                                                                  : Microseconds(-bits * 1000 / limitKbps));
}

void EncodeBudget::spent(std::size_t bytes, Clock::time_point now)
{
    if (limitKbps == 0) {
        return;
    }
    refill(now);
    bits = std::max(bits - std::int64_t(bytes) * 8, -bitsOver(limitKbps, MaxPause));
}

} // namespace kivanto
