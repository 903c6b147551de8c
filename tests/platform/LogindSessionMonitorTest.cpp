/*
 * Tests LogindSessionMonitor against a private bus daemon, set up once for the program, and a
 * FakeLogind created per test. The tests make the fake emit SessionNew and SessionRemoved, then
 * check the monitor's signals through SignalRecorder, its log lines through LogCapture and the
 * systemctl runs recorded by FakePrograms, whose directory is the whole PATH. settle relies on
 * in-order handling: once one last SessionRemoved has been handled, every earlier signal has been
 * too. Subscription is measured by the match rules the bus daemon holds for the process's single
 * system bus connection. The cases cover which session types are announced and launched, missing
 * user data, subscribing and unsubscribing, each end of a systemctl run, and the list of active
 * graphical sessions.
 */
#include "platform/LogindSessionMonitor.h"

#include "platform/LogindTestSupport.h"
#include "support/DBusDaemon.h"
#include "support/FakeLogind.h"
#include "support/FakePrograms.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/SignalRecorder.h"
#include "support/WaitFor.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>

namespace kivanto::test {
namespace {

using platform::LogindSession;
using platform::LogindSessionMonitor;
using namespace std::chrono_literals;
using Level = spdlog::level::level_enum;

// Qt makes its system bus connection once per process, so the whole program shares one private "system" bus,
// exported before anything touches D-Bus. Each test brings its own logind stand-in.
class PrivateSystemBus : public testing::Environment {
public:
    // Valid only after SetUp has run; startLogind reads it to put the fake on the same bus.
    static QString address() { return busAddress; }

    void SetUp() override
    {
        daemon = std::make_unique<DBusDaemon>(DBusDaemon::BusType::System);
        ASSERT_TRUE(daemon->isRunning());
        busAddress = daemon->address();
        // Exported before the first QDBusConnection::systemBus call, so that connection goes to
        // this daemon.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
        addLogindSessionPrinter();
    }
    void TearDown() override { daemon.reset(); }

private:
    std::unique_ptr<DBusDaemon> daemon;
    // Static so that fixtures can reach the address without holding the environment object.
    static inline QString busAddress;
};

[[maybe_unused]] testing::Environment* const systemBus = testing::AddGlobalTestEnvironment(new PrivateSystemBus);

const std::string NewSessionLine = "LogindSessionMonitor: new graphical session ";
const std::string LaunchedLine = "LogindSessionMonitor: launched kivanto-client for ";
// The exit value follows this prefix; the cases below expect -1 for a killed or hung run and -2
// for a missing program.
const std::string ReturnedLine =
    "LogindSessionMonitor: systemctl --user --machine=... start kivanto-client.service returned ";
const std::string SubscribedLine = "LogindSessionMonitor: subscribed to logind session signals";
const std::string FailedToSubscribeLine =
    "LogindSessionMonitor: failed to subscribe to logind signals (login1 may be missing — non-systemd distro?)";
const QString SessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");

// The arguments expected for each systemctl run; for "alice" the machine argument is
// "--machine=alice@.host".
QStringList launchArguments(const QString& user)
{
    return {QStringLiteral("--user"), QStringLiteral("--machine=%1@.host").arg(user), QStringLiteral("start"),
            QStringLiteral("kivanto-client.service")};
}

std::string noUserLine(const QString& sessionId)
{
    return "LogindSessionMonitor: no user for session " + sessionId.toStdString() + ", not launching kivanto-client";
}

// The number of match rules the bus holds for this process's system bus connection, which is the monitor's.
int matchRules()
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetConnectionStats"));
    // The connection's unique name. Every monitor in the process shares this connection, so the
    // count covers all of them.
    call << bus.baseService();
    const QDBusMessage reply = bus.call(call);
    const QVariant rules = qdbus_cast<QVariantMap>(reply.arguments().value(0)).value(QStringLiteral("MatchRules"));
    // MatchRules may arrive wrapped in a QDBusVariant, so it is unwrapped; a failed call leaves no
    // first argument, hence an empty map and an invalid value, and the result is -1.
    return rules.canConvert<QDBusVariant>() ? qvariant_cast<QDBusVariant>(rules).variant().toInt()
                                            : (rules.isValid() ? rules.toInt() : -1);
}

class LogindMonitorTest : public testing::Test {
protected:
    void startLogind()
    {
        // Must run after the environment's SetUp, which sets the address; the test fails at once
        // if the fake did not start.
        logind = std::make_unique<FakeLogind>(PrivateSystemBus::address());
        ASSERT_TRUE(logind->isRunning());
    }

