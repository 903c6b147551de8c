/*
 * Decides for each packet whether to send or drop it: a backlog or a missed packet starts skipping
 * and asks for a key frame, and skipping ends only at a key frame that arrives while the link
 * keeps up.
 */
#include "session/VideoSendGate.h"

namespace kivanto {

VideoSendGate::Verdict VideoSendGate::offer(bool keyFrame, bool backedUp, bool afterMissed)
{
    if (!skipping && !backedUp && (!afterMissed || keyFrame)) {
        return Verdict::Send;
    }
    if (skipping && keyFrame && !backedUp) {
        // A key frame refers to nothing before it: the chain starts afresh here.
        skipping = false;
        askWhenClear = false;
        return Verdict::Send;
    }
    if (!skipping) {
        skipping = true;
        askWhenClear = false;
        droppedSinceAsked = 0;
        return Verdict::DropAndAskForKeyFrame;
    }
    askWhenClear = askWhenClear || keyFrame;
    ++droppedSinceAsked;
    // Asks again once clear after a key frame was lost to backlog, or after every 30 drops.
    if ((askWhenClear && !backedUp) || droppedSinceAsked >= AskAgainEvery) {
        askWhenClear = false;
        droppedSinceAsked = 0;
        return Verdict::DropAndAskForKeyFrame;
    }
    return Verdict::Drop;
}

} // namespace kivanto
