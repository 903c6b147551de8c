/*
 * Runs a program through unshare in a new mount namespace, and in a new network namespace unless
 * shareNetwork is set, after a shell prologue mounts fresh tmpfs over /run, /dev/shm, /var/log and
 * /var/lib. The prologue starts a background sleep and writes its process ID to a file in the
 * temporary directory; that keeper stays in the namespace, so inside() reaches its files through
 * /proc and launcher() writes scripts that join it with nsenter. Output is buffered as it arrives
 * and topped up on read. The destructor kills both the program and the keeper.
 */
#include "support/IsolationRunner.h"

#include "support/ChildProcess.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace kivanto::test {

namespace {

QByteArray shellQuoted(const QString& text)
{
    return "'" + QFile::encodeName(text).replace("'", "'\\''") + "'";
}

// Runs as root inside the new namespaces; "$@" is the program and its arguments.
constexpr const char* Setup = R"(set -e
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /var/log
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0700 /var/lib/kivanto
if [ -n "$KIVANTO_OWN_NETWORK" ]; then ip link set lo up; fi
unset KIVANTO_OWN_NETWORK
sleep infinity </dev/null >/dev/null 2>&1 &
echo $! >"$KIVANTO_KEEPER_FILE"
unset KIVANTO_KEEPER_FILE
umask 027
)";

} // namespace

IsolationRunner::IsolationRunner(const Options& options)
{
    // home and config become HOME and XDG_CONFIG_HOME, so the program's home and configuration
    // live in the temporary directory.
    if (!dir.isValid() || !QDir(dir.path()).mkdir(QStringLiteral("home"))
        || !QDir(dir.path()).mkdir(QStringLiteral("config"))) {
        ADD_FAILURE() << "IsolationRunner: no temporary directory";
        return;
    }
    const QString keeperFile = dir.filePath(QStringLiteral("keeper"));
    // Starts from the caller's environment; the prologue unsets both KIVANTO_ variables so the
    // program does not inherit them.
    QProcessEnvironment environment = options.environment;
    environment.insert(QStringLiteral("HOME"), home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("KIVANTO_KEEPER_FILE"), keeperFile);
    if (!options.shareNetwork) {
        environment.insert(QStringLiteral("KIVANTO_OWN_NETWORK"), QStringLiteral("1"));
    }
    process.setProcessEnvironment(environment);
    // Buffering as output arrives keeps the pipes from filling and blocking the program;
    // standardOutput() and standardError() append whatever remains.
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { output += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { errors += process.readAllStandardError(); });

    // options.prepare runs after the mounts and the umask and before exec; setpriv then sets
    // options.group as real and effective group and drops supplementary groups.
    const QString script = QString::fromUtf8(Setup) + options.prepare
                           + QStringLiteral("\nexec setpriv --regid=%1 --clear-groups -- \"$@\"\n").arg(options.group);
    QStringList namespaces{QStringLiteral("-m")};
    if (!options.shareNetwork) {
        namespaces.append(QStringLiteral("-n"));
    }
    // After the script come $0 ("sh"), the program and its arguments, which the script reaches as
    // "$@"; private propagation keeps the new mounts from appearing outside.
    process.start(QStringLiteral("unshare"),
                  namespaces
                      + QStringList{QStringLiteral("--propagation"), QStringLiteral("private"),
                                    QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh"),
                                    options.program}
                      + options.arguments);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << "IsolationRunner: unshare did not start: " << process.errorString().toStdString();
        return;
    }
    programPid = process.processId();
    // Waits until the prologue has written the keeper's pid or the process has already ended, e.g.
    // after a failed mount under set -e.
    waitFor([&] { return QFileInfo(keeperFile).size() > 0 || process.state() == QProcess::NotRunning; });
    QFile keeper(keeperFile);
    if (keeper.open(QIODevice::ReadOnly)) {
        keeperPid = keeper.readAll().trimmed().toLongLong();
    }
    // A missing or unreadable pid leaves zero, which marks setup as failed; waiting first lets
    // standardError() collect the prologue's message.
    if (keeperPid <= 0) {
        process.waitForFinished(5000);
        ADD_FAILURE() << "IsolationRunner: the namespace was not set up: " << standardError().toStdString();
    }
}

IsolationRunner::~IsolationRunner()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    // The keeper is a separate background process that killing the program does not end, so it is
    // killed explicitly.
    if (keeperPid > 0) {
        ::kill(static_cast<pid_t>(keeperPid), SIGKILL);
    }
}

QString IsolationRunner::inside(const QString& path) const
{
    // For example, keeperPid 4242 and /var/lib/kivanto give /proc/4242/root/var/lib/kivanto.
    return QStringLiteral("/proc/%1/root%2").arg(keeperPid).arg(path);
}

QString IsolationRunner::launcher(const QString& program, const QStringList& setprivOptions)
{
    // The script joins only the keeper's mount namespace, not its network one, and keeperPid is
    // fixed into it when written.
    QByteArray script = "#!/bin/sh\nexec nsenter -t " + QByteArray::number(keeperPid) + " -m -- ";
    if (!setprivOptions.isEmpty()) {
        script += "setpriv";
        for (const QString& option : setprivOptions) {
            script += " " + shellQuoted(option);
        }
        script += " -- ";
    }
    script += shellQuoted(program) + " \"$@\"\n";
    // The counter gives each launcher its own file, e.g. launcher-1 and then launcher-2.
    const QString path = dir.filePath(QStringLiteral("launcher-%1").arg(++launchers));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        ADD_FAILURE() << "IsolationRunner: cannot write " << path.toStdString();
    }
    return path;
}

void IsolationRunner::signal(int sig)
{
    // unshare execs the shell and the shell execs setpriv and the program, so the pid QProcess
    // started belongs to the program.
    if (programPid > 0 && process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(programPid), sig);
    }
}

bool IsolationRunner::waitForExit(std::chrono::milliseconds timeout)
{
    return waitForEnd(process, timeout);
}

QByteArray IsolationRunner::standardOutput()
{
    // Drains what the signal handlers have not read yet; each call returns all bytes gathered so
    // far, not only new ones.
    output += process.readAllStandardOutput();
    return output;
}

QByteArray IsolationRunner::standardError()
{
    errors += process.readAllStandardError();
    return errors;
}

} // namespace kivanto::test
