#include "session/VideoPacer.h"

#include "core/StageClock.h"
#include "network/transport/ITransport.h"
#include "session/LinkWatch.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace kivanto {

namespace {

using namespace std::chrono_literals;

constexpr auto RecentVideo = 1000ms;
constexpr auto ReportEvery = 1000ms; // a debug line on the link

} // namespace

VideoPacer::VideoPacer(LinkWatch& link, int sessionKbps, QObject* parent)
    : QObject(parent)
    , link(link)
    , sessionBytesPerSecond(double(std::max(sessionKbps, VideoRateControl::MinimumKbps)) * 1000.0 / 8.0)
    , rateControl(sessionKbps)
{
    connect(&link, &LinkWatch::sampled, this, &VideoPacer::onTick);
}

VideoPacer::~VideoPacer() = default;

VideoPacer::Clock::time_point VideoPacer::now() const
{
    return link.now();
}

std::optional<std::chrono::milliseconds> VideoPacer::wait() const
{
    return link.measured() ? link.meter().wait(heldBytes) : std::nullopt;
}

std::optional<std::chrono::milliseconds> VideoPacer::heldWait() const
{
    const std::optional<double> rate = link.measured() ? link.meter().bytesPerSecond() : std::nullopt;
    if (!rate || *rate <= 0.0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(double(heldBytes) / *rate));
}

std::optional<std::chrono::milliseconds> VideoPacer::standingWait() const
{
    if (recentWaits.empty()) {
        return std::nullopt;
    }
    return std::min_element(recentWaits.begin(), recentWaits.end(),
                            [](const Waits& a, const Waits& b) { return a.all < b.all; })
        ->all;
}

void VideoPacer::offer(std::vector<std::uint8_t> message, bool keyFrame, bool afterMissed, std::size_t behind)
{
    held.push_back({std::move(message), keyFrame, afterMissed});
    heldBytes += held.back().message.size();
    readerBehind = behind;
    link.sample();
    flush();
}

VideoPacer::KeyFrameAnswer VideoPacer::askForKeyFrame()
{
    // The first picture the agent sends is a key frame: the peer's request before it asks for what is on its way
    // (and the agent would make two more of one, seconds of a slow link).
    return pictureSent ? requestKeyFrame(now()) : KeyFrameAnswer::FirstPicture;
}

void VideoPacer::onTick()
{
    const Clock::time_point now = this->now();
    if (link.transport() == nullptr) {
        return;
    }
    flush();
    if (keyFramePending && (!nextKeyFrameAllowed || now >= *nextKeyFrameAllowed)) {
        requestKeyFrame(now);
    }
    while (!recentlySent.empty() && now - recentlySent.front().first > RecentVideo) {
        recentlySentBytes -= recentlySent.front().second;
        recentlySent.pop_front();
    }
    const std::optional<std::chrono::milliseconds> all = wait();
    const std::optional<std::chrono::milliseconds> ownWait = heldWait();
    if (all && ownWait) {
        recentWaits.push_back({now, *all, *ownWait});
    } else {
        recentWaits.clear();
    }
    while (!recentWaits.empty() && now - recentWaits.front().at > StandingSpan) {
        recentWaits.pop_front();
    }
    if (!lastReport || now - *lastReport >= ReportEvery) {
        lastReport = now;
        report(all);
    }
    limit(now);
}

