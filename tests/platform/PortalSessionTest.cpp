/*
 * Tests PortalSession against a fake portal on a private session bus that the whole test program
 * shares. Each test builds a FakePortal whose options shape the portal's answers, plus a
 * SettingsSandbox for stored settings and often a LogCapture and a SignalRecorder. It then drives
 * createSession, start and close, and compares the recorded portal calls, log lines, emitted
 * signals, file descriptors and monitors with what is expected. The helpers turn recorded calls
 * into sorted option text and work out the portal's object paths from this connection's unique
 * name. Before Close calls are counted, a Ping flushes pending calls.
 */
#include "platform/PortalSession.h"

#include "support/DBusDaemon.h"
#include "support/FakePortal.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/SettingsSandbox.h"
#include "support/SignalRecorder.h"
#include "support/WaitFor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QJsonArray>
#include <QSettings>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kivanto::test {
namespace {

using platform::PortalMonitor;
using platform::PortalSession;
using namespace std::chrono_literals;
using Level = spdlog::level::level_enum;

// Qt makes its session bus connection once per process, so the whole program shares one private session bus,
// exported before anything touches D-Bus. Each test brings its own portal stand-in.
class PrivateSessionBus : public testing::Environment {
public:
    // Runs once for the whole program, before any test. A failed ASSERT here stops SetUp before
    // the address is exported.
    void SetUp() override
    {
        daemon = std::make_unique<DBusDaemon>(DBusDaemon::BusType::Session);
        ASSERT_TRUE(daemon->isRunning());
        // Qt's connection reads this variable when it first connects, so it has to be set before
        // any test touches QDBusConnection::sessionBus().
        qputenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().toUtf8());
    }
    // Stops the daemon only after every test has run, since the one process-wide connection stays
    // attached to it.
    void TearDown() override { daemon.reset(); }

private:
    // Owns the bus process for the program's lifetime.
    std::unique_ptr<DBusDaemon> daemon;
};

// The registration runs during static initialisation, so the environment exists before
// RUN_ALL_TESTS. Google Test takes ownership of the new object.
[[maybe_unused]] testing::Environment* const sessionBus = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// The settings key where the session keeps its restore token. The helpers below read and write it
// under the same organisation and application names.
const QString RestoreTokenKey = QStringLiteral("portal/restoreToken");
// The text the session's error signal carries when Start gets no answer within its wait.
const QString StartTimedOutText =
    QStringLiteral("Portal Start did not respond — known GNOME/xdg-portal bug on X11 sessions. Please use a Wayland "
                   "session or reinstall on a system with a working portal.");
// Short waits, so a request that gets no answer fails in well under a second.
const PortalSession::Options ShortWaits{300ms, 500ms};

// This connection's unique bus name. The fake portal records it as the sender of each call, and
// the object paths below are built from it.
QString ownSender()
{
    return QDBusConnection::sessionBus().baseService();
}

