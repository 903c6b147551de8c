#pragma once

#include "session/VideoRateControl.h"
#include "session/VideoSendGate.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kivanto {

class ITransport;
class LinkWatch;

// The Target's video between the capture-feed reader and the link. What waits in front of the link is kept within
// VideoRateControl::Bound of link time: a packet goes to the transport only while less than that waits there, and
// later ones wait here, in order. Control messages go to the transport directly, so none waits behind more than
// the bound of video. The agent is asked for no more than the link takes (bitrateLimitChanged), so what waits here
// drains; while a file transfer shares the link, for no more than the video's part of it. Should what waits here
// take the link longer than MaxHold, or be more than MaxHold of video at the session's bitrate (an agent that does
// not follow its limit, or a link that is out), it is dropped up to the newest key frame among it, or, without one,
// the chain is cut: the gate drops up to the next key frame and asks for one, as for a packet the transport refused.
// A link that is out (stalled) changes no limit: an outage says nothing of the rate the link takes. On a slow link a
// key frame costs seconds: a request before the first picture went out is served by it (it is a key frame), and while a
// limit is in force a request while one is on its way is served by it, and key frames are asked of the agent at most
// once per the time two of the last one take on the link.
//
// Where the transport cannot tell what waits below it, the packets waiting in its own queue and here decide, as
// the gate always did. Lives on the session's thread.
class VideoPacer : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds StandingSpan{1000};
    static constexpr std::chrono::milliseconds MaxHold{3000};
    static constexpr std::chrono::milliseconds MinKeyFrameGap{1000};
    // A key frame asked for that has not gone out within this is taken as lost, and may be asked for again.
    static constexpr std::chrono::milliseconds KeyFrameAwait{3000};

    // Looks at what waits at each of the link's samples, on its clock.
    VideoPacer(LinkWatch& link, int sessionKbps, QObject* parent = nullptr);
    ~VideoPacer() override;

    // One packet the reader sealed; `behind`: packets the reader handed on after it and not yet offered.
    void offer(std::vector<std::uint8_t> message, bool keyFrame, bool afterMissed, std::size_t behind);
    // What became of the peer's request for a key frame.
    enum class KeyFrameAnswer {
        Asked,        // of the agent, now
        FirstPicture, // the first picture, still to come, is one
        OnItsWay,     // the one asked for last, not yet gone out, answers it
        Later,        // of the agent, once the link has carried the last one
    };
    // The peer asks for a key frame; before the first picture has gone out, that picture answers it.
    KeyFrameAnswer askForKeyFrame();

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
    // Asks the rate control for the agent's limit, and passes a change on.
    void limit(Clock::time_point now);
    // The debug line on the link, once a second.
    void report(std::optional<std::chrono::milliseconds> wait) const;
    // What waits in front of the link now, in link time.
    std::optional<std::chrono::milliseconds> wait() const;
    // What waits here alone, in link time.
    std::optional<std::chrono::milliseconds> heldWait() const;
    void flush();
    // `waiting`: packets in front of the link besides this one; past VideoSendGate::MaxWaiting the link is backed up.
    void pass(ITransport& transport, Held packet, std::size_t waiting);
    KeyFrameAnswer requestKeyFrame(Clock::time_point now);
    // What waits here behind the packet that goes next takes the link longer than MaxHold, or is more than MaxHold
    // of video at the session's bitrate.
    bool heldTooLong() const;
    Clock::time_point now() const;

    LinkWatch& link;
    const double sessionBytesPerSecond;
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
    // The wait at each tick over the last StandingSpan, in front of the link and here alone.
    struct Waits {
        Clock::time_point at;
        std::chrono::milliseconds all;
        std::chrono::milliseconds held;
    };
    std::deque<Waits> recentWaits;
    std::size_t lastKeyFrameBytes = 0;
    std::optional<Clock::time_point> lastReport;
};

} // namespace kivanto
