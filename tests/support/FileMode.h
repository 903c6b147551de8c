#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace kivanto::test {

// The permission bits of a file (as in 0600), or -1 when it cannot be stat'ed.
inline int fileMode(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_mode & 07777);
}

} // namespace kivanto::test
