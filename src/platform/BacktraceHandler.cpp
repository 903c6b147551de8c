#include "platform/BacktraceHandler.h"

#include <spdlog/spdlog.h>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kivanto::platform {

namespace {

constexpr int BacktraceDepth = 64; // return addresses
// The handler logs and allocates, which blocks for good when the fault hit the allocator or the logger while
// it held its lock. Then SIGALRM ends the process after this long instead of the service manager's watchdog.
constexpr unsigned CrashPathLimitSeconds = 5;

constexpr std::array HandledSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_installed{false};

void dumpAndDie(int sig, siginfo_t* info, void* /*context*/)
{
    ::alarm(CrashPathLimitSeconds);

    std::array<void*, BacktraceDepth> frames{};
    const int captured = ::backtrace(frames.data(), BacktraceDepth);
    const void* address = info != nullptr ? info->si_addr : nullptr;
    spdlog::critical("FATAL: caught signal {} ({}) at address {}", sig, ::strsignal(sig), fmt::ptr(address));
    if (captured > 0) {
        if (char** symbols = ::backtrace_symbols(frames.data(), captured)) {
            for (int i = 0; i < captured; ++i) {
                spdlog::critical("  #{:2d} {}", i, symbols[i]);
            }
            std::free(symbols);
        }
    }
    if (auto logger = spdlog::default_logger_raw()) {
        logger->flush();
    }
    // The disposition was reset on entry: the signal now takes its default effect.
    ::raise(sig);
}

} // namespace

void installBacktraceHandler()
{
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) {
        return;
    }
    // The first backtrace() loads the unwinder (dlopen, malloc); done here, outside signal context.
    std::array<void*, 1> warmUp{};
    (void)::backtrace(warmUp.data(), static_cast<int>(warmUp.size()));

    struct sigaction action {};
    action.sa_sigaction = dumpAndDie;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int sig : HandledSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            spdlog::warn("installBacktraceHandler: failed to install handler for signal {}: {}", sig,
                         std::strerror(errno));
        }
    }
    spdlog::debug("Backtrace handler installed (SIGSEGV/SIGABRT/SIGBUS/SIGFPE/SIGILL)");
}

} // namespace kivanto::platform
