#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace kivanto {

enum class Replacement {
    Written,
    LinkRefused, // the last component is a symbolic link
    Failed,      // the target is no regular file the calling thread may write, or storing failed
};

// Gives the file at `path` the content, or leaves it exactly as it was: the bytes go to a new file of an
// unpredictable name beside it (made exclusively, never through a link), are synced to disk, and only then is
// that file renamed over the target; on any failure it is removed again. Run it inside the desktop user's
// FsIdentityScope: the new file is the user's, and an existing target must be a regular file the user may
// write, as an in-place write would require. An existing target keeps its group and its permission bits (not
// the set-id ones); one in a group the user is not in is refused. A new one gets 0666 less the umask. Another
// user's file is written in place instead, so that it stays theirs; a failure there may leave it partly
// written. The last component is never followed.
Replacement replaceFileContent(const QString& path, const std::vector<std::uint8_t>& content);

} // namespace kivanto
