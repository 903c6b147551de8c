#pragma once

#include "network/backend/HeartbeatService.h"
#include "session/SessionManager.h"
#include "support/RegisteredClient.h"
#include "support/SignalRecorder.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivanto {
class SharedCaptureBuffer;
}

namespace kivanto::test {

class TestBackend;

// Session engines on the test backend, each as the service builds it: a registered device (its own ApiClient
// and SignalingClient), optionally a heartbeat service whose NAT probe ran against the backend's STUN servers,
// and a SessionManager on them. The side plays the service host: it sets the session password and the heartbeat
// service, creates the capture segment a Target reads (under a name of its own, so engines and test runs never
// share one) and, when asked, hands every offer to acceptSession.

// What the heartbeat's NAT probe finds: the two STUN servers map to the same port, to different ports, or
// never answer; or the probe has not run yet (the NAT text is still empty).
enum class ProbedNat { PortRestricted, Symmetric, Unknown, NotProbed };

// A heartbeat service whose probe has run to its result against the backend's STUN servers (scripted for the
// answer asked for), or has not run at all; null when the probe did not end in time.
std::unique_ptr<HeartbeatService> probedHeartbeat(TestBackend& backend, ApiClient& api, ProbedNat nat);

// Engine values for tests: the backend's relay node, peer to peer on loopback only, a handshake timeout of
// `handshakeTimeout`, a heartbeat interval of `heartbeatInterval` and a peer-to-peer timer of `p2pTimeout`.
SessionManager::Options testSessionOptions(TestBackend& backend, std::chrono::milliseconds handshakeTimeout,
                                           std::chrono::milliseconds heartbeatInterval,
                                           std::chrono::milliseconds p2pTimeout);

// A gate for the Target's answer: runs `answer` once `master` has taken its creation reply (has left Initiating),
// at once when it already has. The backend offers the session to the Target while it answers the Master, and a
// Master takes an acknowledgement only after its creation reply: a quick Target on loopback can beat the reply.
std::function<void(std::function<void()> answer)> afterCreationReply(SessionManager& master);

// Shows SessionState in signal lines by its name: stateChanged(Connected).
void addSessionPrinters();

class EngineSide {
public:
    struct Setup {
        SessionManager::Options session{};
        QString sessionPassword{};      // what the host hands to setLocalSessionPassword
        std::optional<ProbedNat> nat{}; // unset: no heartbeat service
        bool hostAcceptsOffers = true;  // every SESSION_AUTO_ACCEPT goes to acceptSession
        // When set, the host hands an offer on only when the gate calls the function it was given.
        std::function<void(std::function<void()> accept)> acceptGate{};
        // The capture segment the engine opens as Target. Unset: the side creates one of its own.
        std::optional<std::string> captureSegment{};
    };

    EngineSide(TestBackend& backend, const QString& name, const Setup& setup);
    ~EngineSide();
    EngineSide(const EngineSide&) = delete;
    EngineSide& operator=(const EngineSide&) = delete;

    // Registers the device, opens signaling, probes the NAT when asked, then builds the engine; false when a
    // step did not finish in time.
    bool start();
    // Sets the gate of later offers (see Setup::acceptGate).
    void setAcceptGate(std::function<void(std::function<void()> accept)> gate) { acceptGate = std::move(gate); }

    SessionManager& engine() { return *manager; }
    RegisteredClient& client() { return device; }
    QString clientId() const { return device.clientId(); }
    // The engine's stateChanged and sessionError, in order.
    SignalRecorder& events() { return *recorder; }
    QStringList states() const { return recorder->lines(QStringLiteral("stateChanged")); }
    bool waitState(SessionState state, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Destroys the engine (as the service does at exit); the device stays.
    void destroyEngine();
    // The capture segment the side created (its creator's mapping), where a test writes packets as the agent
    // does; null when the setup named a segment.
    SharedCaptureBuffer* captureSegment() { return segment.get(); }

private:
    TestBackend& backend;
    const Setup setup;
    std::function<void(std::function<void()> accept)> acceptGate;
    RegisteredClient device;
    std::unique_ptr<HeartbeatService> heartbeat;
    std::unique_ptr<SharedCaptureBuffer> segment;
    std::unique_ptr<SessionManager> manager;
    std::unique_ptr<SignalRecorder> recorder;
};

// A capture segment name no other engine or test run uses.
std::string uniqueCaptureSegmentName();

// Two engines on one backend, Master and Target, the Target's host accepting every offer once the Master has
// taken its creation reply.
class EnginePair {
public:
    EnginePair(TestBackend& backend, const EngineSide::Setup& master, const EngineSide::Setup& target);

    bool start();
    // The Master offers a session to the Target with `password`.
    void connect(const QString& password);
    // Both engines Connected; false when either failed or the time ran out.
    bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    EngineSide master;
    EngineSide target;
};

} // namespace kivanto::test
