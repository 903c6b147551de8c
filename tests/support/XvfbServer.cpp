#include "support/XvfbServer.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivanto::test {

namespace {

// A loaded machine can take long to compile the server's keymap; a shorter wait closes the pipe under it.
constexpr std::chrono::milliseconds StartTimeout{60000};

// Reads the display number the server writes, one line, once it accepts connections; empty when the
// server closes the pipe (it ended) or the time-out passes.
std::string readDisplayNumber(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return {};
        }
        char buffer[32];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {};
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    line.erase(line.find('\n'));
    return line;
}

} // namespace

XvfbServer::XvfbServer()
    : XvfbServer(Options{})
{
}

XvfbServer::XvfbServer(const Options& options)
{
    if (!dir.isValid()) {
        throw std::runtime_error("XvfbServer: cannot create a temporary directory");
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("XvfbServer: pipe failed");
    }
    // The server gets descriptors 0 to 3 and nothing else: one it inherited (a pipe another part of the test
    // waits on) would outlive the test with it. The write end moves above 3 first, so that dup2 onto 3 is a
    // real copy, which clears close-on-exec in the child only.
    constexpr int childFd = 3;
    const int writeEnd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, childFd + 1);
    ::close(pipeFds[1]);
    if (writeEnd < 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("XvfbServer: fcntl failed");
    }
    const std::string logPath = dir.filePath(QStringLiteral("xvfb.log")).toStdString();

    std::vector<std::string> arguments = options.launcher;
    arguments.insert(
        arguments.end(),
        {"Xvfb", "-displayfd", std::to_string(childFd), "-nolisten", "tcp", "-noreset", "-screen", "0",
         std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth)});
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, childFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, childFd + 1);
    const int spawned = posix_spawnp(&serverPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        serverPid = -1;
        throw std::runtime_error("XvfbServer: cannot run " + arguments.front());
    }

    const std::string number = readDisplayNumber(pipeFds[0]);
    ::close(pipeFds[0]);
    if (number.empty()) {
        stop();
        throw std::runtime_error("XvfbServer: the server did not come up; it printed:\n" + output());
    }
    displayName = ":" + number;

    if (const char* previous = std::getenv("DISPLAY")) {
        hadDisplay = true;
        previousDisplay = previous;
    }
    ::setenv("DISPLAY", displayName.c_str(), 1);
}

XvfbServer::~XvfbServer()
{
    stop();
    if (!displayName.empty()) {
        if (hadDisplay) {
            ::setenv("DISPLAY", previousDisplay.c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
}

void XvfbServer::stop()
{
    if (serverPid <= 0) {
        return;
    }
    ::kill(serverPid, SIGTERM);
    while (::waitpid(serverPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    serverPid = -1;
}

std::string XvfbServer::output() const
{
    QFile log(dir.filePath(QStringLiteral("xvfb.log")));
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    return log.readAll().toStdString();
}

} // namespace kivanto::test
