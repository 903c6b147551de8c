#pragma once

#include "core/BuildConfig.h"
#include "core/Limits.h"
#include "network/transport/ITransport.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivanto {

class P2PPeerConnection;

// TURN server of the peer connection. An empty password means no TURN server is used.
struct TurnConfig {
    QString server = QString::fromLatin1(buildconfig::DefaultTurnServer);
    std::uint16_t port = 5349;
    QString username = QStringLiteral("kivanto");
    QString password;
};

// Network values of the peer connection that deployments and tests inject; the defaults are production's.
struct P2PSettings {
    // STUN servers, each as a URI with its port. webrtcbin takes a single STUN server: the first is used.
    std::vector<std::string> stunServers{std::string("stun://") + buildconfig::StunServer + ":19302",
                                         std::string("stun://") + buildconfig::SecondStunServer + ":19302"};
    // Addresses ICE gathers host candidates on; empty means every interface but loopback. Tests put two
    // peers of one machine on 127.0.0.1 this way.
    std::vector<std::string> localAddresses{};
    std::chrono::milliseconds pingInterval{1000}; // keep-alive ping on the control channel
    std::chrono::milliseconds peerTimeout{5000};  // silence after which the peer counts as gone
};

// Carries a session's two channels peer to peer over one WebRTC connection with two data channels,
// "control" and "video" (GStreamer's webrtcbin). The offerer creates both channels, the answerer adopts
// them when the peer announces them. The transport does no signaling of its own: its description and
// candidates leave through signals and the peer's come in through setRemoteDescription and
// addRemoteCandidate.
//
// GStreamer runs its own threads; each of its callbacks is posted to this object's thread before any
// state changes or any signal is emitted. Before connected(), the peer's DTLS certificate must match
// the fingerprint of the remote description. Once connected, the control channel carries a ping every
// pingInterval, sent by a thread of the peer connection between the pieces of queued messages; when
// nothing at all arrives for peerTimeout, or the peer says goodbye, the connection counts as gone: the
// peer connection is released before disconnected() is emitted. It never emits transportError.
class P2PTransport : public ITransport {
    Q_OBJECT

public:
    static constexpr std::uint64_t MaxMessageSize = MaxMessageBytes; // bytes: the relay's frame limit
    // The longest disconnect() waits for the peer to take the goodbye when it no longer answers.
    static constexpr std::chrono::milliseconds GoodbyeWait{250};

    explicit P2PTransport(QObject* parent = nullptr);
    explicit P2PTransport(const P2PSettings& settings, QObject* parent = nullptr);
    ~P2PTransport() override;

    void setTurnConfig(const TurnConfig& config);

    void startAsOfferer();
    void startAsAnswerer();

    bool connect(const std::string& host, std::uint16_t port) override;
    void disconnect() override;
    bool isConnected() const override;
    bool send(ChannelType channel, const std::uint8_t* data, std::size_t size) override;
    std::size_t waitingToSend(ChannelType channel) const override;
    std::size_t waitingToDeliver(ChannelType channel) const override;
    std::size_t bytesWaitingToSend(ChannelType channel) const override;
    std::optional<SendProgress> sendProgress() const override;
    std::chrono::milliseconds deliveryLag() const override;

    // True when the description was taken to be applied (a description of the wrong type for this side, or
    // one that is no session description, is not).
    bool setRemoteDescription(const QString& sdp, const QString& type);
    void addRemoteCandidate(const QString& candidate, const QString& mid);

    // Whether anything at all (a message, a ping, a goodbye) arrived from the peer on the current or the
    // last lost connection. A peer that opened the channels but never spoke never took the connection up:
    // it gave up on peer to peer before its own channels opened.
    bool hasHeardFromPeer() const;

signals:
    void localDescriptionReady(const QString& sdp, const QString& type);
    void localCandidateReady(const QString& candidate, const QString& mid);

private:
    class Bridge;

    void createPeerConnection(bool offerer);
    void checkBothChannelsOpen();
    void releasePeerConnection(bool sayGoodbye);

    // Posted from GStreamer's threads; each first checks that it belongs to the current connection.
    void onPeerConnectionState(std::uint64_t generation, int state);
    void onLocalDescription(std::uint64_t generation, const QString& sdp, const QString& type);
    void onLocalCandidate(std::uint64_t generation, const QString& candidate, const QString& mid);
    void onChannelOpen(std::uint64_t generation, ChannelType channel);
    void onMessage(std::uint64_t generation, ChannelType channel, const QByteArray& data,
                   std::chrono::steady_clock::time_point arrivedAt);
    void onGoodbye(std::uint64_t generation);
    void onPeerRefused(std::uint64_t generation);
    void onPeerSilent(std::uint64_t generation, std::chrono::milliseconds silence);
    void connectionLost();

    std::unique_ptr<P2PPeerConnection> peerConnection;
    bool connectedFlag = false;
    // What arrived on a channel already open before connected(), in order; at most one message's limit in all.
    std::vector<std::pair<ChannelType, QByteArray>> heldMessages;
    std::size_t heldBytes = 0;
    bool controlOpen = false;
    bool videoOpen = false;
    TurnConfig turnConfig;

    const P2PSettings settings;
    std::unique_ptr<Bridge> bridge; // the listener of the current peer connection; outlives its close()
    std::uint64_t generation = 0;   // counts peer connections; stale posted calls are dropped
    std::chrono::steady_clock::time_point createdAt; // of the current peer connection
    bool heardFromPeer = false;                      // kept when the peer connection is released
    // Per channel (control, video): messages posted from GStreamer's threads and not yet delivered.
    std::array<std::atomic<std::size_t>, 2> arrived{};
    std::optional<std::chrono::steady_clock::time_point> delivering; // arrival of the message being delivered
};

} // namespace kivanto
