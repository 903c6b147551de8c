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
// (the kernel here has no netem). The link is full duplex: each way has its own bucket and queue, so what one way
// carries never waits behind the other's. Needs root.
class ShapedNetwork {
public:
    struct Shape {
        int rateKbitPerSecond = 20000; // each way
        std::chrono::microseconds oneWayDelay{15000};
        // Packets waiting for a way's bucket; beyond it a packet is dropped, as by a full router queue.
        int queuePackets = 1000;
    };
    static constexpr const char* Address = "10.203.0.1";

    // Nothing, with `error` set, when a step failed.
    static std::unique_ptr<ShapedNetwork> enter(const std::optional<Shape>& shape, std::string* error);
    ~ShapedNetwork();
    ShapedNetwork(const ShapedNetwork&) = delete;
    ShapedNetwork& operator=(const ShapedNetwork&) = delete;

    // Bytes sent on every interface of the namespace so far: each packet between two programs counts once.
    static std::uint64_t bytesSent();
    // Packets the shaped link dropped so far, both ways: those a full queue refused and those lost in drop-outs.
    std::uint64_t packetsDropped() const;
    // Of those, the ones lost in drop-outs.
    std::uint64_t packetsDroppedInDropOuts() const;
    std::optional<Shape> shape() const { return linkShape; }

    // From now on for `length` the shaped link takes nothing, both ways, as when a radio link fades: every packet
    // that reaches it meanwhile, or would leave it meanwhile after its delay, is dropped. A later call may lengthen
    // a drop-out under way, never shorten it.
    void dropFor(std::chrono::milliseconds length);

private:
    ShapedNetwork() = default;
    void carry(std::stop_token stop);
    bool inDropOut(std::chrono::steady_clock::time_point at) const;

    std::optional<Shape> linkShape;
    int tun = -1;
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> droppedInDropOuts{0};
    std::atomic<std::chrono::steady_clock::rep> dropOutEnd{0}; // the steady clock's count
    std::jthread thread;
};

} // namespace kivanto::test
