#pragma once

#include "core/FileEntry.h"

#include <QList>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace kivanto {

// One entry of a mount table in the form of /proc/self/mountinfo.
struct MountPoint {
    QString path;     // where it is mounted, escapes undone
    std::string type; // the file system type: "ext4", "tmpfs", "proc", ...
};

// The mount points of a mount table, in its order; lines that are no mount entry are skipped.
std::vector<MountPoint> parseMountTable(std::string_view text);

// Whether a mount is storage the desktop user would browse: no kernel interface file system (proc, sysfs,
// cgroup, devpts, ...) and nothing in the system's own trees (/proc, /sys, /dev, /run, /var/run, /var/lock), but
// for the removable media that some systems mount under /run/media.
bool isBrowsableMount(const MountPoint& mount);

// The volume list: "/" first, then each other browsable mount point of the table once, in the table's order, that
// is a directory (a bind-mounted file is none). Names are the mount points, sizes their total
// bytes. It looks at the file system with the calling thread's identity, so a mount point the caller cannot
// reach is left out; run it inside the desktop user's FsIdentityScope. Nothing is logged.
QList<FileEntry> listVolumes(std::string_view mountTable);

// The calling process's mount table; empty when it cannot be read.
std::string readMountTable();

} // namespace kivanto
