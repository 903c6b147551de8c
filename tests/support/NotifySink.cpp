/*
 * Binds a nonblocking Unix datagram socket in a temporary directory and has a QSocketNotifier call
 * collect() when data waits. Datagrams are therefore stored only while the event loop runs, or
 * when collect() is called directly. Every datagram is kept in arrival order with its kernel
 * timestamp, and withText and waitFor search that list. A failed setup is reported to gtest and
 * leaves fd at -1, which makes collect() do nothing and ready() false.
 */
#include "support/NotifySink.h"

#include "support/WaitFor.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kivanto::test {

NotifySink::NotifySink()
{
    socketPath = dir.filePath(QStringLiteral("notify"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    // The path must fit with its terminating NUL, hence >=. address is zero-initialised, so the
    // copy leaves that NUL in place.
    if (!dir.isValid() || encoded.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        ADD_FAILURE() << "NotifySink: no usable socket path";
        return;
    }
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_TIMESTAMP makes each received datagram carry an SCM_TIMESTAMP control message, which
    // collect() reads.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "NotifySink: " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        return;
    }
    // Reachable for the services of other users and groups that tests run.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    ::chmod(encoded.constData(), 0777);
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { collect(); });
}

NotifySink::~NotifySink()
{
    // The notifier goes first, so it no longer watches the descriptor when that is closed.
    notifier.reset();
    if (fd >= 0) {
        ::close(fd);
    }
}

void NotifySink::collect()
{
    if (fd < 0) {
        return;
    }
    // Drains every waiting datagram. The socket is nonblocking, so recvmsg returns -1 once the
    // queue is empty (or on an error), and that ends the loop.
    for (;;) {
        // A datagram longer than 4096 bytes is cut to the buffer's size; the kernel discards the
        // rest.
        std::array<char, 4096> buffer{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timeval))> control{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t length = ::recvmsg(fd, &message, 0);
        if (length < 0) {
            return;
        }
        Datagram datagram{QByteArray(buffer.data(), length), {}};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp{};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                // For example, tv_sec 12 and tv_usec 345 give 12000345 microseconds since the
                // epoch.
                datagram.received = std::chrono::seconds(stamp.tv_sec) + std::chrono::microseconds(stamp.tv_usec);
            }
        }
        received.push_back(std::move(datagram));
    }
}

std::vector<NotifySink::Datagram> NotifySink::withText(const QByteArray& text) const
{
    std::vector<Datagram> matching;
    for (const Datagram& datagram : received) {
        if (datagram.text == text) {
            matching.push_back(datagram);
        }
    }
    return matching;
}

bool NotifySink::waitFor(const QByteArray& text, std::size_t count, std::chrono::milliseconds timeout)
{
    // Qualified because the member of the same name hides the free function. withText scans all
    // datagrams on each check, so `count` includes matches that arrived before this call.
    return kivanto::test::waitFor([&] { return withText(text).size() >= count; }, timeout);
}

} // namespace kivanto::test
