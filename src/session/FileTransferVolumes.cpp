#include "session/FileTransferVolumes.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace kivanto {

namespace {

const QString Root = QStringLiteral("/");

// Kernel interfaces, never storage; an autofs mount is only the trigger of an automount, which mounts the storage
// over it.
constexpr std::array<std::string_view, 21> KernelFileSystems = {
    "autofs", "binfmt_misc", "bpf",      "cgroup",     "cgroup2",    "configfs",  "debugfs",
    "devpts", "devtmpfs",    "efivarfs", "fusectl",    "hugetlbfs",  "mqueue",    "nsfs",
    "proc",   "pstore",      "rootfs",   "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
};

// Trees that hold the running system's state (the tmpfs of /run and what is mounted below it, a user's runtime
// folder among them). /var/run and /var/lock are usually links into /run, and mounted there when not.
const std::array<QString, 6> SystemTrees = {
    QStringLiteral("/proc"), QStringLiteral("/sys"),     QStringLiteral("/dev"),
    QStringLiteral("/run"),  QStringLiteral("/var/run"), QStringLiteral("/var/lock"),
};
// ... but for removable media, which udisks mounts under /run/media on some systems.
const QString RemovableMedia = QStringLiteral("/run/media/");

bool isAtOrUnder(const QString& path, const QString& tree)
{
    return path == tree || (path.startsWith(tree) && path.at(tree.size()) == u'/');
}

// The table writes a space, tab, newline and backslash in a path as a backslash and three octal digits.
std::string unescape(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto isOctal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            text.push_back(static_cast<char>(value & 0xFF));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

std::vector<std::string_view> split(std::string_view line, char separator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t end = std::min(line.find(separator, start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::uint64_t totalBytes(const struct statvfs& info)
{
    const std::uint64_t blocks = info.f_blocks;
    const std::uint64_t blockSize = info.f_frsize;
    if (blockSize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * blockSize;
}

} // namespace

std::vector<MountPoint> parseMountTable(std::string_view text)
{
    // "36 35 98:0 /source /mount/point rw,noatime master:1 - ext4 /dev/root rw": the mount point is the fifth field;
    // optional fields follow the sixth up to a lone "-", then the type.
    constexpr std::size_t MountPointField = 4;
    constexpr std::size_t FirstOptionalField = 6;
    std::vector<MountPoint> mounts;
    for (const std::string_view line : split(text, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        std::size_t separator = FirstOptionalField;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        if (separator + 1 >= fields.size() || fields[MountPointField].empty()) {
            continue;
        }
        mounts.push_back({QFile::decodeName(QByteArray::fromStdString(unescape(fields[MountPointField]))),
                          std::string(fields[separator + 1])});
    }
    return mounts;
}

bool isBrowsableMount(const MountPoint& mount)
{
    if (!mount.path.startsWith(Root)
        || std::find(KernelFileSystems.begin(), KernelFileSystems.end(), mount.type) != KernelFileSystems.end()) {
        return false;
    }
    if (mount.path.startsWith(RemovableMedia)) {
        return true;
    }
    return std::none_of(SystemTrees.begin(), SystemTrees.end(),
                        [&](const QString& tree) { return isAtOrUnder(mount.path, tree); });
}

QList<FileEntry> listVolumes(std::string_view mountTable)
{
    QList<FileEntry> volumes;
    QSet<QString> listed;
    const auto add = [&](const QString& path) {
        if (listed.contains(path)) {
            return;
        }
        const QByteArray name = QFile::encodeName(path);
        struct stat entry {};
        struct statvfs storage {};
        const bool reachable = ::stat(name.constData(), &entry) == 0 && S_ISDIR(entry.st_mode)
                               && ::statvfs(name.constData(), &storage) == 0;
        // Every other folder is reached from the root, so the root is listed even when it tells nothing.
        if (!reachable && path != Root) {
            return;
        }
        const std::uint64_t total = reachable ? totalBytes(storage) : 0;
        listed.insert(path);
        volumes.append(FileEntry{path, true, total});
    };
    add(Root);
    for (const MountPoint& mount : parseMountTable(mountTable)) {
        if (isBrowsableMount(mount)) {
            add(mount.path);
        }
    }
    return volumes;
}

std::string readMountTable()
{
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

} // namespace kivanto
