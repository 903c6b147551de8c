#pragma once

#include "backend/TestBackend.h"
#include "ipc/IpcTestSupport.h"
#include "support/ScriptedPeer.h"
#include "support/XvfbServer.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivanto::test {

// One run of the agent program (KivantoClient) as a test user with group 0; its JSON lines arrive while the
// test runs the event loop, its log (stderr) is kept.
class AgentProcess {
public:
    AgentProcess(const QString& program, uid_t uid, const QStringList& arguments);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    void call(const std::string& name, nlohmann::json args = nlohmann::json::array());
    std::vector<nlohmann::json> signalsNamed(const std::string& name) const;
    // Bounded wait for the `count`th line of the signal.
    bool waitForSignal(const std::string& name, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sets the session password through the agent and waits until the service's STATE carries it.
    bool setSessionPassword(const QString& password);
    // Ends the program as the end of its input does; false when it did not end in time (then it is killed).
    bool quit();
    void kill(int signal);
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    qint64 pid() const { return process.processId(); }
    QByteArray log();

private:
    void readOutput();

    QProcess process;
    QByteArray pending;
    QByteArray errors;
    std::vector<nlohmann::json> lines;
};

// The link end to end: the test backend (in this process, where the scripted Master reaches it), Xvfb at
// 1280x720x24 (or the size given), the service's object graph as a root process of its own (kivanto_e2e_service) on a
// test socket and test segment names, agent programs as test users with group 0 and DISPLAY on the Xvfb, and scripted
// Masters. Every process is started and stopped by its id.
class ServiceAgentHarness {
public:
    struct Programs {
        QString service;
        QString agent;
        // The Xvfb's screen.
        int screenWidth = 1280;
        int screenHeight = 720;
    };

    explicit ServiceAgentHarness(const Programs& programs);
    ~ServiceAgentHarness();
    ServiceAgentHarness(const ServiceAgentHarness&) = delete;
    ServiceAgentHarness& operator=(const ServiceAgentHarness&) = delete;

    // False (with the reason in `error`) when a fixture could not be made.
    bool ready(QString* error) const;
    TestBackend& backend() { return testBackend; }
    // The backend's port stops taking connections (they are refused), and takes them again on the same port.
    void stopBackend();
    bool resumeBackend();
    XvfbServer& xvfb() { return *display; }

    // Starts the service and waits until its socket is there and, unless told not to (the backend is down), its
    // NAT probe found a symmetric NAT (so sessions go over the relay node).
    bool startService(bool waitForLogin = true);
    // Sends `signal` to the service and reaps it.
    bool stopService(int signal);
    bool serviceRunning() const { return service.state() != QProcess::NotRunning; }
    qint64 servicePid() const { return service.processId(); }
    // Everything every run of the service logged so far.
    QByteArray serviceLog() const;
    // Bounded wait for `count` lines of the service's log that contain `text`.
    bool waitForServiceLog(const QByteArray& text, int count = 1,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    AgentProcess& startAgent(uid_t uid);
    // Ends every agent program started so far.
    void stopAgents() { agents.clear(); }
    // Ends every agent program still running and returns what all of them logged, in start order.
    QByteArray endAgentsAndTakeLogs();
    // A Master on the backend with the password it enters; started, not yet offering.
    std::unique_ptr<ScriptedPeer> master(const QString& password);

    // The packet in the capture segment now, read from the test's own mapping (sequence 0: none written, or
    // no segment).
    struct CapturedPacket {
        std::uint64_t sequence = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    CapturedPacket capturedPacket() const;
    std::uint64_t captureSequence() const { return capturedPacket().sequence; }

    QString socketPath() const;
    const SegmentNames& segmentNames() const { return segments; }

private:
    Programs programs;
    QTemporaryDir folder;
    QString agentCopy;
    TestBackend testBackend;
    bool backendStarted = false;
    QUrl backendUrl; // kept while the backend is stopped
    bool backendStopped = false;
    std::unique_ptr<XvfbServer> display;
    SegmentNames segments;
    QProcess service;
    std::vector<std::unique_ptr<AgentProcess>> agents;
};

} // namespace kivanto::test
