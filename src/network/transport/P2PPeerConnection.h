#pragma once

#include "network/transport/ChannelType.h"
#include "network/transport/ITransport.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivanto {

// One WebRTC peer connection on GStreamer's webrtcbin that carries exactly two data channels, "control"
// and "video", and nothing else. It owns a pipeline holding one webrtcbin; GStreamer runs that pipeline on
// threads of its own, and every Listener call arrives on one of them. Everything else is called on the
// owner's thread. What webrtcbin does not do by itself is done here:
// - messages of up to the given limit travel as runs of 64 KiB SCTP messages (P2PMessageAssembler);
// - the peer's DTLS certificate is checked against the remote description's fingerprint before any
//   channel is reported open or any message delivered;
// - the SCTP encoder is flushed before the pipeline stops, so a send waiting for buffer space cannot
//   hold the teardown;
// - a sending thread of its own hands the pieces of queued messages to webrtcbin a few at a time, the two
//   channels taking turns, and once both channels are open sends a ping on the control channel every
//   interval, between pieces, whatever the event loop is doing; every SCTP message received on either
//   channel counts as a sign of life (lastPeerActivity), and a peer silent for the timeout is reported;
// - every other channel the peer announces is closed at once, and a peer that announces more than a few
//   is refused.
class P2PPeerConnection {
public:
    struct Config {
        std::string stunServer;                  // "stun://host:port"; empty: none
        std::string turnServer;                  // "turns://user:password@host:port"; empty: none
        std::vector<std::string> localAddresses; // empty: every interface but loopback
        std::uint64_t maxMessageSize = 0;        // bytes per transport message
        std::chrono::milliseconds pingInterval{1000};
        std::chrono::milliseconds peerTimeout{5000}; // silence, counted from both channels' opening at the latest
    };

    // Called on GStreamer threads and the sending thread, one call at a time. An implementation copies what it needs,
    // posts it to its own thread and returns; it must not call back into the peer connection.
    class Listener {
    public:
        virtual void onPeerConnectionState(int state) = 0; // failed (4) and closed (5) only
        virtual void onLocalDescription(QString sdp, QString type) = 0;
        virtual void onLocalCandidate(QString candidate, QString mid) = 0;
        virtual void onChannelOpen(ChannelType channel) = 0;
        virtual void onMessage(ChannelType channel, QByteArray data) = 0;
        virtual void onGoodbye() = 0;
        virtual void onPeerRefused() = 0;
        virtual void onPeerSilent(std::chrono::milliseconds silence) = 0; // once

    protected:
        ~Listener() = default;
    };

    // Builds and starts the pipeline; nullptr (after an error line) when GStreamer or one of the elements
    // webrtcbin needs is missing. The listener must stay valid until close() has returned.
    static std::unique_ptr<P2PPeerConnection> create(const Config& config, bool offerer, Listener* listener);
    ~P2PPeerConnection();
    P2PPeerConnection(const P2PPeerConnection&) = delete;
    P2PPeerConnection& operator=(const P2PPeerConnection&) = delete;

    // Offerer: creates "control" and "video" and makes the offer.
    void createDataChannels();
    // False (after a warning) when the text is no session description or the type is unknown.
    bool setRemoteDescription(const std::string& sdp, const std::string& type);
    // Held back until the remote description is applied.
    void addRemoteCandidate(const std::string& candidate, const std::string& mid);

    // Queues the message for the sending thread; false (after a warning) when it is too large, the channel is
    // not open, or its queue would pass ITransport::MaxWaitingBytes.
    bool send(ChannelType channel, const std::uint8_t* data, std::size_t size);
    // Messages of the channel with a piece not yet handed to webrtcbin, and the bytes of those pieces.
    std::size_t waitingToSend(ChannelType channel) const;
    std::size_t bytesWaitingToSend(ChannelType channel) const;
    // Both channels, from our queues down to what the peer's SCTP has acknowledged; nothing before both channels
    // are open or when webrtcbin's SCTP association could not be followed.
    std::optional<ITransport::SendProgress> sendProgress() const;
    // Sends the goodbye, ahead of whatever is still queued (which is dropped), and waits, at most `maxWait`,
    // until the peer has taken it.
    void sayGoodbye(std::chrono::milliseconds maxWait);
    std::chrono::steady_clock::time_point lastPeerActivity() const;

    // Closes both channels and stops the pipeline; no listener call happens once it has started.
    void close();

    struct Shared; // the state GStreamer's callbacks share; opaque outside the implementation

private:
    explicit P2PPeerConnection(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared;
};

} // namespace kivanto
