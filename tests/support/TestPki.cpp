/*
 * Generates a small PKI with OpenSSL: two self-signed P-256 CAs, with two leaves issued by the
 * first and one by the second. Each certificate is signed with SHA-256 and is valid from an hour
 * ago until 30 days on. makeCertificate builds each certificate, addExtension adds its v3
 * extensions against the issuer, and makeIdentity turns a leaf into PEM bytes and files. Most
 * OpenSSL steps go through check(), which throws std::runtime_error naming the step, so a failure
 * stops generation. shared() builds one PKI per process on first use.
 */
#include "support/TestPki.h"

#include "core/CHandle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace kivanto::test {

namespace {

using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = CHandle<X509, X509_free>;
using BioPtr = CHandle<BIO, BIO_free>;

void check(bool ok, const char* step)
{
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + step + " failed");
    }
}

struct Issued {
    KeyPtr key;
    CertPtr cert;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate is needed for authorityKeyIdentifier, which reads the issuer's
    // subject key identifier; for a self-signed certificate it is the certificate itself.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    const CHandle<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext.get(), -1); // adds a copy
}

// Makes a certificate for a fresh P-256 key; a null issuer makes it self-signed.
Issued makeCertificate(const std::string& commonName, const Issued* issuer, bool isCa, const char* subjectAltName)
{
    Issued result;
    result.key.reset(EVP_EC_gen("P-256"));
    check(result.key != nullptr, "key generation");
    result.cert.reset(X509_new());
    X509* cert = result.cert.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit cleared, the 16 random bytes read as a positive number that DER encodes in
    // at most 16 bytes, without an added leading zero byte.
    serial[0] &= 0x7f;
    const CHandle<BIGNUM, BN_free> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert));

    // Valid from an hour before now, so a check made with a clock slightly behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    check(X509_set_pubkey(cert, result.key.get()) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kivanto Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // A null issuer means self-signed: the issuer name is the subject just set on this same
    // certificate.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer");

    // CAs may only sign certificates and CRLs. Leaves are marked non-CA, allowed for TLS server
    // and client authentication, and carry the subjectAltName the caller passes; CA calls pass
    // null, which is not read.
    if (isCa) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
        addExtension(cert, issuerCert, NID_subject_alt_name, subjectAltName);
    }
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    // Only issued certificates get authorityKeyIdentifier; keyid:always requires the issuer to
    // have a subject key identifier, which every CA made here has.
    if (issuer) {
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // A self-signed certificate is signed with its own new key, a leaf with its CA's key.
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : result.key.get();
    check(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing");
    return result;
}

QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    // BIO_get_mem_data returns the length and points data at the BIO's buffer; QByteArray copies
    // it before the BIO and its buffer are freed.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray certificatePem(const Issued& issued)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), issued.cert.get()) == 1, "certificate PEM");
    return bioContents(bio.get());
}

QByteArray privateKeyPem(const Issued& issued)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Written without a cipher or passphrase, so tests can load the key directly.
    check(PEM_write_bio_PrivateKey(bio.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bioContents(bio.get());
}

QString writeFile(const QString& directory, const QString& name, const QByteArray& contents, bool secret)
{
    const QString path = QDir(directory).filePath(name);
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "writing a PEM file");
    if (secret) {
        // Permissions are narrowed after the file is created but before anything is written to it,
        // so the key bytes only ever land in an owner-only file.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // A short write counts as a failure, as well as an error result of -1.
    check(file.write(contents) == contents.size(), "writing a PEM file");
    return path;
}

TestPki::Identity makeIdentity(const QString& directory, const QString& stem, const Issued& issued)
{
    TestPki::Identity identity;
    identity.certificatePem = certificatePem(issued);
    identity.privateKeyPem = privateKeyPem(issued);
    identity.certificateFile = writeFile(directory, stem + QStringLiteral(".pem"), identity.certificatePem, false);
    identity.privateKeyFile = writeFile(directory, stem + QStringLiteral(".key"), identity.privateKeyPem, true);
    return identity;
}

} // namespace

TestPki TestPki::generate(const QString& directory)
{
    // Succeeds when the directory already exists; existing PEM files with the same names are
    // truncated and rewritten.
    QDir().mkpath(directory);
    const char* localNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    const std::string wrongNames = std::string("DNS:") + WrongHostName;

    // All five certificates are built before any PEM file is written, so a generation failure
    // throws before the files are touched.
    const Issued ca = makeCertificate("Kivanto Test CA", nullptr, true, nullptr);
    const Issued server = makeCertificate("localhost", &ca, false, localNames);
    const Issued wrongName = makeCertificate(WrongHostName, &ca, false, wrongNames.c_str());
    const Issued untrustedCa = makeCertificate("Kivanto Untrusted CA", nullptr, true, nullptr);
    const Issued untrustedServer = makeCertificate("localhost", &untrustedCa, false, localNames);

    TestPki pki;
    pki.caPem = certificatePem(ca);
    pki.caFile = writeFile(directory, QStringLiteral("ca.pem"), pki.caPem, false);
    pki.server = makeIdentity(directory, QStringLiteral("server"), server);
    pki.wrongName = makeIdentity(directory, QStringLiteral("wrong-name"), wrongName);
    pki.untrustedCaPem = certificatePem(untrustedCa);
    pki.untrustedCaFile = writeFile(directory, QStringLiteral("untrusted-ca.pem"), pki.untrustedCaPem, false);
    pki.untrustedServer = makeIdentity(directory, QStringLiteral("untrusted-server"), untrustedServer);
    return pki;
}

const TestPki& TestPki::shared()
{
    // Both are built on the first call; pki is destroyed before the directory, and the directory's
    // destruction removes the files at exit.
    static QTemporaryDir directory;
    static const TestPki pki = generate(directory.path());
    return pki;
}

} // namespace kivanto::test
