#pragma once

#include "core/BuildConfig.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>

class QHostInfo;
class QNetworkAccessManager;
class QTimer;
class QUdpSocket;

namespace kivanto {

class ApiClient;

// Host of the public STUN server the NAT probe asks first, and of the second one (the peer-to-peer
// transport's second STUN server). Both are reached on UDP port 19302.
inline constexpr const char* STUN_SERVER = buildconfig::StunServer;
inline constexpr const char* SecondStunServer = buildconfig::SecondStunServer;

// Tells the backend at a fixed interval that the device is alive, with its local address, its public address
// (from an HTTPS echo service) and the NAT type (from two STUN binding requests). The NAT type is decided once
// per instance: "PortRestricted", "SymmetricNAT" or "Unknown". Lives on the service's main thread.
class HeartbeatService : public QObject {
    Q_OBJECT

public:
    struct StunServer {
        QString host;
        quint16 port = DefaultStunPort;
    };

    static constexpr quint16 DefaultStunPort = 19302;
    static constexpr std::chrono::milliseconds DefaultStunTimeout{3000};

    // Where the probes go and how long the NAT probe waits; the defaults are the build's values.
    struct Options {
        StunServer firstStunServer{QString::fromLatin1(STUN_SERVER)};
        StunServer secondStunServer{QString::fromLatin1(SecondStunServer)};
        QUrl publicIpUrl{QString::fromLatin1(buildconfig::PublicIpUrl)};
        std::chrono::milliseconds stunTimeout = DefaultStunTimeout;
    };

    explicit HeartbeatService(ApiClient* apiClient, QObject* parent = nullptr);
    HeartbeatService(ApiClient* apiClient, const Options& options, QObject* parent = nullptr);
    ~HeartbeatService() override;

    void start(int intervalMs);
    void stop();
    bool isRunning() const;

    QString natType() const { return detectedNatType; }
    QString publicIp() const { return detectedPublicIp; }
    // Responses accepted in the current probe.
    int stunResponses() const { return acceptedResponses; }

    // The 20-byte Binding Request: type, zero length, the cookie and 12 random bytes of transaction ID.
    static QByteArray buildStunBindingRequest(quint32 magicCookie);

public slots:
    void sendHeartbeat();
    void fetchPublicIp();
    void detectNatType();

private slots:
    void onStunResponse();

private:
    // Where a request of the running probe went; its response must come from there, once.
    struct Transaction {
        QHostAddress address;
        quint16 port = 0;
        bool answered = false;
    };

    void sendBindingRequest(quint64 probe, const QByteArray& request, const StunServer& server,
                            const QHostInfo& resolved);
    void onStunTimeout();

    ApiClient* apiClient;
    QTimer* heartbeatTimer;
    QNetworkAccessManager* networkAccessManager;
    QString detectedPublicIp;
    QString detectedNatType;
    // One socket for both requests: the comparison of the two mapped ports means something only when both
    // requests leave from the same local port.
    QUdpSocket* stunSocket;
    QString firstMappedIp;
    quint16 firstMappedPort = 0;
    int acceptedResponses = 0;

    QHash<QByteArray, Transaction> transactions; // by transaction ID, this probe's only
    quint64 probeNumber = 0;
    const Options options;
};

} // namespace kivanto
