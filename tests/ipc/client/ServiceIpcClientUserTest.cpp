/*
 * Checks that the service IPC client refuses a Unix socket listener and a frame segment that
 * belong to another user. SetUp uses setpriv to start a Python script under the test user's uid
 * and gid. That script binds the client's socket path and creates a segment under the fake
 * service's frame segment name, with a complete picture in it, before any client exists. The first
 * test points the client at that listener. The second connects to the fake service, whose segment
 * name the other user already holds.
 */
#include "ClientTestSupport.h"

#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/mman.h>

#include <string>

namespace kivanto::test {
namespace {

using json = nlohmann::json;

// Another user's process that got there first: it listens at the socket path and leaves a frame segment with a
// complete picture under the name (frame ID 1, 4×2, strides 4, 12 bytes).
constexpr const char* Squatter = R"(
import os, socket, struct, sys
path, segment = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o777)
listener.listen(8)
fd = os.open('/dev/shm' + segment, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
os.write(fd, struct.pack('<IIIIQII', 4, 2, 4, 4, 1, 12, 0) + bytes(range(12)))
os.close(fd)
print('ready', flush=True)
links = []
while True:
    link, _ = listener.accept()
    links.append(link)
)";

class ServiceIpcClientUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!user.available()) {
            GTEST_SKIP() << user.skipReason().toStdString();
        }
        ASSERT_TRUE(folder.isValid());
        // World-writable, so the script running under the other uid can bind its socket inside
        // this folder.
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                 | QFile::WriteOther | QFile::ExeOther);
        socketPath = folder.filePath(QStringLiteral("squatter.sock"));
        squatter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Clearing supplementary groups leaves the test user's uid and gid as the only identity,
        // so the socket and the segment carry that owner.
        squatter.start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=%1").arg(user.uid()), QStringLiteral("--regid=%1").arg(user.gid()),
                        QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                        QString::fromUtf8(Squatter), socketPath, QString::fromStdString(fake.frameSegmentName())});
        // Stops waiting when the script exits, too, so a script that fails early fails the next
        // assertion instead of stalling.
        ASSERT_TRUE(waitFor([&] { return squatter.canReadLine() || squatter.state() == QProcess::NotRunning; }));
        // The script prints this only after it has started listening and written the segment, so
        // both are in place before any test body runs.
        ASSERT_EQ(squatter.readLine(), QByteArray("ready\n"));
    }

    void TearDown() override
    {
        if (squatter.state() != QProcess::NotRunning) {
            squatter.kill();
            squatter.waitForFinished();
        }
        ::shm_unlink(fake.frameSegmentName().c_str());
    }

    TestUser user;
    QTemporaryDir folder;
    QString socketPath;
    QProcess squatter;
    LogCapture log;
    FakeIpcService fake; // the real service's stand-in, run by the service's uid
};

TEST_F(ServiceIpcClientUserTest, AnotherUsersListenerIsRefusedLikeAFailedConnection)
{
    ServiceIpcClient::Options options = clientOptions(fake);
    options.socketPath = socketPath;
    ServiceIpcClient client(options);
    SignalRecorder recorder(client);

    // The refusal looks like any failed connect: false, still disconnected, no signal recorded,
    // and a warning naming the listener's uid and pid.
    EXPECT_FALSE(client.connectToService());
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(recorder.lines().isEmpty());
    const std::string expected = "ServiceIpcClient: connect failed: the listener is uid " + std::to_string(user.uid())
                                 + " pid " + std::to_string(squatter.processId());
    EXPECT_TRUE(log.hasLineStartingWith(spdlog::level::warn, expected)) << expected;
    // Refused before anything else: the segment under the name was not even looked at.
    EXPECT_FALSE(log.mentions("SharedFrameBuffer"));
    client.endSession();
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ServiceIpcClientUserTest, AnotherUsersFrameSegmentIsNotRead)
{
    ServiceIpcClient client(clientOptions(fake));
    SignalRecorder recorder(client);
    ASSERT_TRUE(client.connectToService());
    ASSERT_TRUE(fake.waitForClient());
    const std::string refused = "SharedFrameBuffer::open: '" + fake.frameSegmentName() + "' is owned by uid "
                                + std::to_string(user.uid()) + ", not 0; not read";
    EXPECT_TRUE(log.contains(spdlog::level::err, refused));

    // Clearing the log shows that the FRAME message makes the client try the segment again, and
    // that it refuses again without decoding a frame.
    log.clear();
    fake.send({{"type", "FRAME"}});
    // The ERROR ends the session, which gives a point at which the frameDecoded count is final.
    fake.send({{"type", "ERROR"}, {"message", "end"}});
    ASSERT_TRUE(recorder.wait(QStringLiteral("sessionError")));
    EXPECT_EQ(recorder.count(QStringLiteral("frameDecoded")), 0);
    EXPECT_TRUE(log.contains(spdlog::level::err, refused));
}

} // namespace
} // namespace kivanto::test
