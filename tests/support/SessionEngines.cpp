/*
 * Builds session engines on the test backend as the service would. probedHeartbeat scripts the
 * backend's STUN responders for the NAT result asked for and runs the heartbeat's probe to its
 * end, and testSessionOptions points engine options at the backend's relay and at loopback peer to
 * peer. EngineSide::start registers the device, optionally probes, names or creates the capture
 * segment, then builds the SessionManager with a recorder and, when the host accepts offers,
 * passes each auto-accept through the accept gate to acceptSession. EnginePair starts both sides,
 * then gates the Target's accepts on the Master leaving Initiating.
 */
#include "support/SessionEngines.h"

#include "backend/TestBackend.h"
#include "core/Limits.h"
#include "network/transport/P2PTestPeers.h"
#include "shm/SharedCaptureBuffer.h"
#include "support/WaitFor.h"

#include <QPointer>

#include <unistd.h>

#include <atomic>

namespace kivanto::test {

using namespace std::chrono_literals;

std::unique_ptr<HeartbeatService> probedHeartbeat(TestBackend& backend, ApiClient& api, ProbedNat nat)
{
    using Server = StunResponder::Server;
    StunResponder& stun = backend.stun();
    // PortRestricted and NotProbed keep the responders' scripts as they are; Unknown empties both
    // scripts and, below, gets a 100 ms STUN timeout so the probe ends quickly.
    switch (nat) {
    case ProbedNat::PortRestricted:
    case ProbedNat::NotProbed:
        break;
    case ProbedNat::Symmetric:
        // The second server sees the request leave from another port than the first one did.
        stun.script(Server::Second, {StunResponder::Datagram{StunResponder::Kind::Success, std::nullopt, quint16(1)}});
        break;
    case ProbedNat::Unknown:
        stun.script(Server::First, {});
        stun.script(Server::Second, {});
        break;
    }
    auto service = std::make_unique<HeartbeatService>(
        &api, HeartbeatService::Options{
                  .firstStunServer = {stun.address(Server::First).toString(), stun.port(Server::First)},
                  .secondStunServer = {stun.address(Server::Second).toString(), stun.port(Server::Second)},
                  .publicIpUrl = backend.publicIpUrl(),
                  .stunTimeout = nat == ProbedNat::Unknown ? 100ms : 10000ms});
    // NotProbed never starts the probe, so natType stays empty.
    if (nat == ProbedNat::NotProbed) {
        return service;
    }
    service->detectNatType();
    // The probe has ended once natType is non-empty; null when that does not happen within the
    // wait.
    if (!waitFor([&] { return !service->natType().isEmpty(); })) {
        return nullptr;
    }
    return service;
}

SessionManager::Options testSessionOptions(TestBackend& backend, std::chrono::milliseconds handshakeTimeout,
                                           std::chrono::milliseconds heartbeatInterval,
                                           std::chrono::milliseconds p2pTimeout)
{
    SessionManager::Options options;
    options.handshakeTimeout = handshakeTimeout;
    options.heartbeatInterval = heartbeatInterval;
    options.relayHost = QStringLiteral("localhost");
    options.relayPort = backend.relay().port();
    options.transport.p2p = loopbackSettings();
    options.transport.p2pTimeout = p2pTimeout;
    return options;
}

std::function<void(std::function<void()> answer)> afterCreationReply(SessionManager& master)
{
    return [engine = QPointer<SessionManager>(&master)](std::function<void()> answer) {
        // A destroyed Master, or one already past Initiating, lets the answer go at once.
        if (!engine || engine->state() != SessionState::Initiating) {
            answer();
            return;
        }
        // Shared so the slot can read the handle that is only filled in after connect returns.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(engine, &SessionManager::stateChanged, engine, [connection, answer] {
            QObject::disconnect(*connection);
            answer();
        });
    };
}

std::string uniqueCaptureSegmentName()
{
    static std::atomic<int> made{0};
    // The process id keeps test runs apart and the counter keeps engines apart: the second name in
    // process 4242 is /kivanto_test_capture_4242_2.
    return "/kivanto_test_capture_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
}

void addSessionPrinters()
{
    // A static initializer runs once per process, so the printers are registered once however many
    // sides are built.
    static const bool added = [] {
        SignalRecorder::addPrinter<SessionState>([](const SessionState& state) { return sessionStateToString(state); });
        SignalRecorder::addPrinter<std::string>(
            [](const std::string& text) { return u'"' + QString::fromStdString(text) + u'"'; });
        return true;
    }();
    (void)added;
}

