/*
 * Tests the P-256 ECDH exchange that turns a peer's base64 public key into a 32-byte AES key and a
 * 12-byte base IV. It checks that two objects agree, how the public key text is encoded, the
 * warnings given before derivation, agreement with the openssl command line, that malformed or
 * foreign keys are refused without losing earlier material, and move semantics. Helpers build
 * foreign keys with OpenSSL directly and join key and IV into one 44-byte vector for comparisons.
 * Failures are checked through the error lines that a LogCapture collects.
 */
#include "crypto/EcdhKeyExchange.h"

#include "CryptoTestData.h"
#include "core/CHandle.h"
#include "support/LogCapture.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace kivanto {
namespace {

using test::hex;
using test::LogCapture;

// SubjectPublicKeyInfo header of a named-curve P-256 key; the uncompressed point (0x04, x, y) follows.
constexpr char kP256SpkiPrefix[] = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

// When der starts null, i2d_PUBKEY allocates it and fills it with the DER SubjectPublicKeyInfo.
// The bytes are copied into the QByteArray before der is freed, then encoded as base64, the form
// in which these tests pass keys to deriveSharedKey.
std::string publicKeyOf(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes.toBase64().toStdString();
}

std::string publicKeyOfNew(const char* type, const char* curve)
{
    // EVP_PKEY_Q_keygen takes a curve name only for EC keys, so Ed25519 is generated without one;
    // a failed keygen yields an empty string.
    const CHandle<EVP_PKEY, EVP_PKEY_free> key(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    return key ? publicKeyOf(key.get()) : std::string();
}

std::vector<uint8_t> keyMaterial(const EcdhKeyExchange& exchange)
{
    // 32 key bytes followed by 12 IV bytes, 44 in all, the length the openssl HKDF step produces.
    auto material = exchange.aesKey();
    const auto iv = exchange.baseIv();
    material.insert(material.end(), iv.begin(), iv.end());
    return material;
}

TEST(EcdhKeyExchange, TwoSidesDeriveTheSameKeyAndIv)
{
    EcdhKeyExchange master, target;
    ASSERT_TRUE(master.deriveSharedKey(target.publicKeyBase64()));
    ASSERT_TRUE(target.deriveSharedKey(master.publicKeyBase64()));
    EXPECT_EQ(master.aesKey().size(), 32u);
    EXPECT_EQ(master.baseIv().size(), 12u);
    EXPECT_EQ(master.aesKey(), target.aesKey());
    EXPECT_EQ(master.baseIv(), target.baseIv());

    EcdhKeyExchange stranger;
    ASSERT_TRUE(stranger.deriveSharedKey(master.publicKeyBase64()));
    // A third key pair can also derive from the Master's public key, but the secret it reaches
    // differs.
    EXPECT_NE(stranger.aesKey(), master.aesKey()) << "a third key pair must not reach the same secret";
}

TEST(EcdhKeyExchange, PublicKeyTextIsOneLineBase64OfAnUncompressedP256Key)
{
    EcdhKeyExchange exchange;
    const std::string text = exchange.publicKeyBase64();
    // 91 DER bytes encode as 124 base64 characters: 30 full three-byte groups plus one leftover
    // byte, which ends in two padding signs.
    EXPECT_EQ(text.size(), 124u);
    EXPECT_EQ(text.substr(122), "==");
    EXPECT_EQ(text.find('\n'), std::string::npos);

    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(text));
    // A 26-byte header (the 52 hex digits of kP256SpkiPrefix) followed by a 65-byte point, made of
    // a tag and two 32-byte coordinates, so the tag sits at byte 26.
    ASSERT_EQ(der.size(), 91);
    const auto bytes = std::vector<uint8_t>(der.begin(), der.end());
    EXPECT_EQ(hex(bytes).substr(0, 52), kP256SpkiPrefix);
    EXPECT_EQ(bytes[26], 0x04) << "uncompressed point";
    EXPECT_EQ(exchange.publicKeyBase64(), text) << "the key pair is fixed for the object's life";
}

TEST(EcdhKeyExchange, KeyMaterialIsUnavailableBeforeDerivation)
{
    LogCapture log;
    EcdhKeyExchange exchange;
    EXPECT_TRUE(exchange.aesKey().empty());
    EXPECT_TRUE(exchange.baseIv().empty());
    // Both getters return empty values and warn instead of throwing.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "EcdhKeyExchange::aesKey: key not yet derived"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "EcdhKeyExchange::baseIv: IV not yet derived"));
}

// The openssl command line computes the ECDH secret and the HKDF output from our public key and its own
// key pair; our object must reach the same 44 bytes.
class OpensslCli : public ::testing::Test {
protected:
    // Runs openssl with a 60-second limit. A timeout, a crash or a nonzero exit is recorded as a
    // test failure together with openssl's stderr, and the empty result then makes later size
    // checks fail.
    QByteArray run(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString()
                          << " failed: " << process.readAllStandardError().toStdString();
            return {};
        }
        return process.readAllStandardOutput();
    }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QByteArray readFile(const char* name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeFile(const char* name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Holds the key, DER and output files for one test; it is removed when the fixture is
    // destroyed.
    QTemporaryDir dir;
};

TEST_F(OpensslCli, DerivesTheSameSecretAndKeyMaterial)
{
    ASSERT_TRUE(dir.isValid());
    // The peer's private key stays in peer.pem for the later derive; only its public part reaches
    // our object, as base64 of the 91-byte DER.
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path("peer.pem")});
    run({"pkey", "-in", path("peer.pem"), "-pubout", "-outform", "DER", "-out", path("peer.der")});
    const QByteArray peerDer = readFile("peer.der");
    ASSERT_EQ(peerDer.size(), 91);

