#include "support/ShapedNetwork.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

namespace kivanto::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* VethName = "kvb0";
constexpr const char* VethPeer = "kvb1";
constexpr const char* TunName = "kvt0";
constexpr const char* ShapedTable = "100";
constexpr std::size_t LargestPacket = 65536;

// Runs a program with its arguments and waits; true when it exited with 0.
bool run(const std::vector<std::string>& command, std::string* error)
{
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& part : command) {
            line += (line.empty() ? "" : " ") + part;
        }
        *error = "'" + line + "' failed";
        return false;
    }
    return true;
}

bool writeSetting(const std::string& path, const char* value, std::string* error)
{
    std::ofstream file(path);
    file << value;
    if (!file.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Which of the link's two ways a packet takes. Both ends of every connection here share one address, so the two
// ways of a connection are told apart by its ports: from the lower port to the higher one is the first way. That
// is exact for one flow, and the tests and benches send one busy flow across at a time (the peer-to-peer UDP flow
// or the Target's TCP connection to the relay node); a small flow beside it may share a queue with either of its
// ways. Packets without ports (neither TCP nor UDP, or a fragment after the first) take the first way.
std::size_t wayOf(const std::uint8_t* packet, std::size_t size)
{
    if (size < 20 || (packet[0] >> 4) != 4) {
        return 0;
    }
    const std::size_t header = std::size_t(packet[0] & 0x0f) * 4;
    const std::uint8_t protocol = packet[9];
    const bool laterFragment = ((packet[6] & 0x1f) << 8 | packet[7]) != 0;
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || laterFragment || size < header + 4) {
        return 0;
    }
    const unsigned source = unsigned(packet[header]) << 8 | packet[header + 1];
    const unsigned destination = unsigned(packet[header + 2]) << 8 | packet[header + 3];
    return source < destination ? 0 : 1;
}

} // namespace

std::unique_ptr<ShapedNetwork> ShapedNetwork::enter(const std::optional<Shape>& shape, std::string* error)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ShapedNetwork> network(new ShapedNetwork());
    network->linkShape = shape;
    const std::string address = std::string(Address) + "/24";
    if (!run({"ip", "link", "set", "lo", "up"}, error)) {
        return nullptr;
    }
    if (!shape) {
        const bool ok =
            run({"ip", "link", "add", VethName, "type", "veth", "peer", "name", VethPeer}, error)
            && writeSetting(std::string("/proc/sys/net/ipv6/conf/") + VethName + "/disable_ipv6", "1", error)
            && run({"ip", "addr", "add", address, "dev", VethName}, error)
            && run({"ip", "link", "set", VethName, "up"}, error) && run({"ip", "link", "set", VethPeer, "up"}, error);
        return ok ? std::move(network) : nullptr;
    }

    network->tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    std::strncpy(request.ifr_name, TunName, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (network->tun < 0 || ioctl(network->tun, TUNSETIFF, &request) != 0) {
        *error = std::string("cannot create the TUN device: ") + std::strerror(errno);
        return nullptr;
    }
    // Locally made packets to the address leave through the TUN device: the local table is looked up after the
    // rule that sends them there. What the link hands back comes in on the device and is delivered as usual, which
    // needs a source address of this machine accepted from outside.
    const std::string sysctl = "/proc/sys/net/ipv4/conf/";
    const bool ok =
        writeSetting(std::string("/proc/sys/net/ipv6/conf/") + TunName + "/disable_ipv6", "1", error)
        && run({"ip", "addr", "add", address, "dev", TunName}, error)
        && run({"ip", "link", "set", TunName, "up"}, error)
        && run({"ip", "rule", "add", "pref", "32765", "lookup", "local"}, error)
        && run({"ip", "rule", "del", "pref", "0"}, error)
        && run({"ip", "rule", "add", "pref", "100", "iif", "lo", "to", Address, "lookup", ShapedTable}, error)
        && run({"ip", "route", "add", Address, "dev", TunName, "table", ShapedTable}, error)
        && writeSetting(sysctl + "all/accept_local", "1", error)
        && writeSetting(sysctl + TunName + "/accept_local", "1", error)
        && writeSetting(sysctl + "all/rp_filter", "0", error)
        && writeSetting(sysctl + TunName + "/rp_filter", "0", error);
    if (!ok) {
        return nullptr;
    }
    ShapedNetwork* link = network.get();
    network->thread = std::jthread([link](std::stop_token stop) { link->carry(stop); });
    return network;
}