// ---- EngineSide

EngineSide::EngineSide(TestBackend& backend, const QString& name, const Setup& setup)
    : backend(backend)
    , setup(setup)
    , acceptGate(setup.acceptGate)
    , device(backend, name)
{
    addSessionPrinters();
}

EngineSide::~EngineSide()
{
    destroyEngine();
}

bool EngineSide::start()
{
    if (!device.start()) {
        return false;
    }
    if (setup.nat) {
        heartbeat = probedHeartbeat(backend, device.api(), *setup.nat);
        if (!heartbeat) {
            return false;
        }
    }
    SessionManager::Options options = setup.session;
    // A named segment is used as is; otherwise the side creates one sized MaxMessageBytes before
    // the engine that opens it exists.
    if (setup.captureSegment) {
        options.captureSegmentName = *setup.captureSegment;
    } else {
        // As the service's IPC server does when it starts: 16 MiB, whatever the agent will write.
        segment = std::make_unique<SharedCaptureBuffer>();
        options.captureSegmentName = uniqueCaptureSegmentName();
        if (!segment->create(options.captureSegmentName, MaxMessageBytes)) {
            return false;
        }
    }
    manager = std::make_unique<SessionManager>(&device.api(), &device.signaling(), options);
    recorder = std::make_unique<SignalRecorder>(*manager);
    // Password and heartbeat are set before any offer can arrive; the heartbeat is null when the
    // setup asked for no probe.
    manager->setLocalSessionPassword(setup.sessionPassword);
    manager->setHeartbeatService(heartbeat.get());
    if (setup.hostAcceptsOffers) {
        // With the engine as context, the connection ends when the engine is destroyed.
        QObject::connect(&device.signaling(), &SignalingClient::sessionAutoAccept, manager.get(),
                         [this, engine = manager.get()](const QString& sessionId, const QString& masterClientId,
                                                        const QString& masterKey, const QString& relayToken,
                                                        const QString& masterElement) {
                             // The accept holds the engine by QPointer, so a gate that calls it
                             // after destroyEngine does nothing.
                             const auto accept = [engine = QPointer<SessionManager>(engine), sessionId, masterClientId,
                                                  masterKey, relayToken, masterElement] {
                                 if (engine) {
                                     engine->acceptSession(sessionId, masterClientId, masterKey, relayToken,
                                                           masterElement);
                                 }
                             };
                             // The gate is read at each offer, so setAcceptGate changes how later
                             // offers are handled.
                             if (acceptGate) {
                                 acceptGate(accept);
                             } else {
                                 accept();
                             }
                         });
    }
    return true;
}

bool EngineSide::waitState(SessionState state, std::chrono::milliseconds timeout)
{
    // Needs a built engine: start must have succeeded and destroyEngine not been called.
    return waitFor([&] { return manager->state() == state; }, timeout);
}

void EngineSide::destroyEngine()
{
    // The recorder keeps what the engine emitted while it was destroyed.
    manager.reset();
}

// ---- EnginePair

EnginePair::EnginePair(TestBackend& backend, const EngineSide::Setup& masterSetup, const EngineSide::Setup& targetSetup)
    : master(backend, QStringLiteral("master"), masterSetup)
    , target(backend, QStringLiteral("target"), targetSetup)
{
}

bool EnginePair::start()
{
    // The Master starts first; the Target is not started when the Master fails.
    if (!master.start() || !target.start()) {
        return false;
    }
    // Replaces any gate from the Target's setup.
    target.setAcceptGate(afterCreationReply(master.engine()));
    return true;
}

void EnginePair::connect(const QString& password)
{
    master.engine().initiateSession(target.clientId(), password);
}

bool EnginePair::waitConnected(std::chrono::milliseconds timeout)
{
    // Settled as soon as either side fails, so a failure ends the wait early; the result still
    // needs both Connected.
    const auto settled = [this] {
        for (EngineSide* side : {&master, &target}) {
            if (side->engine().state() == SessionState::Failed) {
                return true;
            }
        }
        return master.engine().state() == SessionState::Connected && target.engine().state() == SessionState::Connected;
    };
    return waitFor(settled, timeout) && master.engine().state() == SessionState::Connected
           && target.engine().state() == SessionState::Connected;
}

} // namespace kivanto::test
