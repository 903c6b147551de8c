#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace kivanto::test {

// A private dbus-daemon listening on a unix socket in its own temporary directory, with a policy that lets
// every connection own any name and talk to anyone. A System bus stands in for the machine's system bus
// (export address() as DBUS_SYSTEM_BUS_ADDRESS), a Session bus for a desktop session's
// (DBUS_SESSION_BUS_ADDRESS). Export it before the process's first connection to that bus: Qt makes each
// standard bus connection once per process. The daemon dies with the test process and is stopped by its
// process ID when this object goes.
class DBusDaemon {
public:
    enum class BusType { Session, System };

    explicit DBusDaemon(BusType type);
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // False when the daemon could not be started (the reason went to the test's output).
    bool isRunning() const;
    // The address the daemon printed once it was listening; empty when it did not start.
    QString address() const { return busAddress; }
    qint64 processId() const;
    void stop();

private:
    QTemporaryDir directory;
    std::unique_ptr<QProcess> daemon;
    QString busAddress;
};

} // namespace kivanto::test
