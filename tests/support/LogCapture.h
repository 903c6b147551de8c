#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivanto::test {

// Replaces the process-wide logger for its lifetime and records each message (without the pattern's
// time stamp and level) together with its level. Restores the previous logger when destroyed.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        spdlog::log_clock::time_point time{};
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    // True when some line contains `fragment` anywhere, at any level.
    bool mentions(const std::string& fragment) const;
    // Lines that start with `prefix` (most log lines have a fixed head and a variable tail).
    std::vector<std::string> textsStartingWith(const std::string& prefix) const;
    int countStartingWith(const std::string& prefix) const;
    bool hasLineStartingWith(const std::string& prefix) const;
    bool hasLineStartingWith(spdlog::level::level_enum level, const std::string& prefix) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

} // namespace kivanto::test