    // A listed session of the given type, state and activity, on seat0.
    QString addSession(const QString& id, const QString& user, quint32 uid, const QVariantMap& properties)
    {
        const QString path = logind->addSession(id, QStringLiteral("seat0"), uid, user, true);
        // The fake returns the new object's path, and the row's properties are set on that object
        // afterwards.
        logind->setSessionProperties(path, properties);
        return path;
    }

    // Lets the monitor handle every signal logind sent so far: it takes them in order, and this one last.
    void settle(SignalRecorder& recorder)
    {
        // Counts sessionEnded signals, sends one more SessionRemoved for a made-up session, and
        // waits for the count to grow by one. Because the monitor handles signals in order,
        // everything sent earlier has been handled by then; the wait timing out fails the test.
        const int before = recorder.count(QStringLiteral("sessionEnded"));
        logind->emitSessionRemoved(QStringLiteral("settle"), SessionPrefix + QStringLiteral("settle"));
        ASSERT_TRUE(recorder.wait(QStringLiteral("sessionEnded"), before + 1));
    }

    bool waitForLine(Level level, const std::string& prefix, std::chrono::milliseconds timeout = 10s)
    {
        // Polls until a line at this level starting with the prefix is captured, or the timeout
        // (10 s by default) passes.
        return waitFor([&] { return log.hasLineStartingWith(level, prefix); }, timeout);
    }

