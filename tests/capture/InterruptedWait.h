#pragma once

#include "capture/IScreenCaptureBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kivanto::test {

// With nothing new on the screen: another thread's interruptWait() ends a wait that nothing else would end, and
// one made while nobody waits ends the next wait at once.
inline void expectInterruptEndsTheWait(IScreenCaptureBackend& backend)
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds Never{60}; // a wait that ends is ended by the interruption
    const auto begin = Clock::now();
    std::thread interrupter([&] {
        std::this_thread::sleep_for(100ms);
        backend.interruptWait();
    });
    EXPECT_FALSE(backend.waitForChange(begin + Never));
    interrupter.join();
    EXPECT_LT(Clock::now() - begin, Never / 2);
    backend.interruptWait();
    EXPECT_FALSE(backend.waitForChange(Clock::now() + Never));
}

} // namespace kivanto::test