void VideoPacer::limit(Clock::time_point now)
{
    // A file transfer keeps what it may in front of the link: the video's part is set by the share, and only what
    // waits here tells that the video takes more than its part.
    const bool sharing = link.sharedWithBulk();
    std::optional<std::chrono::milliseconds> standing = standingWait();
    if (sharing && standing) {
        standing = std::min_element(recentWaits.begin(), recentWaits.end(), [](const Waits& a, const Waits& b) {
                       return a.held < b.held;
                   })->held;
    }
    const SendWaitMeter& meter = link.meter();
    const std::optional<double> linkRate = link.measured() ? meter.bytesPerSecond() : std::nullopt;
    const std::optional<int> limit =
        rateControl.update({.now = now,
                            .wait = meter.stalled() ? std::nullopt : standing,
                            .linkBytesPerSecond = linkRate,
                            .videoBytesPerSecond = double(recentlySentBytes) * 1000.0 / double(RecentVideo.count()),
                            .sharing = sharing,
                            .linkFull = meter.rateIsCapacity()});
    if (!limit) {
        return;
    }
    const double linkKbps = linkRate.value_or(0.0) * 8.0 / 1000.0;
    if (*limit == 0) {
        spdlog::info("Video: the link keeps up, no limit");
    } else if (sharing) {
        spdlog::info("Video: a file transfer shares the link at {:.0f} kbit/s: limited to {} kbit/s", linkKbps, *limit);
    } else {
        spdlog::info("Video: {} ms wait standing in front of the link at {:.0f} kbit/s: limited to {} kbit/s",
                     standing.value_or(0ms).count(), linkKbps, *limit);
    }
    emit bitrateLimitChanged(*limit);
}

void VideoPacer::report(std::optional<std::chrono::milliseconds> wait) const
{
    const SendWaitMeter& meter = link.meter();
    const auto ms = [](std::optional<std::chrono::microseconds> t) { return t ? double(t->count()) / 1000.0 : -1.0; };
    spdlog::debug("Link: {:.0f} kbit/s, round trip {:.1f} ms (least {:.1f} ms), {} bytes in flight, {} not sent, {} "
                  "held: {} ms wait{}{}{}",
                  meter.bytesPerSecond().value_or(0.0) * 8.0 / 1000.0, ms(meter.smoothedRoundTrip()),
                  ms(meter.baseRoundTrip()), meter.inFlightBytes(), meter.unsentBytes(), heldBytes,
                  wait.value_or(-1ms).count(), meter.rateIsCapacity() ? ", full" : "", meter.stalled() ? ", out" : "",
                  link.sharedWithBulk() ? ", shared with a transfer" : "");
}

void VideoPacer::flush()
{
    ITransport* transport = link.transport();
    if (transport == nullptr) {
        return;
    }
    const auto take = [this] {
        Held packet = std::move(held.front());
        held.pop_front();
        heldBytes -= packet.message.size();
        return packet;
    };
    // More than a few packets behind: the main thread falls behind the agent, whatever the link does.
    const bool mainThreadBehind = readerBehind > VideoSendGate::MaxWaiting;
    if (!link.measured() || mainThreadBehind) {
        while (!held.empty()) {
            const std::size_t waiting = readerBehind + held.size() - 1 + transport->waitingToSend(ChannelType::Video);
            pass(*transport, take(), waiting);
        }
        readerBehind = 0;
        return;
    }
    if (heldTooLong()) {
        // What waits here would take the link longer than it may, or is more video than the session makes in that
        // time: the agent did not follow its limit, or the link is out. What came before the newest key frame held
        // here is no longer needed; without one, or with still too much behind it, the chain is cut here.
        const auto newestKey = std::find_if(held.rbegin(), held.rend(), [](const Held& h) { return h.keyFrame; });
        const auto before = std::size_t(std::distance(newestKey, held.rend()));
        if (newestKey != held.rend() && before > 1) {
            spdlog::info("Video backed up (past {} ms of the link or of the video): {} packets before a key frame "
                         "dropped",
                         MaxHold.count(), before - 1);
            for (std::size_t i = 1; i < before; ++i) {
                take();
            }
        }
        if (heldTooLong()) {
            while (!held.empty()) {
                pass(*transport, take(), std::numeric_limits<std::size_t>::max());
            }
            return;
        }
    }
    while (!held.empty()) {
        // While the gate drops up to a key frame, what it drops needs no room.
        const bool dropped = gate.dropping() && !held.front().keyFrame;
        const std::optional<std::chrono::milliseconds> linkWait = link.meter().wait();
        // A link whose rate is not known yet has not been seen held back.
        if (!dropped && linkWait && *linkWait >= VideoRateControl::Bound) {
            return;
        }
        pass(*transport, take(), 0);
        link.sample();
    }
}