    LogCapture log;
    // Declared before path, whose initialiser reads programs.directory(); members are built in
    // declaration order.
    FakePrograms programs;
    // Only the fakes are on PATH: the real systemctl never runs, and a fake not added is missing.
    ScopedEnvironmentVariable path{"PATH", QFile::encodeName(programs.directory())};
    // Empty until startLogind, so a test that never calls it runs with no logind on the bus.
    std::unique_ptr<FakeLogind> logind;
};

// ---- New sessions, wired to the launch as the service's entry wires them.

enum class SessionObject {
    Listed,   // made by the template's AddSession
    Seatless, // in the session list, with an empty seat
    Unlisted, // a session object the session list does not show
    Missing,  // no object at the path
    Removed,  // made, then removed before SessionNew
};

TEST_F(LogindMonitorTest, NewSessionsOfAGraphicalTypeAreAnnouncedAndLaunched)
{
    struct Case {
        const char* what;
        const char* id;
        const char* user;
        SessionObject object;
        QVariantMap properties;
        const char* announced; // the session the signal carries, or nullptr for no signal
        bool launched;
    };
    // Builds the four session properties a row sets; Class is "user" unless given, and passing
    // non-string values makes State, Active or Type arrive with the wrong D-Bus type.
    const auto props = [](QVariant type, QVariant state, QVariant active, const char* sessionClass = "user") {
        return QVariantMap{{QStringLiteral("Type"), type},
                           {QStringLiteral("State"), state},
                           {QStringLiteral("Active"), active},
                           {QStringLiteral("Class"), QString::fromLatin1(sessionClass)}};
    };
    // clang-format off
    const Case cases[] = {
        // graphical: announced with every field, and the client launched for the user
        {"x11, active, on a seat", "c1", "alice", SessionObject::Listed, props("x11", "active", true),
         "{id=c1 user=alice uid=1001 type=x11 state=active seat=seat0 active=true}", true},
        {"wayland, online and not active", "c2", "bob", SessionObject::Listed, props("wayland", "online", false),
         "{id=c2 user=bob uid=1002 type=wayland state=online seat=seat0 active=false}", true},
        {"a greeter of type wayland", "c3", "gdm", SessionObject::Listed, props("wayland", "active", true, "greeter"),
         "{id=c3 user=gdm uid=1003 type=wayland state=active seat=seat0 active=true}", true},
        {"x11 without a seat", "c4", "carol", SessionObject::Seatless, props("x11", "online", false),
         "{id=c4 user=carol uid=1004 type=x11 state=online seat= active=false}", true},
        {"x11 with State and Active of the wrong D-Bus type", "c5", "dave", SessionObject::Listed,
         props("x11", 7, QStringLiteral("yes")),
         "{id=c5 user=dave uid=1005 type=x11 state= seat=seat0 active=false}", true},
        // not graphical: neither a line nor a signal
        {"a text console", "c6", "erin", SessionObject::Listed, props("tty", "active", true), nullptr, false},
        {"X11 in capitals", "c7", "frank", SessionObject::Listed, props("X11", "active", true), nullptr, false},
        {"an empty type", "c8", "grace", SessionObject::Listed, props("", "active", true), nullptr, false},
        {"a Type of the wrong D-Bus type", "c9", "heidi", SessionObject::Listed, props(11, "active", true),
         nullptr, false},
        {"no session object at the path", "c10", "ivan", SessionObject::Missing, {}, nullptr, false},
        {"a session removed before its SessionNew", "c11", "judy", SessionObject::Removed,
         props("x11", "active", true), nullptr, false},
        // graphical but without a user name: announced, not launched
        {"x11 missing from the session list", "c12", "", SessionObject::Unlisted, props("x11", "active", true),
         "{id=c12 user= uid=0 type=x11 state=active seat= active=true}", false},
    };
    // clang-format on

    startLogind();
    programs.add(QStringLiteral("systemctl"));
    LogindSessionMonitor monitor;
    // Wired as in the service, so every announced session is also passed to the launch.
    QObject::connect(&monitor, &LogindSessionMonitor::graphicalSessionStarted, &monitor,
                     &LogindSessionMonitor::launchAgentForSession);
    SignalRecorder recorder(monitor);
    ASSERT_TRUE(monitor.start());

    QStringList launchedUsers;
    // Incremented before each row, so the first row gets 1001 and row n gets 1000 + n; c12 would
    // get 1012 but is announced with uid=0, because the uid comes only from the session list.
    quint32 uid = 1000;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        ++uid;
        const QString id = QString::fromLatin1(row.id);
        const QString user = QString::fromLatin1(row.user);
        QString path = SessionPrefix + id;
        switch (row.object) {
        case SessionObject::Listed:
            path = addSession(id, user, uid, row.properties);
            break;
        // The owner and seat are built as D-Bus structs by hand; a seat struct with an empty id
        // gives the "seat=" seen in c4's announcement.
        case SessionObject::Seatless: {
            QVariantMap properties = row.properties;
            QDBusArgument owner;
            owner.beginStructure();
            owner << uid << QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/%1").arg(uid));
            owner.endStructure();
            QDBusArgument seat;
            seat.beginStructure();
            seat << QString() << QDBusObjectPath(QStringLiteral("/"));
            seat.endStructure();
            properties.insert(QStringLiteral("Name"), user);
            properties.insert(QStringLiteral("User"), QVariant::fromValue(owner));
            properties.insert(QStringLiteral("Seat"), QVariant::fromValue(seat));
            logind->addSessionObject(path, properties);
            break;
        }
        case SessionObject::Unlisted:
            // A path outside the session prefix that the session list does not show, so no user
            // name can be found for it.
            path = QStringLiteral("/org/freedesktop/login1/unlisted/") + id;
            logind->addSessionObject(path, row.properties);
            break;
        case SessionObject::Missing:
            // The path stays the prefix plus the id, with nothing registered there.
            break;
        case SessionObject::Removed:
            path = addSession(id, user, uid, row.properties);
            // The object is removed before the signal, so reading it fails when SessionNew
            // arrives.
            logind->removeObject(path);
            break;
        }
        log.clear();
        // Cleared after the setup, so only what this row's signal causes is checked.
        recorder.clear();

        logind->emitSessionNew(id, path);
        // Makes sure the monitor has handled this row's SessionNew before anything is checked.
        settle(recorder);

        if (row.announced) {
            EXPECT_EQ(recorder.lines(QStringLiteral("graphicalSessionStarted")),
                      QStringList{QStringLiteral("graphicalSessionStarted(%1)").arg(QLatin1String(row.announced))});
            // The type as the row set it; for c5 this is "x11" even though State and Active are
            // unusable.
            const QString type = row.properties.value(QStringLiteral("Type")).toString();
            EXPECT_TRUE(log.contains(Level::info, NewSessionLine + "id=" + row.id + " type=" + type.toStdString()
                                                      + " user=" + row.user));
        } else {
            EXPECT_EQ(recorder.count(QStringLiteral("graphicalSessionStarted")), 0);
            EXPECT_FALSE(log.hasLineStartingWith(NewSessionLine));
        }
        if (row.launched) {
            launchedUsers.append(user);
            // The launch finishes after the signal has been handled, so the test waits for its
            // line instead of expecting it at once.
            EXPECT_TRUE(waitForLine(Level::info, LaunchedLine + row.user));
            // Exactly one launch line in this row, for this row's user.
            EXPECT_EQ(log.textsStartingWith(LaunchedLine), std::vector<std::string>{LaunchedLine + row.user});
        } else if (row.announced) {
            // Announced but not launched: the missing user name is reported as a warning.
            EXPECT_TRUE(log.contains(Level::warn, noUserLine(id)));
        }
        // The fake systemctl added above is expected to succeed, so no launch reports a failure.
        EXPECT_FALSE(log.hasLineStartingWith(ReturnedLine));
    }

