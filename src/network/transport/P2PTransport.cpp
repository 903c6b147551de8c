#include "network/transport/P2PTransport.h"

#include "core/LogText.h"
#include "core/QtFormat.h"
#include "core/StageClock.h"
#include "network/transport/P2PPeerConnection.h"

#include <QMetaObject>
#include <QUrl>

#include <spdlog/spdlog.h>

#include <utility>

namespace kivanto {

// Receives the reports of one peer connection on GStreamer's threads and posts each, as a copy, to the
// transport's thread. A posted call addressed to the transport is discarded with it when the transport
// is destroyed first.
class P2PTransport::Bridge final : public P2PPeerConnection::Listener {
public:
    Bridge(P2PTransport* transport, std::uint64_t generation)
        : transport(transport)
        , generation(generation)
    {
    }

    void onPeerConnectionState(int state) override
    {
        post([t = transport, g = generation, state] { t->onPeerConnectionState(g, state); });
    }
    void onLocalDescription(QString sdp, QString type) override
    {
        post([t = transport, g = generation, sdp = std::move(sdp), type = std::move(type)] {
            t->onLocalDescription(g, sdp, type);
        });
    }
    void onLocalCandidate(QString candidate, QString mid) override
    {
        post([t = transport, g = generation, candidate = std::move(candidate), mid = std::move(mid)] {
            t->onLocalCandidate(g, candidate, mid);
        });
    }
    void onChannelOpen(ChannelType channel) override
    {
        post([t = transport, g = generation, channel] { t->onChannelOpen(g, channel); });
    }
    void onMessage(ChannelType channel, QByteArray data) override
    {
        spdlog::debug("Stage arrived {} us ({} bytes)", stageClockUs(), data.size());
        transport->arrived[std::size_t(channel == ChannelType::Video)].fetch_add(1, std::memory_order_relaxed);
        post([t = transport, g = generation, channel, data = std::move(data), at = std::chrono::steady_clock::now()] {
            t->onMessage(g, channel, data, at);
        });
    }
    void onGoodbye() override
    {
        post([t = transport, g = generation] { t->onGoodbye(g); });
    }
    void onPeerRefused() override
    {
        post([t = transport, g = generation] { t->onPeerRefused(g); });
    }
    void onPeerSilent(std::chrono::milliseconds silence) override
    {
        post([t = transport, g = generation, silence] { t->onPeerSilent(g, silence); });
    }

private:
    template <typename Call>
    void post(Call&& call)
    {
        // GStreamer thread -> the transport's thread.
        QMetaObject::invokeMethod(transport, std::forward<Call>(call), Qt::QueuedConnection);
    }

