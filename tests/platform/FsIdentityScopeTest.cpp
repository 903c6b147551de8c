/*
 * Tests FsIdentityScope, which is expected to move only the calling thread's filesystem uid, gid
 * and supplementary groups to a given user's for the scope's lifetime, and to put them back when
 * it ends. Each test reads the kernel's per-thread credentials from /proc/self/task/<tid>/status
 * through credentialsOf. It compares snapshots taken before, inside and after a scope, and checks
 * real file access with open and stat. Tests that need a real account skip when TestUser cannot
 * provide one, and a root process runs the non-root rules in a forked child that has dropped to
 * the test user. The cases cover refusals, isolation from other threads, the service's own group,
 * and the rule that lines logged inside a scope are held until it ends.
 */
#include "platform/FsIdentityScope.h"

#include "core/Logging.h"
#include "support/LogCapture.h"
#include "support/TestGroup.h"
#include "support/TestUser.h"
#include "support/TimeLimit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace kivanto::test {
namespace {

// The credentials the kernel holds for one thread: the "Uid", "Gid" and "Groups" lines of its status file
// (real, effective, saved and fs ids; the supplementary groups).
struct Credentials {
    // Each field keeps the rest of its status line after trimming: uid and gid hold four
    // whitespace-separated numbers, groups a space-separated list that is empty when the thread
    // has no supplementary groups.
    std::string uid;
    std::string gid;
    std::string groups;
    // Defaulted equality compares the three raw strings, so any changed id or any reordering of
    // the groups counts as a difference.
    bool operator==(const Credentials&) const = default;

    // Index 3 is the fourth number on the line, the filesystem id; for "0 0 0 1001" it gives
    // "1001".
    std::string fsUid() const { return field(uid, 3); }
    std::string fsGid() const { return field(gid, 3); }

