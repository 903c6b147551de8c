/*
 * Swaps in a logger whose only sink is a recording one for the capture's lifetime, then answers
 * every query over a copy of what was recorded. Each query takes a snapshot under the sink's mutex
 * and searches it, so checks can run while other threads still log. clear() empties the record and
 * leaves the installed logger in place, so later messages are still caught.
 */
#include "support/LogCapture.h"

#include "core/Logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace kivanto::test {

// Keeps each message's raw payload, level and time. base_sink calls sink_it_ with mutex_ already
// held, so snapshot and reset lock that same mutex.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> snapshot()
    {
        std::lock_guard lock(mutex_);
        return recorded;
    }

    void reset()
    {
        std::lock_guard lock(mutex_);
        recorded.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // payload is the message before any pattern is applied, which is why the recorded text has
        // no time stamp or level.
        recorded.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.time});
    }
    void flush_() override {}

private:
    std::vector<Line> recorded;
};

LogCapture::LogCapture()
    : sink(std::make_shared<Sink>())
    , previous(spdlog::default_logger())
{
    // Trace level, so no message is filtered out before it reaches the sink.
    installLogger({sink}, spdlog::level::trace);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    // A copy, so callers can iterate while logging goes on.
    return sink->snapshot();
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const
{
    const auto all = lines();
    // Both the level and the whole text must match; a line that only begins with `text` does not
    // count.
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.level == level && line.text == text; });
}

bool LogCapture::mentions(const std::string& fragment) const
{
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.text.find(fragment) != std::string::npos; });
}

std::vector<std::string> LogCapture::textsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const Line& line : lines()) {
        if (line.text.starts_with(prefix)) {
            out.push_back(line.text);
        }
    }
    return out;
}

int LogCapture::countStartingWith(const std::string& prefix) const
{
    return int(textsStartingWith(prefix).size());
}

bool LogCapture::hasLineStartingWith(const std::string& prefix) const
{
    return countStartingWith(prefix) > 0;
}

bool LogCapture::hasLineStartingWith(spdlog::level::level_enum level, const std::string& prefix) const
{
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.level == level && line.text.starts_with(prefix); });
}

void LogCapture::clear()
{
    sink->reset();
}

} // namespace kivanto::test
