#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivanto::test {

// A bare webrtcbin peer, written independently of the transport, that does what the transport itself
// never does: announces channels of any label at any time, sends text, sends hand-made SCTP messages and
// closes single channels. It makes the offer, or answers one. It records every SCTP message it receives
// as it arrived. GStreamer's callbacks are posted to this object's thread.
class RawWebRtcPeer : public QObject {
    Q_OBJECT

public:
    RawWebRtcPeer();
    ~RawWebRtcPeer() override;

    // Channels are numbered in the order they were created.
    int createChannel(const QString& label);
    void makeOffer();
    void setAnswer(const QString& sdp);
    // Answers the offer; the answer leaves through answerReady.
    void takeOffer(const QString& sdp);
    void addCandidate(const QString& candidate, const QString& mid);

    bool isOpen(int channel) const;
    bool isClosed(int channel) const; // by either side
    bool sendBinary(int channel, const QByteArray& sctpMessage);
    bool sendText(int channel, const QString& text);
    void closeChannel(int channel);
    // From now on nothing of its SCTP association leaves it, as from a peer whose network went away: it sends no
    // message and acknowledges nothing.
    void fallSilent();

    struct Received {
        int channel;
        QByteArray sctpMessage;
    };
    std::vector<Received> received() const;
    std::size_t receivedCount() const; // without copying what was received

    struct Gst;

signals:
    void offerReady(const QString& sdp);
    void answerReady(const QString& sdp);
    void candidateReady(const QString& candidate, const QString& mid);

private:
    std::shared_ptr<Gst> gst;
};

} // namespace kivanto::test
