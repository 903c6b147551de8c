/*
 * Builds the machine fingerprint from the first readable, non-empty source in a fixed order:
 * /etc/machine-id, then the D-Bus copy, then the host name, then a constant. The salt is appended
 * and the result is hashed with SHA-256 into lower-case hex.
 */
#include "core/MachineFingerprint.h"

#include "core/QtFormat.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>

#include <spdlog/spdlog.h>

namespace kivanto {

namespace {

const QString kMachineIdPath = QStringLiteral("/etc/machine-id");
const QString kDbusMachineIdPath = QStringLiteral("/var/lib/dbus/machine-id");
// Keeps the fingerprint from being the bare machine ID, which other software reports too.
constexpr char kSalt[] = "Tuvimzo";

QString readSingleLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    // Only the first line counts, with the whitespace around it removed. An unreadable or empty
    // file gives an empty string, which moves the search on to the next source.
    return QString::fromLatin1(file.readLine().trimmed());
}

} // namespace

QString getMachineFingerprint()
{
    return getMachineFingerprint(kMachineIdPath, kDbusMachineIdPath, QSysInfo::machineHostName());
}

QString getMachineFingerprint(const QString& machineIdPath, const QString& dbusMachineIdPath, const QString& hostName)
{
    QString identity = readSingleLine(machineIdPath);
    if (!identity.isEmpty()) {
        spdlog::debug("MachineFingerprint: using {}", machineIdPath);
    } else if (identity = readSingleLine(dbusMachineIdPath); !identity.isEmpty()) {
        spdlog::debug("MachineFingerprint: using {}", dbusMachineIdPath);
    } else if (!hostName.isEmpty()) {
        spdlog::warn("MachineFingerprint: machine-id not found, falling back to hostname");
        // The prefix keeps a host name from hashing the same as a machine ID that has the same
        // text.
        identity = QStringLiteral("hostname:") + hostName;
    } else {
        spdlog::error("MachineFingerprint: no machine-id and no hostname; returning constant fallback (NOT unique!)");
        identity = QStringLiteral("kivanto-unknown");
    }
    const QByteArray salted = identity.toUtf8() + kSalt;
    return QString::fromLatin1(QCryptographicHash::hash(salted, QCryptographicHash::Sha256).toHex());
}

} // namespace kivanto