    // Every launch has been reported, so every run of systemctl has been recorded.
    const auto calls = programs.calls(QStringLiteral("systemctl"));
    // One recorded run per launched row, in the same order as the rows.
    ASSERT_EQ(calls.size(), launchedUsers.size());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].arguments, launchArguments(launchedUsers[i]));
    }
}

// The user, uid and seat come from the session list; when it has no usable entry, nothing is launched.
TEST_F(LogindMonitorTest, ASessionListWithoutAUserNameAnnouncesWithoutLaunching)
{
    struct Case {
        const char* what;
        const char* outSignature;
        const char* code;
        const char* announced;
    };
    // clang-format off
    const Case cases[] = {
        {"ListSessions fails", "a(susso)",
         "raise dbus.exceptions.DBusException('no list', name='org.freedesktop.DBus.Error.Failed')",
         "{id=c1 user= uid=0 type=x11 state=active seat= active=true}"},
        {"the entry has an empty user name", "a(susso)",
         "ret = [('c1', dbus.UInt32(1001), '', 'seat0', dbus.ObjectPath('/org/freedesktop/login1/session/c1'))]",
         "{id=c1 user= uid=1001 type=x11 state=active seat=seat0 active=true}"},
        {"the reply has another shape", "as", "ret = ['c1']",
         "{id=c1 user= uid=0 type=x11 state=active seat= active=true}"},
    };
    // clang-format on

    startLogind();
    programs.add(QStringLiteral("systemctl"));
    LogindSessionMonitor monitor;
    QObject::connect(&monitor, &LogindSessionMonitor::graphicalSessionStarted, &monitor,
                     &LogindSessionMonitor::launchAgentForSession);
    SignalRecorder recorder(monitor);
    ASSERT_TRUE(monitor.start());
    // One session stays on the bus for all rows; only the reply of ListSessions changes between
    // them.
    const QString path = addSession(
        QStringLiteral("c1"), QStringLiteral("alice"), 1001,
        {{QStringLiteral("Type"), QStringLiteral("x11")}, {QStringLiteral("State"), QStringLiteral("active")}});

    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Replaces ListSessions on the fake with the row's code and reply signature; "as" gives a
        // list of strings instead of the expected structs.
        logind->setManagerMethod(QStringLiteral("ListSessions"), QString(), QString::fromLatin1(row.outSignature),
                                 QString::fromLatin1(row.code));
        log.clear();
        recorder.clear();

        logind->emitSessionNew(QStringLiteral("c1"), path);
        settle(recorder);

        EXPECT_EQ(recorder.lines(QStringLiteral("graphicalSessionStarted")),
                  QStringList{QStringLiteral("graphicalSessionStarted(%1)").arg(QLatin1String(row.announced))});
        // The session is still announced with its type, and with an empty user name.
        EXPECT_TRUE(log.contains(Level::info, NewSessionLine + "id=c1 type=x11 user="));
        EXPECT_TRUE(log.contains(Level::warn, noUserLine(QStringLiteral("c1"))));
    }
    // No row led to a systemctl run.
    EXPECT_TRUE(programs.calls(QStringLiteral("systemctl")).isEmpty());
}

TEST_F(LogindMonitorTest, ARemovedSessionIsLoggedAndReported)
{
    startLogind();
    LogindSessionMonitor monitor;
    SignalRecorder recorder(monitor);
    ASSERT_TRUE(monitor.start());

    // The removed session was never announced; its removal is still logged and reported.
    logind->emitSessionRemoved(QStringLiteral("c7"), SessionPrefix + QStringLiteral("c7"));

    ASSERT_TRUE(recorder.wait(QStringLiteral("sessionEnded")));
    EXPECT_EQ(recorder.lines(), QStringList{QStringLiteral("sessionEnded(\"c7\")")});
    EXPECT_TRUE(log.contains(Level::info, "LogindSessionMonitor: session removed id=c7"));
}

