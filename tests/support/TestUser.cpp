/*
 * Creates and removes throw-away local user accounts through useradd, userdel and groupdel, and
 * defines runAccountTool, which TestGroup also uses. The constructor removes accounts left by
 * killed runs, then creates an account with a home directory, its own user group and any
 * supplementary groups. It then reads back the account's uid, primary gid, home and full group
 * list. The destructor removes the account whenever a name was set.
 */
#include "support/TestUser.h"

#include <QProcess>
#include <QRegularExpression>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kivanto::test {

namespace {

void removeAccount(const QString& name)
{
    QString output;
    // --remove also deletes the home directory and mail spool.
    runAccountTool(QStringLiteral("userdel"), {QStringLiteral("--remove"), name}, output);
    // userdel leaves the group behind when the system is set up not to remove user groups.
    if (::getgrnam(name.toLocal8Bit().constData()) != nullptr) {
        runAccountTool(QStringLiteral("groupdel"), {name}, output);
    }
}

// Accounts left by test programs that were killed before they could remove them (by a time limit or a crash).
void removeAccountsOfEndedRuns()
{
    static const QRegularExpression pattern(QStringLiteral("^kvt(\\d+)x\\d+$"));
    QStringList stale;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(entry->pw_name));
        // Signal 0 only probes: ESRCH means the pid in the name has no running process, so that
        // run ended without cleaning up.
        if (match.hasMatch() && ::kill(static_cast<pid_t>(match.captured(1).toInt()), 0) != 0 && errno == ESRCH) {
            stale.append(match.captured(0));
        }
    }
    ::endpwent();
    for (const QString& name : stale) {
        removeAccount(name);
    }
}

} // namespace

TestUser::TestUser()
    : TestUser(QStringList())
{
}

TestUser::TestUser(const QStringList& supplementaryGroups)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("needs root to create a desktop user account");
        return;
    }
    removeAccountsOfEndedRuns();
    static std::atomic<int> made{0};
    userName = QStringLiteral("kvt%1x%2").arg(::getpid()).arg(made++);
    QString output;
    QStringList arguments{QStringLiteral("--create-home"), QStringLiteral("--user-group")};
    if (!supplementaryGroups.isEmpty()) {
        // The groups are passed to useradd as one comma-separated argument, for example a,b.
        arguments << QStringLiteral("--groups") << supplementaryGroups.join(QLatin1Char(','));
    }
    arguments << userName;
    if (!runAccountTool(QStringLiteral("useradd"), arguments, output)) {
        reason = QStringLiteral("useradd %1 failed: %2").arg(userName, output);
        return;
    }
    created = true;
    const passwd* entry = ::getpwnam(userName.toLocal8Bit().constData());
    if (entry == nullptr) {
        reason = QStringLiteral("no account entry for %1 after useradd").arg(userName);
        created = false;
        return;
    }
    userId = entry->pw_uid;
    groupId = entry->pw_gid;
    homeDirectory = QString::fromLocal8Bit(entry->pw_dir);
    // getgrouplist returns -1 when 64 slots are too few and sets count to the number needed, so
    // the second call fits; the final resize trims to the gids returned, such as 2 of the 64.
    int count = 64;
    groupIds.resize(std::size_t(count));
    if (::getgrouplist(entry->pw_name, groupId, groupIds.data(), &count) < 0) {
        groupIds.resize(std::size_t(count));
        ::getgrouplist(entry->pw_name, groupId, groupIds.data(), &count);
    }
    groupIds.resize(std::size_t(count));
}

TestUser::~TestUser()
{
    if (userName.isEmpty() || ::geteuid() != 0) {
        return;
    }
    removeAccount(userName);
}

bool runAccountTool(const QString& program, const QStringList& arguments, QString& output)
{
    QProcess process;
    // Merged channels let output carry the tool's error messages into the skip reason.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // On a timeout the process is killed and waited for, and output holds QProcess's error text
    // instead of the tool's.
    if (!process.waitForFinished(60000)) {
        output = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        process.waitForFinished();
        return false;
    }
    output = QString::fromLocal8Bit(process.readAll()).trimmed();
    // Success needs both a normal exit and exit code 0; a crash counts as failure whatever its
    // code.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace kivanto::test
