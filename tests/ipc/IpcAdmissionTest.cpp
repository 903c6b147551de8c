// Admission by the socket's group, the peer's uid and its executable: the test host runs the server as the
// user and group each case needs; user A is a member of the group G, user B is not.

#include "ipc/IpcTestSupport.h"

#include "support/TestGroup.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"

#include <QDir>
#include <QFile>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivanto::test {
namespace {

// This is the whole reply that an unauthenticated service gives. Messages are compared through
// dump(), so the text must match exactly, key order included.
const std::string BareState = R"({"authenticated":false,"company_name":"","type":"STATE"})";

class IpcAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only root can run the host and the peers as other users, so without root the fixture
        // skips the test instead of failing it.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the test makes users and runs programs as them";
        }
        // A failed assertion in SetUp ends the test before its body runs.
        ASSERT_TRUE(group.available()) << group.skipReason().toStdString();
        ASSERT_TRUE(memberA.available()) << memberA.skipReason().toStdString();
        ASSERT_TRUE(outsiderB.available()) << outsiderB.skipReason().toStdString();
        ASSERT_TRUE(programs.ready());
        // The host receives these segment names through options, and segmentFile later inspects
        // the files under the same names.
        options.frameSegmentName = segments.frame;
        options.captureSegmentName = segments.capture;
    }

    // A runs with its own groups, which include G, so the socket's group permission lets it
    // connect; B's groups do not include G.
    RunAs asA() const { return RunAs::userWithItsGroups(memberA.uid(), memberA.gid()); }
    RunAs asB() const { return RunAs::userWithItsGroups(outsiderB.uid(), outsiderB.gid()); }

    std::string incomingLine(const IpcPeer& peer, uid_t uid, gid_t gid) const
    {
        // This is the line the service logs for every connection it accepts, including ones it
        // then rejects, as the root case shows.
        return fmt::format("ServiceIpcServer: incoming agent uid={} gid={} pid={}", uid, gid, peer.pid());
    }

    TimeLimit limit{240};
    // group must stay declared before memberA, whose constructor reads group.name(), because
    // members are built in declaration order.
    TestGroup group;
    TestUser memberA{QStringList{group.name()}};
    TestUser outsiderB;
    IpcPrograms programs;
    SegmentNames segments;
    ServiceIpcServer::Options options;
};

