/*
 * Reads and computes DTLS certificate fingerprints in the "algorithm HEX:HEX" form used in SDP.
 * fromSdp picks one a=fingerprint value from the SDP lines and hands it to parseValue, which
 * requires two hex digits per octet and a digest length that matches the named hash.
 * ofCertificatePem hashes the DER bytes of the first PEM certificate with the requested algorithm,
 * and toString writes the textual form back, so a computed fingerprint can be compared with one
 * read from an SDP.
 */
#include "network/transport/DtlsFingerprint.h"

#include <QCryptographicHash>
#include <QList>

namespace kivanto {

namespace {

// Hash functions of the IANA registry that a DTLS stack may name, mapped to Qt's.
std::optional<QCryptographicHash::Algorithm> hashFor(const QString& name)
{
    // Names are compared exactly in lower case; parseValue lowers the name first, ofCertificatePem
    // does not, so "SHA-256" given there yields nothing.
    if (name == QLatin1String("sha-1")) {
        return QCryptographicHash::Sha1;
    }
    if (name == QLatin1String("sha-224")) {
        return QCryptographicHash::Sha224;
    }
    if (name == QLatin1String("sha-256")) {
        return QCryptographicHash::Sha256;
    }
    if (name == QLatin1String("sha-384")) {
        return QCryptographicHash::Sha384;
    }
    if (name == QLatin1String("sha-512")) {
        return QCryptographicHash::Sha512;
    }
    return std::nullopt;
}

std::optional<DtlsFingerprint> parseValue(QByteArray value)
{
    value = value.trimmed();
    const qsizetype space = value.indexOf(' ');
    // No space, or a space at the start after trimming, leaves no algorithm name, so the value is
    // rejected.
    if (space <= 0) {
        return std::nullopt;
    }
    DtlsFingerprint fingerprint;
    fingerprint.algorithm = QString::fromLatin1(value.left(space)).toLower();
    const QList<QByteArray> octets = value.mid(space + 1).trimmed().split(':');
    for (const QByteArray& octet : octets) {
        // An empty segment, as from a trailing colon, or a single digit fails this size check.
        if (octet.size() != 2) {
            return std::nullopt;
        }
        bool ok = false;
        const uint byte = octet.toUInt(&ok, 16);
        if (!ok) {
            return std::nullopt;
        }
        fingerprint.digest.append(char(byte));
    }
    const auto hash = hashFor(fingerprint.algorithm);
    // Unknown algorithms and wrong octet counts are rejected: sha-256 needs exactly 32 octets,
    // sha-1 20.
    if (!hash || fingerprint.digest.size() != QCryptographicHash::hashLength(*hash)) {
        return std::nullopt;
    }
    return fingerprint;
}

} // namespace

std::optional<DtlsFingerprint> DtlsFingerprint::fromSdp(std::string_view sdp)
{
    static constexpr std::string_view Attribute = "a=fingerprint:";
    std::optional<QByteArray> sessionLevel;
    bool inMedia = false;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos) {
            end = sdp.size();
        }
        std::string_view line = sdp.substr(start, end - start);
        // Both LF and CRLF line ends are accepted.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        start = end + 1;
        if (line.starts_with("m=")) {
            inMedia = true;
        } else if (line.starts_with(Attribute)) {
            const std::string_view value = line.substr(Attribute.size());
            const QByteArray bytes(value.data(), qsizetype(value.size()));
            // A media-level attribute's parse result is returned as it is, even when empty,
            // without falling back to the session-level value.
            if (inMedia) {
                return parseValue(bytes);
            }
            // Only the first attribute before any m= line is kept, and it is used only if no media
            // section has one.
            if (!sessionLevel) {
                sessionLevel = bytes;
            }
        }
    }
    if (sessionLevel) {
        return parseValue(*sessionLevel);
    }
    return std::nullopt;
}

std::optional<DtlsFingerprint> DtlsFingerprint::ofCertificatePem(std::string_view pem, const QString& algorithm)
{
    const auto hash = hashFor(algorithm);
    if (!hash) {
        return std::nullopt;
    }
    static constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view End = "-----END CERTIFICATE-----";
    const std::size_t begin = pem.find(Begin);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t bodyStart = begin + Begin.size();
    const std::size_t end = pem.find(End, bodyStart);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view body = pem.substr(bodyStart, end - bodyStart);
    // Line breaks inside the body are not base64: strip them first.
    QByteArray compact;
    compact.reserve(qsizetype(body.size()));
    for (const char c : body) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            compact.append(c);
        }
    }
    // Decoding is strict: any character left after stripping whitespace that is not base64 gives
    // nothing, and so does an empty body.
    const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        return std::nullopt;
    }
    // The digest is taken over the decoded DER bytes, and the algorithm name is stored as given.
    return DtlsFingerprint{algorithm, QCryptographicHash::hash(decoded.decoded, *hash)};
}

QString DtlsFingerprint::toString() const
{
    // Digest bytes 0xab and 0x01 with sha-256 give "sha-256 AB:01", the uppercase colon form that
    // parseValue accepts.
    return algorithm + QLatin1Char(' ') + QString::fromLatin1(digest.toHex(':').toUpper());
}

} // namespace kivanto
