// The shaped link as the benches use it, between two UDP sockets on the link's address: each way queues on its own,
// and a drop-out loses what crosses the link while it lasts, both ways, and nothing after it. Needs root.

#include "support/ShapedNetwork.h"
#include "support/TimeLimit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket on the link's address.
class UdpEnd {
public:
    UdpEnd()
        : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in address = at(0);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(address.sin_port);
    }
    ~UdpEnd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;

    bool isOpen() const { return fd >= 0; }
    std::uint16_t localPort() const { return port; }
    int descriptor() const { return fd; }

    bool send(const UdpEnd& to, const std::string& text, std::size_t size) const
    {
        std::string datagram = text;
        datagram.resize(std::max(size, text.size() + 1), '\0');
        const sockaddr_in address = at(to.port);
        return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address)
               == ssize_t(datagram.size());
    }

    // The text of each datagram waiting, up to its first zero byte.
    std::vector<std::string> receiveAll() const
    {
        std::vector<std::string> texts;
        char buffer[2048];
        ssize_t size = 0;
        while ((size = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            texts.emplace_back(buffer, ::strnlen(buffer, std::size_t(size)));
        }
        return texts;
    }

private:
    static sockaddr_in at(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, ShapedNetwork::Address, &address.sin_addr);
        return address;
    }

    int fd = -1;
    std::uint16_t port = 0;
};

// Reads both ends until `done` holds or `limit` has passed, handing each datagram to `seen` as it comes.
template <typename Seen, typename Done>
void receive(const UdpEnd& a, const UdpEnd& b, std::chrono::milliseconds limit, Seen seen, Done done)
{
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
        pollfd ends[2] = {{a.descriptor(), POLLIN, 0}, {b.descriptor(), POLLIN, 0}};
        ::poll(ends, 2, 10);
        for (const UdpEnd* at : {&a, &b}) {
            for (const std::string& text : at->receiveAll()) {
                seen(*at, text);
            }
        }
    }
}

class ShapedNetworkTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: it makes a network namespace and a TUN device";
        }
    }

    void enter(const ShapedNetwork::Shape& shape)
    {
        std::string error;
        network = ShapedNetwork::enter(shape, &error);
        ASSERT_TRUE(network) << error;
        lower = std::make_unique<UdpEnd>();
        higher = std::make_unique<UdpEnd>();
        ASSERT_TRUE(lower->isOpen() && higher->isOpen());
        if (lower->localPort() > higher->localPort()) {
            std::swap(lower, higher);
        }
    }

    std::unique_ptr<ShapedNetwork> network;
    std::unique_ptr<UdpEnd> lower;
    std::unique_ptr<UdpEnd> higher;
};

// A flood one way fills that way's queue past its limit; a datagram the other way neither waits behind it nor is
// refused by its full queue, whichever port the flood leaves from.
TEST_F(ShapedNetworkTest, EachWayQueuesOnItsOwn)
{
    TimeLimit limit{60};
    constexpr int Flood = 200;
    constexpr std::size_t DatagramBytes = 1200;
    enter({.rateKbitPerSecond = 2000, .oneWayDelay = 5ms, .queuePackets = 64});
    for (const bool fromLower : {true, false}) {
        SCOPED_TRACE(fromLower ? "flood from the lower port" : "flood from the higher port");
        const UdpEnd& flooding = fromLower ? *lower : *higher;
        const UdpEnd& answering = fromLower ? *higher : *lower;
        const std::uint64_t droppedBefore = network->packetsDropped();
        for (int i = 0; i < Flood; ++i) {
            ASSERT_TRUE(flooding.send(answering, "flood", DatagramBytes));
        }
        ASSERT_TRUE(answering.send(flooding, "answer", DatagramBytes));

        int floodArrived = 0;
        int floodArrivedBeforeAnswer = -1;
        receive(
            *lower, *higher, 20s,
            [&](const UdpEnd& at, const std::string& text) {
                if (text == "flood" && &at == &answering) {
                    ++floodArrived;
                } else if (text == "answer" && &at == &flooding) {
                    floodArrivedBeforeAnswer = floodArrived;
                }
            },
            [&] {
                return floodArrivedBeforeAnswer >= 0
                       && floodArrived + int(network->packetsDropped() - droppedBefore) >= Flood;
            });

        ASSERT_GE(floodArrivedBeforeAnswer, 0) << "the answer was lost";
        const int refused = int(network->packetsDropped() - droppedBefore);
        EXPECT_GT(refused, 0) << "the flood never filled its queue";
        EXPECT_EQ(floodArrived + refused, Flood);
        EXPECT_LT(floodArrivedBeforeAnswer, floodArrived / 2)
            << "the answer waited behind the flood: " << floodArrivedBeforeAnswer << " of " << floodArrived;
    }
}

// What is under way when the drop-out starts and what is sent during it is lost both ways and counted; before and
// after it, the link carries.
TEST_F(ShapedNetworkTest, ADropOutLosesWhatCrossesTheLinkMeanwhileBothWays)
{
    TimeLimit limit{60};
    constexpr auto DropOut = 2000ms;
    constexpr auto OneWay = 100ms;
    enter({.rateKbitPerSecond = 10000, .oneWayDelay = OneWay});
    std::map<std::string, int> arrived; // by text, which names the phase and the way
    const auto sendBothWays = [&](const std::string& phase) {
        ASSERT_TRUE(lower->send(*higher, phase + " up", 200));
        ASSERT_TRUE(higher->send(*lower, phase + " down", 200));
    };
    const auto receiveFor = [&](std::chrono::milliseconds span, const std::string& untilPhase) {
        receive(
            *lower, *higher, span, [&](const UdpEnd&, const std::string& text) { ++arrived[text]; },
            [&] {
                return !untilPhase.empty() && arrived.contains(untilPhase + " up")
                       && arrived.contains(untilPhase + " down");
            });
    };

    sendBothWays("before");
    receiveFor(5s, "before");
    sendBothWays("under way");
    network->dropFor(DropOut);
    sendBothWays("during");
    receiveFor(DropOut + OneWay + 500ms, {});
    sendBothWays("after");
    receiveFor(5s, "after");

    const std::map<std::string, int> expected{{"before up", 1}, {"before down", 1}, {"after up", 1}, {"after down", 1}};
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(network->packetsDroppedInDropOuts(), 4U);
    EXPECT_EQ(network->packetsDropped(), 4U);
}

} // namespace
} // namespace kivanto::test
