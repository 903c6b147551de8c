#pragma once

#include <QTemporaryDir>

#include <string>
#include <sys/types.h>
#include <vector>

namespace kivanto::test {

// A private Xvfb for one test: started on a display number the server picks itself (-displayfd), listening
// on no TCP port, and exported as DISPLAY while this object lives. It does not reset when its last client
// leaves (-noreset), so a test may close every connection and open a new one at once; the previous DISPLAY comes back
// when it ends. The server is stopped by its process id. Throws std::runtime_error, with the server's output, when it
// does not come up within 10 s.
class XvfbServer {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        int depth = 24;
        // Appended to the command line, e.g. {"-extension", "MIT-SHM"} for a server without shared memory.
        std::vector<std::string> extraArguments;
        // A program that runs the server, e.g. {"unshare", "--ipc"} for a server in an IPC namespace of its own.
        std::vector<std::string> launcher;
    };

    XvfbServer();
    explicit XvfbServer(const Options& options);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    std::string display() const { return displayName; } // ":N"
    pid_t pid() const { return serverPid; }
    // Everything the server printed so far.
    std::string output() const;

    // Stops the server now (SIGTERM, then reaps it); DISPLAY then points at nothing until this object ends.
    void stop();

private:
    QTemporaryDir dir;
    pid_t serverPid = -1;
    std::string displayName;
    bool hadDisplay = false;
    std::string previousDisplay;
};

} // namespace kivanto::test
