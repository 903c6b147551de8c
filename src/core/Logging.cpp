/*
 * Implements the per-thread mark that silences logging while a thread acts as another user. A
 * thread-local counter tracks how many marks the thread holds. GuardedLogger drops any line logged
 * while that counter is nonzero, and a debug build aborts instead. logOutsideUserIdentity queues
 * its lines in a thread-local list, which the last mark's destructor replays through the default
 * logger.
 */
#include "core/Logging.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kivanto {

namespace {

struct KeptLine {
    spdlog::level::level_enum level;
    std::string text;
};

thread_local int marks = 0;
thread_local std::vector<KeptLine> keptLines;

// Checks each line's thread before any sink sees it, so no sink (a rotating file least of all) acts with
// another user's rights.
class GuardedLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (UserIdentityMark::isSet()) {
#ifndef NDEBUG
            std::fprintf(stderr, "kivanto: a line was logged while the thread acts as another user: %.*s\n",
                         static_cast<int>(msg.payload.size()), msg.payload.data());
            std::abort();
#endif
            // In a release build the line is dropped without a trace.
            return;
        }
        spdlog::logger::sink_it_(msg);
    }

    void flush_() override
    {
        if (!UserIdentityMark::isSet()) {
            spdlog::logger::flush_();
        }
    }
};

} // namespace

std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                                              const std::string& name, spdlog::level::level_enum flushLevel)
{
    auto logger = std::make_shared<GuardedLogger>(name, sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(flushLevel);
    spdlog::set_default_logger(logger);
    return logger;
}

UserIdentityMark::UserIdentityMark()
{
    ++marks;
}

UserIdentityMark::~UserIdentityMark()
{
    if (--marks > 0) {
        return;
    }
    // The list is swapped out before it is replayed, and marks is already 0 here, so each line
    // goes straight to the logger.
    for (KeptLine& line : std::exchange(keptLines, {})) {
        spdlog::log(line.level, "{}", line.text);
    }
}

bool UserIdentityMark::isSet() noexcept
{
    return marks > 0;
}

void logOutsideUserIdentity(spdlog::level::level_enum level, std::string text)
{
    if (marks > 0) {
        keptLines.push_back({level, std::move(text)});
        return;
    }
    spdlog::log(level, "{}", text);
}

} // namespace kivanto
