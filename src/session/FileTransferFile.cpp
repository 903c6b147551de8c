#include "session/FileTransferFile.h"

#include "core/DescriptorIo.h"
#include "core/UniqueFd.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kivanto {

namespace {

constexpr int TemporaryNameAttempts = 100; // names already taken before giving up, as mkstemp does

QByteArray temporaryName()
{
    const quint64 random = QRandomGenerator::system()->generate64();
    return ".kivanto-" + QByteArray::number(random, 16).rightJustified(16, '0') + ".part";
}

// The calling thread's file-system uid (the desktop user's inside its scope): asking for an invalid id
// changes nothing and returns it.
uid_t actingUid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

bool keepGroup(int fd, gid_t group)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_gid == group || ::fchown(fd, static_cast<uid_t>(-1), group) == 0);
}

Replacement writeInPlace(int fd, const std::vector<std::uint8_t>& content)
{
    // Room first: on a full disk the write then fails before any of the old content has changed.
    if (!content.empty() && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0
        && errno != EOPNOTSUPP) {
        return Replacement::Failed;
    }
    const bool stored = writeFullyAt(fd, 0, content.data(), content.size())
                        && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
    return stored ? Replacement::Written : Replacement::Failed;
}

} // namespace

Replacement replaceFileContent(const QString& path, const std::vector<std::uint8_t>& content)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.contains('\0')) { // the system calls would stop at the NUL, at another path than the one checked
        return Replacement::Failed;
    }
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArray folderName = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : name.left(slash);
    const QByteArray fileName = name.mid(slash + 1);
    if (fileName.isEmpty() || fileName == "." || fileName == "..") {
        return Replacement::Failed;
    }
    // Every step names its file relative to this one folder, so the temporary file and the target cannot end
    // up in two places.
    const UniqueFd folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return Replacement::Failed;
    }

    bool existing = false;
    mode_t existingMode = 0;
    gid_t existingGroup = 0;
    struct stat info {};
    if (::fstatat(folder.get(), fileName.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return Replacement::LinkRefused;
        }
        if (!S_ISREG(info.st_mode)) {
            return Replacement::Failed;
        }
        // Opened to learn whether the user may write it; nothing is truncated.
        const UniqueFd current(
            ::openat(folder.get(), fileName.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!current || ::fstat(current.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return Replacement::Failed;
        }
        if (info.st_uid != actingUid()) {
            // A new file would be the user's, and its owner could lose access to it: another user's file gets
            // the bytes in place and stays whose it was.
            return writeInPlace(current.get(), content);
        }
        existing = true;
        // Set-id bits go, as the kernel drops them when anyone without privilege writes a file: new bytes
        // from a peer must not run with the owner's or the group's rights.
        existingMode = info.st_mode & 0777;
        existingGroup = info.st_gid;
    } else if (errno != ENOENT) {
        return Replacement::Failed;
    }

    QByteArray partName;
    UniqueFd part;
    for (int attempt = 0; attempt < TemporaryNameAttempts && !part; ++attempt) {
        partName = temporaryName();
        part.reset(::openat(folder.get(), partName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, existing ? 0600 : 0666));
        if (!part && errno != EEXIST) {
            return Replacement::Failed;
        }
    }
    if (!part) {
        return Replacement::Failed;
    }
    // A group the user is not in cannot be given: such a file is refused rather than moved into the user's.
    const bool stored = (!existing || keepGroup(part.get(), existingGroup))
                        && writeFullyAt(part.get(), 0, content.data(), content.size())
                        && (!existing || ::fchmod(part.get(), existingMode) == 0) && ::fsync(part.get()) == 0;
    if (!stored || ::renameat(folder.get(), partName.constData(), folder.get(), fileName.constData()) != 0) {
        ::unlinkat(folder.get(), partName.constData(), 0);
        return Replacement::Failed;
    }
    return Replacement::Written;
}

} // namespace kivanto
