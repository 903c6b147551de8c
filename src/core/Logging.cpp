#include "core/Logging.h"

#include <spdlog/spdlog.h>

namespace kivanto {

std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level)
{
    auto logger = std::make_shared<spdlog::logger>("kivanto", sinks.begin(), sinks.end());
    logger->set_level(level);
    // Warnings must reach the file even if the process dies right after.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    return logger;
}

} // namespace kivanto
