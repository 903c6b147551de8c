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
// The logger writes nothing from a thread that holds a UserIdentityMark.
std::shared_ptr<spdlog::logger> installLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                                              const std::string& name = "kivanto",
                                              spdlog::level::level_enum flushLevel = spdlog::level::warn);

// While one lives, the calling thread acts on the file system as another user (FsIdentityScope holds one).
// Nothing may be logged then: a line that crosses the log file's size limit rotates it, and the rename and
// reopen in the log folder, refused to that user, leave the sink closed for every later line. So the logger
// of installLogger writes no line of a marked thread, and a debug build aborts at one: it is a bug. Code that
// runs while the thread is marked hands its lines to logOutsideUserIdentity instead. Create and destroy it on
// one thread; marks nest.
class UserIdentityMark {
public:
    UserIdentityMark();
    // The thread's last mark logs the lines kept meanwhile.
    ~UserIdentityMark();
    UserIdentityMark(const UserIdentityMark&) = delete;
    UserIdentityMark& operator=(const UserIdentityMark&) = delete;

    // True when the calling thread holds a mark.
    static bool isSet() noexcept;
};

// Logs the line at once, or, on a marked thread, when its last mark has ended.
void logOutsideUserIdentity(spdlog::level::level_enum level, std::string text);

} // namespace kivanto