    P2PTransport* transport;
    std::uint64_t generation;
};

P2PTransport::P2PTransport(QObject* parent)
    : P2PTransport(P2PSettings{}, parent)
{
}

P2PTransport::P2PTransport(const P2PSettings& settings, QObject* parent)
    : ITransport(parent)
    , settings(settings)
{
    spdlog::info("P2PTransport: created (GStreamer webrtcbin)");
}

P2PTransport::~P2PTransport()
{
    disconnect();
}

void P2PTransport::setTurnConfig(const TurnConfig& config)
{
    turnConfig = config;
}

bool P2PTransport::connect(const std::string&, std::uint16_t)
{
    startAsOfferer();
    return true;
}

void P2PTransport::startAsOfferer()
{
    spdlog::info("P2PTransport: starting as offerer");
    createPeerConnection(true);
    if (peerConnection) {
        peerConnection->createDataChannels();
    }
}

void P2PTransport::startAsAnswerer()
{
    spdlog::info("P2PTransport: starting as answerer");
    // The answerer adopts the channels the offer announces (see P2PPeerConnection).
    createPeerConnection(false);
}

void P2PTransport::createPeerConnection(bool offerer)
{
    releasePeerConnection(false);

    P2PPeerConnection::Config config;
    if (!settings.stunServers.empty()) {
        config.stunServer = settings.stunServers.front();
    }
    if (!turnConfig.password.isEmpty()) {
        config.turnServer = "turns://" + QUrl::toPercentEncoding(turnConfig.username).toStdString() + ':'
                            + QUrl::toPercentEncoding(turnConfig.password).toStdString() + '@'
                            + turnConfig.server.toStdString() + ':' + std::to_string(turnConfig.port);
    }
    config.localAddresses = settings.localAddresses;
    config.maxMessageSize = MaxMessageSize;
    config.pingInterval = settings.pingInterval;
    config.peerTimeout = settings.peerTimeout;

    ++generation;
    bridge = std::make_unique<Bridge>(this, generation);
    heardFromPeer = false;
    peerConnection = P2PPeerConnection::create(config, offerer, bridge.get());
    // After the connection's own activity clock started: only what arrives later counts as heard.
    createdAt = std::chrono::steady_clock::now();
}

bool P2PTransport::hasHeardFromPeer() const
{
    return heardFromPeer || (peerConnection && peerConnection->lastPeerActivity() > createdAt);
}

bool P2PTransport::setRemoteDescription(const QString& sdp, const QString& type)
{
    if (!peerConnection) {
        spdlog::warn("P2PTransport: setRemoteDescription called with no PeerConnection");
        return false;
    }
    spdlog::info("P2PTransport: setting remote description (type={})", escapeForLog(type.toStdString()));
    return peerConnection->setRemoteDescription(sdp.toStdString(), type.toStdString());
}

void P2PTransport::addRemoteCandidate(const QString& candidate, const QString& mid)
{
    if (!peerConnection) {
        spdlog::warn("P2PTransport: addRemoteCandidate called with no PeerConnection");
        return;
    }
    spdlog::debug("P2PTransport: adding remote ICE candidate");
    peerConnection->addRemoteCandidate(candidate.toStdString(), mid.toStdString());
}

std::size_t P2PTransport::waitingToSend(ChannelType channel) const
{
    return peerConnection ? peerConnection->waitingToSend(channel) : 0;
}

std::size_t P2PTransport::bytesWaitingToSend(ChannelType channel) const
{
    return peerConnection ? peerConnection->bytesWaitingToSend(channel) : 0;
}

std::optional<ITransport::SendProgress> P2PTransport::sendProgress() const
{
    return peerConnection && connectedFlag ? peerConnection->sendProgress() : std::nullopt;
}

std::size_t P2PTransport::waitingToDeliver(ChannelType channel) const
{
    // Counted once its delivery has been posted, so the message being delivered is no longer among them.
    return arrived[std::size_t(channel == ChannelType::Video)].load(std::memory_order_relaxed);
}

bool P2PTransport::send(ChannelType channel, const std::uint8_t* data, std::size_t size)
{
    const bool open = channel == ChannelType::Control ? controlOpen : videoOpen;
    if (!peerConnection || !open) {
        return false;
    }
    return peerConnection->send(channel, data, size);
}

bool P2PTransport::isConnected() const
{
    return connectedFlag;
}

void P2PTransport::disconnect()
{
    // A peer already lost gets no goodbye: nobody would answer it.
    releasePeerConnection(connectedFlag);
}

void P2PTransport::releasePeerConnection(bool sayGoodbye)
{
    if (peerConnection) {
        heardFromPeer = hasHeardFromPeer();
        if (sayGoodbye) {
            peerConnection->sayGoodbye(GoodbyeWait);
        }
        peerConnection->close();
        peerConnection.reset();
    }
    bridge.reset();
    connectedFlag = false;
    controlOpen = false;
    videoOpen = false;
    heldMessages.clear();
    heldBytes = 0;
}

void P2PTransport::checkBothChannelsOpen()
{
    if (controlOpen && videoOpen && !connectedFlag) {
        connectedFlag = true;
        spdlog::info("P2PTransport: both data channels open — P2P connected!");
        emit connected();
        // Delivered now that whoever took the connection has subscribed.
        std::vector<std::pair<ChannelType, QByteArray>> held;
        held.swap(heldMessages);
        heldBytes = 0;
        const std::uint64_t current = generation;
        for (const auto& [channel, data] : held) {
            if (generation != current || !connectedFlag) {
                return; // the connection went in a slot
            }
            emit dataReceived(channel, data);
        }
    }
}

void P2PTransport::onPeerConnectionState(std::uint64_t from, int)
{
    if (from == generation) {
        connectionLost();
    }
}

void P2PTransport::onLocalDescription(std::uint64_t from, const QString& sdp, const QString& type)
{
    if (from == generation) {
        emit localDescriptionReady(sdp, type);
    }
}

void P2PTransport::onLocalCandidate(std::uint64_t from, const QString& candidate, const QString& mid)
{
    if (from == generation) {
        emit localCandidateReady(candidate, mid);
    }
}

void P2PTransport::onChannelOpen(std::uint64_t from, ChannelType channel)
{
    if (from != generation || !peerConnection) {
        return;
    }
    (channel == ChannelType::Control ? controlOpen : videoOpen) = true;
    checkBothChannelsOpen();
}

std::chrono::milliseconds P2PTransport::deliveryLag() const
{
    return delivering
               ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *delivering)
               : std::chrono::milliseconds(0);
}

void P2PTransport::onMessage(std::uint64_t from, ChannelType channel, const QByteArray& data,
                             std::chrono::steady_clock::time_point arrivedAt)
{
    arrived[std::size_t(channel == ChannelType::Video)].fetch_sub(1, std::memory_order_relaxed);
    // A message posted just before the connection was lost is not delivered after disconnected().
    if (from != generation || !peerConnection) {
        return;
    }
    // The peer may send as soon as both its channels are open, while one of ours still opens: nothing is
    // delivered before connected() says the connection is there.
    if (!connectedFlag) {
        // A peer that sends while keeping its other channel closed is not given memory for it.
        if (heldBytes + std::size_t(data.size()) > MaxMessageBytes) {
            spdlog::warn("P2PTransport: {} bytes arrived before the connection was complete, dropped", data.size());
            return;
        }
        heldBytes += std::size_t(data.size());
        heldMessages.emplace_back(channel, data);
        return;
    }
    delivering = arrivedAt;
    emit dataReceived(channel, data);
    delivering.reset();
}

void P2PTransport::onGoodbye(std::uint64_t from)
{
    if (from == generation) {
        spdlog::info("P2PTransport: the peer closed the connection");
        connectionLost();
    }
}

void P2PTransport::onPeerRefused(std::uint64_t from)
{
    // The refusal is logged where it was decided. Nothing more travels on this connection; before the
    // channels opened a failure is silent, after it the connection is lost.
    if (from != generation) {
        return;
    }
    if (connectedFlag) {
        connectionLost();
    } else {
        releasePeerConnection(false);
    }
}

void P2PTransport::onPeerSilent(std::uint64_t from, std::chrono::milliseconds silence)
{
    if (from == generation && connectedFlag) {
        spdlog::warn("P2PTransport: nothing received from the peer for {} ms, connection lost", silence.count());
        connectionLost();
    }
}

// The failed/closed path, a goodbye and a silent peer: disconnected() once, and only if the transport was
// connected. The peer connection goes first, as a refused one does: nothing is sent or delivered on a lost
// connection, and its pipeline threads end now rather than when the owner disconnects.
void P2PTransport::connectionLost()
{
    if (!connectedFlag) {
        return;
    }
    releasePeerConnection(false);
    emit disconnected();
}

} // namespace kivanto
