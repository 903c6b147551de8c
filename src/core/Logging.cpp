#include "core/Logging.h"

#include <spdlog/spdlog.h>

namespace kivanto {

std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                                              const std::string& name, spdlog::level::level_enum flushLevel)
{
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(flushLevel);
    spdlog::set_default_logger(logger);
    return logger;
}

} // namespace kivanto
