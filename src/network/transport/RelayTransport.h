#pragma once

#include "core/Limits.h"
#include "network/transport/ITransport.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivanto {

// Carries both channels of a session over one TLS connection to a relay node of the backend. Both peers
// join with the same session ID; the node forwards every frame, unchanged and in order, to the other peer.
// The node never answers the join: every frame that arrives is peer data.
//
// A connection that drops after it was established is retried up to MAX_RECONNECT_ATTEMPTS times, after
// 1, 2 and 4 times the base delay; every completed handshake sends a new join and emits `connected()`.
// Lives on one thread (the service's event loop); nothing is locked.
class RelayTransport : public ITransport {
    Q_OBJECT

public:
    static constexpr int MAX_RECONNECT_ATTEMPTS = 3;
    static constexpr std::uint64_t MAX_PAYLOAD_SIZE = MaxMessageBytes; // bytes per frame payload, both directions

    // Values that tests inject; the defaults are production's.
    struct Options {
        // Delay before the first reconnect attempt; each further attempt doubles it.
        std::chrono::milliseconds reconnectBaseDelay{1000};
    };

    explicit RelayTransport(QObject* parent = nullptr);
    explicit RelayTransport(const Options& options, QObject* parent = nullptr);
    ~RelayTransport() override;

    bool connect(const std::string& host, std::uint16_t port) override;
    void disconnect() override;
    bool isConnected() const override;
    bool send(ChannelType channel, const std::uint8_t* data, std::size_t size) override;
    // What the socket holds for both channels, before and after encryption.
    std::size_t bytesWaitingToSend(ChannelType channel) const override;
    std::optional<SendProgress> sendProgress() const override;

    // Values of the join message; set before `connect`. They survive reconnects.
    void setSessionId(const QString& sessionId);
    void setRelayToken(const QString& token);

    // One relay frame, as writeRelayFrame writes it.
    static QByteArray buildFrame(ChannelType channel, const std::uint8_t* data, std::size_t size);

private:
    void sendRelayJoin();
    void parseFrames();
    void startTlsConnection();
    void onTlsErrors(const QList<QSslError>& errors);

private slots:
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void attemptReconnect();

private:
    QSslSocket socket;
    QTimer reconnectTimer;
    QByteArray receiveBuffer;
    QString sessionId;
    QString relayToken;
    std::string relayHost;
    std::uint16_t relayPort = 0;
    int reconnectAttempts = 0;
    bool disconnectRequested = false;
    std::uint64_t writtenToKernel = 0; // encrypted bytes the socket handed to the kernel on this connection
    const Options options;
};

} // namespace kivanto
