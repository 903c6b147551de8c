/*
 * Keeps one desktop client per user with a lock file. choosePath picks a private runtime folder
 * when one qualifies, else a uid-named file in /tmp. acquire opens that file without following a
 * final link and checks that it is a regular file owned by the real user. It then tries an
 * exclusive non-blocking flock. The returned InstanceLock keeps the descriptor only for
 * Outcome::Held; every other outcome carries an empty descriptor, so nothing stays locked.
 */
#include "ui/InstanceLock.h"

#include "core/QtFormat.h"

#include <QFile>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivanto {

InstanceLock::InstanceLock(Outcome outcome, UniqueFd descriptor)
    : result(outcome)
    , fd(std::move(descriptor))
{
}

QString InstanceLock::choosePath()
{
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    // An unset variable falls back to /tmp. A set but empty one reaches stat with an empty path,
    // which fails, and falls back too.
    if (!runtimeDir.isNull()) {
        struct stat status {};
        if (::stat(runtimeDir.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid()
            && (status.st_mode & 077) == 0) {
            return QFile::decodeName(runtimeDir) + QStringLiteral("/kivanto.lock");
        }
    }
    return QStringLiteral("/tmp/kivanto-%1.lock").arg(::getuid());
}

InstanceLock InstanceLock::acquire(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // With O_NOFOLLOW, a symbolic link as the last path element makes open fail with ELOOP, which
    // is answered as Refused. Any other failure is Unlocked.
    UniqueFd descriptor(::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!descriptor) {
        if (errno == ELOOP) {
            spdlog::warn("Refusing to follow symlink at lock path '{}' — possible attacker-controlled file", path);
            return {Outcome::Refused, UniqueFd()};
        }
        return {Outcome::Unlocked, UniqueFd()};
    }
    struct stat status {};
    // fstat on the open descriptor checks the very file that was opened, not whatever the path
    // names a moment later.
    const bool statusRead = ::fstat(descriptor.get(), &status) == 0;
    if (!statusRead || status.st_uid != ::getuid() || !S_ISREG(status.st_mode)) {
        spdlog::warn("Refusing untrusted lock file at '{}' (uid={}, mode={:o})", path, statusRead ? status.st_uid : 0u,
                     statusRead ? status.st_mode : 0u);
        return {Outcome::Refused, UniqueFd()};
    }
    // LOCK_NB returns at once when another process holds the lock, instead of waiting for it to
    // end.
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        return {Outcome::HeldElsewhere, UniqueFd()};
    }
    return {Outcome::Held, std::move(descriptor)};
}

} // namespace kivanto
