#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace kivanto::test {

// A private PipeWire server with WirePlumber as its session manager (streams link only with one): a fresh 0700
// runtime directory, private state and configuration directories for WirePlumber, which joins the session bus
// named by DBUS_SESSION_BUS_ADDRESS (export a private one first). Ready once `pw-cli ls Metadata` lists the
// "default" metadata. Both programs are stopped by their process IDs, WirePlumber first. Throws
// std::runtime_error when the server does not come up within 20 s.
class PipeWireDaemon {
public:
    PipeWireDaemon();
    ~PipeWireDaemon();
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    QString runtimeDirectory() const;
    // The server's socket, $XDG_RUNTIME_DIR/pipewire-0.
    QString socketPath() const;
    // The environment a PipeWire client of this server runs with.
    QProcessEnvironment clientEnvironment() const;
    void stop();

private:
    QTemporaryDir directory;
    std::unique_ptr<QProcess> pipewire;
    std::unique_ptr<QProcess> wireplumber;
};

} // namespace kivanto::test
