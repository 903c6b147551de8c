// Dies on one fault, with the service's crash handler installed, for the tests of that handler:
//
//   kivanto-crash-helper LOGFILE FAULT [--blocking-sink]
//
// FAULT: segv (a write to address 0x10), abort, bus (raise SIGBUS), fpe (raise SIGFPE), trap
// (__builtin_trap). The log file gets every line from debug on; the handler is installed twice. With
// --blocking-sink a second sink blocks forever on the first critical line, as a logger that faulted while it
// held its lock would. No core file is written.

#include "core/Logging.h"
#include "platform/BacktraceHandler.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

class BlockingSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        if (message.level == spdlog::level::critical) {
            for (;;) {
                ::pause();
            }
        }
    }
    void flush_() override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOGFILE FAULT [--blocking-sink]\n", argv[0]);
        return 64;
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::basic_file_sink_mt>(argv[1], true)};
    if (argc > 3 && std::string_view(argv[3]) == "--blocking-sink") {
        sinks.push_back(std::make_shared<BlockingSink>());
    }
    kivanto::installLogger(sinks, spdlog::level::debug, "crash-helper", spdlog::level::debug);
    kivanto::platform::installBacktraceHandler();
    kivanto::platform::installBacktraceHandler();

    const std::string_view fault = argv[2];
    if (fault == "segv") {
        // Read at run time, so the compiler neither warns nor drops the store.
        volatile std::uintptr_t address = 0x10;
        *reinterpret_cast<volatile int*>(address) = 1;
    } else if (fault == "abort") {
        std::abort();
    } else if (fault == "bus") {
        ::raise(SIGBUS);
    } else if (fault == "fpe") {
        ::raise(SIGFPE);
    } else if (fault == "trap") {
        __builtin_trap();
    }
    std::fprintf(stderr, "crash-helper: no fault '%s'\n", argv[2]);
    return 65;
}
