#include "session/FileTransferPath.h"

#include "core/LogText.h"
#include "core/Logging.h"

#include <QFile>
#include <QFileInfo>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

namespace kivanto {

namespace {

std::string forLog(const QString& path)
{
    return escapeForLog(path.toStdString());
}

// The check runs inside the caller's FsIdentityScope: its warning is logged when that ends.
void warn(std::string text)
{
    logOutsideUserIdentity(spdlog::level::warn, std::move(text));
}

// The first prefix of an absolute path (one component, two, ... the whole path) that is a symbolic link, or
// an empty string. Prefixes that do not exist are passed over.
QString firstLinkedPrefix(const QString& candidate)
{
    qsizetype end = 0;
    while (end < candidate.size()) {
        while (end < candidate.size() && candidate[end] == u'/') {
            ++end;
        }
        if (end == candidate.size()) {
            break;
        }
        while (end < candidate.size() && candidate[end] != u'/') {
            ++end;
        }
        const QString prefix = candidate.left(end);
        struct stat info {};
        if (::lstat(QFile::encodeName(prefix).constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return prefix;
        }
    }
    return {};
}

} // namespace

QString sanitizePath(const QString& path)
{
    if (path.contains(u"..")) {
        warn(fmt::format("FileTransfer: path traversal attempt blocked: '{}'", forLog(path)));
        return {};
    }
    if (path.startsWith(u"\\\\") || path.startsWith(u"//")) {
        warn(fmt::format("FileTransfer: UNC path rejected: '{}'", forLog(path)));
        return {};
    }
    const QFileInfo info(path);
    QString candidate;
    if (info.exists()) {
        candidate = info.canonicalFilePath();
    } else {
        candidate = info.absoluteFilePath();
        if (candidate.contains(u"..")) {
            warn(fmt::format("FileTransfer: path traversal in absolute path: '{}'", forLog(candidate)));
            return {};
        }
    }
    if (candidate.startsWith(u'/')) {
        const QString linked = firstLinkedPrefix(candidate);
        if (!linked.isEmpty()) {
            warn(fmt::format("FileTransfer: symlink in path rejected: '{}'", forLog(linked)));
            return {};
        }
    }
    return candidate;
}

} // namespace kivanto
