#include "platform/FsIdentityScope.h"

#include "core/Logging.h"

#include <spdlog/spdlog.h>

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivanto {

namespace {

// setfsuid() and setfsgid() report no error; asking with an invalid id (-1) changes nothing and returns the
// id in force, which is how their effect is checked.
constexpr auto QueryId = static_cast<uid_t>(-1);

uid_t currentFsuid()
{
    return static_cast<uid_t>(::setfsuid(QueryId));
}

gid_t currentFsgid()
{
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

// The raw system call sets the calling thread's groups only.
bool setThreadGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool threadGroups(std::vector<gid_t>& groups)
{
    const int count = ::getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0) {
        return false;
    }
    groups.resize(static_cast<std::size_t>(got));
    return true;
}

struct Account {
    gid_t gid = 0;
    std::vector<gid_t> groups; // the primary group included
};

std::optional<Account> lookUp(uid_t user)
{
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr) {
        spdlog::warn("FsIdentityScope: no account for uid {}", user);
        return std::nullopt;
    }
    Account account;
    account.gid = entry.pw_gid;
    int count = 32;
    for (;;) {
        account.groups.resize(static_cast<std::size_t>(count));
        const int previous = count;
        if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) >= 0) {
            account.groups.resize(static_cast<std::size_t>(count));
            return account;
        }
        if (count <= previous) {
            spdlog::warn("FsIdentityScope: cannot read the groups of uid {}", user);
            return std::nullopt;
        }
    }
}

[[noreturn]] void restoreFailed(const char* step)
{
    // The thread would go on with another identity than the service's; nothing after that can be trusted.
    // Not to the log: the thread may still have the user's rights, which cannot rotate it.
    std::fprintf(stderr, "FsIdentityScope: restoring the thread's %s failed\n", step);
    std::abort();
}

} // namespace

FsIdentityScope::FsIdentityScope(std::optional<uid_t> user)
{
    if (!user) {
        spdlog::warn("FsIdentityScope: no desktop user to act as");
        return;
    }
    acting = enter(*user);
}

bool FsIdentityScope::enter(uid_t user)
{
    if (user == ::geteuid()) {
        return true; // the service's own rights, with its own groups
    }
    if (::geteuid() != 0) {
        spdlog::warn("FsIdentityScope: not root, cannot act as uid {}", user);
        return false;
    }
    std::optional<Account> account = lookUp(user);
    if (!account) {
        return false;
    }
    // The service's own group (the unit's Group=) opens its log and its shared-memory segments: acting with
    // it, a peer could fetch them. A user whose primary group it is has no fs gid to act with.
    const gid_t serviceGroup = ::getegid();
    if (account->gid == serviceGroup) {
        spdlog::warn("FsIdentityScope: the primary group of uid {} is the service's own group {}", user, serviceGroup);
        return false;
    }
    std::erase(account->groups, serviceGroup);
    if (!threadGroups(savedGroups)) {
        spdlog::warn("FsIdentityScope: cannot read the thread's groups: {}", std::strerror(errno));
        return false;
    }
    savedFsuid = currentFsuid();
    savedFsgid = currentFsgid();

    if (!setThreadGroups(account->groups)) {
        spdlog::warn("FsIdentityScope: setgroups for uid {} failed: {}", user, std::strerror(errno));
        return false;
    }
    switched = true;
    mark.emplace();
    // From here the failures are logged once the destructor has restored the thread.
    ::setfsgid(account->gid);
    if (currentFsgid() != account->gid) {
        logOutsideUserIdentity(spdlog::level::warn, fmt::format("FsIdentityScope: setfsgid({}) failed", account->gid));
        return false;
    }
    ::setfsuid(user);
    if (currentFsuid() != user) {
        logOutsideUserIdentity(spdlog::level::warn, fmt::format("FsIdentityScope: setfsuid({}) failed", user));
        return false;
    }
    return true;
}

FsIdentityScope::~FsIdentityScope()
{
    if (!switched) {
        return;
    }
    if (currentFsuid() != savedFsuid) {
        ::setfsuid(savedFsuid);
        if (currentFsuid() != savedFsuid) {
            restoreFailed("fs uid");
        }
    }
    if (currentFsgid() != savedFsgid) {
        ::setfsgid(savedFsgid);
        if (currentFsgid() != savedFsgid) {
            restoreFailed("fs gid");
        }
    }
    if (!setThreadGroups(savedGroups)) {
        restoreFailed("groups");
    }
    mark.reset();
}

} // namespace kivanto
