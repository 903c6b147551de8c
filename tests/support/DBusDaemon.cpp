/*
 * Runs a private dbus-daemon for tests. The constructor writes a bus configuration into the
 * object's directory, starts the daemon with it and reads the address it prints. A failure at any
 * step is recorded as a test failure and leaves busAddress empty, so isRunning reports false. stop
 * and the destructor end the daemon through terminateChild, SIGTERM first.
 */
#include "support/DBusDaemon.h"
#include "support/ChildProcess.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

namespace kivanto::test {
namespace {

// Also the grace period stop allows after SIGTERM before killing.
constexpr int StartTimeoutMs = 10000;

QByteArray configuration(DBusDaemon::BusType type, const QString& socketPath)
{
    // The bus listens on a socket inside the directory, accepts EXTERNAL authentication, and lets
    // any client own any name, send anywhere and eavesdrop.
    const QByteArray busType = type == DBusDaemon::BusType::System ? "system" : "session";
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
           + busType
           + "</type>\n"
             "  <listen>unix:path="
           + QFile::encodeName(socketPath)
           + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n";
}

} // namespace

DBusDaemon::DBusDaemon(BusType type)
    : daemon(std::make_unique<QProcess>())
{
    const QString configPath = directory.filePath(QStringLiteral("bus.conf"));
    const QByteArray text = configuration(type, directory.filePath(QStringLiteral("bus")));
    QFile config(configPath);
    // A short write counts as a failure, like an invalid directory.
    if (!directory.isValid() || !config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
        ADD_FAILURE() << "DBusDaemon: cannot write " << configPath.toStdString();
        return;
    }
    config.close();

    daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child before exec, so the daemon gets SIGTERM if the test process dies without
    // calling stop.
    daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon->start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // The daemon prints its address once it listens.
    QByteArray printed;
    // Reads until a newline arrives; the loop also ends when 10 s pass with no output.
    while (!printed.contains('\n') && daemon->waitForReadyRead(StartTimeoutMs)) {
        printed += daemon->readAllStandardOutput();
    }
    if (!printed.contains('\n')) {
        ADD_FAILURE() << "DBusDaemon: dbus-daemon did not start: " << daemon->errorString().toStdString();
        stop();
        return;
    }
    // Only the first line is kept, trimmed, as the address.
    busAddress = QString::fromUtf8(printed.left(printed.indexOf('\n')).trimmed());
}

DBusDaemon::~DBusDaemon()
{
    stop();
}

bool DBusDaemon::isRunning() const
{
    return daemon->state() == QProcess::Running && !busAddress.isEmpty();
}

qint64 DBusDaemon::processId() const
{
    return daemon->processId();
}

void DBusDaemon::stop()
{
    // Returns at once when the daemon never started or has already ended.
    if (daemon->state() == QProcess::NotRunning) {
        return;
    }
    terminateChild(*daemon, StartTimeoutMs);
}

} // namespace kivanto::test