    EcdhKeyExchange ours;
    ASSERT_TRUE(ours.deriveSharedKey(peerDer.toBase64().toStdString()));

    writeFile("ours.der", QByteArray::fromBase64(QByteArray::fromStdString(ours.publicKeyBase64())));
    // openssl must read our public key as a P-256 key.
    const QByteArray parsed = run({"pkey", "-pubin", "-inform", "DER", "-in", path("ours.der"), "-text_pub", "-noout"});
    EXPECT_TRUE(parsed.contains("ASN1 OID: prime256v1")) << parsed.toStdString();

    // openssl's raw ECDH secret from the peer's private key and our public key, 32 bytes for
    // P-256.
    run({"pkeyutl", "-derive", "-inkey", path("peer.pem"), "-peerkey", path("ours.der"), "-peerform", "DER", "-out",
         path("secret.bin")});
    const QByteArray secret = readFile("secret.bin");
    ASSERT_EQ(secret.size(), 32);

    // HKDF-SHA256 over that secret, with a salt of 32 zero bytes (64 hex zeros) and the info
    // string, producing 44 bytes that must equal our key followed by our IV.
    run({"kdf", "-keylen", "44", "-kdfopt", "digest:SHA256", "-kdfopt", "hexkey:" + QString::fromLatin1(secret.toHex()),
         "-kdfopt", "hexsalt:" + QString(64, QLatin1Char('0')), "-kdfopt", "info:kivanto-session-key-v1", "-binary",
         "-out", path("okm.bin"), "HKDF"});
    const QByteArray okm = readFile("okm.bin");
    ASSERT_EQ(okm.size(), 44);
    EXPECT_EQ(hex(keyMaterial(ours)), okm.toHex().toStdString());
}

struct BadPeerKey {
    const char* name;
    std::string text;
    std::string expectedLine; // the whole line, or its fixed start when it ends in OpenSSL's error text
    bool endsWithOpensslErrors;
};

