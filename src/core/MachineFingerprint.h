#pragma once

#include <QString>

namespace kivanto {

// What identifies this machine at registration: SHA-256 (64 lower-case hex characters) of the machine ID, or
// of the host name when no machine ID can be read, with a fixed salt. Two machines without machine ID and
// host name share one fingerprint.
QString getMachineFingerprint();

// The same, read from the given places; lets tests choose the files and the host name.
QString getMachineFingerprint(const QString& machineIdPath, const QString& dbusMachineIdPath, const QString& hostName);

} // namespace kivanto
