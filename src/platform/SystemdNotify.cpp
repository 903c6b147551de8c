#include "platform/SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace kivanto::platform {

void notifySystemd(const char* state)
{
    // Deliberately not gated on sd_booted(): a service manager in a container or a test sink still listens.
    (void)sd_notify(0, state);
}

std::optional<std::chrono::milliseconds> watchdogPingInterval(const char* watchdogUsec)
{
    if (watchdogUsec == nullptr) {
        return std::nullopt;
    }
    const char* end = watchdogUsec + std::strlen(watchdogUsec);
    std::int64_t usec = 0;
    const auto [stop, error] = std::from_chars(watchdogUsec, end, usec);
    if (error != std::errc{} || stop != end || usec <= 0) {
        return std::nullopt;
    }
    // QTimer takes an int of milliseconds.
    const std::int64_t interval = usec / 2000;
    return std::chrono::milliseconds(interval > INT_MAX ? INT_MAX : interval);
}

} // namespace kivanto::platform
