// The volume list of the empty path: which mounts of a mount table count, read as the desktop user.

#include "session/FileTransferVolumes.h"

#include "platform/FsIdentityScope.h"
#include "session/FileTransferTestSupport.h"
#include "support/QtPrinters.h"
#include "support/TimeLimit.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace kivanto::test {
namespace {

// One line of /proc/self/mountinfo for a mount point, written as the kernel escapes it.
std::string mountLine(const QString& path, const std::string& type, const std::string& optional = "shared:1")
{
    // The path is first turned into its file-system bytes, then space, tab, newline and backslash
    // become a backslash and three octal digits: "\040", "\011", "\012" and "\134". All other
    // bytes pass through as they are.
    std::string escaped;
    for (const char c : QFile::encodeName(path).toStdString()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // The cast to unsigned char keeps a high byte from being formatted as a negative
            // number.
            escaped += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
            escaped += c;
        }
    }
    // Mount id, parent, device, root, the escaped mount point and options come first, then any
    // optional fields and the "-" separator before type and source. With `optional` empty the line
    // reads "... rw,relatime - type ...", covering a mount without optional fields.
    return "29 1 8:1 / " + escaped + " rw,relatime " + optional + (optional.empty() ? "" : " ") + "- " + type
           + " /dev/sda1 rw\n";
}

