#include "support/TestGroup.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kivanto::test {

namespace {

bool run(const QString& program, const QStringList& arguments, QString& output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        output = program + QStringLiteral(": ") + process.errorString();
        process.kill();
        process.waitForFinished();
        return false;
    }
    output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Groups left by test programs that were killed before they could remove them.
void removeGroupsOfEndedRuns()
{
    static const QRegularExpression pattern(QStringLiteral("^kvg(\\d+)x\\d+$"));
    QStringList stale;
    ::setgrent();
    while (const group* entry = ::getgrent()) {
        const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(entry->gr_name));
        if (match.hasMatch() && ::kill(static_cast<pid_t>(match.captured(1).toInt()), 0) != 0 && errno == ESRCH) {
            stale.append(match.captured(0));
        }
    }
    ::endgrent();
    QString output;
    for (const QString& name : stale) {
        run(QStringLiteral("groupdel"), {name}, output);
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
    static std::atomic<int> made{0};
    groupName = QStringLiteral("kvg%1x%2").arg(::getpid()).arg(made++);
    QString output;
    if (!run(QStringLiteral("groupadd"), {groupName}, output)) {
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
    if (groupName.isEmpty() || ::geteuid() != 0) {
        return;
    }
    QString output;
    run(QStringLiteral("groupdel"), {groupName}, output);
}

} // namespace kivanto::test
