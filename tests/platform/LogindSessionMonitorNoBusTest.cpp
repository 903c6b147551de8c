/*
 * Checks LogindSessionMonitor when no system bus can be reached: each start fails and logs one
 * warning, listing sessions gives an empty list without logging, and a SessionNew for a session
 * that cannot be read produces no signal and no log line.
 */
#include "platform/LogindSessionMonitor.h"

#include "platform/LogindTestSupport.h"
#include "support/LogCapture.h"
#include "support/SignalRecorder.h"

#include <QDBusObjectPath>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kivanto::test {
namespace {

using platform::LogindSessionMonitor;
using Level = spdlog::level::level_enum;

// The system bus address points at a socket nobody listens on. Its own program: Qt makes the system bus
// connection once per process, and the other logind tests need a live one.
class DeadSystemBus : public testing::Environment {
public:
    void SetUp() override
    {
        directory = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(directory->isValid());
        // Set in the environment's SetUp, before any test first connects to the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(directory->filePath("no-bus")));
        addLogindSessionPrinter();
    }
    void TearDown() override { directory.reset(); }

private:
    std::unique_ptr<QTemporaryDir> directory;
};

// Registering at static initialisation makes gtest run SetUp before every test of the program;
// gtest owns the pointer from here.
[[maybe_unused]] testing::Environment* const systemBus = testing::AddGlobalTestEnvironment(new DeadSystemBus);

TEST(LogindSessionMonitorWithoutBus, StartFailsAndTheListIsEmptyWithoutALine)
{
    LogCapture log;
    LogindSessionMonitor monitor;

    EXPECT_FALSE(monitor.start());
    EXPECT_TRUE(log.contains(Level::warn, "LogindSessionMonitor: system D-Bus not available"));
    EXPECT_EQ(log.lines().size(), 1u);
    // A second start fails again and logs its own warning.
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(log.lines().size(), 2u);

    log.clear();
    EXPECT_TRUE(monitor.listActiveGraphicalSessions().isEmpty());
    monitor.stop();
    // Listing and stopping without a bus both stay silent.
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogindSessionMonitorWithoutBus, ASessionThatCannotBeReadIsIgnored)
{
    LogCapture log;
    LogindSessionMonitor monitor;
    SignalRecorder recorder(monitor);

    // The slot is called directly, since no bus can deliver the signal.
    monitor.onSessionNew(QStringLiteral("c1"), QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c1")));

    EXPECT_TRUE(recorder.lines().isEmpty());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
} // namespace kivanto::test
