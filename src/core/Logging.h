#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <vector>

namespace kivanto {

// Makes one logger over the given sinks the process-wide default that every class writes to through
// spdlog's free functions. Keeps spdlog's default line pattern. Call once, early in main, before other
// threads exist; a later call replaces the logger (tests use this to capture lines).
std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

} // namespace kivanto
