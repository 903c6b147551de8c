// Preloaded into kivanto-service by glass_to_glass_bench (LD_PRELOAD). The service logs at info, fixed, and the bench
// needs the per-frame "Stage" lines it writes at debug: every level the program sets through spdlog is lowered to
// debug, no further. Nothing else of the program changes.

#include <spdlog/common.h>

#include <dlfcn.h>

#include <algorithm>

namespace {

using Level = spdlog::level::level_enum;

constexpr const char* GlobalSetLevel = "_ZN6spdlog9set_levelENS_5level10level_enumE";
constexpr const char* LoggerSetLevel = "_ZN6spdlog6logger9set_levelENS_5level10level_enumE";

Level lowered(Level level)
{
    return std::min(level, spdlog::level::debug);
}

} // namespace

// spdlog::set_level and spdlog::logger::set_level, found by their symbol names ahead of the library's own.
void benchSetLevel(Level level) __asm__("_ZN6spdlog9set_levelENS_5level10level_enumE");
void benchLoggerSetLevel(void* logger, Level level) __asm__("_ZN6spdlog6logger9set_levelENS_5level10level_enumE");

void benchSetLevel(Level level)
{
    static const auto real = reinterpret_cast<void (*)(Level)>(dlsym(RTLD_NEXT, GlobalSetLevel));
    if (real != nullptr) {
        real(lowered(level));
    }
}

void benchLoggerSetLevel(void* logger, Level level)
{
    static const auto real = reinterpret_cast<void (*)(void*, Level)>(dlsym(RTLD_NEXT, LoggerSetLevel));
    if (real != nullptr) {
        real(logger, lowered(level));
    }
}