// Where the portal answers the request with this handle token, and where it puts a session.
QString requestPath(const QString& token)
{
    // Turns the unique name into a path element by dropping the leading colon and replacing dots.
    // For example, ":1.42" with token "kivanto2" gives ".../request/1_42/kivanto2".
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
        .arg(ownSender().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')), token);
}

// Built the same way as requestPath. With token "kivanto1" this is the handle that CreateSession
// is expected to return.
QString sessionPath(const QString& token)
{
    return QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
        .arg(ownSender().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')), token);
}

// A call's options as "key=signature:value" in key order, e.g. "handle_token=s:kivanto3 types=u:1".
QString optionsOf(const QJsonObject& call)
{
    // The fake portal records each option as a two-element array of D-Bus signature and value.
    const QJsonObject options = call.value(QStringLiteral("options")).toObject();
    QStringList entries;
    for (auto option = options.begin(); option != options.end(); ++option) {
        const QJsonArray typed = option.value().toArray();
        const QJsonValue value = typed.at(1);
        // Booleans print as true/false, numbers as integers (so u:2 stays "2", not "2.0") and
        // anything else as text.
        const QString text = value.isBool()     ? QString::fromLatin1(value.toBool() ? "true" : "false")
                             : value.isDouble() ? QString::number(value.toInteger())
                                                : value.toString();
        entries.append(QStringLiteral("%1=%2:%3").arg(option.key(), typed.at(0).toString(), text));
    }
    // Sorting makes the text independent of iteration order. A call without options gives an empty
    // string, which the tests compare with QString().
    entries.sort();
    return entries.join(QLatin1Char(' '));
}

// The method names in the order the portal received them.
QStringList methodsOf(const QList<QJsonObject>& calls)
{
    QStringList methods;
    for (const QJsonObject& call : calls) {
        methods.append(call.value(QStringLiteral("method")).toString());
    }
    return methods;
}

// Prints each monitor as "node name x,y widthxheight", with monitors joined by "; ". No monitors
// give an empty string.
QString describe(const std::vector<PortalMonitor>& monitors)
{
    QStringList entries;
    for (const PortalMonitor& monitor : monitors) {
        entries.append(QStringLiteral("%1 %2 %3,%4 %5x%6")
                           .arg(monitor.nodeId)
                           .arg(monitor.name)
                           .arg(monitor.x)
                           .arg(monitor.y)
                           .arg(monitor.width)
                           .arg(monitor.height));
    }
    return entries.join(QStringLiteral("; "));
}

QString storedRestoreToken()
{
    // Reads through a fresh QSettings, so the value is whatever the session last stored in the
    // sandboxed store.
    return QSettings(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient")).value(RestoreTokenKey).toString();
}

void storeRestoreToken(const QString& token)
{
    // Uses the same organisation and application names that storedRestoreToken reads.
    QSettings store(QStringLiteral("Kivanto"), QStringLiteral("KivantoClient"));
    store.setValue(RestoreTokenKey, token);
    // Flushes the value before the test creates a session that reads it.
    store.sync();
}

// The warning and error lines, in order.
QStringList problemLines(const LogCapture& log)
{
    QStringList problems;
    for (const LogCapture::Line& line : log.lines()) {
        // spdlog levels rise with severity, so this keeps warn, err and critical lines.
        if (line.level >= Level::warn) {
            problems.append(QString::fromStdString(line.text));
        }
    }
    return problems;
}

int openDescriptorCount()
{
    // Counts the process's open descriptors on Linux. QDir::System is needed because these entries
    // are symlinks to sockets and pipes, which QDir::Files alone does not list.
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool descriptorOpen(int fd)
{
    // F_GETFD fails with -1 on a descriptor that is not open. Negative values are rejected before
    // any call is made.
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// Returns once the portal has handled every message we sent before: the bus keeps our order, and the portal's
// D-Bus library answers Ping after it has dispatched what came earlier.
void flushCalls()
{
    // This is a blocking call on the shared connection, so any messages sent earlier on it reach
    // the portal first.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    // A failed ASSERT returns only from this helper, and the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

TEST(PortalSessionTest, OneConversationCarriesTheDesignedTokensAndOptions)
{
    // startToken differs between cases because Start takes the next token after SelectDevices, or
    // after SelectSources when SelectDevices is skipped.
    struct Case {
        const char* name;
        bool remoteDesktop;
        QStringList methods;
        QString startToken;
    };
    // clang-format off
    const Case cases[] = {
        {"with RemoteDesktop", true,
         {"CreateSession", "SelectSources", "SelectDevices", "Start", "OpenPipeWireRemote", "ConnectToEIS"}, "kivanto5"},
        // SelectDevices skipped: Start takes the fourth token; ConnectToEIS goes to no interface.
        {"without RemoteDesktop", false, {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}, "kivanto4"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh settings store, portal, log and session, so token numbering and
        // recorded calls start over.
        SettingsSandbox settings;
        FakePortal::Options options;
        options.noRemoteDesktop = !c.remoteDesktop;
        FakePortal portal(options);
        LogCapture log;
        PortalSession session;
        SignalRecorder recorder(session);

        // createSession must succeed before start, which sends the remaining calls.
        ASSERT_TRUE(session.createSession());
        ASSERT_TRUE(session.start());

        // The session handle token is the first token the session issues, so the handle ends in
        // "kivanto1".
        const QString handle = sessionPath(QStringLiteral("kivanto1"));
        const QList<QJsonObject> calls = portal.calls();
        EXPECT_EQ(methodsOf(calls), c.methods);
        for (const QJsonObject& call : calls) {
            SCOPED_TRACE(call.value(QStringLiteral("method")).toString().toStdString());
            // Each call must come from this process's connection. All calls except CreateSession
            // must name the session that CreateSession returned.
            EXPECT_EQ(call.value(QStringLiteral("sender")).toString(), ownSender());
            if (call.value(QStringLiteral("method")).toString() != QLatin1String("CreateSession")) {
                EXPECT_EQ(call.value(QStringLiteral("session")).toString(), handle);
            }
        }
        // CreateSession uses the first two tokens: kivanto1 for the session handle and kivanto2
        // for its request.
        EXPECT_EQ(optionsOf(portal.calls(QStringLiteral("CreateSession")).value(0)),
                  QStringLiteral("handle_token=s:kivanto2 session_handle_token=s:kivanto1"));
        // The sandbox holds no restore token here, so no restore_token option is sent.
        EXPECT_EQ(optionsOf(portal.calls(QStringLiteral("SelectSources")).value(0)),
                  QStringLiteral("cursor_mode=u:2 handle_token=s:kivanto3 multiple=b:false persist_mode=u:2 "
                                 "types=u:1"));
        if (c.remoteDesktop) {
            EXPECT_EQ(optionsOf(portal.calls(QStringLiteral("SelectDevices")).value(0)),
                      QStringLiteral("handle_token=s:kivanto4 types=u:3"));
            // ConnectToEIS, like OpenPipeWireRemote, carries no options, so both print as empty.
            EXPECT_EQ(optionsOf(portal.calls(QStringLiteral("ConnectToEIS")).value(0)), QString());
        }
        const QJsonObject start = portal.calls(QStringLiteral("Start")).value(0);
        EXPECT_EQ(optionsOf(start), QStringLiteral("handle_token=s:") + c.startToken);
        // The session passes no parent window, so the portal records an empty string.
        EXPECT_EQ(start.value(QStringLiteral("parent_window")).toString(), QString());
        EXPECT_EQ(optionsOf(portal.calls(QStringLiteral("OpenPipeWireRemote")).value(0)), QString());

        EXPECT_TRUE(session.isStarted());
        EXPECT_TRUE(descriptorOpen(session.pipewireFd()));
        // The EIS descriptor exists only when the portal offers RemoteDesktop. Without it the
        // session keeps -1.
        EXPECT_EQ(descriptorOpen(session.eisFd()), c.remoteDesktop);
        EXPECT_EQ(session.eisFd() >= 0, c.remoteDesktop);
        // The only signal from a successful run is a single started().
        EXPECT_EQ(recorder.lines(), QStringList{QStringLiteral("started()")});
        EXPECT_TRUE(log.contains(Level::info, "PortalSession: created session " + handle.toStdString()));
        EXPECT_EQ(log.contains(Level::info, "PortalSession: libei fd acquired"), c.remoteDesktop);
        EXPECT_EQ(log.contains(Level::info, "PortalSession: ConnectToEIS not supported on this compositor — input "
                                            "injection via portal disabled (falling back to XTest if X11)"),
                  !c.remoteDesktop);
        // Neither path may log a warning or error, including the case without RemoteDesktop, which
        // logs its fallback at info level.
        EXPECT_EQ(problemLines(log), QStringList());
        // The next session of this object goes on counting.
        session.close();
        // The tokens used so far were kivanto1 to kivanto5 with RemoteDesktop, or kivanto1 to
        // kivanto4 without it. So after close the next token is kivanto6 or kivanto5, which shows
        // close does not reset the counter.
        EXPECT_EQ(session.newToken(), QStringLiteral("kivanto") + QString::number(c.remoteDesktop ? 6 : 5));
        // Close is not confirmed by close() itself, so the count is read only after the Ping has
        // flushed it.
        flushCalls();
        EXPECT_EQ(portal.count(QStringLiteral("Close")), 1);
    }
}

TEST(PortalSessionTest, RestoreTokenIsSentStoredReplacedAndNeverLogged)
{
    SettingsSandbox settings;
    LogCapture log;
    // Each run gets a fresh portal and session but shares the sandbox, so a stored token carries
    // over to the next run. The portal's Start answer carries the given token, or none for
    // nullopt.
    const auto runSession = [](const std::optional<QString>& answered) {
        FakePortal::Options options;
        options.restoreToken = answered;
        FakePortal portal(options);
        PortalSession session;
        EXPECT_TRUE(session.createSession());
        EXPECT_TRUE(session.start());
        return optionsOf(portal.calls(QStringLiteral("SelectSources")).value(0));
    };
    const QString withoutToken =
        QStringLiteral("cursor_mode=u:2 handle_token=s:kivanto3 multiple=b:false persist_mode=u:2 types=u:1");

    // Nothing stored: no key; the answer's token is stored.
    EXPECT_EQ(runSession(QStringLiteral("token-one")), withoutToken);
    // The token from the first answer is stored, and one line starting with "persisted
    // restore_token" is logged.
    EXPECT_EQ(storedRestoreToken(), QStringLiteral("token-one"));
    EXPECT_EQ(log.countStartingWith("PortalSession: persisted restore_token"), 1);

    // Stored: sent; an answer without one leaves it.
    EXPECT_EQ(runSession(std::nullopt),
              QStringLiteral("cursor_mode=u:2 handle_token=s:kivanto3 multiple=b:false persist_mode=u:2 "
                             "restore_token=s:token-one types=u:1"));
    EXPECT_EQ(storedRestoreToken(), QStringLiteral("token-one"));
    // The count staying at 1 shows that an answer without a token neither logs nor stores
    // anything.
    EXPECT_EQ(log.countStartingWith("PortalSession: persisted restore_token"), 1);

    // A new one replaces it, and the next session sends the new one.
    runSession(QStringLiteral("token-two"));
    // The new answer overwrites the stored token.
    EXPECT_EQ(storedRestoreToken(), QStringLiteral("token-two"));
    EXPECT_TRUE(runSession(std::nullopt).contains(QStringLiteral("restore_token=s:token-two")));

    // Only the fixed prefix is logged, never the token values themselves.
    EXPECT_FALSE(log.mentions("token-one"));
    EXPECT_FALSE(log.mentions("token-two"));
}

TEST(PortalSessionTest, StreamsOfTheStartAnswerBecomeMonitorsInOrder)
{
    struct Case {
        const char* name;
        FakePortal::Options portal;
        QString monitors;
    };
    // Every case starts from two 800x600 streams and applies its own change.
    const auto with = [](auto change) {
        FakePortal::Options options;
        options.streams = 2;
        options.streamSize = QStringLiteral("800x600");
        change(options);
        return options;
    };
    // The fake streams get node ids from 40 and names "Monitor N". In "no size" the second monitor
    // stays at 800,0, so positions come from the answer and are not derived from sizes.
    const Case cases[] = {
        {"two streams", with([](auto&) {}), "40 Monitor 1 0,0 800x600; 41 Monitor 2 800,0 800x600"},
        {"one stream", with([](auto& o) { o.streams = 1; }), "40 Monitor 1 0,0 800x600"},
        {"no position", with([](auto& o) { o.noPosition = true; }),
         "40 Monitor 1 0,0 800x600; 41 Monitor 2 0,0 800x600"},
        {"no size", with([](auto& o) { o.noSize = true; }), "40 Monitor 1 0,0 0x0; 41 Monitor 2 800,0 0x0"},
        // A member of another D-Bus type counts as absent.
        {"position (uu)", with([](auto& o) { o.wrongTypes = {"position"}; }),
         "40 Monitor 1 0,0 800x600; 41 Monitor 2 0,0 800x600"},
        {"size as text", with([](auto& o) { o.wrongTypes = {"size"}; }),
         "40 Monitor 1 0,0 0x0; 41 Monitor 2 800,0 0x0"},
        {"streams as text", with([](auto& o) { o.wrongTypes = {"streams"}; }), ""},
        {"no streams", with([](auto& o) { o.streams = 0; }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        FakePortal portal(c.portal);
        PortalSession session;
        ASSERT_TRUE(session.createSession());
        ASSERT_TRUE(session.start());
        // A missing member or one of the wrong type gives 0,0 or 0x0. A bad streams member gives
        // no monitors, yet start still succeeds.
        EXPECT_EQ(describe(session.monitors()), c.monitors);
        session.close();
        // close drops the monitors.
        EXPECT_TRUE(session.monitors().empty());
    }
}

TEST(PortalSessionTest, EachFailingStepLogsItsLineAndFails)
{
    struct Case {
        const char* name;
        FakePortal::Options portal;
        bool created;
        bool started;
        QStringList problems; // the warning and error lines, in order
        QStringList emitted;
        // Only the ConnectToEIS case sets this to false, because that failure still lets the
        // session start.
        bool eis = true;
    };
    const auto with = [](auto change) {
        FakePortal::Options options;
        change(options);
        return options;
    };
    // Builds the expected timeout warning for the request path of the given token. The waits are
    // 300 ms for ordinary steps and 500 ms for Start, matching ShortWaits.
    const auto timedOut = [](const char* token, int ms) {
        return QStringLiteral(
                   "PortalSession: timed out waiting for Response at %1 after %2ms (likely portal hang — see "
                   "GNOME/xdg-portal RemoteDesktop bug on X11 sessions)")
            .arg(requestPath(QString::fromLatin1(token)))
            .arg(ms);
    };
    // How the recorder prints the error signal that a refused Start emits.
    const QString refused = QStringLiteral("error(\"Portal session start refused\")");
    const Case cases[] = {
        // CreateSession
        {"CreateSession error reply",
         with([](auto& o) { o.errors = {"CreateSession"}; }),
         false,
         false,
         {"PortalSession: CreateSession D-Bus call failed: fake portal: CreateSession refused"},
         {}},
        {"CreateSession cancelled",
         with([](auto& o) {
             // Response codes 1 and 2 both fail the step, and the log names the code. Only Start
             // failures also emit error(...).
             o.codes = {{"CreateSession", 1}};
         }),
         false,
         false,
         {"PortalSession: CreateSession Response code=1"},
         {}},
        {"CreateSession failed",
         with([](auto& o) {
             o.codes = {{"CreateSession", 2}};
         }),
         false,
         false,
         {"PortalSession: CreateSession Response code=2"},
         {}},
        {"CreateSession unanswered",
         with([](auto& o) { o.silent = {"CreateSession"}; }),
         false,
         false,
         {timedOut("kivanto2", 300), "PortalSession: CreateSession Response code=999"},
         {}},
        {"empty session_handle",
         with([](auto& o) { o.emptySessionHandle = true; }),
         false,
         false,
         {"PortalSession: CreateSession returned empty session_handle"},
         {}},
        {"session_handle as object path",
         with([](auto& o) { o.wrongTypes = {"session_handle"}; }),
         false,
         false,
         {"PortalSession: CreateSession returned empty session_handle"},
         {}},
        // SelectSources
        {"SelectSources error reply",
         with([](auto& o) { o.errors = {"SelectSources"}; }),
         true,
         false,
         {"PortalSession: SelectSources failed: fake portal: SelectSources refused"},
         {}},
        {"SelectSources cancelled",
         with([](auto& o) {
             o.codes = {{"SelectSources", 1}};
         }),
         true,
         false,
         {"PortalSession: SelectSources Response code=1"},
         {}},
        {"SelectSources unanswered",
         with([](auto& o) { o.silent = {"SelectSources"}; }),
         true,
         false,
         {timedOut("kivanto3", 300), "PortalSession: SelectSources Response code=999"},
         {}},
        // SelectDevices only costs input injection.
        {"SelectDevices error reply",
         with([](auto& o) { o.errors = {"SelectDevices"}; }),
         true,
         true,
         {"PortalSession: SelectDevices failed (input injection will be unavailable): fake portal: SelectDevices "
          "refused"},
         {"started()"}},
        {"SelectDevices refused",
         with([](auto& o) {
             // A SelectDevices refusal by code logs nothing at warning level, and the session
             // still starts.
             o.codes = {{"SelectDevices", 2}};
         }),
         true,
         true,
         {},
         {"started()"}},
        {"SelectDevices unanswered",
         with([](auto& o) { o.silent = {"SelectDevices"}; }),
         true,
         true,
         {timedOut("kivanto4", 300)},
         {"started()"}},
        // Start
        {"Start error reply",
         with([](auto& o) { o.errors = {"Start"}; }),
         true,
         false,
         {"PortalSession: Start failed: fake portal: Start refused"},
         {}},
        {"Start cancelled",
         with([](auto& o) {
             o.codes = {{"Start", 1}};
         }),
         true,
         false,
         {"PortalSession: Start Response code=1 (user cancelled or error)"},
         {refused}},
        {"Start failed",
         with([](auto& o) {
             o.codes = {{"Start", 2}};
         }),
         true,
         false,
         {"PortalSession: Start Response code=2 (user cancelled or error)"},
         {refused}},
        {"Start unanswered",
         with([](auto& o) { o.silent = {"Start"}; }),
         true,
         false,
         {timedOut("kivanto5", 500)},
         {QStringLiteral("error(\"%1\")").arg(StartTimedOutText)}},
        // The descriptors
        {"OpenPipeWireRemote error reply",
         with([](auto& o) { o.errors = {"OpenPipeWireRemote"}; }),
         true,
         false,
         {"PortalSession: OpenPipeWireRemote failed: fake portal: OpenPipeWireRemote refused"},
         {}},
        {"ConnectToEIS error reply",
         with([](auto& o) { o.errors = {"ConnectToEIS"}; }),
         true,
         true,
         {},
         {"started()"},
         false},
    };
    // Each case stores a restore token first, so SelectSources has one to send.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        storeRestoreToken(QStringLiteral("stored-secret"));
        FakePortal portal(c.portal);
        LogCapture log;
        PortalSession session(ShortWaits);
        SignalRecorder recorder(session);

        EXPECT_EQ(session.createSession(), c.created);
        // start is called only after a successful createSession.
        if (c.created) {
            EXPECT_EQ(session.start(), c.started);
        }
        EXPECT_EQ(session.isStarted(), c.started);
        // A failed start leaves both descriptors at -1.
        EXPECT_EQ(session.pipewireFd() >= 0, c.started);
        EXPECT_EQ(session.eisFd() >= 0, c.started && c.eis);
        EXPECT_EQ(problemLines(log), c.problems);
        EXPECT_EQ(recorder.lines(), c.emitted);
        // On every failure path the stored token is neither logged nor removed.
        EXPECT_FALSE(log.mentions("stored-secret"));
        EXPECT_EQ(storedRestoreToken(), QStringLiteral("stored-secret"));

        // A created session, whatever came after, is closed once.
        session.close();
        flushCalls();
        // Close is sent only if CreateSession produced a session.
        EXPECT_EQ(portal.count(QStringLiteral("Close")), c.created ? 1 : 0);
    }
}

TEST(PortalSessionTest, AnswersSentBeforeTheReplyAreNotMissed)
{
    SettingsSandbox settings;
    FakePortal::Options options;
    // The fake portal sends each Response before its method reply, so a session that began
    // listening only after the reply would miss the answers and time out.
    options.answerBeforeReply = true;
    options.streams = 2;
    FakePortal portal(options);
    LogCapture log;
    PortalSession session(ShortWaits);
    ASSERT_TRUE(session.createSession());
    ASSERT_TRUE(session.start());
    // Getting both monitors, with no warnings, shows the early Start answer was used.
    EXPECT_EQ(session.monitors().size(), 2u);
    EXPECT_EQ(problemLines(log), QStringList());
}

TEST(PortalSessionTest, CloseSendsOneCloseForACreatedSessionAndNoneOtherwise)
{
    SettingsSandbox settings;
    FakePortal portal;
    {
        // A session that was never created sends no Close, even when closed twice.
        PortalSession never;
        never.close();
        never.close();
    }
    {
        PortalSession session;
        ASSERT_TRUE(session.createSession());
        ASSERT_TRUE(session.start());
        session.close();
        // close resets the started state, both descriptors and the monitors.
        EXPECT_FALSE(session.isStarted());
        EXPECT_EQ(session.pipewireFd(), -1);
        EXPECT_EQ(session.eisFd(), -1);
        EXPECT_TRUE(session.monitors().empty());
        // A second close and the destructor send nothing more.
        session.close();
    } // the destructor closes too
    flushCalls();
    const QList<QJsonObject> closes = portal.calls(QStringLiteral("Close"));
    ASSERT_EQ(closes.size(), 1);
    // The single Close went to the handle issued for the first token.
    EXPECT_EQ(closes[0].value(QStringLiteral("path")).toString(), sessionPath(QStringLiteral("kivanto1")));
}

TEST(PortalSessionTest, DescriptorsAreOwnedOnceAndClosedOnce)
{
    SettingsSandbox settings;
    FakePortal portal;
    // With closeFirst false the session is left to its destructor to release.
    const auto cycle = [](bool closeFirst) {
        PortalSession session;
        ASSERT_TRUE(session.createSession());
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(descriptorOpen(session.pipewireFd()));
        ASSERT_TRUE(descriptorOpen(session.eisFd()));
        // The two descriptors must be distinct and both open.
        EXPECT_NE(session.pipewireFd(), session.eisFd());
        if (closeFirst) {
            session.close();
        }
    };
    cycle(true); // the bus connection and Qt's own descriptors are in place after the first
    // Qt's D-Bus thread may still hold its copies of the first cycle's descriptors for a moment: take the
    // lowest count seen while it settles.
    int before = openDescriptorCount();
    // The predicate always returns false, so this samples the count for the full second and keeps
    // the lowest value.
    waitFor(
        [&] {
            before = std::min(before, openDescriptorCount());
            return false;
        },
        1s);

    // Six more sessions, half closed explicitly and half by their destructors. Any descriptor not
    // released stays counted.
    for (int round = 0; round < 3; ++round) {
        cycle(true);
        cycle(false);
    }
    // Qt's D-Bus thread lets go of its copies of the received descriptors when it frees the messages.
    EXPECT_TRUE(waitFor([&] { return openDescriptorCount() == before; }, 5s))
        << openDescriptorCount() << " descriptors open, " << before << " before";
}

TEST(PortalSessionTest, QueryMonitorsRunsASessionOfItsOwn)
{
    SettingsSandbox settings;
    {
        FakePortal::Options options;
        options.streams = 2;
        FakePortal portal(options);
        // A running portal makes isAvailable report true.
        EXPECT_TRUE(PortalSession::isAvailable());
        // With no stream size set, the fake portal answers 1920x1080, and the second monitor sits
        // to the right of the first.
        EXPECT_EQ(describe(PortalSession::queryMonitors()),
                  QStringLiteral("40 Monitor 1 0,0 1920x1080; 41 Monitor 2 1920,0 1920x1080"));
        // queryMonitors closes its own session, but the Close may reach the portal later, so the
        // test waits for it.
        ASSERT_TRUE(portal.waitForCalls(QStringLiteral("Close"), 1));
        EXPECT_EQ(portal.count(QStringLiteral("CreateSession")), 1);
        EXPECT_EQ(portal.count(QStringLiteral("Start")), 1);
    }
    {
        FakePortal::Options options;
        // A cancelled Start gives no monitors, and the session it created is still closed.
        options.codes = {{QStringLiteral("Start"), 1}};
        FakePortal portal(options);
        EXPECT_TRUE(PortalSession::queryMonitors().empty());
        ASSERT_TRUE(portal.waitForCalls(QStringLiteral("Close"), 1));
    }
    // Once the last fake portal is gone, isAvailable reports false.
    EXPECT_FALSE(PortalSession::isAvailable());
}

} // namespace
} // namespace kivanto::test
