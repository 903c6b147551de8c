// kivanto-service: "--install" or "--uninstall" registers or removes the systemd unit and exits; otherwise
// this is the service as systemd runs it.

#include "core/Logging.h"
#include "platform/BacktraceHandler.h"
#include "platform/SystemdNotify.h"
#include "service/ServiceHost.h"
#include "service/ShutdownSignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Logged at start-up and set as the application version.
constexpr const char* Version = "1.12";
constexpr const char* LogDirectory = "/var/log/kivanto";
constexpr const char* LogFile = "/var/log/kivanto/service.log";
// spdlog's rotating sink rolls the file over once a write would take it past this size.
constexpr std::size_t LogFileBytes = 5'242'880; // per file, before rotation
constexpr std::size_t LogFiles = 3;             // rotated files kept

enum class Command { RunService, Install, Uninstall };

// Scans every argument after the program name and stops at the first recognised flag, so
// "--uninstall --install" uninstalls. Any other argument is ignored, and the service runs.
Command commandOf(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--install") {
            return Command::Install;
        }
        if (argument == "--uninstall") {
            return Command::Uninstall;
        }
    }
    return Command::RunService;
}

// Both run before any logger is configured: their lines go to spdlog's console logger.
int install()
{
    // Checks the effective user ID, so a setuid or sudo run passes.
    if (::geteuid() != 0) {
        spdlog::error("kivanto-service --install must be run as root (try: sudo kivanto-service --install)");
        return 1;
    }
    (void)QProcess::execute(QStringLiteral("systemd-sysusers"), {});
    (void)QProcess::execute(QStringLiteral("systemd-tmpfiles"), {QStringLiteral("--create")});
    // Only systemctl's exit code decides the result; the two preparation steps above are run
    // regardless of how they end. QProcess::execute returns a negative value when the program
    // cannot start or crashes, and the check below catches that too.
    const int rc = QProcess::execute(QStringLiteral("systemctl"), {QStringLiteral("enable"), QStringLiteral("--now"),
                                                                   QStringLiteral("kivanto.service")});
    if (rc != 0) {
        spdlog::error("systemctl enable --now kivanto.service failed (rc={})", rc);
        return 1;
    }
    spdlog::info("kivanto.service enabled and started");
    return 0;
}

int uninstall()
{
    if (::geteuid() != 0) {
        spdlog::error("kivanto-service --uninstall must be run as root");
        return 1;
    }
    // Unlike install, this runs no preparation step; only the unit is disabled and stopped.
    const int rc = QProcess::execute(QStringLiteral("systemctl"), {QStringLiteral("disable"), QStringLiteral("--now"),
                                                                   QStringLiteral("kivanto.service")});
    if (rc != 0) {
        spdlog::error("systemctl disable --now kivanto.service failed (rc={})", rc);
        return 1;
    }
    spdlog::info("kivanto.service disabled");
    return 0;
}

// False, after one line on stderr, when the log file cannot be opened.
bool installServiceLogger()
{
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    try {
        // rotate_on_open is false, so an existing log is appended to. The sink's constructor
        // throws when the file cannot be opened.
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(LogFile, LogFileBytes, LogFiles, false);
    } catch (const std::exception& failure) {
        // The library's text names the file too: keep only its reason after the last ": ".
        std::string_view reason = failure.what();
        // Example: a message "a: b: c" keeps "c"; a message without ": " is printed whole.
        if (const auto colon = reason.rfind(": "); colon != std::string_view::npos) {
            reason.remove_prefix(colon + 2);
        }
        std::fprintf(stderr, "kivanto-service: cannot open log file %s: %.*s\n", LogFile, int(reason.size()),
                     reason.data());
        return false;
    }
    kivanto::installLogger({sink}, spdlog::level::info, "kivanto-service", spdlog::level::info);
    // Also sets the global level to info, alongside the level passed for the installed logger.
    spdlog::set_level(spdlog::level::info);
    return true;
}

int runService(int argc, char** argv)
{
    // The result is not checked; a directory that could not be made shows up as the log-file
    // failure just after.
    QDir().mkpath(QString::fromLatin1(LogDirectory));
    if (!installServiceLogger()) {
        return 1;
    }
    kivanto::platform::installBacktraceHandler();
    spdlog::info("kivanto-service starting (version {})", Version);

    // Created only after the file logger exists, so a log-file failure returns before any Qt
    // object is made.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KivantoService"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kivanto"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Version));
    // The result is ignored. On failure, the error line is already in the log and the service runs
    // without a signal-driven quit.
    kivanto::installShutdownSignals(&app);

    int code = 0;
    {
        // Scoped inside this block, so the host is destroyed while app, declared earlier, still
        // exists.
        kivanto::ServiceHost host;
        host.startAuthentication();
        // Sent once the object graph is built, without waiting for authentication, which continues
        // asynchronously in the loop.
        kivanto::platform::notifySystemd("READY=1");
        spdlog::info("kivanto-service event loop starting (pid={})", ::getpid());
        // The watchdog timer starts only when the interval derived from WATCHDOG_USEC has a value;
        // otherwise there are no pings.
        if (const auto interval = kivanto::platform::watchdogPingInterval(std::getenv("WATCHDOG_USEC"))) {
            host.startWatchdog(*interval);
            spdlog::info("Watchdog enabled, ping interval {} ms", interval->count());
        }

        // Blocks until a quit is queued, for example by the shutdown signal handler; its result
        // becomes the exit code.
        code = QCoreApplication::exec();

        // The loop has ended by now. systemd is told first, then the first half of the stop runs,
        // and the host's destructors follow at the end of the block.
        kivanto::platform::notifySystemd("STOPPING=1");
        host.stop();
        spdlog::info("kivanto-service exiting (code {})", code);
    }
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // Install and uninstall return before any file logger or QCoreApplication is set up.
    switch (commandOf(argc, argv)) {
    case Command::Install:
        return install();
    case Command::Uninstall:
        return uninstall();
    case Command::RunService:
        break;
    }
    return runService(argc, argv);
}
