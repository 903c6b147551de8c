#include "core/Limits.h"
#include "shm/SegmentKinds.h"
#include "shm/SegmentTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivanto::test {
namespace {

constexpr std::size_t SegmentSize = 1 << 20; // bytes
constexpr std::uint8_t SquatterByte = 0xAB;
constexpr std::uint8_t PictureByte = 0x5A;

// A user of its own for one test (with its own group), removed again at the end.
class SecondUser {
public:
    static std::optional<SecondUser> add(std::string& whyNot)
    {
        const std::string name = "kvsquat" + std::to_string(::getpid());
        const int added = QProcess::execute("useradd", {"--user-group", "--no-create-home", "--shell",
                                                        "/usr/sbin/nologin", QString::fromStdString(name)});
        const passwd* entry = added == 0 ? ::getpwnam(name.c_str()) : nullptr;
        if (entry == nullptr) {
            whyNot = "useradd " + name + " failed (" + std::to_string(added) + ")";
            return std::nullopt;
        }
        return SecondUser(name, entry->pw_uid, entry->pw_gid);
    }
    SecondUser(SecondUser&& other) noexcept
        : name(std::exchange(other.name, {}))
        , uid(other.uid)
        , gid(other.gid)
    {
    }
    ~SecondUser()
    {
        if (!name.empty()) {
            QProcess::execute("userdel", {QString::fromStdString(name)});
        }
    }

    std::string name;
    uid_t uid;
    gid_t gid;

private:
    SecondUser(std::string name, uid_t uid, gid_t gid)
        : name(std::move(name))
        , uid(uid)
        , gid(gid)
    {
    }
};

// What the squatter process reports: its object's inode, then how the end went.
enum SquatterExit : int {
    Untouched = 0,
    SawOurWrite = 1,
    OpenedOurObject = 2,
    SetupFailed = 10,
};

// As the second user: creates the name first with `mode`, marks its mapping, says so on `ready` (with the
// inode), waits for `go`, then checks that nothing of ours reached its mapping and that it cannot open the
// object now under the name.
[[noreturn]] void runSquatter(const SecondUser& user, const std::string& name, mode_t mode, int ready, int go)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
        _exit(SetupFailed);
    }
    ::umask(0);
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    struct stat info {};
    if (fd < 0 || ::ftruncate(fd, SegmentSize) != 0 || ::fstat(fd, &info) != 0) {
        _exit(SetupFailed);
    }
    auto* mapped = static_cast<std::uint8_t*>(::mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED) {
        _exit(SetupFailed);
    }
    std::memset(mapped, SquatterByte, SegmentSize);
    const ino_t inode = info.st_ino;
    char start = 0;
    if (::write(ready, &inode, sizeof inode) != sizeof inode || ::read(go, &start, 1) != 1) {
        _exit(SetupFailed);
    }
    if (std::any_of(mapped, mapped + SegmentSize, [](std::uint8_t b) { return b != SquatterByte; })) {
        _exit(SawOurWrite);
    }
    if (::shm_open(name.c_str(), O_RDONLY, 0) >= 0) {
        _exit(OpenedOurObject);
    }
    _exit(Untouched);
}

// Each test has a second user of its own.
template <typename Kind>
class SegmentSquattingTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "adding the second user needs root";
        }
        std::string whyNot;
        auto added = SecondUser::add(whyNot);
        ASSERT_TRUE(added) << whyNot;
        user.emplace(std::move(*added));
    }

    std::optional<SecondUser> user;
};

using Kinds = testing::Types<FrameKind, CaptureKind>;
TYPED_TEST_SUITE(SegmentSquattingTest, Kinds);

