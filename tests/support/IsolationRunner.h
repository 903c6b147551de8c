#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <chrono>

namespace kivanto::test {

// Runs a real program (the service) with its fixed paths made private: in a new mount and network namespace
// (`unshare -m -n --propagation private`) with fresh tmpfs on /run, /dev/shm (1777), /var/log and /var/lib
// (/var/lib/kivanto made inside, 0700), loopback up and no other route, umask 027 as the unit sets it,
// HOME and XDG_CONFIG_HOME in temporary folders, and effective group `group` without supplementary groups
// (`setpriv --regid=G --clear-groups`); the user stays root. Nothing it does reaches the machine's
// /run/kivanto, /dev/shm or /var/log/kivanto, and the backend it is built for is out of reach.
//
// A keeper process holds the namespace from before the program starts until the runner goes, so the
// program's files stay readable after it ended: root reads them through inside(). A test user cannot use
// /proc/PID/root; its programs join the namespace through launcher() (nsenter, then setpriv).
// Needs root. Needs the test's event loop for waits.
class IsolationRunner {
public:
    struct Options {
        QString program;
        QStringList arguments{};
        gid_t group = 0;
        // The program's environment; HOME and XDG_CONFIG_HOME are replaced.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Shell lines run inside, after the mounts and before the program (as in "touch /var/log/kivanto").
        QString prepare{};
        // The machine's network instead of a private one (loopback then reaches servers outside).
        bool shareNetwork = false;
    };

    explicit IsolationRunner(const Options& options);
    // Kills the program when it still runs, then the keeper.
    ~IsolationRunner();
    IsolationRunner(const IsolationRunner&) = delete;
    IsolationRunner& operator=(const IsolationRunner&) = delete;

    // The namespace is up and the program was started (it may have ended since).
    bool started() const { return keeperPid > 0; }
    // The program's process ID (setpriv and the shell exec it, so it is the one the runner started).
    qint64 pid() const { return programPid; }
    // `path` of the namespace as root outside it reaches it.
    QString inside(const QString& path) const;
    // A script that runs `program` with its arguments inside the namespace under `setprivOptions` (none: as
    // root), keeping the process ID through every step; for launchers that take a program path.
    QString launcher(const QString& program, const QStringList& setprivOptions);

    void signal(int sig);
    bool running() const { return process.state() != QProcess::NotRunning; }
    bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // After the end: the exit code, or the signal number when it was killed by one.
    int exitCode() const { return process.exitCode(); }
    bool killedBySignal() const { return process.exitStatus() == QProcess::CrashExit; }
    QByteArray standardOutput();
    QByteArray standardError();
    QString home() const { return dir.filePath(QStringLiteral("home")); }

private:
    QTemporaryDir dir;
    QProcess process;
    qint64 programPid = 0;
    qint64 keeperPid = 0;
    QByteArray output;
    QByteArray errors;
    int launchers = 0;
};

} // namespace kivanto::test
