#pragma once

namespace kivanto::platform {

// Installs, once per process, the handler of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL: it writes the
// signal, the fault address and up to 64 stack frames to the default logger, flushes it and re-raises the
// signal with its default effect, so the process still ends the way that signal ends it. Later calls do
// nothing. Call it after the logger that is to receive the lines is the default.
void installBacktraceHandler();

} // namespace kivanto::platform