// The size that listVolumes is expected to report: blocks times fragment size. A failing statvfs
// fails the test and leaves the zeroed struct, giving 0.
std::uint64_t totalBytes(const QString& path)
{
    struct statvfs info {};
    EXPECT_EQ(::statvfs(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return std::uint64_t(info.f_blocks) * info.f_frsize;
}

TEST(FileTransferVolumes, TheMountTableIsReadWithItsEscapesAndOptionalFields)
{
    const std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
                              "\n"
                              "23 22 0:5 / /media/anna/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
                              "24 22 0:6 / /mnt/tab\\011new\\012line\\134back rw master:3 shared:7 - tmpfs tmpfs rw\n"
                              "25 22 0:7 / /mnt/no-separator rw shared:1 ext4 /dev/sdc1 rw\n"
                              "26 22 0:8 / /mnt/cut rw -\n"
                              "27 22\n"
                              "28 22 0:9 /etc/machine-id /etc/machine-id rw - ext4 /dev/sda1 rw";
    const std::vector<MountPoint> mounts = parseMountTable(table);
    std::vector<std::pair<QString, std::string>> found;
    for (const MountPoint& mount : mounts) {
        found.emplace_back(mount.path, mount.type);
    }
    const std::vector<std::pair<QString, std::string>> expected = {
        {QStringLiteral("/"), "ext4"},
        {QStringLiteral("/media/anna/USB STICK"), "vfat"},
        {QStringLiteral("/mnt/tab\tnew\nline\\back"), "tmpfs"},
        {QStringLiteral("/etc/machine-id"), "ext4"},
    };
    EXPECT_EQ(found, expected);
    // An empty table yields no mounts at all.
    EXPECT_TRUE(parseMountTable("").empty());
}

TEST(FileTransferVolumes, KernelFileSystemsAndTheSystemsOwnTreesAreNoVolumes)
{
    // Browsability depends on type and on where the mount lies. tmpfs counts under /tmp but not
    // under /dev, /run, /var/run or /var/lock. "/runner" and "/devices" stay browsable, so those
    // trees are matched by whole path component, not by prefix.
    struct Row {
        const char* path;
        const char* type;
        bool browsable;
    };
    // clang-format off
    const Row rows[] = {
        {"/",                          "ext4",            true},
        {"/",                          "overlay",         true},
        {"/home",                      "btrfs",           true},
        {"/boot/efi",                  "vfat",            true},
        {"/tmp",                       "tmpfs",           true},
        {"/mnt/nas",                   "nfs4",            true},
        {"/media/anna/STICK",          "exfat",           true},
        {"/run/media/anna/STICK",      "exfat",           true},
        {"/runner",                    "ext4",            true},
        {"/devices",                   "ext4",            true},
        {"/etc/machine-id",            "ext4",            true},  // a file: left to the directory check
        {"/proc",                      "proc",            false},
        {"/proc/sys/fs/binfmt_misc",   "binfmt_misc",     false},
        {"/sys",                       "sysfs",           false},
        {"/sys/fs/cgroup",             "cgroup2",         false},
        {"/sys/kernel/debug",          "debugfs",         false},
        {"/dev",                       "devtmpfs",        false},
        {"/dev/pts",                   "devpts",          false},
        {"/dev/shm",                   "tmpfs",           false},
        {"/dev/hugepages",             "hugetlbfs",       false},
        {"/dev/mqueue",                "mqueue",          false},
        {"/run",                       "tmpfs",           false},
        {"/run/lock",                  "tmpfs",           false},
        {"/run/user/1000",             "tmpfs",           false},
        {"/run/user/1000/gvfs",        "fuse.gvfsd-fuse", false},
        {"/run/user/1000/doc",         "fuse.portal",     false},
        {"/run/credentials/x.service", "ramfs",           false},
        {"/run/media",                 "tmpfs",           false},
        {"/var/run/netns",             "tmpfs",           false},
        {"/var/lock",                  "tmpfs",           false},
        {"/mnt/cgroup",                "cgroup",          false},
        {"/mnt/auto",                  "autofs",          false},
        {"/srv/pipefs",                "rpc_pipefs",      false},
        {"/mnt/ns",                    "nsfs",            false},
        {"relative",                   "ext4",            false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.type);
        const std::vector<MountPoint> parsed = parseMountTable(mountLine(QString::fromUtf8(row.path), row.type));
        // The size check guards the parsed[0] below.
        ASSERT_EQ(parsed.size(), 1U);
        EXPECT_EQ(isBrowsableMount(parsed[0]), row.browsable);
    }
}

TEST(FileTransferVolumes, TheRootFirstThenEachReachableFolderOnce)
{
    TimeLimit limit(60);
    ActingUser user;
    FileTree tree(user);
    tree.buildStandard(); // as root, "rootprivate" is a 0700 folder of root's
    const QString data = tree.directory(QStringLiteral("data"));
    const QString spaced = tree.directory(QStringLiteral("with space"));
    const QString file = tree.file(QStringLiteral("machine-id"), "0123");
    // "rootprivate" exists only as root, and inner is made inside a root-owned 0700 folder that
    // the separate account cannot enter.
    if (user.isSeparateAccount()) {
        tree.directory(QStringLiteral("rootprivate/inner"));
    }

    // In this table, /proc and /run are system mounts, file is not a directory, missing does not
    // exist, and rootprivate/inner is out of the user's reach or absent. data appears twice. Only
    // /, data and spaced (xfs, no optional fields) should remain.
    const std::string table = mountLine(QStringLiteral("/proc"), "proc") + mountLine(data, "ext4")
                              + mountLine(file, "ext4") + mountLine(tree.path(QStringLiteral("missing")), "ext4")
                              + mountLine(tree.path(QStringLiteral("rootprivate/inner")), "ext4")
                              + mountLine(QStringLiteral("/"), "ext4") + mountLine(spaced, "xfs", "")
                              + mountLine(data, "ext4") + mountLine(QStringLiteral("/run"), "tmpfs");
    QList<FileEntry> volumes;
    {
        // listVolumes runs with the acting user's file-system identity, so reachability is judged
        // by that user's rights; the identity ends with the block.
        const FsIdentityScope scope(user.uid());
        ASSERT_TRUE(scope.active());
        volumes = listVolumes(table);
    }
    // "/" comes first although it is sixth in the table, then the rest in table order, data only
    // once.
    const QList<FileEntry> expected = {
        {QStringLiteral("/"), true, totalBytes(QStringLiteral("/"))},
        {data, true, totalBytes(data)},
        {spaced, true, totalBytes(spaced)},
    };
    EXPECT_EQ(volumes, expected);
    // value(1) gives a default entry if missing; a nonzero size shows the equality did not pass on
    // zeros.
    EXPECT_GT(volumes.value(1).size, 0U);

    // Whatever the table holds, the root folder is there to be opened.
    EXPECT_EQ(listVolumes(""), QList<FileEntry>{expected.first()});
}

} // namespace
} // namespace kivanto::test
