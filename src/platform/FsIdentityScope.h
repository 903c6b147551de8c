#pragma once

#include "core/Logging.h"

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kivanto {

// Makes the calling thread act on the file system as one user for the scope's lifetime, the way a file server
// acts for its clients: the kernel then checks every path the thread opens or looks at (links included) with
// that user's rights, and files it creates belong to that user. Only this thread changes: the supplementary
// groups are set through the raw system call (glibc's setgroups() would change every thread of the process),
// then the fs gid, then the fs uid; the destructor restores them in reverse order. The user's groups are taken
// without the service's own group (the process's effective gid), which would open the service's files.
//
// Fails closed: with no user, a user without an account entry, a user whose primary group is the service's
// own, or a switch that fails, the scope is inactive, the thread's identity is as it was, and the caller
// refuses what it was about to do. Acting as the process's own uid changes nothing. A process that is not
// root cannot switch: there the scope is active only for its own uid.
//
// Descriptors opened inside the scope keep working after it ends; read and write them outside it. Nothing is
// logged inside the scope (UserIdentityMark): hand lines to logOutsideUserIdentity, which logs them when it
// ends. Create and destroy the scope on one thread.
class FsIdentityScope {
public:
    explicit FsIdentityScope(std::optional<uid_t> user);
    ~FsIdentityScope();
    FsIdentityScope(const FsIdentityScope&) = delete;
    FsIdentityScope& operator=(const FsIdentityScope&) = delete;

    // True when the thread now acts as the user.
    bool active() const noexcept { return acting; }
    explicit operator bool() const noexcept { return acting; }

private:
    bool enter(uid_t user);

    bool acting = false;
    bool switched = false; // credentials were changed and must be restored
    std::optional<UserIdentityMark> mark;
    std::vector<gid_t> savedGroups;
    uid_t savedFsuid = 0;
    gid_t savedFsgid = 0;
};

} // namespace kivanto
