#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace kivanto {

// Makes one logger over the given sinks the process-wide default that every class writes to through
// spdlog's free functions. Keeps spdlog's default line pattern. Call once, early in main, before other
// threads exist; a later call replaces the logger (tests use this to capture lines). Messages at `flushLevel`
// and above are flushed at once, so they reach the file even if the process dies right after.
std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                                              const std::string& name = "kivanto",
                                              spdlog::level::level_enum flushLevel = spdlog::level::warn);

} // namespace kivanto