// ---- Subscription.

TEST_F(LogindMonitorTest, StartTwiceSubscribesOnce)
{
    startLogind();
    LogindSessionMonitor monitor;
    SignalRecorder recorder(monitor);
    const int unsubscribedRules = matchRules();

    EXPECT_TRUE(monitor.start());
    const int subscribedRules = matchRules();
    EXPECT_GT(subscribedRules, unsubscribedRules);
    // A second start succeeds without adding match rules or a second "subscribed" line.
    EXPECT_TRUE(monitor.start());
    EXPECT_EQ(matchRules(), subscribedRules);
    EXPECT_EQ(log.countStartingWith(SubscribedLine), 1);

    const QString path = addSession(QStringLiteral("c1"), QStringLiteral("alice"), 1001,
                                    {{QStringLiteral("Type"), QStringLiteral("wayland")}});
    logind->emitSessionNew(QStringLiteral("c1"), path);
    settle(recorder);
    // One SessionNew gives exactly one signal, as it would not if the monitor had subscribed
    // twice.
    EXPECT_EQ(recorder.count(QStringLiteral("graphicalSessionStarted")), 1);
}

TEST_F(LogindMonitorTest, StartFailsWhileNoLogindIsOnTheBusAndSucceedsOnceOneIs)
{
    LogindSessionMonitor monitor;
    SignalRecorder recorder(monitor);
    const int unsubscribedRules = matchRules();

    // With no logind on the bus, start fails and leaves no match rules behind.
    EXPECT_FALSE(monitor.start());
    EXPECT_TRUE(log.contains(Level::warn, FailedToSubscribeLine));
    EXPECT_FALSE(log.hasLineStartingWith(SubscribedLine));
    EXPECT_EQ(matchRules(), unsubscribedRules);

    startLogind();
    log.clear();
    // A failed start does not block a later one once logind is there.
    EXPECT_TRUE(monitor.start());
    EXPECT_TRUE(log.contains(Level::info, SubscribedLine));
    const QString path = addSession(QStringLiteral("c1"), QStringLiteral("alice"), 1001,
                                    {{QStringLiteral("Type"), QStringLiteral("x11")}});
    logind->emitSessionNew(QStringLiteral("c1"), path);
    ASSERT_TRUE(recorder.wait(QStringLiteral("graphicalSessionStarted")));
}

TEST_F(LogindMonitorTest, StopAndTheDestructorUnsubscribe)
{
    startLogind();
    const int unsubscribedRules = matchRules();
    {
        LogindSessionMonitor neverStarted;
        // Stopping a monitor that never started logs nothing and removes nothing.
        neverStarted.stop();
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(matchRules(), unsubscribedRules);
    }
    {
        LogindSessionMonitor monitor;
        ASSERT_TRUE(monitor.start());
        ASSERT_GT(matchRules(), unsubscribedRules);
        monitor.stop();
        EXPECT_EQ(matchRules(), unsubscribedRules);
        // A second stop does no harm, and a stopped monitor can start again.
        monitor.stop();
        EXPECT_TRUE(monitor.start());
    }
    // The destructor removed the rules of the restarted monitor.
    EXPECT_EQ(matchRules(), unsubscribedRules);
}

TEST_F(LogindMonitorTest, AStoppedMonitorHearsNoMoreSessions)
{
    startLogind();
    LogindSessionMonitor stopped;
    SignalRecorder stoppedRecorder(stopped);
    LogindSessionMonitor listening;
    SignalRecorder listeningRecorder(listening);
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(listening.start());
    // Only one of the two monitors is stopped, before the signals are sent.
    stopped.stop();

    const QString path = addSession(QStringLiteral("c1"), QStringLiteral("alice"), 1001,
                                    {{QStringLiteral("Type"), QStringLiteral("x11")}});
    logind->emitSessionNew(QStringLiteral("c1"), path);
    logind->emitSessionRemoved(QStringLiteral("c1"), path);

    // Both monitors share one connection, so the listening one has seen what the stopped one would have.
    ASSERT_TRUE(listeningRecorder.wait(QStringLiteral("sessionEnded")));
    EXPECT_EQ(listeningRecorder.count(QStringLiteral("graphicalSessionStarted")), 1);
    EXPECT_TRUE(stoppedRecorder.lines().isEmpty());
}

