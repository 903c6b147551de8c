#pragma once

#include <chrono>
#include <functional>

namespace kivanto::test {

// Runs the Qt event loop until `condition` holds or `timeout` has passed; returns the condition's last
// value. The condition is checked after every batch of events and at least every few milliseconds.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace kivanto::test
