#include "platform/FsIdentityScope.h"

#include <spdlog/spdlog.h>

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
    spdlog::critical("FsIdentityScope: restoring the thread's {} failed", step);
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
    if (::geteuid() != 0) {
        if (user == ::geteuid()) {
            return true;
        }
        spdlog::warn("FsIdentityScope: not root, cannot act as uid {}", user);
        return false;
    }
    const std::optional<Account> account = lookUp(user);
    if (!account) {
        return false;
    }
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
    ::setfsgid(account->gid);
    if (currentFsgid() != account->gid) {
        spdlog::warn("FsIdentityScope: setfsgid({}) failed", account->gid);
        return false; // the destructor restores the groups
    }
    ::setfsuid(user);
    if (currentFsuid() != user) {
        spdlog::warn("FsIdentityScope: setfsuid({}) failed", user);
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
}

} // namespace kivanto
