/*
 * Chooses and holds the transport for one session. establishConnection tries a P2P transport first
 * when both NAT types allow it and otherwise goes straight to the relay; the P2P attempt falls
 * back to the relay when its timer runs out or when it drops before the peer ever used it. Both
 * transports are owned here, and `active` points at whichever reported connected; callers reach it
 * through activeTransport. The peer's signaling reaches the P2P transport through
 * setRemoteDescription and addRemoteCandidate, and that transport's own descriptions and
 * candidates are forwarded as this object's signals.
 */
#include "network/transport/TransportManager.h"

#include "core/LogText.h"
#include "core/QtFormat.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace kivanto {

namespace {

// Stops listening to a transport, closes it if it is up and destroys it.
template <typename Transport>
void dropTransport(std::unique_ptr<Transport>& transport, const QObject* manager)
{
    if (transport) {
        // Cuts the transport's signals to the manager first, so closing it calls none of the
        // manager's slots.
        QObject::disconnect(transport.get(), nullptr, manager, nullptr);
        if (transport->isConnected()) {
            transport->disconnect();
        }
        transport.reset();
    }
}

} // namespace

TransportManager::TransportManager(ApiClient* client, QObject* parent)
    : TransportManager(client, Options{}, parent)
{
}

TransportManager::TransportManager(ApiClient* client, const Options& options, QObject* parent)
    : QObject(parent)
    , apiClient(client)
    , options(options)
{
    p2pTimer.setSingleShot(true);
    p2pTimer.setTimerType(Qt::PreciseTimer); // the two sides' limits are compared: neither may end early
    QObject::connect(&p2pTimer, &QTimer::timeout, this, &TransportManager::onP2PTimeout);
}

TransportManager::~TransportManager()
{
    // Closes and destroys both transports, with their signals to this object cut, before the
    // members go.
    disconnect();
}

bool TransportManager::isP2PCompatible(NatType type)
{
    // Relies on the order of NatType's enumerators: every value from Unknown up to, but not
    // including, Symmetric is compatible; Symmetric, anything after it and anything below Unknown
    // are not.
    const int value = static_cast<int>(type);
    return value >= static_cast<int>(NatType::Unknown) && value < static_cast<int>(NatType::Symmetric);
}

const RelayCandidate* TransportManager::selectBestRelay(const QList<RelayCandidate>& candidates)
{
    const RelayCandidate* best = nullptr;
    for (const RelayCandidate& candidate : candidates) {
        if (best == nullptr) {
            best = &candidate;
            continue;
        }
        // A negative latency means not measured. Measured beats unmeasured, lower latency wins
        // among measured, and lower nodeId among unmeasured; ties keep the earlier candidate. For
        // latencies A = -1, B = 40 and C = 25, C is chosen. The pointer points into `candidates`
        // and is null for an empty list.
        const bool measured = candidate.latencyMs >= 0;
        const bool bestMeasured = best->latencyMs >= 0;
        if ((measured && !bestMeasured) || (measured && bestMeasured && candidate.latencyMs < best->latencyMs)
            || (!measured && !bestMeasured && candidate.nodeId < best->nodeId)) {
            best = &candidate;
        }
    }
    return best;
}

void TransportManager::establishConnection(const QString& id, NatType localNat, NatType remoteNat,
                                           const QList<RelayCandidate>& candidates, bool isOfferer,
                                           const QString& token)
{
    // Drops any earlier session's transports and clears its ID and candidates before the new
    // values are stored.
    disconnect();
    sessionId = id;
    relayToken = token;
    relayCandidates = candidates;

    spdlog::info("TransportManager: establishing connection for session {}", escapeForLog(sessionId.toStdString()));
    spdlog::info("TransportManager: local NAT={}, remote NAT={}, relay candidates={}", static_cast<int>(localNat),
                 static_cast<int>(remoteNat), relayCandidates.size());
    if (isP2PCompatible(localNat) && isP2PCompatible(remoteNat)) {
        spdlog::info("TransportManager: both NATs are P2P-compatible, trying P2P first");
        tryP2P(isOfferer);
    } else {
        spdlog::info("TransportManager: NAT type(s) incompatible with P2P, going directly to relay");
        tryRelay();
    }
}

void TransportManager::tryP2P(bool isOfferer)
{
    p2pTransport = std::make_unique<P2PTransport>(options.p2p);
    p2pTransport->setTurnConfig(turnConfig);
    QObject::connect(p2pTransport.get(), &ITransport::connected, this, &TransportManager::onP2PConnected);
    QObject::connect(p2pTransport.get(), &ITransport::transportError, this, &TransportManager::onP2PError);
    // Before the session engine's own subscription, so the switch is made before it hears of the loss.
    QObject::connect(p2pTransport.get(), &ITransport::disconnected, this, &TransportManager::onP2PLost);
    QObject::connect(p2pTransport.get(), &P2PTransport::localDescriptionReady, this,
                     &TransportManager::localDescriptionReady);
    QObject::connect(p2pTransport.get(), &P2PTransport::localCandidateReady, this,
                     &TransportManager::localCandidateReady);
    if (isOfferer) {
        // The offerer's limit starts at once, since its own offer starts ICE.
        p2pTimer.start(options.p2pTimeout);
        p2pTransport->startAsOfferer();
    } else {
        // The answerer's ICE starts with the peer's offer, which comes only once the peer has heard of this
        // session and made it: the limit starts then (setRemoteDescription).
        awaitingOffer = true;
        p2pTimer.start(offerWait());
        p2pTransport->startAsAnswerer();
    }
}

std::chrono::milliseconds TransportManager::offerWait() const
{
    // Twice the connect limit: with a p2pTimeout of 5 s the answerer waits up to 10 s for the
    // offer.
    return 2 * options.p2pTimeout;
}

