#pragma once

#include "core/CHandle.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace kivanto {

// One side's ephemeral P-256 key pair for a session. Turns the peer's public key into the AES key and base
// IV that seed the message cipher. Used from one thread at a time; no locks.
class EcdhKeyExchange {
public:
    // Info label of the key-material derivation, used without a terminating zero.
    static constexpr std::string_view HKDF_INFO = "kivanto-session-key-v1";

    // Generates the key pair; throws std::runtime_error naming the failed step.
    EcdhKeyExchange();
    ~EcdhKeyExchange();
    EcdhKeyExchange(EcdhKeyExchange&& other) noexcept;
    EcdhKeyExchange& operator=(EcdhKeyExchange&& other) noexcept;
    EcdhKeyExchange(const EcdhKeyExchange&) = delete;
    EcdhKeyExchange& operator=(const EcdhKeyExchange&) = delete;

    // DER SubjectPublicKeyInfo of the own public key in one-line base64 (124 characters); empty on failure.
    std::string publicKeyBase64() const;
    // ECDH with the peer's key (text as publicKeyBase64 makes it), then the key-material derivation.
    // On failure logs, returns false and keeps the earlier key and IV.
    bool deriveSharedKey(const std::string& peerPublicKeyBase64);
    // Copies of the 32-byte key and 12-byte IV; empty (with a warning) before the first derivation.
    std::vector<uint8_t> aesKey() const;
    std::vector<uint8_t> baseIv() const;

private:
    bool deriveKeyMaterial(const std::vector<uint8_t>& sharedSecret);
    void wipe();
    // EVP_PKEY_free, defined where OpenSSL's headers are included.
    static void freeKeyPair(evp_pkey_st* key);

    CHandle<evp_pkey_st, freeKeyPair> keyPair;
    // Both empty until the first derivation.
    std::vector<uint8_t> aesKeyBytes;
    std::vector<uint8_t> baseIvBytes;
};

} // namespace kivanto
