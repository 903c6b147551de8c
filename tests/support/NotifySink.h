#pragma once

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <vector>

namespace kivanto::test {

// What a service manager listens on for sd_notify: a Unix datagram socket bound to a path in a temporary
// directory; give path() as NOTIFY_SOCKET. A path, not an "@name": an abstract name does not reach into
// another network namespace. Records every datagram with the kernel's receive time (SO_TIMESTAMP), read as
// the event loop runs (waitFor, QSignalSpy::wait).
class NotifySink {
public:
    struct Datagram {
        QByteArray text;
        std::chrono::microseconds received{}; // wall clock, from the kernel
    };

    NotifySink();
    ~NotifySink();
    NotifySink(const NotifySink&) = delete;
    NotifySink& operator=(const NotifySink&) = delete;

    bool ready() const { return fd >= 0; }
    QString path() const { return socketPath; }
    const std::vector<Datagram>& datagrams() const { return received; }
    // The datagrams whose text is exactly `text`.
    std::vector<Datagram> withText(const QByteArray& text) const;
    // Runs the event loop until `count` datagrams of `text` have come; false after `timeout`.
    bool waitFor(const QByteArray& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Takes what has arrived without waiting for the event loop (after the sender ended, for one).
    void collect();

private:
    QTemporaryDir dir;
    QString socketPath;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<Datagram> received;
};

} // namespace kivanto::test
