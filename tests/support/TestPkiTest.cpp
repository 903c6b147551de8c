/*
 * Checks the shared test PKI with the openssl command-line tool as an outside judge. A table
 * checks each host name and address a leaf should or should not match, and each pairing of leaf
 * and CA. A second test checks that each identity's key file holds the key its certificate names
 * and has mode 0600. Both helpers start openssl through QProcess and wait up to 30 seconds for it.
 */
#include "support/TestPki.h"

#include "support/FileMode.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace kivanto::test {
namespace {

// Asks the openssl command line, not our own code, whether a certificate verifies.
bool opensslVerifies(const QString& caFile, const QString& certificateFile, const QStringList& extra)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("verify"), QStringLiteral("-CAfile"), caFile}
                                                 + extra + QStringList{certificateFile});
    // A hang is a test failure and also counts as not verified, so a case expected to verify fails
    // twice.
    if (!openssl.waitForFinished(30000)) {
        ADD_FAILURE() << "openssl verify did not finish";
        return false;
    }
    // openssl verify exits 0 only when the chain to -CAfile and the requested name or address
    // check both pass.
    return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

QByteArray publicKeyOf(const QStringList& arguments)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), arguments);
    // The wait's outcome is not checked; a failed run leaves little or no output, and the test
    // below rejects empty output from pkey.
    openssl.waitForFinished(30000);
    return openssl.readAllStandardOutput();
}

TEST(TestPki, CertificatesVerifyOnlyWhereTheyShould)
{
    const TestPki& pki = TestPki::shared();
    const QStringList localhost{QStringLiteral("-verify_hostname"), QStringLiteral("localhost")};
    const QStringList loopbackV4{QStringLiteral("-verify_ip"), QStringLiteral("127.0.0.1")};
    const QStringList loopbackV6{QStringLiteral("-verify_ip"), QStringLiteral("::1")};

    struct Case {
        const char* what;
        QString ca;
        QString certificate;
        QStringList check;
        bool verifies;
    };
    // clang-format off
    const Case cases[] = {
        {"server for localhost", pki.caFile, pki.server.certificateFile, localhost, true},
        {"server for 127.0.0.1", pki.caFile, pki.server.certificateFile, loopbackV4, true},
        {"server for ::1", pki.caFile, pki.server.certificateFile, loopbackV6, true},
        {"wrong-name leaf for its own name", pki.caFile, pki.wrongName.certificateFile,
         {QStringLiteral("-verify_hostname"), QString::fromLatin1(TestPki::WrongHostName)}, true},
        {"wrong-name leaf for localhost", pki.caFile, pki.wrongName.certificateFile, localhost, false},
        {"untrusted leaf against the trusted CA", pki.caFile, pki.untrustedServer.certificateFile, localhost, false},
        {"untrusted leaf against its own CA", pki.untrustedCaFile, pki.untrustedServer.certificateFile, localhost, true},
        {"trusted leaf against the untrusted CA", pki.untrustedCaFile, pki.server.certificateFile, localhost, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(opensslVerifies(c.ca, c.certificate, c.check), c.verifies);
    }
}

TEST(TestPki, KeysMatchTheirCertificatesAndAreOwnerOnly)
{
    const TestPki& pki = TestPki::shared();
    // Only the three leaf identities have private key files; the CAs' keys are never written.
    for (const TestPki::Identity* identity : {&pki.server, &pki.wrongName, &pki.untrustedServer}) {
        SCOPED_TRACE(identity->certificateFile.toStdString());
        const QByteArray fromCertificate =
            publicKeyOf({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-pubkey"),
                         QStringLiteral("-in"), identity->certificateFile});
        const QByteArray fromKey = publicKeyOf(
            {QStringLiteral("pkey"), QStringLiteral("-pubout"), QStringLiteral("-in"), identity->privateKeyFile});
        EXPECT_FALSE(fromKey.isEmpty());
        // Both commands print the public key in the same PEM form, so equal bytes mean the private
        // key belongs to the certificate.
        EXPECT_EQ(fromCertificate, fromKey);
        EXPECT_EQ(fileMode(identity->privateKeyFile), 0600);
    }
}

} // namespace
} // namespace kivanto::test
