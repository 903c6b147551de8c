// The desktop client's end of the local link as the tests need it, built as "KivantoClient" (admitted by name)
// and as "KivantoClientX" (refused by name).
//
//   KivantoClient --socket PATH [--unlink-self] [--hold] [--frames SEGMENT] [--no-read]
//
// --unlink-self removes the program's own file before connecting (its link then ends in " (deleted)").
// --frames copies the picture out of the frame segment SEGMENT on each FRAME, as the desktop client does.
// --no-read leaves the socket unread (a client that has stopped reading) until the line "ctl:read".
// Each line on stdin is one write to the socket:
//   hex:0A0B0C|0D0E  raw bytes as they are, no frame; each "|" ends one write, and the next part goes out only
//                    once the service has read everything sent before it
//   ctl:read         no write: the socket is read from now on
//   anything else    the line's bytes as one payload, framed
// At the end of stdin the link is closed, unless --hold keeps it until the service ends it.
//
// stdout gets one JSON line per event, with "t_ns" from the monotonic clock:
//   {"event":"connected"}  {"event":"connect_failed","errno":13,"error":"..."}  {"event":"sent","bytes":N}
//   {"event":"message","message":{...}}  {"event":"bad_message","bytes":N,"error":"..."}
//   {"event":"too_large","length":L} (and the link is dropped, as the desktop client does)
//   {"event":"closed"} (the service ended the link)  {"event":"done"} (stdin ended, link closed here)
//   {"event":"frame","frame_id":F,"read":"Taken","copied_id":C,"bytes":N,"head":"hex"} after the message
//   event of a FRAME with --frames: what the copy found ("copied_id" the counter it was taken with, not F
//   when a later picture overwrote F first; "head" its first 16 bytes)

#include "core/JsonFields.h"
#include "ipc/protocol/IpcFrame.h"
#include "ipc/protocol/IpcJson.h"
#include "shm/SegmentSlot.h"
#include "shm/SharedFrameBuffer.h"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::json;
using kivanto::IpcFrameReader;

std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void report(json event)
{
    event["t_ns"] = nowNs();
    const std::string line = kivanto::compactJson(event) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

// Until the peer has taken every byte sent so far out of the socket (an AF_UNIX stream socket counts sent
// bytes against the sender until the receiver reads them), at most 10 s.
void awaitRead(int fd)
{
    for (int i = 0; i < 10000; ++i) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0) {
            return;
        }
        ::poll(nullptr, 0, 1);
    }
}

std::optional<std::string> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            value *= 16;
            if (c >= '0' && c <= '9') {
                value += unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value += unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value += unsigned(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        bytes.push_back(char(value));
    }
    return bytes;
}

// One line of stdin; false when the link is gone.
bool sendLine(int fd, std::string_view line)
{
    constexpr std::string_view HexPrefix = "hex:";
    if (!line.starts_with(HexPrefix)) {
        const QByteArray frame = kivanto::writeIpcFrame(line);
        if (!writeAll(fd, std::string_view(frame.constData(), std::size_t(frame.size())))) {
            return false;
        }
        report({{"event", "sent"}, {"bytes", frame.size()}});
        return true;
    }
    line.remove_prefix(HexPrefix.size());
    bool first = true;
    while (true) {
        const std::size_t bar = line.find('|');
        const std::optional<std::string> bytes = fromHex(line.substr(0, bar));
        if (!bytes) {
            std::fprintf(stderr, "KivantoClient: bad hex line\n");
            return false;
        }
        if (!first) {
            awaitRead(fd);
        }
        first = false;
        if (!writeAll(fd, *bytes)) {
            return false;
        }
        report({{"event", "sent"}, {"bytes", bytes->size()}});
        if (bar == std::string_view::npos) {
            return true;
        }
        line.remove_prefix(bar + 1);
    }
}

// The frame segment, opened at the first FRAME.
struct FrameCopier {
    std::string name; // empty: no copies
    kivanto::SharedFrameBuffer segment;
    kivanto::FrameSlot slot;
    std::uint64_t lastTaken = 0;

