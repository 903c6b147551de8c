#pragma once

#include <QString>

namespace kivanto {

// The path check of file transfer; an empty result means the path is refused (and one warning is logged, once
// the caller's FsIdentityScope has ended).
// Refused: ".." anywhere (also inside a file name), a "//" or "\\" prefix, and a path that does not exist yet
// and leads through a symbolic link. An existing path comes back canonical, at its real place; one that does
// not exist comes back absolute. It looks at the file system with the calling thread's identity, so callers
// run it inside an FsIdentityScope.
QString sanitizePath(const QString& path);

} // namespace kivanto