void TransportManager::tryRelay()
{
    // Points into relayCandidates, which stays unchanged until disconnect, so it remains valid
    // through the rest of this method.
    const RelayCandidate* chosen = selectBestRelay(relayCandidates);
    if (chosen == nullptr) {
        spdlog::error("TransportManager: no relay candidates available");
        // With no candidates no transport is made, and the failure is reported at once.
        emit connectionFailed(QStringLiteral("No relay candidates available"));
        return;
    }
    spdlog::info("TransportManager: connecting to relay node '{}' at {}:{}", escapeForLog(chosen->nodeId.toStdString()),
                 escapeForLog(chosen->host.toStdString()), chosen->port);
    relayTransport = std::make_unique<RelayTransport>(options.relay);
    // Both values go into the relay's join message, so they must be set before connect.
    relayTransport->setSessionId(sessionId);
    relayTransport->setRelayToken(relayToken);
    QObject::connect(relayTransport.get(), &ITransport::connected, this, &TransportManager::onRelayConnected);
    QObject::connect(relayTransport.get(), &ITransport::transportError, this, &TransportManager::onRelayError);
    // A false return is reported as a failure; the transport object stays until disconnect.
    if (!relayTransport->connect(chosen->host.toUtf8().toStdString(), chosen->port)) {
        spdlog::error("TransportManager: relay connect() returned false");
        emit connectionFailed(QStringLiteral("Failed to initiate relay connection"));
    }
}

void TransportManager::onP2PConnected()
{
    spdlog::info("TransportManager: P2P connection established");
    // Stopping the timer keeps a late timeout from starting the relay after P2P is up.
    p2pTimer.stop();
    active = p2pTransport.get();
    dropTransport(relayTransport, this);
    emit connectionEstablished(QStringLiteral("p2p"));
}

void TransportManager::onRelayConnected()
{
    spdlog::info("TransportManager: relay connection established");
    p2pTimer.stop();
    active = relayTransport.get();
    if (p2pTransport) {
        QObject::disconnect(p2pTransport.get(), nullptr, this, nullptr);
        // The P2P object is closed with its signals cut but kept until disconnect or the next
        // attempt destroys it.
        p2pTransport->disconnect();
    }
    emit connectionEstablished(QStringLiteral("relay"));
}

void TransportManager::onP2PTimeout()
{
    // Reads and clears the flag together, so the log names the limit that passed: the offer wait
    // or the connect limit.
    if (std::exchange(awaitingOffer, false)) {
        spdlog::warn("TransportManager: no P2P offer arrived within {} ms, falling back to relay", offerWait().count());
    } else {
        spdlog::warn("TransportManager: P2P connection timed out after {} ms, falling back to relay",
                     options.p2pTimeout.count());
    }
    if (p2pTransport) {
        // Signals are cut before closing, so the closing P2P transport's disconnected and error
        // signals reach nothing here.
        QObject::disconnect(p2pTransport.get(), nullptr, this, nullptr);
        p2pTransport->disconnect();
    }
    tryRelay();
}

void TransportManager::onP2PLost()
{
    // Acts only when P2P is the active transport and the peer never sent anything over it; any
    // other loss is left to the session engine.
    if (active != p2pTransport.get() || p2pTransport->hasHeardFromPeer()) {
        return; // a peer that used the connection and left: the session engine ends the session
    }
    spdlog::warn("TransportManager: the peer never used the P2P connection, following it to the relay");
    QObject::disconnect(p2pTransport.get(), nullptr, this, nullptr);
    p2pTransport->disconnect(); // still inside its notification: the object stays
    // Cleared so isConnected reports false until the relay reports connected.
    active = nullptr;
    tryRelay();
}

void TransportManager::onP2PError(const QString& error)
{
    // P2P errors are only logged; the fallback comes from the timer or from onP2PLost.
    spdlog::warn("TransportManager: P2P error: {}", error);
}

void TransportManager::onRelayError(const QString& error)
{
    spdlog::error("TransportManager: relay connection failed: {}", error);
    // The relay is the last method tried, so its error ends the attempt.
    emit connectionFailed(QStringLiteral("All connection methods failed. Last error: ") + error);
}

void TransportManager::disconnect()
{
    // Stops the timer first so a pending timeout cannot start a relay after the transports are
    // gone.
    p2pTimer.stop();
    awaitingOffer = false;
    active = nullptr;
    dropTransport(p2pTransport, this);
    dropTransport(relayTransport, this);
    // relayToken is kept; establishConnection overwrites it.
    sessionId.clear();
    relayCandidates.clear();
}

ITransport* TransportManager::activeTransport() const
{
    return active;
}

bool TransportManager::isConnected() const
{
    // `active` is set only once a transport reports connected, and that transport may have dropped
    // since, so it is asked.
    return active != nullptr && active->isConnected();
}

void TransportManager::setRemoteDescription(const QString& sdp, const QString& type)
{
    // Every description goes to the P2P transport. The limit restarts at p2pTimeout only when an
    // offer is accepted while the answerer still waits and its timer still runs: with 5 s and an
    // offer arriving at 7 s, the limit ends at 12 s.
    if (p2pTransport && p2pTransport->setRemoteDescription(sdp, type) && awaitingOffer && p2pTimer.isActive()
        && type == QLatin1String("offer")) {
        awaitingOffer = false;
        p2pTimer.start(options.p2pTimeout);
    }
}

void TransportManager::addRemoteCandidate(const QString& candidate, const QString& mid)
{
    // Candidates that arrive when there is no P2P transport are dropped.
    if (p2pTransport) {
        p2pTransport->addRemoteCandidate(candidate, mid);
    }
}

} // namespace kivanto
