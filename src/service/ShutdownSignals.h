#pragma once

class QCoreApplication;

namespace kivanto {

// SIGTERM and SIGINT end the service through its event loop. The handler only writes the signal number into
// a non-blocking self-pipe (async-signal-safe); a socket notifier on the read end logs each number and queues
// a quit of `app` in the loop. The handlers stay installed: a second signal is logged and asks again, one
// that comes after the loop ended is ignored. Call once, on the main thread, after the application exists;
// false (with an error line) when the pipe or a handler could not be made.
bool installShutdownSignals(QCoreApplication* app);

} // namespace kivanto