// Another local user who made the name first must neither see the pictures nor feed packets: the service
// never maps what it found, and the object it makes instead is closed to that user.
TYPED_TEST(SegmentSquattingTest, AnotherUsersObjectIsNeverMappedAsFound)
{
    for (const mode_t squatterMode : {mode_t{0666}, mode_t{0600}}) {
        SCOPED_TRACE(squatterMode);
        SegmentName name;
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t squatter = ::fork();
        ASSERT_GE(squatter, 0);
        if (squatter == 0) {
            runSquatter(*this->user, name.str(), squatterMode, ready[1], go[0]);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ino_t squatted = 0;
        const bool squatting = ::read(ready[0], &squatted, sizeof squatted) == sizeof squatted;

        LogCapture log;
        typename TypeParam::Buffer buffer;
        const bool created = squatting && buffer.create(name.str(), SegmentSize);
        if (created) {
            const std::vector<std::uint8_t> picture(4096, PictureByte);
            EXPECT_TRUE(TypeParam::write(buffer, picture));
        }
        const bool released = ::write(go[1], "g", 1) == 1;
        ::close(go[1]);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(squatter, &status, 0);

        ASSERT_TRUE(squatting) << "the squatter could not make its object";
        ASSERT_TRUE(released);
        ASSERT_TRUE(created);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), Untouched);
        const auto now = RawSegment::open(name.str());
        ASSERT_TRUE(now);
        EXPECT_NE(now->status().st_ino, squatted);
        EXPECT_EQ(now->status().st_uid, ::geteuid());
        EXPECT_EQ(now->status().st_mode & 07777, TypeParam::Mode);
        EXPECT_FALSE(std::any_of(now->bytes(), now->bytes() + now->size(), [](auto b) { return b == SquatterByte; }))
            << "the squatter's bytes are in the object";
        EXPECT_TRUE(log.contains(spdlog::level::info,
                                 std::string(TypeParam::ClassName) + ": created '" + name.str() + "' (1048576 bytes)"));
    }
}

// A file outside /dev/shm that a link under the name points at; it must come through as it was.
class Outside {
public:
    Outside()
    {
        std::FILE* file = std::fopen(filePath().c_str(), "w");
        written = file != nullptr && std::fputs(Content, file) >= 0;
        if (file != nullptr) {
            written = std::fclose(file) == 0 && written;
        }
    }
    bool ready() const { return folder.isValid() && written; }
    std::string folderPath() const { return folder.path().toStdString(); }
    std::string filePath() const { return folderPath() + "/kept"; }
    bool untouched() const
    {
        struct stat info {};
        std::FILE* file = std::fopen(filePath().c_str(), "r");
        char content[64] = {};
        const bool read = file != nullptr && std::fgets(content, sizeof content, file) != nullptr;
        if (file != nullptr) {
            std::fclose(file);
        }
        return read && std::string(content) == Content && ::stat(filePath().c_str(), &info) == 0 && info.st_uid == 0
               && S_ISREG(info.st_mode);
    }

private:
    static constexpr const char* Content = "not a segment";
    QTemporaryDir folder;
    bool written = false;
};

// Under `path` is an object of ours now, with `mode`.
void expectOwnObject(const std::string& path, mode_t mode)
{
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, mode);
}

