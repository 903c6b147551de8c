#pragma once

#include "network/transport/P2PTransport.h"
#include "support/RandomBytes.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

namespace kivanto::test {

// Loopback only, no STUN server: two peers of one process find each other on 127.0.0.1.
inline P2PSettings loopbackSettings()
{
    P2PSettings settings;
    settings.stunServers.clear();
    settings.localAddresses = {"127.0.0.1"};
    return settings;
}

struct ReceivedMessage {
    ChannelType channel;
    QByteArray data;
    bool operator==(const ReceivedMessage&) const = default;
};

inline void PrintTo(const ReceivedMessage& m, std::ostream* os)
{
    *os << "{channel " << int(m.channel) << ", " << m.data.size() << " bytes: " << m.data.left(16).toHex().toStdString()
        << (m.data.size() > 16 ? "...}" : "}");
}

// The messages of one channel, in their order.
inline std::vector<ReceivedMessage> onChannel(const std::vector<ReceivedMessage>& messages, ChannelType channel)
{
    std::vector<ReceivedMessage> result;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(result),
                 [&](const ReceivedMessage& m) { return m.channel == channel; });
    return result;
}

// One transport and everything it reported.
struct P2PPeer {
    explicit P2PPeer(const P2PSettings& settings = loopbackSettings())
        : transport(std::make_unique<P2PTransport>(settings))
    {
        QObject::connect(transport.get(), &ITransport::connected, [this] { ++connectedCount; });
        QObject::connect(transport.get(), &ITransport::disconnected, [this] { ++disconnectedCount; });
        QObject::connect(transport.get(), &ITransport::dataReceived,
                         [this](ChannelType channel, const QByteArray& data) {
                             received.push_back({channel, data});
                         });
        QObject::connect(transport.get(), &ITransport::transportError, [this](const QString&) { ++errorCount; });
    }

    bool send(ChannelType channel, const QByteArray& data)
    {
        return transport->send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()),
                               std::size_t(data.size()));
    }

    std::unique_ptr<P2PTransport> transport;
    std::vector<ReceivedMessage> received;
    int connectedCount = 0;
    int disconnectedCount = 0;
    int errorCount = 0;
};

// Hands `from`'s description (through `editSdp`) and candidates to `to`, as signaling would.
inline void wireSignaling(P2PPeer& from, P2PPeer& to, std::function<QString(const QString&)> editSdp = {})
{
    P2PTransport* target = to.transport.get();
    QObject::connect(from.transport.get(), &P2PTransport::localDescriptionReady, target,
                     [target, editSdp](const QString& sdp, const QString& type) {
                         target->setRemoteDescription(editSdp ? editSdp(sdp) : sdp, type);
                     });
    QObject::connect(
        from.transport.get(), &P2PTransport::localCandidateReady, target,
        [target](const QString& candidate, const QString& mid) { target->addRemoteCandidate(candidate, mid); });
}

} // namespace kivanto::test