bool VideoPacer::heldTooLong() const
{
    if (held.size() < 2) {
        return false;
    }
    // The packet that goes next does not count: however large, it is what the link is to take.
    const auto behind = double(heldBytes - held.front().message.size());
    const std::chrono::duration<double> hold = MaxHold;
    const std::optional<double> rate = link.meter().bytesPerSecond();
    return behind > sessionBytesPerSecond * hold.count() || (rate && *rate > 0.0 && behind / *rate > hold.count());
}

void VideoPacer::pass(ITransport& transport, Held packet, std::size_t waiting)
{
    const bool backedUp = waiting > VideoSendGate::MaxWaiting;
    const bool wasDropping = gate.dropping();
    switch (gate.offer(packet.keyFrame, backedUp, packet.afterMissed)) {
    case VideoSendGate::Verdict::Send:
        break;
    case VideoSendGate::Verdict::Drop:
        spdlog::debug("Video packet dropped until a key frame");
        return;
    case VideoSendGate::Verdict::DropAndAskForKeyFrame:
        if (!wasDropping && !backedUp) {
            spdlog::info("Capture packets missed: dropped until a key frame, key frame requested");
        } else if (waiting == std::numeric_limits<std::size_t>::max()) {
            spdlog::info("Video backed up (past {} ms of the link or of the video): dropped until a key frame, key "
                         "frame requested",
                         MaxHold.count());
        } else {
            spdlog::info("Video backed up ({} packets waiting): dropped until a key frame, key frame requested",
                         waiting);
        }
        requestKeyFrame(now());
        return;
    }
    if (!transport.send(ChannelType::Video, packet.message.data(), packet.message.size())) {
        // A packet the transport would not take breaks the chain as surely as one dropped for a backlog.
        if (gate.offer(false, true) == VideoSendGate::Verdict::DropAndAskForKeyFrame) {
            requestKeyFrame(now());
        }
        return;
    }
    spdlog::debug("Stage sent {} us ({} bytes)", stageClockUs(), packet.message.size());
    pictureSent = true;
    const Clock::time_point now = this->now();
    recentlySent.emplace_back(now, packet.message.size());
    recentlySentBytes += packet.message.size();
    if (packet.keyFrame) {
        lastKeyFrameBytes = packet.message.size();
        keyFrameExpected.reset();
    }
    emit packetSent(qint64(packet.message.size()));
}

VideoPacer::KeyFrameAnswer VideoPacer::requestKeyFrame(Clock::time_point now)
{
    // On a link that limits the video a key frame costs seconds: one on its way serves this request too, and the
    // next is not asked for before the link has carried two of the last.
    const bool limited = rateControl.limitKbps() != 0;
    if (limited && keyFrameExpected && now < *keyFrameExpected) {
        keyFramePending = false;
        return KeyFrameAnswer::OnItsWay;
    }
    if (limited && nextKeyFrameAllowed && now < *nextKeyFrameAllowed) {
        keyFramePending = true;
        return KeyFrameAnswer::Later;
    }
    keyFramePending = false;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(MinKeyFrameGap);
    if (const std::optional<double> rate = link.meter().bytesPerSecond(); rate && *rate > 0.0) {
        gap = std::max(gap, std::chrono::milliseconds(std::int64_t(2000.0 * double(lastKeyFrameBytes) / *rate)));
    }
    nextKeyFrameAllowed = now + gap;
    keyFrameExpected = now + std::max(gap, KeyFrameAwait);
    emit keyFrameRequested();
    return KeyFrameAnswer::Asked;
}

} // namespace kivanto
