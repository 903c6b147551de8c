/*
 * Spins a local event loop that ends either when a 2 ms poll timer finds the condition true or
 * when a precise single-shot deadline timer fires.
 */
#include "support/WaitFor.h"

#include <QEventLoop>
#include <QTimer>

namespace kivanto::test {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // A condition that already holds returns at once, without entering the loop.
    if (condition()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(std::chrono::milliseconds(2));
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(timeout);
    loop.exec();
    // Rechecked after the loop, so a condition that turns true just as the deadline fires still
    // counts.
    return condition();
}

} // namespace kivanto::test
