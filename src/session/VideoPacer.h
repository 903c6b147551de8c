#pragma once

#include "network/transport/SendWaitMeter.h"
#include "session/VideoRateControl.h"
#include "session/VideoSendGate.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kivanto {

class ITransport;

// The Target's video between the capture-feed reader and the link. What waits in front of the link is kept within
// VideoRateControl::Bound of link time: a packet goes to the transport only while less than that waits there, and
// later ones wait here, in order. Control messages go to the transport directly, so none waits behind more than
// the bound of video. The agent is asked for no more than the link takes (bitrateLimitChanged), so what waits here
// drains. Should what waits here take the link longer than MaxHold (an agent that does not follow its limit), it is
// dropped up to the newest key frame among it, or, without one, the chain is cut: the gate drops up to the next key
// frame and asks for one, as for a packet the transport refused. On a slow link a key frame costs seconds: a request
// before the first picture went out is served by it (it is a key frame), and while a limit is in force a request
// while one is on its way is served by it, and key frames are asked of the agent at most once per the time two of
// the last one take on the link.
//
// Where the transport cannot tell what waits below it, the packets waiting in its own queue and here decide, as
// the gate always did. Lives on the session's thread.
class VideoPacer : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds Tick{20};
    static constexpr std::chrono::milliseconds StandingSpan{1000};
    static constexpr std::chrono::milliseconds MaxHold{3000};
    static constexpr std::chrono::milliseconds MinKeyFrameGap{1000};
    // A key frame asked for that has not gone out within this is taken as lost, and may be asked for again.
    static constexpr std::chrono::milliseconds KeyFrameAwait{3000};

    // The session's active transport, or none.
    using TransportSource = std::function<ITransport*()>;

    // What tests inject; the default is production's.
    struct Options {
        std::function<Clock::time_point()> clock = &Clock::now;
    };

    VideoPacer(TransportSource transport, int sessionKbps, QObject* parent = nullptr);
    VideoPacer(TransportSource transport, int sessionKbps, Options options, QObject* parent = nullptr);
    ~VideoPacer() override;

    // One packet the reader sealed; `behind`: packets the reader handed on after it and not yet offered.
    void offer(std::vector<std::uint8_t> message, bool keyFrame, bool afterMissed, std::size_t behind);
    // The peer asks for a key frame; before the first picture has gone out, that picture answers it.
    void askForKeyFrame();

    // What stands in front of the link, video and all, in link time: the least it held over the last StandingSpan.
    // A picture on its way passes; what is still there after it has not. Nothing while the link's rate is unknown.
    std::optional<std::chrono::milliseconds> standingWait() const;
    int limitKbps() const { return rateControl.limitKbps(); }

signals:
    void packetSent(qint64 bytes);
    void keyFrameRequested();
    // kbit/s the agent's video may use; 0 lifts the limit.
    void bitrateLimitChanged(int kbps);

private:
    struct Held {
        std::vector<std::uint8_t> message;
        bool keyFrame = false;
        bool afterMissed = false;
    };

    void onTick();
    void measure(Clock::time_point now);
    // What waits in front of the link now, in link time.
    std::optional<std::chrono::milliseconds> wait() const;
    void flush(Clock::time_point now);
    // `waiting`: packets in front of the link besides this one; past VideoSendGate::MaxWaiting the link is backed up.
    void pass(ITransport& transport, Held packet, std::size_t waiting);
    void requestKeyFrame(Clock::time_point now);
    // What waits here behind the packet that goes next takes the link longer than MaxHold.
    bool heldTooLong() const;

    TransportSource transport;
    const Options options;
    QTimer ticker;
    SendWaitMeter meter;
    bool measured = false; // the transport tells its progress
    VideoSendGate gate;
    VideoRateControl rateControl;
    std::deque<Held> held;
    std::uint64_t heldBytes = 0;
    std::size_t readerBehind = 0; // as the last offer found it
    // What the video handed to the transport in the last second, for the rate control.
    std::deque<std::pair<Clock::time_point, std::size_t>> recentlySent;
    std::uint64_t recentlySentBytes = 0;
    bool keyFramePending = false;
    std::optional<Clock::time_point> nextKeyFrameAllowed;
    bool pictureSent = false;
    // Until when a key frame asked for is on its way: on a limited link, requests meanwhile are served by it.
    std::optional<Clock::time_point> keyFrameExpected;
    // The wait at each tick over the last StandingSpan.
    std::deque<std::pair<Clock::time_point, std::chrono::milliseconds>> recentWaits;
    std::size_t lastKeyFrameBytes = 0;
};

} // namespace kivanto