// What a local user may leave under the name while the service is down. Each is removed without anything
// behind it being followed, and the object made instead takes a slot.
TYPED_TEST(SegmentSquattingTest, WhateverIsUnderTheNameIsRemovedWithoutFollowingALink)
{
    const Outside outside;
    ASSERT_TRUE(outside.ready());
    const auto owned = [&](const std::string& path) {
        return ::lchown(path.c_str(), this->user->uid, this->user->gid) == 0;
    };
    const auto file = [&](const std::string& path) {
        std::FILE* made = std::fopen(path.c_str(), "w");
        return made != nullptr && std::fclose(made) == 0 && owned(path);
    };
    struct Row {
        const char* what;
        std::function<bool(const std::string& path)> make;
    };
    const Row rows[] = {
        {"a directory tree of the other user, links in it",
         [&](const std::string& path) {
             return ::mkdir(path.c_str(), 0755) == 0 && ::mkdir((path + "/sub").c_str(), 0700) == 0
                    && ::mkdir((path + "/sub/deeper").c_str(), 0700) == 0
                    && ::mkdir((path + "/empty").c_str(), 0700) == 0 && file(path + "/a") && file(path + "/sub/b")
                    && file(path + "/sub/deeper/c")
                    && ::symlink(outside.filePath().c_str(), (path + "/sub/file-link").c_str()) == 0
                    && ::symlink(outside.folderPath().c_str(), (path + "/sub/deeper/folder-link").c_str()) == 0
                    && owned(path + "/sub/file-link") && owned(path + "/sub/deeper/folder-link")
                    && owned(path + "/sub/deeper") && owned(path + "/sub") && owned(path + "/empty")
                    && ::chmod(path.c_str(), 0700) == 0 && owned(path);
         }},
        {"a link to a file elsewhere",
         [&](const std::string& path) {
             return ::symlink(outside.filePath().c_str(), path.c_str()) == 0 && owned(path);
         }},
        {"a link to a folder elsewhere",
         [&](const std::string& path) {
             return ::symlink(outside.folderPath().c_str(), path.c_str()) == 0 && owned(path);
         }},
        {"a fifo", [&](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0 && owned(path); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SegmentName name;
        const std::string path = "/dev/shm" + name.str();
        ASSERT_TRUE(row.make(path)) << std::strerror(errno);

        LogCapture log;
        typename TypeParam::Buffer buffer;
        ASSERT_TRUE(buffer.create(name.str(), SegmentSize)) << (log.lines().empty() ? "" : log.lines().back().text);
        ASSERT_NO_FATAL_FAILURE(expectOwnObject(path, TypeParam::Mode));
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, off_t(SegmentSize));
        const std::vector<std::uint8_t> picture(4096, PictureByte);
        ASSERT_TRUE(TypeParam::write(buffer, picture));
        const auto now = RawSegment::open(name.str());
        ASSERT_TRUE(now);
        EXPECT_TRUE(std::all_of(now->bytes() + SegmentHeaderBytes, now->bytes() + SegmentHeaderBytes + picture.size(),
                                [](std::uint8_t b) { return b == PictureByte; }));
        EXPECT_TRUE(outside.untouched());
    }
}

// A chain of `depth` directories of `user` under `path`, each with a file beside the next level, made level by
// level through descriptors: the whole path is far longer than any path the system takes.
bool makeDeepTree(const std::string& path, int depth, const SecondUser& user)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::lchown(path.c_str(), user.uid, user.gid) != 0) {
        return false;
    }
    UniqueFd level(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int made = 0; level && made < depth; ++made) {
        const UniqueFd file(::openat(level.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        if (!file || ::fchown(file.get(), user.uid, user.gid) != 0 || ::mkdirat(level.get(), "d", 0700) != 0
            || ::fchownat(level.get(), "d", user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        level = UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return level.valid();
}

// Lowers the soft limit of open files for the test's time.
class FileLimit {
public:
    explicit FileLimit(rlim_t soft)
    {
        set = ::getrlimit(RLIMIT_NOFILE, &before) == 0;
        rlimit lowered = before;
        lowered.rlim_cur = soft;
        set = set && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FileLimit()
    {
        if (set) {
            ::setrlimit(RLIMIT_NOFILE, &before);
        }
    }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;
    bool lowered() const { return set; }

private:
    rlimit before{};
    bool set = false;
};

// A tree deeper than the files the service may hold open, planted by another user while the name is free:
// the name is taken back all the same.
TYPED_TEST(SegmentSquattingTest, ATreeDeeperThanTheOpenFileLimitIsRemoved)
{
    SegmentName name;
    const std::string path = "/dev/shm" + name.str();
    // Whatever the outcome, no tree stays behind.
    const struct Sweep {
        std::string path;
        ~Sweep() { QProcess::execute("rm", {"-rf", "--", QString::fromStdString(path)}); }
    } sweep{path};
    ASSERT_TRUE(makeDeepTree(path, 3000, *this->user)) << std::strerror(errno);

    LogCapture log;
    typename TypeParam::Buffer buffer;
    {
        const FileLimit limit(1024);
        ASSERT_TRUE(limit.lowered());
        ASSERT_TRUE(buffer.create(name.str(), SegmentSize)) << (log.lines().empty() ? "" : log.lines().back().text);
    }
    expectOwnObject(path, TypeParam::Mode);
}

} // namespace
} // namespace kivanto::test
