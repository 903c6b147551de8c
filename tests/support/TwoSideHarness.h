#pragma once

#include "support/IsolationRunner.h"
#include "support/TestUser.h"
#include "support/XvfbServer.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

namespace kivanto::test {

// The ports the backend program listens on, all on loopback; 0 lets it pick a free one.
struct BackendPorts {
    quint16 api = 0;
    quint16 relay = 0;
    quint16 stun = 0; // both STUN servers, each on an address of its own
};

// The test backend as a process of its own (kivanto-test-backend) on loopback with a fresh PKI; its addresses are
// read from what it prints once it listens.
class BackendProgram {
public:
    // `moreRelayAddresses`: addresses of this machine the relay node listens on besides loopback.
    BackendProgram(const QString& program, const QString& pkiDir, const BackendPorts& ports = {},
                   const QStringList& moreRelayAddresses = {});
    ~BackendProgram();
    BackendProgram(const BackendProgram&) = delete;
    BackendProgram& operator=(const BackendProgram&) = delete;

    bool ready() const { return !values.value(QStringLiteral("ca")).isEmpty(); }
    // url, stun1, stun2, public_ip_url, relay, ca
    QString value(const QString& key) const { return values.value(key); }
    // An admin request: a GET without `body`, a POST of it with one; the parsed answer, or null JSON when it failed.
    nlohmann::json admin(const QString& path, const nlohmann::json& body = nullptr) const;
    QByteArray log();
    // A stopped backend (its port refuses, open connections are cut) and its return with all it knew; a hung one
    // (the process stopped: connections stay open, nothing answers) and its resumption. False when the signal
    // could not be sent.
    bool goDown() { return sendSignal(SIGUSR1); }
    bool goUp() { return sendSignal(SIGUSR2); }
    bool freeze() { return sendSignal(SIGSTOP); }
    bool resume() { return sendSignal(SIGCONT); }

private:
    bool sendSignal(int number);

    QProcess process;
    QMap<QString, QString> values;
};

// Two machines on this one around one backend program: each side a desktop user of its own (run with group 0, as the
// service's group), its own Xvfb, and a private mount namespace (the network is shared, so loopback reaches the
// backend) in which the service test program keeps the production socket and segment paths. The side's programs
// join that namespace with nsenter, as its user, with DISPLAY on its Xvfb. Every process is started and stopped by its
// id. Needs root.
class TwoSideHarness {
public:
    struct Programs {
        QString backend;
        QString service;
        // More arguments for the service test program (timings, for example); unused with the real service.
        QStringList serviceArguments{};
        // Set when `service` is the real kivanto-service of a build configured for a backend on 127.0.0.1 at these
        // ports and for its relay node at localhost: it takes no addresses, trusts the system's anchors (the test
        // CA is added to a copy of them bound over /etc/ssl/certs) and logs to its file. Unset: the service test
        // program, told the addresses.
        std::optional<BackendPorts> serviceBuiltFor{};
        // NAME=value for the service only.
        QStringList serviceVariables{};
        // Another address of this machine where the Target's real service reaches the relay node: localhost names
        // it on the Target's machine, and the relay node listens on it too. A bench puts the Target's relay
        // connection on a shaped link this way, while the Master's stays on loopback. Empty: loopback for both.
        QString targetRelayAddress{};
    };

    class Side {
    public:
        Side(const QString& name, const QString& folder, QSize screenSize);
        ~Side();
        Side(const Side&) = delete;
        Side& operator=(const Side&) = delete;

        TestUser& user() { return *desktopUser; }
        std::string display() const { return screen->display(); }
        qint64 screenPid() const { return screen->pid(); }
        // The service, with `password` as the saved session password when given; waits for its socket and its first
        // NAT probe.
        bool startService(const Programs& programs, const BackendProgram& backend, const QString& caFile,
                          const QString& password = {});
        // Why startService failed: the step that did not come, and whether the program still runs.
        QString startError() const { return failure; }
        // A folder the side's file system shows as a volume of its own (a bind mount inside the namespace), so the
        // partner's file manager reaches it from its volume list. Before startService.
        void addVolume(const QString& path) { volumes.append(path); }
        // The address localhost names inside the side's namespace (a copy of the hosts file bound over /etc/hosts),
        // instead of loopback. Before startService.
        void resolveLocalhostTo(const QString& address) { localhostAddress = address; }
        qint64 servicePid() const { return service ? service->pid() : 0; }
        // Ends the service with SIGTERM, as systemd does, and waits for it; its files stay readable.
        bool stopService();
        // What the service logged so far: the real service's log file, the test program's stderr.
        QByteArray serviceLog();
        // A program of the side's user in the side's namespace, group 0, with the desktop's environment; its
        // stdout is read line by line, stderr kept.
        std::unique_ptr<QProcess> startClient(const QString& program, const QStringList& arguments);
        // A program on the side's display only (outside the namespace, as root).
        std::unique_ptr<QProcess> startOnDisplay(const QString& program, const QStringList& arguments);
        QProcessEnvironment desktopEnvironment() const;
        // NAME=value for the desktop programs only (the sanitizers' options for GUI programs, for example).
        void addDesktopVariable(const QString& assignment) { desktopVariables.append(assignment); }

    private:
        QString name;
        QString folder;
        std::unique_ptr<TestUser> desktopUser;
        std::unique_ptr<XvfbServer> screen;
        std::unique_ptr<IsolationRunner> service;
        bool logsToFile = false;
        QString runtimeDir;
        QStringList volumes;
        QString localhostAddress;
        QStringList desktopVariables;
        QString failure;
    };

    explicit TwoSideHarness(const Programs& programs, QSize screenSize = QSize(1280, 720));
    ~TwoSideHarness();
    TwoSideHarness(const TwoSideHarness&) = delete;
    TwoSideHarness& operator=(const TwoSideHarness&) = delete;

    bool ready(QString* error) const;
    BackendProgram& backend() { return *backendProgram; }
    Side& master() { return *masterSide; }
    Side& target() { return *targetSide; }
    // Starts the Target's service with the session password, learns its client ID from the backend's signaling
    // record, then starts the Master's service. Empty when something did not come up; startError() says what.
    std::optional<QString> startServices(const QString& targetPassword);
    QString startError() const { return failure; }
    // A copy in a folder every user may enter: /root and the build tree may be closed to the desktop users.
    QString shareProgram(const QString& program, const QString& as);

private:
    Programs programs;
    QTemporaryDir folder;
    std::unique_ptr<BackendProgram> backendProgram;
    std::unique_ptr<Side> masterSide;
    std::unique_ptr<Side> targetSide;
    QString failure;
};

// Bounded read of one whole line from a program's stdout (the line without its end), nullopt on time-out or end.
std::optional<QByteArray> readLine(QProcess& process, std::chrono::milliseconds timeout);

} // namespace kivanto::test
