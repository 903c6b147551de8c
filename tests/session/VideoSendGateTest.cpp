/*
 * Checks VideoSendGate's per-packet verdicts on scripted runs, each against a new gate. It also
 * checks whether the gate is still dropping when a run ends. The byte count waiting is reduced to
 * one backed-up flag before reaching the gate. A second test checks that a gate dropping for a key
 * frame that never arrives asks again at a fixed interval of offers.
 */
#include "session/VideoSendGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivanto {
namespace {

using Verdict = VideoSendGate::Verdict;

struct Offer {
    bool keyFrame;
    // Bytes waiting in front of the link. Only a value strictly above MaxWaiting counts as backed
    // up, so Max itself still sends.
    std::size_t waiting;
    Verdict verdict;
    // Handed to the gate as its third argument, defaulting to false for rows that omit it.
    bool afterMissed = false; // packets before this one were never read
};

// Runs of packets through one gate, each packet with what waits in front of the link and the gate's answer.
TEST(VideoSendGateTest, DropsOnlyWholeRunsUpToAKeyFrame)
{
    constexpr std::size_t Max = VideoSendGate::MaxWaiting;
    struct Run {
        const char* what;
        std::vector<Offer> offers;
        bool droppingAfter;
    };
    // clang-format off
    const std::vector<Run> runs = {
        {"a link that keeps up sends everything, at the bound too",
         {{true, 0, Verdict::Send}, {false, 1, Verdict::Send}, {false, Max, Verdict::Send}, {true, Max, Verdict::Send}}, false},
        {"backed up: dropped and a key frame asked for once; inter frames stay dropped once the link keeps up",
         {{false, 0, Verdict::Send}, {false, Max + 1, Verdict::DropAndAskForKeyFrame}, {false, Max + 3, Verdict::Drop},
          {false, 0, Verdict::Drop}}, true},
        {"the key frame after the cut is sent once the link keeps up, and everything after it",
         {{false, Max + 1, Verdict::DropAndAskForKeyFrame}, {false, 1, Verdict::Drop}, {true, 1, Verdict::Send},
          {false, 2, Verdict::Send}}, false},
        {"a key frame while still backed up is dropped too, and another asked for once the link keeps up",
         {{false, Max + 1, Verdict::DropAndAskForKeyFrame}, {true, Max + 1, Verdict::Drop}, {false, Max + 2, Verdict::Drop},
          {false, Max, Verdict::DropAndAskForKeyFrame}, {false, 0, Verdict::Drop}, {true, 0, Verdict::Send}}, false},
        {"a key frame that itself finds the link backed up is the first one dropped",
         {{true, Max + 1, Verdict::DropAndAskForKeyFrame}, {true, 0, Verdict::Send}}, false},
        {"after missed packets: dropped up to a key frame, asked for once, also when more are missed meanwhile",
         {{false, 0, Verdict::Send}, {false, 0, Verdict::DropAndAskForKeyFrame, true}, {false, 0, Verdict::Drop},
          {false, 0, Verdict::Drop, true}, {true, 0, Verdict::Send}, {false, 0, Verdict::Send}}, false},
        {"a key frame after missed packets refers to nothing missed",
         {{true, 0, Verdict::Send, true}, {false, 0, Verdict::Send}}, false},
        {"missed packets while backed up: one request",
         {{false, Max + 1, Verdict::DropAndAskForKeyFrame, true}, {false, 0, Verdict::Drop, true},
          {true, 0, Verdict::Send}}, false},
    };
    // clang-format on
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        VideoSendGate gate;
        for (std::size_t i = 0; i < run.offers.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const Offer& offer = run.offers[i];
            // The gate sees only whether waiting exceeds Max, never the amount. Max + 1 and Max +
            // 3 are therefore the same input to it.
            EXPECT_EQ(gate.offer(offer.keyFrame, offer.waiting > Max, offer.afterMissed), offer.verdict);
        }
        // Checked after the last offer, so a run ending on a sent key frame must report false.
        EXPECT_EQ(gate.dropping(), run.droppingAfter);
    }
}

// A key frame that never comes (the request lost on its way) is asked for again, not waited for for ever.
TEST(VideoSendGateTest, AsksAgainWhileNoKeyFrameComes)
{
    VideoSendGate gate;
    // A backed-up inter frame on a fresh gate starts dropping and asks once. The two-argument call
    // relies on the missed-packets parameter's default.
    ASSERT_EQ(gate.offer(false, true), Verdict::DropAndAskForKeyFrame);
    int asked = 0;
    // With the link keeping up and only inter frames offered, exactly one further request is
    // expected per AskAgainEvery offers: three over three intervals.
    for (int i = 0; i < 3 * VideoSendGate::AskAgainEvery; ++i) {
        asked += gate.offer(false, false) == Verdict::DropAndAskForKeyFrame ? 1 : 0;
    }
    EXPECT_EQ(asked, 3);
    // The first key frame offered ends the dropping and is sent.
    EXPECT_EQ(gate.offer(true, false), Verdict::Send);
}

} // namespace
} // namespace kivanto
