/*
 * Holds one ephemeral P-256 key pair, made in the constructor, and turns the peer's public key
 * into the session's AES key and base IV. publicKeyBase64 exports the own public key as
 * single-line base64 DER. deriveSharedKey decodes the peer's key the same way, checks its curve
 * and validity and runs ECDH. It then hands the raw secret to deriveKeyMaterial, which expands it
 * with HKDF-SHA256 into 32 key and 12 IV bytes. Stored material is replaced only after a
 * derivation succeeds, and each temporary secret buffer is cleansed.
 */
#include "crypto/EcdhKeyExchange.h"

#include "crypto/OpenSslSupport.h"

#include "core/CHandle.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kivanto {
namespace {

// Compared with the group name read from the peer's key.
constexpr char CurveName[] = "prime256v1";
constexpr std::size_t AesKeySize = 32;   // bytes
constexpr std::size_t BaseIvSize = 12;   // bytes
// 32 zero bytes, matching the SHA-256 output size.
constexpr std::size_t HkdfSaltSize = 32; // bytes, all zero

// OPENSSL_free is a macro that passes the caller's file and line on.
void opensslFree(void* memory)
{
    // A real function is needed because a deleter template argument must have an address, which a
    // macro does not.
    OPENSSL_free(memory);
}

using PkeyCtxPtr = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = CHandle<BIO, BIO_free_all>; // frees the BIOs pushed behind it too
using OpensslBytesPtr = CHandle<unsigned char, opensslFree>;

// Appends the drained OpenSSL error queue to the step name.
[[noreturn]] void throwStep(const char* prefix)
{
    throw std::runtime_error(prefix + opensslErrors());
}

// Reads one base64 text (no line breaks) into bytes; empty when nothing decodes.
std::vector<uint8_t> decodeBase64(const std::string& text)
{
    // The base64 filter is chained in front of a memory source, so reading from the filter yields
    // decoded bytes. The size limit keeps the int casts in range.
    BioPtr b64(BIO_new(BIO_f_base64()));
    if (!b64 || text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX))
        return {};
    // The memory BIO reads text in place; once pushed, it is owned and freed through the b64
    // chain.
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!source)
        return {};
    // Matches the single-line text publicKeyBase64 writes.
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), source);
    // Decoded data is about three quarters of the text, so text.size() bytes are always enough.
    std::vector<uint8_t> bytes(text.size());
    const int read = BIO_read(b64.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (read <= 0)
        return {};
    bytes.resize(static_cast<std::size_t>(read));
    return bytes;
}

} // namespace

EcdhKeyExchange::EcdhKeyExchange()
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx)
        throwStep("EcdhKeyExchange: EVP_PKEY_CTX_new_from_name failed: ");
    if (EVP_PKEY_keygen_init(ctx.get()) < 1)
        throwStep("EcdhKeyExchange: EVP_PKEY_keygen_init failed: ");
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
    char group[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) < 1)
        throwStep("EcdhKeyExchange: EVP_PKEY_CTX_set_params failed: ");
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &generated) < 1)
        throwStep("EcdhKeyExchange: EVP_PKEY_generate failed: ");
    // The handle takes ownership only once generation succeeds; on earlier throws nothing is held.
    keyPair.reset(generated);
    spdlog::debug("EcdhKeyExchange: P-256 key pair generated");
}

EcdhKeyExchange::~EcdhKeyExchange()
{
    wipe();
}

void EcdhKeyExchange::freeKeyPair(evp_pkey_st* key)
{
    EVP_PKEY_free(key);
}

// The vectors are cleared explicitly so the moved-from object reports "not yet derived" rather
// than an unspecified state.
EcdhKeyExchange::EcdhKeyExchange(EcdhKeyExchange&& other) noexcept
    : keyPair(std::move(other.keyPair))
    , aesKeyBytes(std::move(other.aesKeyBytes))
    , baseIvBytes(std::move(other.baseIvBytes))
{
    other.aesKeyBytes.clear();
    other.baseIvBytes.clear();
}

EcdhKeyExchange& EcdhKeyExchange::operator=(EcdhKeyExchange&& other) noexcept
{
    if (this == &other)
        return *this;
    // Wipes the current key and IV before taking over the other's.
    wipe();
    keyPair = std::move(other.keyPair);
    aesKeyBytes = std::move(other.aesKeyBytes);
    baseIvBytes = std::move(other.baseIvBytes);
    other.aesKeyBytes.clear();
    other.baseIvBytes.clear();
    return *this;
}

// Overwrites, then releases the memory, so an empty vector again means nothing has been derived.
void EcdhKeyExchange::wipe()
{
    cleanse(aesKeyBytes);
    cleanse(baseIvBytes);
    aesKeyBytes.clear();
    aesKeyBytes.shrink_to_fit();
    baseIvBytes.clear();
    baseIvBytes.shrink_to_fit();
}

