#pragma once

#include <cstddef>

namespace kivanto {

// The Target's choice, packet by packet, between sending a video packet and dropping it. Encoded packets form a
// chain in which each picture refers to those before it, so a packet may be dropped only together with everything
// up to the next key frame. When packets pile up in front of the link (the main thread or the transport behind),
// the chain is cut there: packets are dropped until a key frame comes while the link keeps up, and a key frame is
// asked for, so the picture stays whole and the wait in front of the link stays bounded. A packet that comes after
// packets the reader never saw (the capture segment was overwritten before it looked) has lost what it refers to:
// the chain is cut there the same way.
class VideoSendGate {
public:
    // More packets than this waiting in front of the link, about 130 ms at 30 frames per second: backed up, where
    // the link's own wait cannot be told.
    static constexpr std::size_t MaxWaiting = 4;
    // While dropping, a key frame is asked for again after this many dropped packets.
    static constexpr int AskAgainEvery = 30;

    enum class Verdict {
        Send,
        Drop,
        DropAndAskForKeyFrame,
    };

    // `backedUp`: more waits in front of the link than it may; `afterMissed`: packets the agent wrote just before
    // this one were never read.
    Verdict offer(bool keyFrame, bool backedUp, bool afterMissed = false);

    bool dropping() const { return skipping; }

private:
    bool skipping = false;
    bool askWhenClear = false; // a key frame came while still backed up: ask again once the link keeps up
    int droppedSinceAsked = 0;
};

} // namespace kivanto