ShapedNetwork::~ShapedNetwork()
{
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    if (tun >= 0) {
        close(tun);
    }
}

std::uint64_t ShapedNetwork::packetsDropped() const
{
    return dropped.load();
}

std::uint64_t ShapedNetwork::packetsDroppedInDropOuts() const
{
    return droppedInDropOuts.load();
}

std::uint64_t ShapedNetwork::bytesSent()
{
    // /proc/self/net follows the reader's namespace (/sys/class/net follows the one sysfs was mounted in).
    std::ifstream file("/proc/self/net/dev");
    std::string line;
    std::uint64_t total = 0;
    while (std::getline(file, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t value = 0;
        // receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes
        for (int i = 0; i < 9 && fields >> value; ++i) {
        }
        total += value;
    }
    return total;
}

void ShapedNetwork::dropFor(std::chrono::milliseconds length)
{
    const Clock::rep end = (Clock::now() + length).time_since_epoch().count();
    Clock::rep current = dropOutEnd.load();
    while (current < end && !dropOutEnd.compare_exchange_weak(current, end)) {
    }
}

bool ShapedNetwork::inDropOut(Clock::time_point at) const
{
    return at.time_since_epoch().count() < dropOutEnd.load();
}

void ShapedNetwork::carry(std::stop_token stop)
{
    struct Held {
        Clock::time_point departure; // its last bit on the link
        Clock::time_point due;       // at the far end
        std::vector<std::uint8_t> bytes;
    };
    struct Way {
        std::deque<Held> held; // in departure order, which is also the order they are due in
        Clock::time_point lastDeparture = Clock::now();
    };
    const Shape shape = *linkShape;
    std::array<Way, 2> ways;
    std::vector<std::uint8_t> buffer(LargestPacket);
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        for (Way& way : ways) {
            while (!way.held.empty() && way.held.front().due <= now) {
                const Held& packet = way.held.front();
                if (inDropOut(now)) {
                    ++dropped;
                    ++droppedInDropOuts;
                } else {
                    (void)!write(tun, packet.bytes.data(), packet.bytes.size());
                }
                way.held.pop_front();
            }
        }
        auto wake = now + std::chrono::milliseconds(50);
        for (const Way& way : ways) {
            if (!way.held.empty()) {
                wake = std::min(wake, way.held.front().due);
            }
        }
        const auto wait = std::max(std::chrono::nanoseconds(0), wake - now);
        const timespec timeout{long(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
        pollfd readable{tun, POLLIN, 0};
        if (ppoll(&readable, 1, &timeout, nullptr) <= 0 || (readable.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t size = read(tun, buffer.data(), buffer.size());
        if (size <= 0) {
            continue;
        }
        now = Clock::now();
        if (inDropOut(now)) {
            ++dropped;
            ++droppedInDropOuts;
            continue;
        }
        Way& way = ways[wayOf(buffer.data(), std::size_t(size))];
        const auto departed = std::partition_point(way.held.begin(), way.held.end(),
                                                   [now](const Held& packet) { return packet.departure <= now; });
        if (way.held.end() - departed >= shape.queuePackets) {
            ++dropped;
            continue;
        }
        // The packet leaves once the ones before it have and its own bits are on the link, then travels.
        const auto onLink = std::chrono::microseconds(std::int64_t(size) * 8 * 1000 / shape.rateKbitPerSecond);
        way.lastDeparture = std::max(now, way.lastDeparture) + onLink;
        way.held.push_back(
            {way.lastDeparture, way.lastDeparture + shape.oneWayDelay, {buffer.begin(), buffer.begin() + size}});
    }
}

} // namespace kivanto::test
