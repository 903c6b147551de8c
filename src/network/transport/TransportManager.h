#pragma once

#include "network/transport/NatType.h"
#include "network/transport/P2PTransport.h"
#include "network/transport/RelayCandidate.h"
#include "network/transport/RelayTransport.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kivanto {

class ApiClient;

// Opens the transport of one session: peer to peer first when both NAT types allow it, against a timer,
// then a relay node; hands the winner out through activeTransport(). It never carries data and leaves the
// winner's disconnected() to the session engine, with one exception: the two sides time out on their own,
// so one side's peer to peer can come up just as the other gave up on it and went to the relay. The peer
// then never says a word on it; when such a connection is lost, this side follows the peer to the relay
// (connectionEstablished("relay") again) instead of reporting a session that could never carry anything.
//
// The peer-to-peer limit (Options::p2pTimeout) counts from the moment each side's own ICE starts: the offerer's
// from its start (it makes the offer at once), the answerer's from the moment the peer's offer is applied. The
// answerer waits for that offer at most twice the limit, counted from establishConnection(); by then an offerer
// whose offer got lost has given up on its own side and is at the relay, where the answerer follows it.
//
// Lives on the service's event-loop thread. connectionEstablished and connectionFailed are emitted from
// inside a transport's own notification: a receiver that disconnects or destroys the manager in reaction
// must receive them through a queued connection.
class TransportManager : public QObject {
    Q_OBJECT

public:
    static constexpr int P2P_TIMEOUT_MS = 5000; // how long peer to peer may take before the relay is tried

    // Values that deployments and tests inject, passed on to the transports the manager makes; the defaults
    // are production's.
    struct Options {
        P2PSettings p2p{};
        std::chrono::milliseconds p2pTimeout{P2P_TIMEOUT_MS};
        RelayTransport::Options relay{};
    };

    explicit TransportManager(ApiClient* apiClient, QObject* parent = nullptr);
    TransportManager(ApiClient* apiClient, const Options& options, QObject* parent = nullptr);
    ~TransportManager() override;

    void establishConnection(const QString& sessionId, NatType localNat, NatType remoteNat,
                             const QList<RelayCandidate>& relayCandidates, bool isOfferer, const QString& relayToken);
    void disconnect();

    // The transport that won, owned by the manager: valid until disconnect(), the next
    // establishConnection() or the manager's destruction, whichever comes first. Do not keep it past those.
    ITransport* activeTransport() const;
    bool isConnected() const;

    void setRemoteDescription(const QString& sdp, const QString& type);
    void addRemoteCandidate(const QString& candidate, const QString& mid);

    static bool isP2PCompatible(NatType type);
    // The candidate with the lowest measured latency (the earliest of equals); when none is measured,
    // the one with the smallest node ID. Null for an empty list.
    static const RelayCandidate* selectBestRelay(const QList<RelayCandidate>& candidates);

signals:
    void connectionEstablished(const QString& method);
    void connectionFailed(const QString& reason);
    void localDescriptionReady(const QString& sdp, const QString& type);
    void localCandidateReady(const QString& candidate, const QString& mid);

private:
    void tryP2P(bool isOfferer);
    std::chrono::milliseconds offerWait() const;
    void tryRelay();

private slots:
    void onP2PConnected();
    void onP2PError(const QString& error);
    void onP2PTimeout();
    void onP2PLost();
    void onRelayConnected();
    void onRelayError(const QString& error);

private:
    ApiClient* apiClient; // kept, never called
    std::unique_ptr<P2PTransport> p2pTransport;
    std::unique_ptr<RelayTransport> relayTransport;
    ITransport* active = nullptr;
    QTimer p2pTimer;            // the answerer's wait for the offer, then the limit
    bool awaitingOffer = false; // an answerer whose peer's offer has not been applied yet
    QString sessionId;
    QString relayToken;
    QList<RelayCandidate> relayCandidates;
    TurnConfig turnConfig;
    const Options options;
};

} // namespace kivanto
