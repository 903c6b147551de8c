#include "support/ShapedNetwork.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

void ShapedNetwork::carry(std::stop_token stop)
{
    struct Held {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    const Shape shape = *linkShape;
    std::deque<Held> queue;
    Clock::time_point lastDeparture = Clock::now();
    std::vector<std::uint8_t> buffer(LargestPacket);
    while (!stop.stop_requested()) {
        auto now = Clock::now();
        while (!queue.empty() && queue.front().due <= now) {
            const Held& packet = queue.front();
            (void)!write(tun, packet.bytes.data(), packet.bytes.size());
            queue.pop_front();
        }
        const auto wait = queue.empty()
                              ? std::chrono::microseconds(50'000)
                              : std::chrono::duration_cast<std::chrono::microseconds>(queue.front().due - now);
        const timespec timeout{0, std::max<long>(0, long(wait.count()) * 1000)};
        pollfd readable{tun, POLLIN, 0};
        if (ppoll(&readable, 1, &timeout, nullptr) <= 0 || (readable.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t size = read(tun, buffer.data(), buffer.size());
        if (size <= 0) {
            continue;
        }
        now = Clock::now();
        if (int(queue.size()) >= shape.queuePackets) {
            ++dropped;
            continue;
        }
        // The packet leaves once the ones before it have and its own bits are on the link, then travels.
        const auto onLink = std::chrono::microseconds(std::int64_t(size) * 8 * 1000 / shape.rateKbitPerSecond);
        lastDeparture = std::max(now, lastDeparture) + onLink;
        queue.push_back({lastDeparture + shape.oneWayDelay, {buffer.begin(), buffer.begin() + size}});
    }
}

} // namespace kivanto::test
