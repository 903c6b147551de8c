#pragma once

#include "core/UniqueFd.h"

#include <QString>

namespace kivanto {

// One desktop client per user: an exclusive flock on an empty file, taken before the log file is opened so a second
// start never truncates the running instance's log. The descriptor stays open while the lock is wanted.
class InstanceLock {
public:
    enum class Outcome {
        Held,          // this process holds the lock
        Unlocked,      // the file could not be opened (not a link): runs on without protection
        HeldElsewhere, // another instance runs: end silently with 0
        Refused,       // the file could be under someone else's control: warning logged, end with 1
    };

    // $XDG_RUNTIME_DIR/kivanto.lock when that folder is ours and private (mode & 077 == 0, by stat, which follows
    // links), else /tmp/kivanto-<real uid>.lock.
    static QString choosePath();

    // Opens `path` without following a last-element link (mode 0600 when created), checks owner and type, then
    // tries the lock without blocking. The warnings go to whatever logger is the default at the time.
    static InstanceLock acquire(const QString& path);

    Outcome outcome() const { return result; }
    // Closes the descriptor, which releases the lock.
    void release() { fd.reset(); }

private:
    InstanceLock(Outcome outcome, UniqueFd descriptor);

    Outcome result;
    UniqueFd fd;
};

} // namespace kivanto
