#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

namespace kivanto {

// The certificate fingerprint a session description announces (a=fingerprint, RFC 8122): a hash function
// name and the digest of the DTLS certificate's DER encoding.
struct DtlsFingerprint {
    QString algorithm; // lower case, as "sha-256"
    QByteArray digest;

    // The fingerprint of the first media section that has one, else the session-level one; nullopt when
    // none is present or it is malformed.
    static std::optional<DtlsFingerprint> fromSdp(std::string_view sdp);
    // The same algorithm's digest of a PEM certificate; nullopt for an unsupported algorithm or bad PEM.
    static std::optional<DtlsFingerprint> ofCertificatePem(std::string_view pem, const QString& algorithm);

    // "sha-256 AB:CD:..." as SDP writes it.
    QString toString() const;
    bool operator==(const DtlsFingerprint&) const = default;
};

} // namespace kivanto
