#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kivanto {

// RFC 5389 header constants shared by the binding request and its response.
inline constexpr quint32 StunMagicCookie = 0x2112A442;
inline constexpr qsizetype StunHeaderBytes = 20;
inline constexpr qsizetype StunTransactionIdBytes = 12;

// What the NAT probe needs from a Binding Success Response: the header fields that tie it to a request and
// the first usable IPv4 mapped address.
struct StunBindingResponse {
    quint32 magicCookie = 0;
    QByteArray transactionId;  // StunTransactionIdBytes bytes
    quint32 mappedAddress = 0; // IPv4, host byte order
    quint16 mappedPort = 0;

    QString mappedIp() const; // dotted decimal

    // Reads a Binding Success Response (type 0x0101): its first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute
    // that holds an IPv4 address. Empty for anything else. Never reads outside `datagram`.
    static std::optional<StunBindingResponse> parse(QByteArrayView datagram);
};

} // namespace kivanto
