#pragma once

#include "network/transport/ITransport.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivanto {

// A transport whose link the test plays: what it has taken and what waits, as the real ones tell it (all of it in
// flight, on a path that tells no round trip).
class PlayedLink : public ITransport {
public:
    bool connect(const std::string&, std::uint16_t) override { return true; }
    void disconnect() override {}
    bool isConnected() const override { return true; }
    bool send(ChannelType channel, const std::uint8_t* data, std::size_t size) override
    {
        if (refuse || channel != ChannelType::Video) {
            return false;
        }
        sent.emplace_back(data, data + size);
        progress.inFlight += size;
        return true;
    }
    std::optional<SendProgress> sendProgress() const override
    {
        ++looks;
        return tells ? std::optional<SendProgress>(progress) : std::nullopt;
    }

    SendProgress progress;
    bool tells = true; // else it cannot tell what waits
    bool refuse = false;
    std::vector<std::vector<std::uint8_t>> sent;
    mutable std::atomic<int> looks{0};
};

} // namespace kivanto
