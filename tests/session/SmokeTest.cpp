/*
 * Brings a session engine to Connected in each role through the shared fixture and checks the
 * exact order of its state changes.
 */
#include "session/SessionFixture.h"

namespace kivanto::test {
namespace {

using Smoke = SessionFixture;

TEST_F(Smoke, MasterReachesConnected)
{
    reachConnected(SessionRole::Master);
    EXPECT_EQ(states(), (QStringList{"stateChanged(Initiating)", "stateChanged(Handshaking)",
                                     "stateChanged(Connecting)", "stateChanged(Connected)"}));
}

TEST_F(Smoke, TargetReachesConnected)
{
    reachConnected(SessionRole::Target);
    // A Target's list has no Initiating step: it begins at Handshaking.
    EXPECT_EQ(states(),
              (QStringList{"stateChanged(Handshaking)", "stateChanged(Connecting)", "stateChanged(Connected)"}));
}

} // namespace
} // namespace kivanto::test