TEST_F(IpcAdmissionTest, RootServiceInGroupGAdmitsOnlyTheClientOfAMember)
{
    options.socketPath = programs.root() + QStringLiteral("/run/service.sock");
    // The service runs as root with G as its effective group, and the socket and segment files
    // then carry that group.
    IpcHost host(programs.host(), RunAs::userAndGroup(0, group.gid()), options);
    ASSERT_TRUE(host.waitForText("ServiceIpcServer: listening on " + options.socketPath.toStdString()));

    // Socket and segments carry the service's effective group.
    struct stat socketInfo {};
    ASSERT_EQ(::stat(QFile::encodeName(options.socketPath).constData(), &socketInfo), 0);
    // Owner and group may connect and others may not; this mode is what turns B away further down.
    EXPECT_EQ(socketInfo.st_mode & 07777, 0660u);
    EXPECT_EQ(socketInfo.st_gid, group.gid());
    const SegmentFile frame = segmentFile(segments.frame);
    const SegmentFile capture = segmentFile(segments.capture);
    // The group may only read the frame segment, but may read and write the capture segment.
    EXPECT_EQ(frame.mode, 0640);
    EXPECT_EQ(capture.mode, 0660);
    EXPECT_EQ(frame.group, group.gid());
    EXPECT_EQ(capture.group, group.gid());

    {
        SCOPED_TRACE("A with KivantoClient: admitted, STATE its only message");
        // Each block counts log lines from this point on, so lines left by earlier blocks cannot
        // match.
        const std::size_t from = host.lineCount();
        IpcPeer peer(programs.client(), options.socketPath, asA());
        ASSERT_TRUE(peer.waitForMessages(1)) << peer.errors().toStdString();
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent connected", from));
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: incoming", from),
                  std::vector<std::string>{incomingLine(peer, memberA.uid(), memberA.gid())});
        EXPECT_EQ(
            host.textsStartingWith("ServiceIpcServer: peer exe=", from),
            std::vector<std::string>{"ServiceIpcServer: peer exe='" + programs.client().toStdString() + "' accepted"});
        peer.endInput();
        ASSERT_TRUE(peer.waitForEvent("done"));
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent disconnected", from));
        ASSERT_EQ(peer.messages().size(), 1u);
        EXPECT_EQ(peer.messages()[0].dump(), BareState);
    }
    {
        SCOPED_TRACE("A with KivantoClientX: refused by name");
        const std::size_t from = host.lineCount();
        // The same client under a name that merely extends KivantoClient: the socket lets A in,
        // and the service closes the connection after reading the link, sending no message.
        IpcPeer peer(programs.clientX(), options.socketPath, asA());
        ASSERT_TRUE(peer.waitForEvent("closed"));
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: rejecting", from));
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: rejecting", from),
                  std::vector<std::string>{fmt::format("ServiceIpcServer: rejecting peer pid={} with exe='{}'",
                                                       peer.pid(), programs.clientX().toStdString())});
        EXPECT_TRUE(peer.messages().empty());
    }
    {
        SCOPED_TRACE("a root client: refused");
        const std::size_t from = host.lineCount();
        // A default RunAs starts the peer as root. The socket's mode does not stop root, so it is
        // the service's uid check that refuses it, after logging uid and gid 0.
        IpcPeer peer(programs.client(), options.socketPath, RunAs{});
        ASSERT_TRUE(peer.waitForEvent("closed"));
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: rejecting", from));
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: incoming", from),
                  std::vector<std::string>{incomingLine(peer, 0, 0)});
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: rejecting", from),
                  std::vector<std::string>{"ServiceIpcServer: rejecting UID 0 peer"});
        EXPECT_TRUE(peer.messages().empty());
    }
    // This count is taken outside the block so that the held peer's disconnect can be awaited
    // after the block, once peer has been destroyed.
    const std::size_t beforeHeld = host.lineCount();
    {
        SCOPED_TRACE("A's client whose file was removed: admitted, the link shows ' (deleted)'");
        // A copy owned by A, which the peer removes once started (--unlink-self) and keeps
        // connected (--hold); the link the service reads then ends in " (deleted)".
        const QString own = programs.clientCopyIn(QStringLiteral("of-a"), memberA.uid());
        ASSERT_FALSE(own.isEmpty());
        const std::size_t from = host.lineCount();
        IpcPeer peer(own, options.socketPath, asA(), {QStringLiteral("--unlink-self"), QStringLiteral("--hold")});
        ASSERT_TRUE(peer.waitForMessages(1)) << peer.errors().toStdString();
        EXPECT_FALSE(QFile::exists(own));
        EXPECT_EQ(
            host.textsStartingWith("ServiceIpcServer: peer exe=", from),
            std::vector<std::string>{"ServiceIpcServer: peer exe='" + own.toStdString() + " (deleted)' accepted"});

        SCOPED_TRACE("a second client while one is held: closed, the first works on");
        const std::size_t before = host.lineCount();
        // While the held peer stays connected, any further connection is closed without a message,
        // and the held peer still answers GET_STATE as its second message.
        IpcPeer second(programs.client(), options.socketPath, asA());
        ASSERT_TRUE(second.waitForEvent("closed"));
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: rejecting", before));
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: rejecting", before),
                  std::vector<std::string>{"ServiceIpcServer: rejecting second agent connection"});
        EXPECT_TRUE(second.messages().empty());
        peer.send(R"({"type":"GET_STATE"})");
        ASSERT_TRUE(peer.waitForMessages(2));
        EXPECT_EQ(peer.messages()[1].dump(), BareState);
        EXPECT_FALSE(peer.hasEvent("closed"));
    }
    ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent disconnected", beforeHeld));
    {
        SCOPED_TRACE("a client started from another folder: admitted");
        // A copy in a nested folder: admission looks at the last path component, not at the
        // folder.
        const QString elsewhere = programs.clientCopyIn(QStringLiteral("elsewhere/deeper"));
        ASSERT_FALSE(elsewhere.isEmpty());
        const std::size_t from = host.lineCount();
        IpcPeer peer(elsewhere, options.socketPath, asA());
        ASSERT_TRUE(peer.waitForMessages(1)) << peer.errors().toStdString();
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: peer exe=", from),
                  std::vector<std::string>{"ServiceIpcServer: peer exe='" + elsewhere.toStdString() + "' accepted"});
        peer.endInput();
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent disconnected", from));
    }
    {
        SCOPED_TRACE("B, not in G: the socket refuses the connection; the service sees nothing");
        const std::size_t from = host.lineCount();
        IpcPeer peer(programs.client(), options.socketPath, asB());
        // The connect call itself fails with EACCES because of the socket file's mode, so the
        // service never sees B.
        ASSERT_TRUE(peer.waitForEvent("connect_failed"));
        EXPECT_EQ(peer.firstEvent("connect_failed")->at("errno"), EACCES);
        // A member's client admitted after it shows that the service logged nothing for B.
        IpcPeer member(programs.client(), options.socketPath, asA());
        ASSERT_TRUE(member.waitForMessages(1));
        ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent connected", from));
        EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: incoming", from),
                  std::vector<std::string>{incomingLine(member, memberA.uid(), memberA.gid())});
    }

    // Stopping must remove the socket and both segments, which the checks below confirm.
    ASSERT_TRUE(host.stop());
    EXPECT_FALSE(host.textsStartingWith("ServiceIpcServer: stopped").empty());
    EXPECT_FALSE(QFile::exists(options.socketPath));
    EXPECT_FALSE(segmentFile(segments.frame).exists);
    EXPECT_FALSE(segmentFile(segments.capture).exists);
}

