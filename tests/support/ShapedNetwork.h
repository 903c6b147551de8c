#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kivanto::test {

// A private network namespace for the calling process and everything it starts afterwards: loopback, and one
// address of the machine's own (`Address`) that the peer-to-peer transport finds as a host candidate, as it finds a
// network card's address on a real machine. Traffic between programs on `Address` normally takes the loopback path.
// With a shape it takes a link of its own instead: a TUN device whose packets a thread holds for the one-way
// delay after passing them through a token bucket at the rate, then hands back, so a round trip takes twice the delay
// (the kernel here has no netem). Needs root.
class ShapedNetwork {
public:
    struct Shape {
        int rateKbitPerSecond = 20000;
        std::chrono::microseconds oneWayDelay{15000};
        int queuePackets = 1000; // beyond it a packet is dropped, as by a full router queue
    };
    static constexpr const char* Address = "10.203.0.1";

    // Nothing, with `error` set, when a step failed.
    static std::unique_ptr<ShapedNetwork> enter(const std::optional<Shape>& shape, std::string* error);
    ~ShapedNetwork();
    ShapedNetwork(const ShapedNetwork&) = delete;
    ShapedNetwork& operator=(const ShapedNetwork&) = delete;

    // Bytes sent on every interface of the namespace so far: each packet between two programs counts once.
    static std::uint64_t bytesSent();
    std::uint64_t packetsDropped() const;
    std::optional<Shape> shape() const { return linkShape; }

private:
    ShapedNetwork() = default;
    void carry(std::stop_token stop);

    std::optional<Shape> linkShape;
    int tun = -1;
    std::atomic<std::uint64_t> dropped{0};
    std::jthread thread;
};

} // namespace kivanto::test
