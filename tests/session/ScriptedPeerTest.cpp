// The scripted peer itself, Master against Target through the backend and the relay: what one seals opens at
// the other only with the same password, a message taken once is refused the second time, and messages sealed
// earlier may arrive later.

#include "session/SessionFixture.h"

namespace kivanto::test {
namespace {

using Role = ScriptedPeer::Role;

class ScriptedPeers : public SessionFixture, public testing::WithParamInterface<bool> {};

TEST_P(ScriptedPeers, SealedMessagesOpenOnlyWithTheSamePassword)
{
    const bool samePassword = GetParam();
    ScriptedPeer master(backend, Role::Master, {.password = Password});
    ScriptedPeer target(backend, Role::Target, {.password = samePassword ? Password : OtherPassword});
    ASSERT_TRUE(master.start() && target.start());

    master.offerSession(target.clientId());
    ASSERT_TRUE(master.waitJoined() && target.waitJoined());
    ASSERT_TRUE(waitFor([&] { return backend.relay().isPaired(master.sessionId()); }));

    const QByteArray first = master.seal("first");
    const QByteArray second = master.seal("second");
    ASSERT_TRUE(master.sendRaw(ChannelType::Control, second));
    ASSERT_TRUE(master.sendRaw(ChannelType::Control, first));
    ASSERT_TRUE(master.sendRaw(ChannelType::Control, first));
    ASSERT_TRUE(target.sendSealed(ChannelType::Video, "back"));
    ASSERT_TRUE(waitFor([&] { return target.received().size() == 3 && master.received().size() == 1; }));

    const auto opened = [](const ScriptedPeer::Received& message) {
        return message.plaintext.value_or(QByteArrayLiteral("<refused>"));
    };
    if (samePassword) {
        EXPECT_EQ(opened(target.received()[0]), "second");
        EXPECT_EQ(opened(target.received()[1]), "first");
        EXPECT_EQ(opened(target.received()[2]), "<refused>"); // the replay
        EXPECT_EQ(opened(master.received()[0]), "back");
    } else {
        for (const ScriptedPeer::Received& message : target.received() + master.received()) {
            EXPECT_FALSE(message.plaintext.has_value());
        }
    }
    EXPECT_EQ(master.received()[0].channel, ChannelType::Video);
    EXPECT_EQ(target.received()[2].raw, first);
}

INSTANTIATE_TEST_SUITE_P(Passwords, ScriptedPeers, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Same") : std::string("Different");
                         });

} // namespace
} // namespace kivanto::test