// A service that is not root cannot read another user's executable link: the group and the uid check are
// then all that admits a client.
TEST_F(IpcAdmissionTest, ServiceAsAnotherUserAdmitsOnGroupMembershipAlone)
{
    // The folder is owned by B so that the service, running as B, can create its socket there;
    // mode 0755 lets A reach the socket.
    const QString folder = programs.root() + QStringLiteral("/run-of-b");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), outsiderB.uid(), outsiderB.gid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    options.socketPath = folder + QStringLiteral("/service.sock");
    // The service runs as B with G as its group; not being root, it cannot read A's executable
    // link.
    IpcHost host(programs.host(), RunAs::userAndGroup(outsiderB.uid(), group.gid()), options);
    ASSERT_TRUE(host.waitForText("ServiceIpcServer: listening on"));

    IpcPeer peer(programs.client(), options.socketPath, asA());
    ASSERT_TRUE(peer.waitForMessages(1)) << peer.errors().toStdString();
    ASSERT_TRUE(host.waitForText("ServiceIpcServer: agent connected"));
    // The refused readlink is logged once and the client is accepted anyway, so no exe line
    // appears.
    EXPECT_EQ(host.textsStartingWith("ServiceIpcServer: cannot readlink"),
              std::vector<std::string>{fmt::format("ServiceIpcServer: cannot readlink(/proc/{}/exe) (Yama-restricted: "
                                                   "Permission denied); accepting on group-membership trust boundary",
                                                   peer.pid())});
    EXPECT_TRUE(host.textsStartingWith("ServiceIpcServer: peer exe=").empty());
    EXPECT_EQ(peer.messages()[0].dump(), BareState);
    // The segment belongs to the service's uid, which is B's.
    EXPECT_EQ(segmentFile(segments.frame).owner, outsiderB.uid());
    peer.endInput();
    ASSERT_TRUE(host.stop());
}

} // namespace
} // namespace kivanto::test
