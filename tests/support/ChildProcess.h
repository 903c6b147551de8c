#pragma once

#include <QProcess>

#include <signal.h>
#include <sys/types.h>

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

} // namespace kivanto::test