    // Reads whitespace-separated words index + 1 times and returns the last one read; for "0 0 0
    // 1001", index 1 gives the effective id "0" and index 3 gives "1001".
    static std::string field(const std::string& line, int index)
    {
        std::istringstream in(line);
        std::string value;
        for (int i = 0; i <= index; ++i) {
            in >> value;
        }
        return value;
    }
};

// gtest finds this overload by argument-dependent lookup and uses it to print Credentials when an
// EXPECT_EQ fails.
void PrintTo(const Credentials& c, std::ostream* out)
{
    *out << "{Uid " << c.uid << " | Gid " << c.gid << " | Groups " << c.groups << "}";
}

pid_t threadId()
{
    // The kernel thread id names the thread's directory under /proc/self/task and differs per
    // thread, unlike getpid, which the per-thread checks need.
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

Credentials credentialsOf(pid_t thread)
{
    // The per-thread file is read, not /proc/self/status, because a scope changes only one
    // thread's credentials and the tests look at a thread other than the caller. A file that
    // cannot be opened leaves all three fields empty.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    Credentials credentials;
    std::string line;
    while (std::getline(status, line)) {
        const auto colon = line.find(':');
        // Lines without a key are skipped rather than treated as an error.
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a value that is all blanks, the first erase empties it and npos + 1 wraps to 0 in
        // the second, so the result is an empty string.
        value.erase(value.find_last_not_of(" \t") + 1);
        if (key == "Uid") {
            credentials.uid = value;
        } else if (key == "Gid") {
            credentials.gid = value;
        } else if (key == "Groups") {
            credentials.groups = value;
        }
    }
    return credentials;
}

// Puts a gid list into one canonical form, sorted, without duplicates and joined by single spaces,
// so lists from the kernel and from TestUser compare regardless of order or repeats; {1002, 27,
// 1002} gives "27 1002".
std::string groupsLine(std::vector<gid_t> groups)
{
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string line;
    for (gid_t group : groups) {
        line += (line.empty() ? "" : " ") + std::to_string(group);
    }
    return line;
}

std::string sortedGroups(const std::string& line)
{
    std::istringstream in(line);
    std::vector<gid_t> groups;
    // Parsing stops at the first word that is not a number; an empty Groups line gives an empty
    // result.
    for (gid_t group = 0; in >> group;) {
        groups.push_back(group);
    }
    return groupsLine(groups);
}

// A uid no account has, found rather than assumed.
uid_t uidWithoutAccount()
{
    // Counting up from this starting uid until getpwuid finds no entry gives a uid that is checked
    // to have no account on this machine.
    uid_t uid = 3999999;
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

class FsIdentityScopeTest : public testing::Test {
protected:
    TimeLimit limit{60};
};

TEST_F(FsIdentityScopeTest, WithoutAUserOrAnAccountTheScopeIsInactiveAndChangesNothing)
{
    const Credentials before = credentialsOf(threadId());
    {
        // Neither an absent uid nor a uid without an account may switch anything; each scope is
        // checked while it is still alive, and the last check confirms that its end restores
        // nothing it had not changed.
        const FsIdentityScope scope(std::nullopt);
        EXPECT_FALSE(scope.active());
        EXPECT_EQ(credentialsOf(threadId()), before);
    }
    {
        const FsIdentityScope scope(uidWithoutAccount());
        EXPECT_FALSE(scope.active());
        EXPECT_EQ(credentialsOf(threadId()), before);
    }
    EXPECT_EQ(credentialsOf(threadId()), before);
}

// What a service that is not root may do: act as itself and as nobody else, without changing anything.
// Returns a description of the first rule broken, or an empty string.
std::string checkNonRootRules()
{
    const Credentials before = credentialsOf(threadId());
    {
        // Acting as its own effective uid is expected to be accepted, and to leave the status
        // lines unchanged because the fs ids already match.
        const FsIdentityScope own(::geteuid());
        if (!own.active()) {
            return "its own uid was refused";
        }
        if (!(credentialsOf(threadId()) == before)) {
            return "acting as itself changed the credentials";
        }
    }
    // The refused scope stays alive until the function returns, so the credential check after it
    // runs while the scope still exists.
    const FsIdentityScope other(0);
    if (other.active()) {
        return "it acted as root";
    }
    if (!(credentialsOf(threadId()) == before)) {
        return "a refused scope changed the credentials";
    }
    // An empty string means every rule held; the callers compare the result with "".
    return {};
}

TEST_F(FsIdentityScopeTest, ANonRootProcessActsOnlyAsItself)
{
    // Without root the rules are checked in this process directly.
    if (::geteuid() != 0) {
        EXPECT_EQ(checkNonRootRules(), "");
        return;
    }
    // As root, the rules are checked in a child that has given up root for a test user's identity.
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    // The pipe carries the child's result back as text, since assertions made in a forked child do
    // not reach the parent's test result.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string broken;
        // setgroups and setgid need root, so they must come before setuid gives it up; the ||
        // chain stops at the first call that fails.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
            broken = "cannot give up root";
        } else {
            broken = checkNonRootRules();
        }
        // An empty result writes nothing, and the parent then reads "". _exit on the next line
        // skips the atexit handlers and static destructors of the forked copy.
        static_cast<void>(::write(pipeEnds[1], broken.data(), broken.size()));
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    // The parent's write end is closed just above: otherwise read would never see end of file,
    // because an open write end would remain after the child exits.
    std::string broken;
    char buffer[256];
    // Reads until end of file, which comes once the child has exited and its write end is closed.
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        broken.append(buffer, std::size_t(n));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    // Reaps the child; a nonzero exit or a signal would mean the child did not finish normally.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(broken, "");
}

TEST_F(FsIdentityScopeTest, OnlyTheCallingThreadActsAsTheUserAndItIsRestoredAfter)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory is opened to everyone so that the test user can create made-in-scope in it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QByteArray secret = QFile::encodeName(dir.filePath("root-only"));
    {
        QFile file(dir.filePath("root-only"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("secret");
    }
    // The file is readable only by its owner, the process's user, so the test user is expected to
    // get EACCES while the main thread can still read it.
    ASSERT_EQ(::chmod(secret.constData(), 0600), 0);
    const QByteArray created = QFile::encodeName(dir.filePath("made-in-scope"));

    const pid_t mainThread = threadId();
    const Credentials mainBefore = credentialsOf(mainThread);

    // inScope tells the main thread that the worker has done its in-scope work; checked keeps the
    // worker inside the scope until the main thread has sampled both threads. Without it the scope
    // could end before the sample is taken.
    std::latch inScope(1);
    std::latch checked(1);
    // Each promise hands one value from the worker to the main thread, and get() on its future
    // blocks until the value is set.
    std::promise<Credentials> threadBefore;
    std::promise<Credentials> threadAfter;
    std::promise<pid_t> switchingThread;
    std::promise<bool> active;
    std::promise<int> openError;
    std::thread worker([&] {
        switchingThread.set_value(threadId());
        threadBefore.set_value(credentialsOf(threadId()));
        {
            const FsIdentityScope scope(user.uid());
            active.set_value(scope.active());
            const int fd = ::open(secret.constData(), O_RDONLY | O_CLOEXEC);
            // errno is read right after open, before close can overwrite it.
            openError.set_value(fd < 0 ? errno : 0);
            if (fd >= 0) {
                ::close(fd);
            }
            // O_EXCL makes sure the file is created here, so its owner shows the fs ids in force
            // inside the scope.
            const int made = ::open(created.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (made >= 0) {
                ::close(made);
            }
            inScope.count_down();
            checked.wait();
        }
        // Read after the scope's block has closed, to show that the worker's credentials are
        // restored.
        threadAfter.set_value(credentialsOf(threadId()));
    });

    const pid_t workerId = switchingThread.get_future().get();
    const Credentials workerBefore = threadBefore.get_future().get();
    inScope.wait();
    // The main thread can read the worker's status because /proc/self/task lists every thread of
    // the process.
    const Credentials workerInside = credentialsOf(workerId);
    const Credentials mainInside = credentialsOf(mainThread);
    // The main thread still reads what root reads while the other thread acts as the user.
    const int mainFd = ::open(secret.constData(), O_RDONLY | O_CLOEXEC);
    const int mainOpenError = mainFd < 0 ? errno : 0;
    if (mainFd >= 0) {
        ::close(mainFd);
    }
    // Lets the worker leave its scope; join then waits until threadAfter has been set.
    checked.count_down();
    worker.join();

    EXPECT_TRUE(active.get_future().get());
    EXPECT_EQ(workerInside.fsUid(), std::to_string(user.uid()));
    EXPECT_EQ(workerInside.fsGid(), std::to_string(user.gid()));
    EXPECT_EQ(sortedGroups(workerInside.groups), groupsLine(user.groups()));
    // Field 1 is the effective uid, which must still be root's: the scope may change only the fs
    // ids.
    EXPECT_EQ(Credentials::field(workerInside.uid, 1), "0") << "only the fs id changes";
    EXPECT_EQ(openError.get_future().get(), EACCES);
    struct stat info {};
    ASSERT_EQ(::stat(created.constData(), &info), 0);
    // The file created inside the scope belongs to the user's uid and primary gid.
    EXPECT_EQ(info.st_uid, user.uid());
    EXPECT_EQ(info.st_gid, user.gid());

    EXPECT_EQ(mainInside, mainBefore);
    EXPECT_EQ(mainOpenError, 0);
    EXPECT_EQ(threadAfter.get_future().get(), workerBefore);
    EXPECT_EQ(credentialsOf(mainThread), mainBefore);
}

// The unit runs the service with its own group, which opens the service's log and shared memory to members:
// a scope must act without it, and refuse a user who has no other group to act with.
TEST_F(FsIdentityScopeTest, TheServicesOwnGroupIsNeverTakenOn)
{
    TestGroup serviceGroup;
    if (!serviceGroup.available()) {
        GTEST_SKIP() << serviceGroup.skipReason().toStdString();
    }
    // The test user is a member of the service's group, besides its own groups.
    TestUser user({serviceGroup.name()});
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    std::vector<gid_t> withoutServiceGroup = user.groups();
    // The groups the scope is expected to apply are the user's groups minus the service's group;
    // erase returning 1 also confirms that the user was a member.
    ASSERT_EQ(std::erase(withoutServiceGroup, serviceGroup.gid()), 1u);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QByteArray serviceLog = QFile::encodeName(dir.filePath("service.log"));
    {
        QFile file(dir.filePath("service.log"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("peer IDs and paths");
    }
    ASSERT_EQ(::chown(serviceLog.constData(), 0, serviceGroup.gid()), 0);
    // The log is owned by root and the service's group with mode 0640, so only members of that
    // group may read it.
    ASSERT_EQ(::chmod(serviceLog.constData(), 0640), 0);

    {
        SCOPED_TRACE("a member of the service's group");
        const ThreadEffectiveGroup asTheService(serviceGroup.gid());
        // The case tests nothing unless the thread's group was really changed, so the test stops
        // here if it was not.
        ASSERT_TRUE(asTheService.changed());
        const FsIdentityScope scope(user.uid());
        ASSERT_TRUE(scope.active());
        // Inside the scope the supplementary groups leave out the service's group, and reading the
        // log is refused.
        EXPECT_EQ(sortedGroups(credentialsOf(threadId()).groups), groupsLine(withoutServiceGroup));
        const int fd = ::open(serviceLog.constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(fd < 0 ? errno : 0, EACCES);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    {
        SCOPED_TRACE("a user whose primary group is the service's");
        // Here the thread's group is the user's own primary gid, so that gid counts as the
        // service's; the scope is expected to refuse, because the user has no other group to act
        // with, and to leave the credentials as they were.
        const ThreadEffectiveGroup asTheService(user.gid());
        ASSERT_TRUE(asTheService.changed());
        const Credentials before = credentialsOf(threadId());
        const FsIdentityScope scope(user.uid());
        EXPECT_FALSE(scope.active());
        EXPECT_EQ(credentialsOf(threadId()), before);
    }
}

// A line that crosses the log's size limit rotates the file, which the user may not: nothing may be logged
// in a scope. What the code there has to say is kept and logged when the scope ends.
TEST_F(FsIdentityScopeTest, NothingIsLoggedWhileTheThreadActsAsTheUser)
{
    TestUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.skipReason().toStdString();
    }
    // Collects the lines logged through spdlog while the test runs, for the checks below.
    LogCapture log;
#ifndef NDEBUG
    // In debug builds a line logged inside a scope is expected to end the process with this
    // message; EXPECT_DEATH runs the block in a child process.
    EXPECT_DEATH(
        {
            const FsIdentityScope scope(user.uid());
            spdlog::warn("logged inside");
        },
        "a line was logged while the thread acts as another user: logged inside");
#else
    {
        const FsIdentityScope scope(user.uid());
        ASSERT_TRUE(scope.active());
        spdlog::warn("logged inside");
    }
    // In release builds the line logged inside the scope is dropped rather than written.
    EXPECT_FALSE(log.mentions("logged inside"));
#endif
    {
        const FsIdentityScope scope(user.uid());
        ASSERT_TRUE(scope.active());
        // Inside a scope a line given to logOutsideUserIdentity is held back: the capture stays
        // empty until the scope ends.
        logOutsideUserIdentity(spdlog::level::warn, "kept for later");
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "kept for later"));
    // Exactly one line: the held line, logged when the scope ended.
    EXPECT_EQ(log.lines().size(), 1u);
    // Outside a scope the same call logs at once.
    logOutsideUserIdentity(spdlog::level::info, "outside a scope");
    EXPECT_TRUE(log.contains(spdlog::level::info, "outside a scope"));
}

} // namespace
} // namespace kivanto::test