// ---- The launch.

TEST_F(LogindMonitorTest, EachEndOfTheLaunchIsReported)
{
    struct Case {
        const char* what;
        const char* user;
        // The exit value in each line comes from the case: -2 when systemctl is missing, -1 when
        // it is killed or runs past killLimit.
        std::optional<FakePrograms::Behaviour> systemctl; // none: no systemctl on PATH
        std::chrono::milliseconds killLimit;
        bool begun;
        Level level;
        std::string line;
    };
    // clang-format off
    const Case cases[] = {
        {"exit 0", "alice", FakePrograms::Behaviour{}, 60s, true, Level::info, LaunchedLine + "alice"},
        {"exit 5", "bob", FakePrograms::Behaviour{.exitCode = 5}, 60s, true, Level::warn, ReturnedLine + "5"},
        {"systemctl missing", "carol", std::nullopt, 60s, true, Level::warn, ReturnedLine + "-2"},
        {"killed by a signal", "dave", FakePrograms::Behaviour{.signal = SIGKILL}, 60s, true, Level::warn,
         ReturnedLine + "-1"},
        {"never ends", "erin", FakePrograms::Behaviour{.hang = true}, 2s, true, Level::warn, ReturnedLine + "-1"},
        {"no user name", "", FakePrograms::Behaviour{}, 60s, false, Level::warn, noUserLine(QStringLiteral("c1"))},
    };
    // clang-format on

    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.systemctl) {
            programs.add(QStringLiteral("systemctl"), *row.systemctl);
        } else {
            // With the fakes' directory as the whole PATH, removing the fake leaves no systemctl
            // at all.
            programs.remove(QStringLiteral("systemctl"));
        }
        // The recorded calls add up across rows, so each row compares against the count taken
        // before it.
        const qsizetype callsBefore = programs.calls(QStringLiteral("systemctl")).size();
        log.clear();
        // The "never ends" row has a 2 s kill limit, so the run is ended well before waitForLine's
        // 10 s default.
        LogindSessionMonitor monitor(LogindSessionMonitor::Options{.launchKillLimit = row.killLimit});
        LogindSession session;
        session.id = QStringLiteral("c1");
        session.user = QString::fromLatin1(row.user);
        session.type = QStringLiteral("x11");

        // Called directly with a hand-made session; with an empty user name it returns false, logs
        // a warning and runs nothing.
        const bool begun = monitor.launchAgentForSession(session);

        // A missing systemctl shows only once the child has tried to run it, so that launch counts as begun.
        EXPECT_EQ(begun, row.begun);
        ASSERT_TRUE(waitForLine(row.level, row.line));
        // Each end of the launch is reported by exactly one line.
        EXPECT_EQ(log.lines().size(), 1u);
        const auto calls = programs.calls(QStringLiteral("systemctl"));
        if (row.systemctl && row.begun) {
            ASSERT_EQ(calls.size(), callsBefore + 1);
            EXPECT_EQ(calls.last().arguments, launchArguments(session.user));
            // The run is over: nothing is left of it.
            EXPECT_EQ(::kill(static_cast<pid_t>(calls.last().processId), 0), -1);
        } else {
            EXPECT_EQ(calls.size(), callsBefore);
        }
    }
}

TEST_F(LogindMonitorTest, ASlowLaunchDoesNotHoldUpTheEventLoop)
{
    programs.add(QStringLiteral("systemctl"), {.delay = 3s});
    LogindSessionMonitor monitor;
    LogindSession session;
    session.id = QStringLiteral("c1");
    session.user = QStringLiteral("alice");
    int ticks = 0;
    QTimer timer;
    timer.setInterval(50ms);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // The timer ticks only while the event loop runs, so ticks show whether the loop kept running
    // during the launch.
    timer.start();

    EXPECT_TRUE(monitor.launchAgentForSession(session));
    // No tick and no line yet: launchAgentForSession returned without waiting for systemctl.
    EXPECT_EQ(ticks, 0);
    EXPECT_FALSE(log.hasLineStartingWith(LaunchedLine));

    ASSERT_TRUE(waitForLine(Level::info, LaunchedLine + "alice", 30s));
    // About 60 ticks pass while systemctl runs; a loop held up by the launch would see none.
    EXPECT_GE(ticks, 10);
}

