// The desktop client's start-up, run as the real program. Each run gets a private mount namespace with empty /run and
// /var/lib (no service socket, no credentials folder on the machine), the test's Xvfb and session bus, and homes of
// its own. Boxes are found on the X server, photographed and dismissed with Return through XTest.

#include "XDesktop.h"

#include "support/FakeIpcService.h"
#include "support/Screenshots.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"
#include "support/XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace kivanto::test {
namespace {

// Runs the desktop client as a real program under unshare, so each start gets a private mount
// namespace. The Wrapper script first mounts fresh tmpfs folders, optionally binds a fake
// service's folder or leaves a socket file nobody listens on, and then execs the program.
// ClientRun holds one start's temporary homes and environment: start launches the process, finish
// gathers its exit code and console output, and log reads the log file under the run's state home.
// dismissBox waits for the program's "Kivanto" box, can save a picture of it, and presses Return.
// The tests check the instance lock, the autostart entry, the log level and language, the service
// checks, a normal run against FakeIpcService and the remote view's size on several screen sizes.
const QString Program = QStringLiteral(KIVANTO_CLIENT_PROGRAM);
// The install test compares the installed autostart entry with the kivanto-client.desktop in this
// folder.
const QString ProgramFolder = QFileInfo(Program).absolutePath();

// Inside the namespace: fresh /run and /var/lib, the service's socket folder (the fake service's folder when
// KV_SERVICE_DIR names one), and a socket file nobody listens on when KV_STALE_SOCKET is set. Then the program, whose
// exit code becomes the wrapper's.
const QString Wrapper = QStringLiteral(
    "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib && mkdir -p /run/kivanto && "
    "if [ -n \"$KV_SERVICE_DIR\" ]; then mount --bind \"$KV_SERVICE_DIR\" /run/kivanto || exit 98; fi && "
    "if [ -n \"$KV_STALE_SOCKET\" ]; then /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); "
    "s.bind(\"/run/kivanto/service.sock\"); s.close()' || exit 99; fi && exec \"$@\"");

// One start of the program with its own homes and runtime folder.
class ClientRun {
public:
    // The environment starts as the test's own, so the display and session bus carry over, and
    // only the per-run folders and locale are overridden. LC_ALL and LC_MESSAGES are removed
    // because either would outrank LANG for messages, and LANG is what the language tests set. The
    // two KV_ variables are removed so a value inherited from outside cannot make the wrapper bind
    // a folder or plant a socket.
    ClientRun()
    {
        QDir().mkpath(home());
        QDir().mkpath(runtimeDir());
        // Mode 0700 makes this the normal runtime folder; the open-folder test widens it to push
        // the lock out to /tmp.
        QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home() + QStringLiteral("/.local/state"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        environment.remove(QStringLiteral("LC_ALL"));
        environment.remove(QStringLiteral("LC_MESSAGES"));
        environment.remove(QStringLiteral("KV_STALE_SOCKET"));
        environment.remove(QStringLiteral("KV_SERVICE_DIR"));
    }

    QString home() const { return folder.filePath(QStringLiteral("home")); }
    QString runtimeDir() const { return folder.filePath(QStringLiteral("runtime")); }
    // Matches the program's log location only while XDG_STATE_HOME is left as the constructor sets
    // it; the unwritable-state test points it elsewhere.
    QString logFile() const { return home() + QStringLiteral("/.local/state/kivanto/KivantoClient.log"); }
    QString autostartEntry() const { return home() + QStringLiteral("/.config/autostart/kivanto-client.desktop"); }
    // A path in the temporary folder but outside home, used for a symlink target and for a copied
    // program.
    QString path(const QString& name) const { return folder.filePath(name); }

    // Hands the run's folders to `user`, whose program this run then starts (group 0, no other groups).
    bool runAs(const TestUser& user)
    {
        // The temporary root is changed too, so that the user can reach home and runtime beneath
        // it.
        for (const QString& path : {folder.path(), home(), runtimeDir()}) {
            // Returns false at the first failing chown, and folders already handed over stay that
            // way; callers assert on the result.
            if (::chown(QFile::encodeName(path).constData(), user.uid(), user.gid()) != 0) {
                return false;
            }
        }
        // start places these words between the wrapper and the program, so the mounts are still
        // made with the test's rights and only the exec'd program runs as the user.
        setprivArguments = {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(user.uid()),
                            QStringLiteral("--regid=0"), QStringLiteral("--clear-groups")};
        return true;
    }

    void setLanguage(const QString& language) const
    {
        // The path is the config home set in the constructor, so the program finds this store;
        // QSettings writes it when the store goes out of scope at the end of the call, before any
        // start.
        QSettings store(home() + QStringLiteral("/.config/Kivanto/KivantoClient.conf"), QSettings::IniFormat);
        store.setValue(QStringLiteral("general/language"), language);
    }

    void start(const QStringList& arguments, const QString& program = Program)
    {
        // The environment is read here, so a test has to change `environment` before it calls
        // start.
        process.setProcessEnvironment(environment);
        // "sh" becomes $0 of the script, and the rest becomes "$@", which the wrapper execs. For
        // example, after runAs, start({"--install"}) execs setpriv --reuid=N --regid=0
        // --clear-groups followed by the program and --install. Private propagation keeps the
        // tmpfs mounts inside the namespace.
        process.start(QStringLiteral("unshare"),
                      QStringList{QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                  QStringLiteral("/bin/sh"), QStringLiteral("-c"), Wrapper, QStringLiteral("sh")}
                          + setprivArguments + QStringList{program} + arguments);
    }

    // Runs to the end; the exit code, or -1 when it did not end within 20 s.
    int finish()
    {
        // A crash also counts as -1. The process is killed and reaped so that QProcess is never
        // destroyed while it is still running. The wrapper's own failures show up as exit codes 98
        // and 99.
        if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        // Output is added, not replaced, so a ClientRun started several times gathers the output
        // of every run. Standard output comes before standard error rather than in time order. A
        // run that returns -1 adds nothing.
        console += QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitCode();
    }

    // For starts that need no window to be handled before they end.
    int run(const QStringList& arguments)
    {
        start(arguments);
        return finish();
    }

    QString log() const
    {
        QFile file(logFile());
        // A missing file and an empty one both give an empty string; tests that need to tell the
        // two apart check QFile::exists.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Public so tests can add variables or copy the whole set to a second run, which then shares
    // the first run's home and runtime folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcess process;
    QString console;

private:
    QStringList setprivArguments;
    QTemporaryDir folder;
};

// Waits for the program's box, photographs it when asked, and dismisses it with Return.
bool dismissBox(const XDesktop& x, const QString& screenshot = QString())
{
    std::optional<unsigned long> box;
    // A box is any window the X server reports under the name "Kivanto"; false when none appears
    // within 20 s.
    if (!waitFor([&] { return (box = x.findWindow("Kivanto")).has_value(); }, std::chrono::seconds(20))) {
        return false;
    }
    if (!screenshot.isEmpty()) {
        // Give the box a moment's worth of events to paint; what it shows is checked by eye.
        waitFor([] { return false; }, std::chrono::milliseconds(300));
        // The picture is taken by the box's X window ID from the test's own primary screen.
        const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(*box);
        const QString directory = QStringLiteral(KIVANTO_SCREENSHOT_DIR "/main-window");
        QDir().mkpath(directory);
        // Saved as <screenshot>.png in the main-window folder, replacing any earlier picture of
        // the same name.
        picture.save(directory + QLatin1Char('/') + screenshot + QStringLiteral(".png"));
    }
    // Return accepts the box; in every test that uses this, the program then ends with 1.
    x.pressReturn(*box);
    return true;
}

class ClientStartupTest : public ::testing::Test {
protected:
    XDesktop x;
};

// ---- The instance lock

TEST_F(ClientStartupTest, ALockPathThatIsASymlinkEndsTheStart)
{
    ClientRun run;
    // The link's target does not exist, so a program that followed the link would create it.
    ASSERT_TRUE(QFile::link(run.path(QStringLiteral("elsewhere")), run.runtimeDir() + QStringLiteral("/kivanto.lock")));
    EXPECT_EQ(run.run({}), 1);
    EXPECT_TRUE(run.console.contains(QStringLiteral("Refusing to follow symlink at lock path '%1/kivanto.lock' — "
                                                    "possible attacker-controlled file")
                                         .arg(run.runtimeDir())))
        << run.console.toStdString();
    // The target is still missing, which shows the link was not followed to create a file.
    EXPECT_FALSE(QFile::exists(run.path(QStringLiteral("elsewhere"))));
    // The lock is refused before the log file is set up, so the refusal appears only on the
    // console.
    EXPECT_FALSE(QFile::exists(run.logFile()));
}

TEST_F(ClientStartupTest, ALockFileOfAnotherUserOrTypeEndsTheStart)
{
    // A regular file owned by uid 65534, and a named pipe created by the test's own user. The
    // expected uid=0 of the pipe case shows the tests run as root. The mode appears as the octal
    // st_mode: 100600 is a regular file and 10600 a FIFO, both with permissions 0600.
    struct Case {
        const char* what;
        bool fifo;
        QString expected; // the console line's tail after the path
    };
    // clang-format off
    const Case cases[] = {
        {"owned by nobody", false, QStringLiteral("' (uid=65534, mode=100600)")},
        {"a named pipe", true, QStringLiteral("' (uid=0, mode=10600)")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun run;
        const QString lock = run.runtimeDir() + QStringLiteral("/kivanto.lock");
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
        } else {
            QFile file(lock);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Set before the chown so that the mode in the message is exactly 0600, whatever the
            // umask is.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), 65534, 65534), 0);
        }
        EXPECT_EQ(run.run({}), 1);
        EXPECT_TRUE(run.console.contains(QStringLiteral("Refusing untrusted lock file at '") + lock + c.expected))
            << run.console.toStdString();
        EXPECT_FALSE(QFile::exists(run.logFile()));
    }
}

TEST_F(ClientStartupTest, ALockFileOwnedByRootEndsADesktopUsersStart)
{
    // Skipped where no separate desktop user can be used.
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    ClientRun run;
    ASSERT_TRUE(run.runAs(user));
    // The lock is created by the test as root in the user's runtime folder, so its owner is uid 0.
    const QString lock = run.runtimeDir() + QStringLiteral("/kivanto.lock");
    QFile file(lock);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Open to everyone, so the user's program gets as far as its owner check.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther
                        | QFile::WriteOther);
    EXPECT_EQ(run.run({}), 1);
    EXPECT_TRUE(
        run.console.contains(QStringLiteral("Refusing untrusted lock file at '%1' (uid=0, mode=100666)").arg(lock)))
        << run.console.toStdString();
    // The log is streamed on failure so an unexpected log shows what the program got through.
    EXPECT_FALSE(QFile::exists(run.logFile())) << run.log().toStdString();
}

TEST_F(ClientStartupTest, AnOpenRuntimeFolderSendsTheLockToTmp)
{
    ClientRun run;
    // 0750 gives the group read and search rights, which makes the program put its lock in /tmp
    // instead.
    QFile::setPermissions(run.runtimeDir(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    // The test's uid is the program's uid here because runAs is not used.
    const QString fallback = QStringLiteral("/tmp/kivanto-%1.lock").arg(::getuid());
    // Removed beforehand so its existence afterwards proves this run created it; removed again at
    // the end.
    QFile::remove(fallback);
    run.start({});
    ASSERT_TRUE(dismissBox(x));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_TRUE(QFile::exists(fallback));
    EXPECT_FALSE(QFile::exists(run.runtimeDir() + QStringLiteral("/kivanto.lock")));
    QFile::remove(fallback);
}

TEST_F(ClientStartupTest, ASecondInstanceEndsSilentlyAndLeavesTheFirstOnesLog)
{
    ClientRun first;
    // The first run stays blocked on its box, so it holds the lock for the whole loop.
    first.start({});
    ASSERT_TRUE(waitFor([&] { return x.findWindow("Kivanto").has_value(); }, std::chrono::seconds(20)));
    const QString firstLog = first.log();
    ASSERT_TRUE(firstLog.contains(QStringLiteral("Kivanto Client starting...")));

    struct Case {
        const char* what;
        QStringList arguments;
    };
    const Case cases[] = {
        {"plain start", {}},
        {"--install", {QStringLiteral("--install")}},
        {"--uninstall", {QStringLiteral("--uninstall")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun second;
        // The copied environment gives the second run the first run's home and runtime folder, so
        // both look for the same lock.
        second.environment = first.environment;
        // Exit 0 with no console output even with --install or --uninstall: the lock check comes
        // before the switches, so no autostart entry appears in the shared home.
        EXPECT_EQ(second.run(c.arguments), 0);
        EXPECT_TRUE(second.console.trimmed().isEmpty()) << second.console.toStdString();
        // The second run must not write to, or start over, the log the first run is using.
        EXPECT_EQ(first.log(), firstLog);
        EXPECT_FALSE(QFile::exists(first.autostartEntry()));
    }
    // Only after the loop is the first run's box dismissed; without a service it ends with 1.
    ASSERT_TRUE(dismissBox(x));
    EXPECT_EQ(first.finish(), 1);
}

// ---- The autostart entry

TEST_F(ClientStartupTest, InstallCopiesTheEntryBesideTheProgramAndReplacesAnOldOne)
{
    ClientRun run;
    // An older entry with other content exists before the install; the copy must replace it byte
    // for byte.
    QDir().mkpath(QFileInfo(run.autostartEntry()).absolutePath());
    QFile old(run.autostartEntry());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old entry\n");
    old.close();

    EXPECT_EQ(run.run({QStringLiteral("--install")}), 0);
    QFile source(ProgramFolder + QStringLiteral("/kivanto-client.desktop"));
    QFile installed(run.autostartEntry());
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), source.readAll());
    // Installing writes nothing to the log.
    EXPECT_TRUE(run.log().isEmpty());

    // Both switches: --install wins. Then --uninstall removes it, and again with nothing there.
    EXPECT_EQ(run.run({QStringLiteral("--uninstall"), QStringLiteral("--install")}), 0);
    EXPECT_TRUE(QFile::exists(run.autostartEntry()));
    EXPECT_EQ(run.run({QStringLiteral("--uninstall")}), 0);
    EXPECT_FALSE(QFile::exists(run.autostartEntry()));
    // Uninstalling with no entry present still ends with 0.
    EXPECT_EQ(run.run({QStringLiteral("--uninstall")}), 0);
}

TEST_F(ClientStartupTest, InstallWithoutASourceEntryFails)
{
    ClientRun run;
    // The program alone in a folder of its own (and none in the folders above it).
    const QString lonely = run.path(QStringLiteral("a/b/bin"));
    QDir().mkpath(lonely);
    ASSERT_TRUE(QFile::copy(Program, lonely + QStringLiteral("/KivantoClient")));
    // The copy is started instead of the built program, so nothing lies beside it to install.
    run.start({QStringLiteral("--install")}, lonely + QStringLiteral("/KivantoClient"));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_TRUE(run.log().contains(QStringLiteral("[error] Cannot find kivanto-client.desktop to install")))
        << run.log().toStdString();
    EXPECT_FALSE(QFile::exists(run.autostartEntry()));
}

// ---- Log level and language, seen in the log of a run that ends at the missing-service box

struct LoggedRun {
    const char* what;
    QStringList arguments;
    // Written to the stored settings before start when not nullptr.
    const char* language; // stored setting; nullptr for none
    // Replaces the constructor's en_US.UTF-8 for this run.
    const char* lang;     // the LANG of the run
    // Lines the log must contain.
    QStringList present;
    // Text the log must not contain.
    QStringList absent;
};

TEST_F(ClientStartupTest, LogLevelAndLanguage)
{
    // A WARNING or error level hides this info line; a level the program does not take falls back
    // to info and keeps it.
    const QString starting = QStringLiteral("[info] Kivanto Client starting...");
    // clang-format off
    const LoggedRun rows[] = {
        {"no level: info", {}, nullptr, "en_US.UTF-8", {starting}, {}},
        {"WARNING is lower-cased to warn", {QStringLiteral("--log-level"), QStringLiteral("WARNING")}, nullptr, "en_US.UTF-8", {}, {starting}},
        {"error", {QStringLiteral("--log-level"), QStringLiteral("error")}, nullptr, "en_US.UTF-8", {}, {starting}},
        {"the option in capitals is not the option", {QStringLiteral("--LOG-LEVEL"), QStringLiteral("warning")}, nullptr, "en_US.UTF-8", {starting}, {}},
        {"the option last gives info", {QStringLiteral("--log-level")}, nullptr, "en_US.UTF-8", {starting}, {}},
        {"an unknown level gives info", {QStringLiteral("--log-level"), QStringLiteral("verbose")}, nullptr, "en_US.UTF-8", {starting}, {}},
        {"the first occurrence counts", {QStringLiteral("--log-level"), QStringLiteral("warning"), QStringLiteral("--log-level"), QStringLiteral("info")}, nullptr, "en_US.UTF-8", {}, {starting}},
        {"system locale pt_BR", {}, nullptr, "pt_BR.UTF-8", {QStringLiteral("[info] No translation found for 'pt', using English")}, {}},
        {"setting en: nothing logged", {}, "en", "de_DE.UTF-8", {starting}, {QStringLiteral("translation")}},
        {"setting de", {}, "de", "en_US.UTF-8", {QStringLiteral("[info] Loaded translation: de")}, {}},
        {"system locale de_DE", {}, nullptr, "de_DE.UTF-8", {QStringLiteral("[info] Loaded translation: de")}, {}},
    };
    // clang-format on
    for (const LoggedRun& row : rows) {
        SCOPED_TRACE(row.what);
        ClientRun run;
        // A stored language overrides LANG. In the "setting en" row, de_DE in LANG loads nothing,
        // and no line containing "translation" is logged.
        run.environment.insert(QStringLiteral("LANG"), QString::fromUtf8(row.lang));
        if (row.language != nullptr) {
            run.setLanguage(QString::fromUtf8(row.language));
        }
        run.start(row.arguments);
        // Each row ends at the missing-service box, the first point where the log is complete
        // enough to check.
        ASSERT_TRUE(dismissBox(x));
        EXPECT_EQ(run.finish(), 1);
        const QString log = run.log();
        for (const QString& line : row.present) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << " in:\n" << log.toStdString();
        }
        for (const QString& line : row.absent) {
            EXPECT_FALSE(log.contains(line)) << line.toStdString() << " in:\n" << log.toStdString();
        }
    }
}

TEST_F(ClientStartupTest, AnUnwritableStateFolderLeavesTheLogOnTheConsole)
{
    ClientRun run;
    // A file where the folder should be: the log cannot be made, whoever runs.
    QFile blocker(run.path(QStringLiteral("state")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // After this, logFile() no longer names where the program would log, so the checks read the
    // console.
    run.environment.insert(QStringLiteral("XDG_STATE_HOME"), blocker.fileName());
    run.start({});
    ASSERT_TRUE(dismissBox(x));
    EXPECT_EQ(run.finish(), 1);
    EXPECT_TRUE(run.console.contains(QStringLiteral("logging to the console"))) << run.console.toStdString();
    EXPECT_TRUE(run.console.contains(QStringLiteral("Kivanto Client starting..."))) << run.console.toStdString();
}

// ---- The service checks

TEST_F(ClientStartupTest, WithoutTheServiceABoxSaysSoAndTheProgramEndsWithOne)
{
    struct Case {
        const char* what;
        // When set, the wrapper leaves a socket file at the service path with no one listening,
        // which gives a connect failure rather than a missing socket.
        bool staleSocket;
        const char* language;
        QString screenshot;
        const char* logged; // a line the log must hold
    };
    // clang-format off
    const Case cases[] = {
        {"no socket", false, "en", QStringLiteral("startup-service-not-running"), nullptr},
        {"a socket nobody listens on", true, "en", QStringLiteral("startup-connect-failed"), "[warning] ServiceIpcClient: connect failed: "},
        {"no socket, in German", false, "de", QStringLiteral("startup-service-not-running-de"), nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun run;
        run.setLanguage(QString::fromUtf8(c.language));
        if (c.staleSocket) {
            // The wrapper tests only that the value is non-empty.
            run.environment.insert(QStringLiteral("KV_STALE_SOCKET"), QStringLiteral("1"));
        }
        run.start({});
        // Each case saves its own picture, named after what the box should show.
        ASSERT_TRUE(dismissBox(x, c.screenshot));
        EXPECT_EQ(run.finish(), 1);
        if (c.logged != nullptr) {
            // Only the stale-socket case checks the log, and only for the start of the warning
            // line.
            EXPECT_TRUE(run.log().contains(QString::fromUtf8(c.logged))) << run.log().toStdString();
        }
    }
}

TEST_F(ClientStartupTest, ADesktopUsersProgramShowsTheBoxOnTheTestsDisplay)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    ClientRun run;
    // The runtime folder and home belong to the user, so the lock and log can be made there by the
    // user's program.
    ASSERT_TRUE(run.runAs(user));
    run.start({});
    ASSERT_TRUE(dismissBox(x));
    EXPECT_EQ(run.finish(), 1);
    // The lock lies in the runtime folder, which was handed to the user, rather than in the /tmp
    // fallback.
    EXPECT_TRUE(QFile::exists(run.runtimeDir() + QStringLiteral("/kivanto.lock")));
    EXPECT_TRUE(run.log().contains(QStringLiteral("[info] Kivanto Client starting..."))) << run.log().toStdString();
}

// ---- A normal run, against a fake service at the fixed socket path

TEST_F(ClientStartupTest, ANormalRunShowsTheWindowUntilItIsClosed)
{
    struct Case {
        const char* what;
        QStringList arguments;
        bool debugLines;
    };
    // clang-format off
    const Case cases[] = {
        {"debug level", {QStringLiteral("--log-level"), QStringLiteral("DEBUG")}, true},
        {"info level", {}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeIpcService fake;
        // The greeting describes an authenticated, idle client, which opens the main window rather
        // than a session view.
        fake.setGreeting({{{"type", "STATE"},
                           {"authenticated", true},
                           {"client_id", "123456789"},
                           {"session_password", "Secr3tPw"},
                           {"session_state", "Idle"},
                           {"session_role", "none"}}});
        ClientRun run;
        // The wrapper binds this folder over /run/kivanto, so the fake's socket appears at the
        // program's fixed service path.
        run.environment.insert(QStringLiteral("KV_SERVICE_DIR"), QFileInfo(fake.socketPath()).absolutePath());
        run.start(c.arguments);
        ASSERT_TRUE(fake.waitForClient(std::chrono::seconds(20)));
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] { return (window = x.findWindow("Kivanto - Secure Remote Desktop")).has_value(); },
                            std::chrono::seconds(20)));
        // An agent command the idle client does not act on: a debug line.
        fake.send({{"type", "INPUT_INJECT"}, {"event", {{"type", 1}}}});
        // Messages arrive in order, so once the box for this message shows, the command sent
        // before it has been received too.
        fake.send({{"type", "ERROR"}, {"message", "marker"}});
        ASSERT_TRUE(waitFor([&] { return x.findWindow("Session Error").has_value(); }));
        // Closing the error box and then the idle main window ends the program with 0.
        x.closeWindow(*x.findWindow("Session Error"));
        x.closeWindow(*window);
        EXPECT_EQ(run.finish(), 0);
        const QString log = run.log();
        EXPECT_TRUE(log.contains(QStringLiteral("[info] ServiceIpcClient: connected to service"))) << log.toStdString();
        // DEBUG in capitals is taken, and only that case logs debug lines from the IPC client.
        EXPECT_EQ(log.contains(QStringLiteral("[debug] ServiceIpcClient:")), c.debugLines) << log.toStdString();
        // The session password from the greeting must never be written to the log.
        EXPECT_FALSE(log.contains(QStringLiteral("Secr3tPw")));
    }
}

// ---- The remote view's size on other screens: a Master session connected on an Xvfb of each size

TEST_F(ClientStartupTest, TheRemoteViewTakesThreeQuartersOfTheScreenUpTo1280x720)
{
    struct Case {
        int screenWidth;
        int screenHeight;
        // The expected window size: three quarters of the screen, each side capped at 1280x720 and
        // raised to at least 800x600. For example, 1280x1024 gives 960x768, whose height is cut to
        // 720; 1600x900 gives 1200x675 unchanged.
        std::pair<int, int> window;
    };
    // clang-format off
    const Case cases[] = {
        {2560, 1440, {1280, 720}},
        {1280, 1024, {960, 720}},
        {1600, 900, {1200, 675}},
        {1024, 768, {800, 600}}, // three quarters (768x576) are below the minimum size
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
        // A fresh X server of the case's size is made for each case, and the desktop handle is
        // made after it.
        XvfbServer screen({c.screenWidth, c.screenHeight, 24, {}, {}});
        XDesktop desktop;
        FakeIpcService fake;
        fake.setGreeting({{{"type", "STATE"},
                           {"authenticated", true},
                           {"client_id", "123456789"},
                           {"session_state", "Connected"},
                           {"session_role", "master"}}});
        ClientRun run;
        run.environment.insert(QStringLiteral("KV_SERVICE_DIR"), QFileInfo(fake.socketPath()).absolutePath());
        run.start({});
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] { return (window = desktop.findWindow("Kivanto - Connected")).has_value(); },
                            std::chrono::seconds(20)));
        // Polled rather than read once, since the size can still change after the window first
        // appears.
        EXPECT_TRUE(waitFor([&] { return desktop.windowSize(*window) == c.window; }))
            << desktop.windowSize(*window).first << "x" << desktop.windowSize(*window).second;
        // In a session, closing ends the session and keeps the window: the program is stopped instead.
        run.process.kill();
        // A killed process is no normal exit, so finish reports -1; that value is ignored, and the
        // call only reaps the process.
        run.finish();
    }
}

} // namespace
} // namespace kivanto::test
