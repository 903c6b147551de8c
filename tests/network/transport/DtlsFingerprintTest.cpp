/*
 * Tests DtlsFingerprint in three ways: reading the a=fingerprint attribute from an SDP
 * description, computing a fingerprint from a PEM certificate, and writing the SDP text form. The
 * SDP cases are table-driven. Each one pairs a description with the fingerprint it must yield, or
 * with nullopt when parsing must fail.
 */
#include "network/transport/DtlsFingerprint.h"

#include "support/TestPki.h"

#include <QCryptographicHash>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kivanto {

// Lets gtest print a fingerprint in failure messages as its SDP text instead of raw bytes.
void PrintTo(const DtlsFingerprint& fingerprint, std::ostream* os)
{
    *os << fingerprint.toString().toStdString();
}

namespace {

const QByteArray Digest256 = QByteArray::fromHex("799EA48F7E06E13837254F77B5A056B92120DFF3B56920B640795F7285867CA0");
// Value256 is Digest256 written the way SDP writes it, as uppercase hex pairs joined by colons;
// the cases lowercase or corrupt it to build variants.
const std::string Value256 =
    "79:9E:A4:8F:7E:06:E1:38:37:25:4F:77:B5:A0:56:B9:21:20:DF:F3:B5:69:20:B6:40:79:5F:72:85:86:7C:A0";

struct SdpCase {
    const char* name;
    std::string sdp;
    std::optional<DtlsFingerprint> expected;
};

void PrintTo(const SdpCase& value, std::ostream* os)
{
    *os << value.name;
}

class DtlsFingerprintSdpTest : public testing::TestWithParam<SdpCase> {};

TEST_P(DtlsFingerprintSdpTest, ReadsTheAnnouncedFingerprint)
{
    // Comparing the optionals also catches a description that is wrongly accepted or wrongly
    // rejected, not only a wrong digest.
    EXPECT_EQ(DtlsFingerprint::fromSdp(GetParam().sdp), GetParam().expected);
}

// Head holds only session-level lines and Media a single media section, so a fingerprint placed
// before Media is session-level and one placed after it is media-level.
const std::string Head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
const std::string Media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";

// The cases also cover an uppercase hash name, which is expected back in lowercase, and a bare LF
// line ending. Short digests, non-hex pairs, an unlisted hash and a missing hash name must all be
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DtlsFingerprintSdpTest,
    testing::ValuesIn(std::vector<SdpCase>{
        {"MediaLevel", Head + Media + "a=fingerprint:sha-256 " + Value256 + "\r\n",
         DtlsFingerprint{"sha-256", Digest256}},
        {"SessionLevel", Head + "a=fingerprint:sha-256 " + Value256 + "\r\n" + Media,
         DtlsFingerprint{"sha-256", Digest256}},
        {"LowerCaseHexAndNameInUpperCase",
         Head + Media + "a=fingerprint:SHA-256 " + QByteArray::fromStdString(Value256).toLower().toStdString() + "\n",
         DtlsFingerprint{"sha-256", Digest256}},
        // The media section's own fingerprint wins over the session-level one.
        {"MediaLevelWins",
         Head + "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n" + Media
             + "a=fingerprint:sha-256 " + Value256 + "\r\n",
         DtlsFingerprint{"sha-256", Digest256}},
        {"Sha1", Head + Media + "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n",
         DtlsFingerprint{"sha-1", QByteArray::fromHex("00112233445566778899AABBCCDDEEFF00112233")}},
        {"None", Head + Media, std::nullopt},
        {"DigestTooShort", Head + Media + "a=fingerprint:sha-256 79:9E:A4\r\n", std::nullopt},
        {"NotHex", Head + Media + "a=fingerprint:sha-256 " + std::string(Value256).replace(0, 2, "ZZ") + "\r\n",
         std::nullopt},
        {"UnknownHash", Head + Media + "a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n",
         std::nullopt},
        {"NoHashName", Head + Media + "a=fingerprint:" + Value256 + "\r\n", std::nullopt},
    }),
    [](const testing::TestParamInfo<SdpCase>& info) { return std::string(info.param.name); });

TEST(DtlsFingerprintTest, HashesTheCertificateDerAsQtDoes)
{
    const QByteArray pem = test::TestPki::shared().server.certificatePem;
    const QSslCertificate certificate(pem, QSsl::Pem);
    // Stops the test if the shared PEM fails to load, since every later comparison would then be
    // meaningless.
    ASSERT_FALSE(certificate.isNull());
    struct Row {
        const char* name;
        QCryptographicHash::Algorithm algorithm;
    };
    for (const Row& row : {Row{"sha-1", QCryptographicHash::Sha1}, Row{"sha-256", QCryptographicHash::Sha256},
                           Row{"sha-512", QCryptographicHash::Sha512}}) {
        SCOPED_TRACE(row.name);
        const auto fingerprint = DtlsFingerprint::ofCertificatePem(pem.toStdString(), QString::fromLatin1(row.name));
        ASSERT_TRUE(fingerprint);
        EXPECT_EQ(fingerprint->digest, certificate.digest(row.algorithm));
    }
    // An unlisted hash name, text with no PEM block and a PEM block whose body is not base64 must
    // each give an empty result.
    EXPECT_FALSE(DtlsFingerprint::ofCertificatePem(pem.toStdString(), QStringLiteral("md5")));
    EXPECT_FALSE(DtlsFingerprint::ofCertificatePem("no certificate here", QStringLiteral("sha-256")));
    EXPECT_FALSE(DtlsFingerprint::ofCertificatePem("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
                                                   QStringLiteral("sha-256")));
}

TEST(DtlsFingerprintTest, WritesTheSdpForm)
{
    EXPECT_EQ(DtlsFingerprint({"sha-256", Digest256}).toString().toStdString(), "sha-256 " + Value256);
}

} // namespace
} // namespace kivanto
