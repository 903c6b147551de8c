#include "service/ShutdownSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kivanto {

namespace {

QCoreApplication* g_app = nullptr;
// Made once and never closed: a signal that comes while the process ends still finds the write end.
int g_pipe[2] = {-1, -1};

void signalHandler(int sig)
{
    if (sig != SIGTERM && sig != SIGINT) {
        return;
    }
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    // A full pipe drops the number: a quit is asked for already.
    (void)!::write(g_pipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

bool installShutdownSignals(QCoreApplication* app)
{
    g_app = app;
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        spdlog::error("kivanto-service: cannot create the signal pipe: {}", std::strerror(errno));
        return false;
    }
    // Owned by the application: it lives as long as the loop that reads it.
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        std::array<unsigned char, 16> numbers{};
        ssize_t count = 0;
        while ((count = ::read(g_pipe[0], numbers.data(), numbers.size())) > 0) {
            for (ssize_t i = 0; i < count; ++i) {
                spdlog::info("kivanto-service: received signal {}, shutting down", numbers[i]);
                QMetaObject::invokeMethod(g_app, &QCoreApplication::quit, Qt::QueuedConnection);
            }
        }
    });
    // Whatever runs of the loop after its end (a stop step) no longer takes signals.
    QObject::connect(app, &QCoreApplication::aboutToQuit, notifier, [notifier] { notifier->setEnabled(false); });

    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT}) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            spdlog::error("kivanto-service: cannot handle signal {}: {}", sig, std::strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace kivanto