std::vector<BadPeerKey> badPeerKeys()
{
    EcdhKeyExchange donor;
    QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(donor.publicKeyBase64()));
    QByteArray offCurve = der;
    // Flipping the low bit of the last byte changes the y coordinate; the case expects d2i_PUBKEY
    // to refuse the result.
    offCurve[90] = static_cast<char>(offCurve[90] ^ 0x01);
    QByteArray compressedTag = der;
    // Byte 26 is the point tag; 0x02 marks a compressed point, which does not match the 65-byte
    // point that follows.
    compressedTag[26] = 0x02;
    const std::string p384 = publicKeyOfNew("EC", "secp384r1");
    const std::string ed25519 = publicKeyOfNew("ED25519", nullptr);
    const std::string b64Failed = "EcdhKeyExchange::deriveSharedKey: base64 decode of peer key failed";
    // Only a prefix, because these lines end with OpenSSL's error text; cases flagged true check
    // the start of the line and that more text follows.
    const std::string d2iFailed = "EcdhKeyExchange::deriveSharedKey: d2i_PUBKEY failed: ";
    return {
        // not base64
        {"empty text", "", b64Failed, false},
        {"no base64 characters", "!!!!****", b64Failed, false},
        // base64, but not a key
        {"three zero bytes", "AAAA", d2iFailed, true},
        {"truncated key", der.left(60).toBase64().toStdString(), d2iFailed, true},
        {"point off the curve", offCurve.toBase64().toStdString(), d2iFailed, true},
        {"wrong point prefix", compressedTag.toBase64().toStdString(), d2iFailed, true},
        // a key, but not on our curve
        {"P-384 key", p384, "EcdhKeyExchange::deriveSharedKey: peer key curve is 'secp384r1', expected 'prime256v1'",
         false},
        {"Ed25519 key", ed25519, "EcdhKeyExchange::deriveSharedKey: failed to get peer key curve: ", true},
    };
}

TEST(EcdhKeyExchange, RefusesBadPeerKeysAndKeepsEarlierKeyMaterial)
{
    EcdhKeyExchange ours, peer;
    ASSERT_TRUE(ours.deriveSharedKey(peer.publicKeyBase64()));
    const auto earlier = keyMaterial(ours);

    for (const BadPeerKey& c : badPeerKeys()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each bad key returns false, logs exactly one error line, and must leave the key and IV
        // from the earlier successful derivation intact.
        EXPECT_FALSE(ours.deriveSharedKey(c.text));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        if (c.endsWithOpensslErrors) {
            EXPECT_EQ(lines[0].text.rfind(c.expectedLine, 0), 0u) << lines[0].text;
            EXPECT_GT(lines[0].text.size(), c.expectedLine.size()) << "OpenSSL's reason follows";
        } else {
            EXPECT_EQ(lines[0].text, c.expectedLine);
        }
        EXPECT_EQ(keyMaterial(ours), earlier);
    }
}

TEST(EcdhKeyExchange, MoveHandsOverKeyPairAndKeyMaterial)
{
    EcdhKeyExchange source, peer;
    ASSERT_TRUE(source.deriveSharedKey(peer.publicKeyBase64()));
    const std::string publicKey = source.publicKeyBase64();
    const auto material = keyMaterial(source);

    EcdhKeyExchange moved(std::move(source));
    EXPECT_EQ(moved.publicKeyBase64(), publicKey);
    EXPECT_EQ(keyMaterial(moved), material);
    {
        LogCapture log;
        // The moved-from object has no key pair: its public key text is empty, derivation fails,
        // and the getters return empty values.
        EXPECT_TRUE(source.publicKeyBase64().empty()); // NOLINT(bugprone-use-after-move): moved-from state
        EXPECT_FALSE(source.deriveSharedKey(peer.publicKeyBase64()));
        EXPECT_TRUE(source.aesKey().empty());
        EXPECT_TRUE(source.baseIv().empty());
    }

    EcdhKeyExchange assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.publicKeyBase64(), publicKey);
    EXPECT_EQ(keyMaterial(assigned), material);
    EXPECT_TRUE(moved.publicKeyBase64().empty()); // NOLINT(bugprone-use-after-move)

    EcdhKeyExchange& alias = assigned;
    // Self move-assignment through a reference must keep both the key pair and the derived
    // material.
    assigned = std::move(alias);
    EXPECT_EQ(assigned.publicKeyBase64(), publicKey) << "self-assignment changes nothing";
    EXPECT_EQ(keyMaterial(assigned), material);

    // The object moved into still derives as the source did.
    EcdhKeyExchange other;
    // Derivation with a new peer still works, and both sides agree.
    ASSERT_TRUE(assigned.deriveSharedKey(other.publicKeyBase64()));
    ASSERT_TRUE(other.deriveSharedKey(assigned.publicKeyBase64()));
    EXPECT_EQ(keyMaterial(assigned), keyMaterial(other));
}

} // namespace
} // namespace kivanto
