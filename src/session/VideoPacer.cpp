#include "session/VideoPacer.h"

#include "core/StageClock.h"
#include "network/transport/ITransport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace kivanto {

namespace {

using namespace std::chrono_literals;

constexpr auto RecentVideo = 1000ms;

} // namespace

VideoPacer::VideoPacer(TransportSource transport, int sessionKbps, QObject* parent)
    : VideoPacer(std::move(transport), sessionKbps, Options{}, parent)
{
}

VideoPacer::VideoPacer(TransportSource transport, int sessionKbps, Options options, QObject* parent)
    : QObject(parent)
    , transport(std::move(transport))
    , options(std::move(options))
    , rateControl(sessionKbps)
{
    ticker.setInterval(Tick);
    ticker.setTimerType(Qt::PreciseTimer);
    connect(&ticker, &QTimer::timeout, this, &VideoPacer::onTick);
    ticker.start();
}

VideoPacer::~VideoPacer() = default;

std::optional<std::chrono::milliseconds> VideoPacer::wait() const
{
    return measured ? meter.wait(heldBytes) : std::nullopt;
}

std::optional<std::chrono::milliseconds> VideoPacer::standingWait() const
{
    if (recentWaits.empty()) {
        return std::nullopt;
    }
    return std::min_element(recentWaits.begin(), recentWaits.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->second;
}

void VideoPacer::offer(std::vector<std::uint8_t> message, bool keyFrame, bool afterMissed, std::size_t behind)
{
    const Clock::time_point now = options.clock();
    held.push_back({std::move(message), keyFrame, afterMissed});
    heldBytes += held.back().message.size();
    readerBehind = behind;
    measure(now);
    flush(now);
}

void VideoPacer::askForKeyFrame()
{
    // The first picture the agent sends is a key frame: the peer's request before it asks for what is on its way
    // (and the agent would make two more of one, seconds of a slow link).
    if (pictureSent) {
        requestKeyFrame(options.clock());
    }
}

void VideoPacer::onTick()
{
    const Clock::time_point now = options.clock();
    if (transport() == nullptr) {
        return;
    }
    measure(now);
    flush(now);
    if (keyFramePending && (!nextKeyFrameAllowed || now >= *nextKeyFrameAllowed)) {
        requestKeyFrame(now);
    }
    while (!recentlySent.empty() && now - recentlySent.front().first > RecentVideo) {
        recentlySentBytes -= recentlySent.front().second;
        recentlySent.pop_front();
    }
    if (const std::optional<std::chrono::milliseconds> current = wait()) {
        recentWaits.emplace_back(now, *current);
    } else {
        recentWaits.clear();
    }
    while (!recentWaits.empty() && now - recentWaits.front().first > StandingSpan) {
        recentWaits.pop_front();
    }
    const std::optional<int> limit =
        rateControl.update({.now = now,
                            .wait = standingWait(),
                            .linkBytesPerSecond = measured ? meter.bytesPerSecond() : std::nullopt,
                            .videoBytesPerSecond = double(recentlySentBytes) * 1000.0 / double(RecentVideo.count())});
    if (limit) {
        if (*limit == 0) {
            spdlog::info("Video: the link keeps up, no limit");
        } else {
            spdlog::info("Video: {} ms wait standing in front of the link at {:.0f} kbit/s: limited to {} kbit/s",
                         standingWait().value_or(0ms).count(), meter.bytesPerSecond().value_or(0.0) * 8.0 / 1000.0,
                         *limit);
        }
        emit bitrateLimitChanged(*limit);
    }
}

void VideoPacer::measure(Clock::time_point now)
{
    const ITransport* link = transport();
    const std::optional<ITransport::SendProgress> progress = link ? link->sendProgress() : std::nullopt;
    measured = progress.has_value();
    if (progress) {
        meter.sample(now, *progress);
    }
}

void VideoPacer::flush(Clock::time_point now)
{
    ITransport* link = transport();
    if (link == nullptr) {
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
    if (!measured || mainThreadBehind) {
        while (!held.empty()) {
            const std::size_t waiting = readerBehind + held.size() - 1 + link->waitingToSend(ChannelType::Video);
            pass(*link, take(), waiting);
        }
        readerBehind = 0;
        return;
    }
    if (heldTooLong()) {
        // What waits here would take the link longer than it may: the agent did not follow its limit. What came
        // before the newest key frame held here is no longer needed; without one, the chain is cut here.
        const auto newestKey = std::find_if(held.rbegin(), held.rend(), [](const Held& h) { return h.keyFrame; });
        if (newestKey == held.rend()) {
            while (!held.empty()) {
                pass(*link, take(), std::numeric_limits<std::size_t>::max());
            }
            return;
        }
        const auto before = std::size_t(std::distance(newestKey, held.rend()) - 1);
        if (before > 0) {
            spdlog::info("Video backed up (past {} ms of link time): {} packets before a key frame dropped",
                         MaxHold.count(), before);
            for (std::size_t i = 0; i < before; ++i) {
                take();
            }
        }
    }
    while (!held.empty()) {
        // While the gate drops up to a key frame, what it drops needs no room.
        const bool dropped = gate.dropping() && !held.front().keyFrame;
        const std::optional<std::chrono::milliseconds> linkWait = meter.wait();
        // A link whose rate is not known yet has not been seen held back.
        if (!dropped && linkWait && *linkWait >= VideoRateControl::Bound) {
            return;
        }
        pass(*link, take(), 0);
        measure(now);
    }
}

bool VideoPacer::heldTooLong() const
{
    // The packet that goes next does not count: however large, it is what the link is to take.
    const std::optional<double> rate = meter.bytesPerSecond();
    return held.size() > 1 && rate && *rate > 0.0
           && std::chrono::duration<double>(double(heldBytes - held.front().message.size()) / *rate) > MaxHold;
}

void VideoPacer::pass(ITransport& link, Held packet, std::size_t waiting)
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
            spdlog::info("Video backed up (past {} ms of link time): dropped until a key frame, key frame requested",
                         MaxHold.count());
        } else {
            spdlog::info("Video backed up ({} packets waiting): dropped until a key frame, key frame requested",
                         waiting);
        }
        requestKeyFrame(options.clock());
        return;
    }
    if (!link.send(ChannelType::Video, packet.message.data(), packet.message.size())) {
        // A packet the transport would not take breaks the chain as surely as one dropped for a backlog.
        if (gate.offer(false, true) == VideoSendGate::Verdict::DropAndAskForKeyFrame) {
            requestKeyFrame(options.clock());
        }
        return;
    }
    spdlog::debug("Stage sent {} us ({} bytes)", stageClockUs(), packet.message.size());
    pictureSent = true;
    const Clock::time_point now = options.clock();
    recentlySent.emplace_back(now, packet.message.size());
    recentlySentBytes += packet.message.size();
    if (packet.keyFrame) {
        lastKeyFrameBytes = packet.message.size();
        keyFrameExpected.reset();
    }
    emit packetSent(qint64(packet.message.size()));
}

void VideoPacer::requestKeyFrame(Clock::time_point now)
{
    // On a link that limits the video a key frame costs seconds: one on its way serves this request too, and the
    // next is not asked for before the link has carried two of the last.
    const bool limited = rateControl.limitKbps() != 0;
    if (limited && keyFrameExpected && now < *keyFrameExpected) {
        keyFramePending = false;
        return;
    }
    if (limited && nextKeyFrameAllowed && now < *nextKeyFrameAllowed) {
        keyFramePending = true;
        return;
    }
    keyFramePending = false;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(MinKeyFrameGap);
    if (const std::optional<double> rate = meter.bytesPerSecond(); rate && *rate > 0.0) {
        gap = std::max(gap, std::chrono::milliseconds(std::int64_t(2000.0 * double(lastKeyFrameBytes) / *rate)));
    }
    nextKeyFrameAllowed = now + gap;
    keyFrameExpected = now + std::max(gap, KeyFrameAwait);
    emit keyFrameRequested();
}

} // namespace kivanto