    void copy(const json& message)
    {
        if (name.empty() || !message.is_object() || message.value("type", "") != "FRAME") {
            return;
        }
        if (segment.header() == nullptr && !segment.open(name)) {
            report({{"event", "frame"}, {"frame_id", message.value("frame_id", 0)}, {"read", "NotOpen"}});
            return;
        }
        const kivanto::SlotRead read = kivanto::readSlot(segment, lastTaken, slot);
        json event{{"event", "frame"},
                   {"frame_id", message.value("frame_id", std::uint64_t{0})},
                   {"read", kivanto::toString(read)}};
        if (read == kivanto::SlotRead::Taken) {
            lastTaken = slot.header.frameId;
            static const char Digits[] = "0123456789abcdef";
            std::string head;
            for (std::size_t i = 0; i < std::min<std::size_t>(16, slot.payload.size()); ++i) {
                head.push_back(Digits[slot.payload[i] >> 4]);
                head.push_back(Digits[slot.payload[i] & 0xf]);
            }
            event["copied_id"] = slot.header.frameId;
            event["bytes"] = slot.payload.size();
            event["head"] = head;
        }
        report(std::move(event));
    }
};

// Reports every whole message; false once the link must go (a message above the limit).
bool reportMessages(IpcFrameReader& reader, FrameCopier& frames)
{
    for (;;) {
        IpcFrameReader::Result next = reader.next();
        if (next.status == IpcFrameReader::Status::NeedMore) {
            return true;
        }
        if (next.status == IpcFrameReader::Status::TooLarge) {
            report({{"event", "too_large"}, {"length", next.length}});
            return false;
        }
        std::string error;
        std::optional<json> message = kivanto::parseIpcPayload(next.payload, &error);
        if (message) {
            report({{"event", "message"}, {"message", *message}});
            frames.copy(*message);
        } else {
            report({{"event", "bad_message"}, {"bytes", next.length}, {"error", error}});
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    bool unlinkSelf = false;
    bool hold = false;
    bool reading = true;
    FrameCopier frames;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (argument == "--unlink-self") {
            unlinkSelf = true;
        } else if (argument == "--hold") {
            hold = true;
        } else if (argument == "--frames" && i + 1 < argc) {
            frames.name = argv[++i];
        } else if (argument == "--no-read") {
            reading = false;
        } else {
            std::fprintf(stderr, "usage: %s --socket PATH [--unlink-self] [--hold] [--frames SEGMENT] [--no-read]\n",
                         argv[0]);
            return 64;
        }
    }
    // stdout carries the events; the segment's own log lines go to stderr.
    spdlog::set_default_logger(spdlog::stderr_logger_st("peer"));
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "KivantoClient: a socket path of at most %zu bytes is needed\n",
                     sizeof address.sun_path - 1);
        return 64;
    }
    if (unlinkSelf) {
        char self[4096] = {};
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0 || ::unlink(self) != 0) {
            std::fprintf(stderr, "KivantoClient: cannot remove own file: %s\n", std::strerror(errno));
            return 65;
        }
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        report({{"event", "connect_failed"}, {"errno", error}, {"error", std::strerror(error)}});
        return 2;
    }
    report({{"event", "connected"}});

    IpcFrameReader reader;
    std::string input;
    bool stdinOpen = true;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        // A negative descriptor is skipped by poll: not even the service's close is noticed then.
        pollfd watched[2] = {{reading ? fd : -1, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(watched, stdinOpen ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 3;
        }
        if (watched[0].revents != 0) {
            const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (got > 0) {
                reader.append(std::string_view(chunk.data(), std::size_t(got)));
                if (!reportMessages(reader, frames)) {
                    ::close(fd);
                    return 0;
                }
            } else if (got == 0 || errno != EINTR) {
                report({{"event", "closed"}});
                ::close(fd);
                return 0;
            }
        }
        if (stdinOpen && watched[1].revents != 0) {
            const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (got > 0) {
                const std::size_t scanned = input.size();
                input.append(chunk.data(), std::size_t(got));
                std::size_t start = 0;
                for (std::size_t end = input.find('\n', scanned); end != std::string::npos;
                     start = end + 1, end = input.find('\n', start)) {
                    const std::string_view line = std::string_view(input).substr(start, end - start);
                    if (line == "ctl:read") {
                        reading = true;
                    } else if (end > start && !sendLine(fd, line)) {
                        report({{"event", "closed"}});
                        ::close(fd);
                        return 0;
                    }
                }
                input.erase(0, start);
            } else if (got == 0 || errno != EINTR) {
                stdinOpen = false;
                if (!hold) {
                    ::close(fd);
                    report({{"event", "done"}});
                    return 0;
                }
            }
        }
    }
}
