// The real ServiceIpcServer with no collaborators, for tests that run it as another user or group than the
// test itself (started through setpriv):
//
//   kivanto_ipc_test_host --socket PATH --frame NAME --capture NAME
//
// Logs every line (debug and up) to stdout and runs until stdin ends; then the server is stopped and destroyed.

#include "core/Logging.h"
#include "ipc/server/ServiceIpcServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kivanto::ServiceIpcServer::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--socket") {
            options.socketPath = QString::fromLocal8Bit(argv[i + 1]);
        } else if (name == "--frame") {
            options.frameSegmentName = argv[i + 1];
        } else if (name == "--capture") {
            options.captureSegmentName = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s --socket PATH --frame NAME --capture NAME\n", argv[0]);
            return 64;
        }
    }
    auto logger = kivanto::installLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::debug);
    logger->flush_on(spdlog::level::trace);

    {
        kivanto::ServiceIpcServer server(nullptr, nullptr, nullptr, nullptr, nullptr, options);
        server.start();
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                input.setEnabled(false);
                QCoreApplication::quit();
            }
        });
        QCoreApplication::exec();
    }
    spdlog::info("test host: ended");
    return 0;
}
