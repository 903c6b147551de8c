/*
 * Implements the throw-away group and the per-thread effective group declared in TestGroup.h. The
 * constructor removes groups left by killed runs, then creates a group named from the process id
 * and a counter through runAccountTool and reads back its gid; any failure leaves created false
 * with a reason. ThreadEffectiveGroup calls setresgid as a raw system call, so only the calling
 * thread's effective gid changes, and it restores the previous gid on destruction.
 */
#include "support/TestGroup.h"
#include "support/TestUser.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kivanto::test {

namespace {

// Groups left by test programs that were killed before they could remove them.
void removeGroupsOfEndedRuns()
{
    static const QRegularExpression pattern(QStringLiteral("^kvg(\\d+)x\\d+$"));
    QStringList stale;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(entry->gr_name));
        // Signal 0 only probes for the process: ESRCH means no process has that pid, so a group
        // whose pid is alive, or that this process may not signal, is kept.
        if (match.hasMatch() && ::kill(static_cast<pid_t>(match.captured(1).toInt()), 0) != 0 && errno == ESRCH) {
            stale.append(match.captured(0));
        }
    }
    ::endgrent();
    QString output;
    for (const QString& name : stale) {
        runAccountTool(QStringLiteral("groupdel"), {name}, output);
    }
}

} // namespace

TestGroup::TestGroup()
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("needs root to create a group");
        return;
    }
    removeGroupsOfEndedRuns();
    // Static and atomic, so groups made in one process never share a name, even when created from
    // several threads.
    static std::atomic<int> made{0};
    groupName = QStringLiteral("kvg%1x%2").arg(::getpid()).arg(made++);
    QString output;
    if (!runAccountTool(QStringLiteral("groupadd"), {groupName}, output)) {
        reason = QStringLiteral("groupadd %1 failed: %2").arg(groupName, output);
        return;
    }
    const group* entry = ::getgrnam(groupName.toLocal8Bit().constData());
    if (entry == nullptr) {
        reason = QStringLiteral("no group entry for %1 after groupadd").arg(groupName);
        return;
    }
    groupId = entry->gr_gid;
    created = true;
}

TestGroup::~TestGroup()
{
    // Runs whenever a name was set, so a group created but missing from getgrnam is still deleted.
    if (groupName.isEmpty() || ::geteuid() != 0) {
        return;
    }
    QString output;
    runAccountTool(QStringLiteral("groupdel"), {groupName}, output);
}

ThreadEffectiveGroup::ThreadEffectiveGroup(gid_t group)
    : previous(::getegid())
{
    const auto unchanged = static_cast<gid_t>(-1);
    // Passing -1 for the real and saved gids leaves them as they are and changes only the
    // effective one.
    switched = ::syscall(SYS_setresgid, unchanged, group, unchanged) == 0;
}

ThreadEffectiveGroup::~ThreadEffectiveGroup()
{
    if (switched) {
        const auto unchanged = static_cast<gid_t>(-1);
        static_cast<void>(::syscall(SYS_setresgid, unchanged, previous, unchanged));
    }
}

} // namespace kivanto::test