TEST_F(LogindMonitorTest, DestroyingTheMonitorEndsARunningLaunch)
{
    programs.add(QStringLiteral("systemctl"), {.hang = true});
    auto monitor = std::make_unique<LogindSessionMonitor>();
    LogindSession session;
    session.id = QStringLiteral("c1");
    session.user = QStringLiteral("alice");
    ASSERT_TRUE(monitor->launchAgentForSession(session));
    // Waits until the fake has recorded its run, which gives its process id.
    ASSERT_TRUE(waitFor([&] { return !programs.calls(QStringLiteral("systemctl")).isEmpty(); }));
    const auto pid = static_cast<pid_t>(programs.calls(QStringLiteral("systemctl")).first().processId);
    // The hung run is alive before the monitor is destroyed.
    ASSERT_EQ(::kill(pid, 0), 0);

    monitor.reset();

    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH shows the process is gone and reaped, not only signalled.
    EXPECT_EQ(errno, ESRCH);
}

// ---- The list of active graphical sessions.

TEST_F(LogindMonitorTest, TheListHoldsActiveGraphicalSessionsOnly)
{
    startLogind();
    const auto props = [](const char* type, const char* state, bool active) {
        return QVariantMap{{QStringLiteral("Type"), QString::fromLatin1(type)},
                           {QStringLiteral("State"), QString::fromLatin1(state)},
                           {QStringLiteral("Active"), active}};
    };
    addSession(QStringLiteral("c1"), QStringLiteral("alice"), 1001, props("x11", "active", true));
    addSession(QStringLiteral("c2"), QStringLiteral("bob"), 1002, props("x11", "online", false));
    addSession(QStringLiteral("c3"), QStringLiteral("carol"), 1003, props("tty", "active", true));
    addSession(QStringLiteral("c4"), QStringLiteral("dave"), 1004, props("wayland", "active", true));
    addSession(QStringLiteral("c5"), QStringLiteral("erin"), 1005, props("Wayland", "active", true));
    addSession(QStringLiteral("c6"), QStringLiteral("frank"), 1006, props("wayland", "closing", false));
    // The monitor is never started: listing works without a subscription.
    LogindSessionMonitor monitor;

    QStringList listed;
    for (const LogindSession& session : monitor.listActiveGraphicalSessions()) {
        listed.append(describe(session));
    }

    // Only c1 and c4 are kept. c2 is only online and not active, c3 is a text console, c5's type
    // is not lower case, and c6 is closing. The order follows the session list.
    EXPECT_EQ(listed, (QStringList{QStringLiteral("{id=c1 user=alice uid=1001 type=x11 state=active seat=seat0 "
                                                  "active=true}"),
                                   QStringLiteral("{id=c4 user=dave uid=1004 type=wayland state=active seat=seat0 "
                                                  "active=true}")}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LogindMonitorTest, AFailedSessionListGivesAnEmptyList)
{
    struct Case {
        const char* what;
        const char* outSignature;
        const char* code;
    };
    // clang-format off
    const Case cases[] = {
        {"ListSessions fails", "a(susso)",
         "raise dbus.exceptions.DBusException('no list', name='org.freedesktop.DBus.Error.Failed')"},
        {"the reply has another shape", "as", "ret = ['c1']"},
    };
    // clang-format on

    startLogind();
    addSession(QStringLiteral("c1"), QStringLiteral("alice"), 1001,
               {{QStringLiteral("Type"), QStringLiteral("x11")}, {QStringLiteral("Active"), true}});
    LogindSessionMonitor monitor;
    // The first call shows that the fake's normal ListSessions works before it is replaced.
    ASSERT_EQ(monitor.listActiveGraphicalSessions().size(), 1);

    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        logind->setManagerMethod(QStringLiteral("ListSessions"), QString(), QString::fromLatin1(row.outSignature),
                                 QString::fromLatin1(row.code));
        log.clear();

        // Each broken reply gives an empty list and exactly one warning.
        EXPECT_TRUE(monitor.listActiveGraphicalSessions().isEmpty());
        EXPECT_TRUE(
            log.contains(Level::warn, "LogindSessionMonitor::listActiveGraphicalSessions: ListSessions failed"));
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

} // namespace
} // namespace kivanto::test