std::string EcdhKeyExchange::publicKeyBase64() const
{
    if (!keyPair)
        return {};
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der itself; it is put under derOwner at once so every return below
    // frees it.
    const int derLength = i2d_PUBKEY(keyPair.get(), &der);
    const OpensslBytesPtr derOwner(der);
    if (derLength <= 0 || !der) {
        spdlog::error("EcdhKeyExchange::publicKeyBase64: i2d_PUBKEY failed: {}", opensslErrors());
        return {};
    }

    BioPtr b64(BIO_new(BIO_f_base64()));
    if (!b64)
        return {};
    BIO* sink = BIO_new(BIO_s_mem());
    if (!sink)
        return {};
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), sink);
    // The flush writes out the last base64 group and its padding.
    if (BIO_write(b64.get(), der, derLength) != derLength || BIO_flush(b64.get()) < 1)
        return {};
    char* data = nullptr;
    // data points into the sink's memory and is copied before the chain is freed on return.
    const long size = BIO_get_mem_data(sink, &data);
    if (size <= 0 || !data)
        return {};
    return std::string(data, static_cast<std::size_t>(size));
}

bool EcdhKeyExchange::deriveSharedKey(const std::string& peerPublicKeyBase64)
{
    if (!keyPair)
        return false;

    // Empty input and undecodable text both arrive here as an empty vector.
    const std::vector<uint8_t> der = decodeBase64(peerPublicKeyBase64);
    if (der.empty()) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: base64 decode of peer key failed");
        return false;
    }

    const unsigned char* cursor = der.data();
    PkeyPtr peerKey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    if (!peerKey) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: d2i_PUBKEY failed: {}", opensslErrors());
        return false;
    }

    // The zero-initialised buffer keeps the name terminated for strcmp; a longer name makes the
    // get call fail.
    std::array<char, 64> curve{};
    std::size_t curveLength = 0;
    if (EVP_PKEY_get_utf8_string_param(peerKey.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(),
                                       &curveLength)
        < 1) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: failed to get peer key curve: {}", opensslErrors());
        return false;
    }
    // A key on another curve would otherwise reach ECDH with a mismatched group.
    if (std::strcmp(curve.data(), CurveName) != 0) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: peer key curve is '{}', expected 'prime256v1'", curve.data());
        return false;
    }

    PkeyCtxPtr checkCtx(EVP_PKEY_CTX_new(peerKey.get(), nullptr));
    if (!checkCtx) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: EVP_PKEY_CTX_new for public_check failed: {}",
                      opensslErrors());
        return false;
    }
    // Checks the peer's point before it is used in derivation.
    if (EVP_PKEY_public_check(checkCtx.get()) < 1) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: peer public key failed validation: {}", opensslErrors());
        return false;
    }

    PkeyCtxPtr deriveCtx(EVP_PKEY_CTX_new(keyPair.get(), nullptr));
    if (!deriveCtx) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: EVP_PKEY_CTX_new failed: {}", opensslErrors());
        return false;
    }
    if (EVP_PKEY_derive_init(deriveCtx.get()) < 1) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: derive_init failed: {}", opensslErrors());
        return false;
    }
    if (EVP_PKEY_derive_set_peer(deriveCtx.get(), peerKey.get()) < 1) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: derive_set_peer failed: {}", opensslErrors());
        return false;
    }
    std::size_t secretLength = 0;
    // The first call with a null buffer only reports the secret length; the second fills the
    // buffer.
    if (EVP_PKEY_derive(deriveCtx.get(), nullptr, &secretLength) < 1) {
        spdlog::error("EcdhKeyExchange::deriveSharedKey: derive (size) failed: {}", opensslErrors());
        return false;
    }
    std::vector<uint8_t> secret(secretLength, 0);
    if (EVP_PKEY_derive(deriveCtx.get(), secret.data(), &secretLength) < 1) {
        cleanse(secret);
        spdlog::error("EcdhKeyExchange::deriveSharedKey: derive failed: {}", opensslErrors());
        return false;
    }
    secret.resize(secretLength);
    spdlog::debug("EcdhKeyExchange: ECDH shared secret derived ({} bytes)", secret.size());

    // The raw ECDH secret is cleansed whether or not the expansion succeeds.
    const bool ok = deriveKeyMaterial(secret);
    cleanse(secret);
    return ok;
}

bool EcdhKeyExchange::deriveKeyMaterial(const std::vector<uint8_t>& sharedSecret)
{
    const std::array<uint8_t, HkdfSaltSize> salt{};
    std::string_view failedStep;
    std::vector<uint8_t> output = hkdfSha256(sharedSecret, salt, HKDF_INFO, AesKeySize + BaseIvSize, &failedStep);
    if (output.empty()) {
        spdlog::error("EcdhKeyExchange::deriveKeyMaterial: {} failed: {}", failedStep, opensslErrors());
        return false;
    }
    // Wipes only after HKDF succeeded, so a failure keeps the earlier key and IV.
    wipe();
    aesKeyBytes.assign(output.begin(), output.begin() + AesKeySize);
    baseIvBytes.assign(output.begin() + AesKeySize, output.end());
    cleanse(output);
    spdlog::debug("EcdhKeyExchange: AES-256-GCM key and base IV derived via HKDF-SHA256");
    return true;
}

std::vector<uint8_t> EcdhKeyExchange::aesKey() const
{
    if (aesKeyBytes.empty()) {
        spdlog::warn("EcdhKeyExchange::aesKey: key not yet derived");
        return {};
    }
    // Returns a copy; the caller's copy is not covered by wipe().
    return aesKeyBytes;
}

std::vector<uint8_t> EcdhKeyExchange::baseIv() const
{
    if (baseIvBytes.empty()) {
        spdlog::warn("EcdhKeyExchange::baseIv: IV not yet derived");
        return {};
    }
    return baseIvBytes;
}

} // namespace kivanto
