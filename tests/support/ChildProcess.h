#pragma once

#include "support/WaitFor.h"

#include <QProcess>

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace kivanto::test {

// Ends a helper process the way its own shutdown path expects (SIGTERM), and kills it only when it does not
// end within `graceMs`; QProcess::terminate would do the same but hides the signal behind a platform choice.
inline void terminateChild(QProcess& process, int graceMs = 10000)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished();
    }
}

// Waits for the process to end with the event loop running: QProcess::waitForFinished stops it, and meanwhile
// nothing reads the other processes' output, whose pipes fill and stop them.
inline bool waitForEnd(QProcess& process, std::chrono::milliseconds timeout)
{
    return waitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

} // namespace kivanto::test
