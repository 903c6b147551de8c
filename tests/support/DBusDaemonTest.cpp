/*
 * Checks that a private session daemon accepts a named connection, lets it own a well-known name,
 * and that stop() ends the daemon process.
 */
#include "support/DBusDaemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <signal.h>

namespace kivanto::test {
namespace {

TEST(DBusDaemon, ServesABusUntilStopped)
{
    DBusDaemon daemon(DBusDaemon::BusType::Session);
    ASSERT_TRUE(daemon.isRunning());
    {
        QDBusConnection bus = QDBusConnection::connectToBus(daemon.address(), QStringLiteral("harness-bus"));
        ASSERT_TRUE(bus.isConnected());
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.kivanto.Test")));
        EXPECT_TRUE(bus.interface()->isServiceRegistered(QStringLiteral("org.kivanto.Test")).value());
    }
    // The scoped copy is gone by now, so this removes the last use of the named connection before
    // the daemon is stopped.
    QDBusConnection::disconnectFromBus(QStringLiteral("harness-bus"));
    const auto pid = static_cast<pid_t>(daemon.processId());

    daemon.stop();

    EXPECT_FALSE(daemon.isRunning());
    // Signal 0 only probes the process: -1 means the recorded process ID can no longer be
    // signalled.
    EXPECT_EQ(::kill(pid, 0), -1);
}

} // namespace
} // namespace kivanto::test
