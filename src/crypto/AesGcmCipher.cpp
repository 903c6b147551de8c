/*
 * Seals and opens session messages with AES-256-GCM, using a separate key and IV for each
 * direction. The constructor derives both from the session key, the base IV and, when present, the
 * SPAKE2 secret. encrypt takes the next send counter atomically, XORs it into the send IV to form
 * the nonce, and writes counter, tag and ciphertext into one buffer. decrypt reads the counter
 * back, rebuilds the nonce from the receive IV and checks the counter against a sliding replay
 * window. acceptable() only reads that window. markAccepted() changes it, and decrypt calls it
 * only after the tag verifies.
 */
#include "crypto/AesGcmCipher.h"

#include "crypto/OpenSslSupport.h"

#include "core/CHandle.h"

#include <openssl/evp.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kivanto {
namespace {

// Also sizes the first part of each 44-byte HKDF output; the constructor takes the key from the
// first 32 bytes and the IV from the last 12.
constexpr std::size_t KeySize = 32;    // bytes, AES-256
constexpr std::size_t IvSize = 12;     // bytes, GCM nonce
constexpr std::size_t TagSize = 16;    // bytes
// The counter fills the first 8 header bytes and is XORed into the first 8 nonce bytes; the last 4
// nonce bytes come unchanged from the IV.
constexpr std::size_t CounterSize = 8; // bytes, little-endian
// EVP update calls take an int length; longer messages go through in pieces of this size.
constexpr std::size_t MaxUpdateChunk = std::size_t(1) << 30;

using CipherCtxPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The algorithm is fetched once per process; each call still builds its own context and loads its key.
const EVP_CIPHER* aes256Gcm()
{
    // A function-local static is initialised once even under concurrent first calls; when the
    // fetch returns null, the built-in EVP_aes_256_gcm() pointer is used instead.
    static const CHandle<EVP_CIPHER, EVP_CIPHER_free> fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return fetched ? fetched.get() : EVP_aes_256_gcm();
}

// Which way a message context runs, and how its error lines name the call and EVP's functions.
struct Direction {
    int enc;          // EVP's flag: 1 seals, 0 opens
    const char* call; // "encrypt" or "decrypt"
    const char* evp;  // "Encrypt" or "Decrypt"
};
constexpr Direction Sealing{1, "encrypt", "Encrypt"};
constexpr Direction Opening{0, "decrypt", "Decrypt"};

// A fresh context with the cipher, IV length, key and nonce of one message; null after one error line.
CipherCtxPtr messageContext(const Direction& direction, const std::vector<uint8_t>& key, const uint8_t* nonce)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        spdlog::error("AesGcmCipher::{}: EVP_CIPHER_CTX_new failed: {}", direction.call, opensslErrors());
        return nullptr;
    }
    // The first init selects the cipher without key or nonce, so the IV length can be set before
    // the second init loads them.
    if (EVP_CipherInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr, direction.enc) != 1) {
        spdlog::error("AesGcmCipher::{}: {}Init_ex (cipher) failed: {}", direction.call, direction.evp,
                      opensslErrors());
        return nullptr;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(IvSize), nullptr) != 1) {
        spdlog::error("AesGcmCipher::{}: set IV length failed: {}", direction.call, opensslErrors());
        return nullptr;
    }
    // A null cipher keeps the one chosen by the first init and only loads key and nonce.
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, direction.enc) != 1) {
        spdlog::error("AesGcmCipher::{}: {}Init_ex (key/IV) failed: {}", direction.call, direction.evp,
                      opensslErrors());
        return nullptr;
    }
    return ctx;
}

// Runs `length` bytes through the context into `out`; the bytes written, or nothing after one error line.
std::optional<std::size_t> updateInChunks(EVP_CIPHER_CTX* ctx, const Direction& direction, const uint8_t* in,
                                          std::size_t length, uint8_t* out)
{
    std::size_t produced = 0;
    // With length 0 no update runs and 0 is returned. For 3 GiB the loop makes three calls of 1
    // GiB each, so every int cast stays in range.
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t chunk = std::min(length - offset, MaxUpdateChunk);
        int written = 0;
        // The output position follows the bytes EVP reports written, not the input offset.
        if (EVP_CipherUpdate(ctx, out + produced, &written, in + offset, static_cast<int>(chunk)) != 1) {
            spdlog::error("AesGcmCipher::{}: {}Update failed: {}", direction.call, direction.evp, opensslErrors());
            return std::nullopt;
        }
        produced += static_cast<std::size_t>(written);
        offset += chunk;
    }
    return produced;
}

// Wipes the buffers it guards when it goes out of scope, on every path out.
class WipeOnExit {
public:
    // Only pointers are stored, so each buffer must outlive the guard. The constructor declares
    // its buffers before the guard, so they are destroyed after it.
    explicit WipeOnExit(std::initializer_list<std::vector<uint8_t>*> buffers)
        : guarded(buffers)
    {
    }
    ~WipeOnExit()
    {
        for (auto* buffer : guarded)
            cleanse(*buffer);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<std::vector<uint8_t>*> guarded;
};

// Used only in the debug line at the end of the constructor.
const char* roleName(AesGcmCipher::Role role)
{
    return role == AesGcmCipher::Role::Master ? "Master" : "Target";
}

} // namespace

AesGcmCipher::AesGcmCipher(const std::vector<uint8_t>& aesKey, const std::vector<uint8_t>& baseIv,
                           const std::string& sessionId, Role role, const std::vector<uint8_t>& spake2Secret)
{
    if (aesKey.size() != KeySize)
        throw std::runtime_error("AesGcmCipher: key must be exactly 32 bytes, got " + std::to_string(aesKey.size()));
    if (baseIv.size() != IvSize)
        throw std::runtime_error("AesGcmCipher: base IV must be exactly 12 bytes, got "
                                 + std::to_string(baseIv.size()));

    // The labels swap with the role, so Master's send info equals Target's receive info. Example:
    // both sides derive the Master-to-Target key from LABEL_M2T|sessionId.
    const std::string_view sendLabel = role == Role::Master ? LABEL_M2T : LABEL_T2M;
    const std::string_view recvLabel = role == Role::Master ? LABEL_T2M : LABEL_M2T;
    const std::string sendInfo = std::string(sendLabel) + "|" + sessionId;
    const std::string recvInfo = std::string(recvLabel) + "|" + sessionId;

    // The salt is the 12-byte base IV followed by the SPAKE2 secret; with no password it is just
    // the IV.
    std::vector<uint8_t> salt(baseIv);
    salt.insert(salt.end(), spake2Secret.begin(), spake2Secret.end());
    std::vector<uint8_t> sendMaterial, recvMaterial;
    // Declared after the three vectors, so it is destroyed first and wipes them while they still
    // exist, also when the throw below leaves the constructor.
    const WipeOnExit wipe{&salt, &sendMaterial, &recvMaterial};

    std::string_view failedStep;
    // The second derivation runs only if the first succeeded, so failedStep names the first step
    // that failed.
    sendMaterial = hkdfSha256(aesKey, salt, sendInfo, KeySize + IvSize, &failedStep);
    if (!sendMaterial.empty())
        recvMaterial = hkdfSha256(aesKey, salt, recvInfo, KeySize + IvSize, &failedStep);
    if (sendMaterial.empty() || recvMaterial.empty())
        throw std::runtime_error("AesGcmCipher: " + std::string(failedStep) + " failed: " + opensslErrors());

    // Each 44-byte output splits into bytes 0..31 for the key and 32..43 for the IV.
    sendKey.assign(sendMaterial.begin(), sendMaterial.begin() + KeySize);
    sendIv.assign(sendMaterial.begin() + KeySize, sendMaterial.end());
    recvKey.assign(recvMaterial.begin(), recvMaterial.begin() + KeySize);
    recvIv.assign(recvMaterial.begin() + KeySize, recvMaterial.end());
    spdlog::debug("AesGcmCipher: initialized directional keys (role={})", roleName(role));
}

// Keys and IVs are overwritten before the vectors release their memory.
AesGcmCipher::~AesGcmCipher()
{
    cleanse(sendKey);
    cleanse(sendIv);
    cleanse(recvKey);
    cleanse(recvIv);
}

// iv must hold at least 12 bytes and out room for 12. Example: counter 0x0102 XORs 0x02 into
// out[0] and 0x01 into out[1]; bytes 8..11 stay as in the IV.
void AesGcmCipher::computeNonce(const std::vector<uint8_t>& iv, uint64_t counter, uint8_t* out)
{
    std::copy_n(iv.begin(), IvSize, out);
    for (std::size_t i = 0; i < CounterSize; ++i)
        out[i] ^= static_cast<uint8_t>(counter >> (8 * i));
}

std::vector<uint8_t> AesGcmCipher::encrypt(std::span<const uint8_t> plaintext)
{
    return encrypt(plaintext.data(), plaintext.size());
}

std::vector<uint8_t> AesGcmCipher::encrypt(const uint8_t* plaintext, std::size_t length)
{
    // Taken first: a call that fails later still uses up its counter, so no counter is ever sealed twice.
    const uint64_t counter = sendCounter.fetch_add(1);
    uint8_t nonce[IvSize];
    computeNonce(sendIv, counter, nonce);

    // For a 100-byte plaintext this is 124 bytes: the counter at 0..7, the tag later at 8..23 and
    // the ciphertext from 24.
    std::vector<uint8_t> message(HeaderSize + length, 0);
    for (std::size_t i = 0; i < CounterSize; ++i)
        message[i] = static_cast<uint8_t>(counter >> (8 * i));

    // Any failure from here on returns empty with the counter already spent.
    const CipherCtxPtr ctx = messageContext(Sealing, sendKey, nonce);
    if (!ctx)
        return {};
    const auto sealed = updateInChunks(ctx.get(), Sealing, plaintext, length, message.data() + HeaderSize);
    if (!sealed)
        return {};
    std::size_t produced = *sealed;
    int finalWritten = 0;
    // GCM produces its ciphertext during update, but the bytes Final reports are still added.
    if (EVP_EncryptFinal_ex(ctx.get(), message.data() + HeaderSize + produced, &finalWritten) != 1) {
        spdlog::error("AesGcmCipher::encrypt: EncryptFinal_ex failed: {}", opensslErrors());
        return {};
    }
    produced += static_cast<std::size_t>(finalWritten);
    // The tag exists only after Final; it goes right after the counter.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), message.data() + CounterSize)
        != 1) {
        spdlog::error("AesGcmCipher::encrypt: get tag failed: {}", opensslErrors());
        return {};
    }
    // Trims the buffer if fewer bytes came out than were reserved.
    message.resize(HeaderSize + produced);
    return message;
}

std::vector<uint8_t> AesGcmCipher::decrypt(std::span<const uint8_t> message)
{
    return decrypt(message.data(), message.size());
}

std::vector<uint8_t> AesGcmCipher::decrypt(const uint8_t* message, std::size_t length)
{
    // Exactly 24 bytes is valid and stands for an empty plaintext.
    if (!message || length < HeaderSize) {
        spdlog::error("AesGcmCipher::decrypt: message too short ({} bytes, minimum {})", message ? length : 0,
                      HeaderSize);
        return {};
    }
    // Reads the counter little-endian, mirroring the write loop in encrypt.
    uint64_t counter = 0;
    for (std::size_t i = 0; i < CounterSize; ++i)
        counter |= uint64_t(message[i]) << (8 * i);

    // Checked before any decryption work; this check changes no state.
    if (!acceptable(counter)) {
        spdlog::warn("AesGcmCipher::decrypt: replay detected (counter={}, max={})", counter, lastRecvCounter);
        return {};
    }

    uint8_t nonce[IvSize];
    computeNonce(recvIv, counter, nonce);

    const CipherCtxPtr ctx = messageContext(Opening, recvKey, nonce);
    if (!ctx)
        return {};

    const std::size_t ciphertextLength = length - HeaderSize;
    // GCM output is as long as its input, so the plaintext needs ciphertextLength bytes.
    std::vector<uint8_t> plaintext(ciphertextLength, 0);
    // Until the tag checks out the buffer holds unauthenticated output; it is wiped on every failure.
    const auto fail = [&plaintext]() {
        cleanse(plaintext);
        return std::vector<uint8_t>();
    };
    const auto opened = updateInChunks(ctx.get(), Opening, message + HeaderSize, ciphertextLength, plaintext.data());
    if (!opened)
        return fail();
    std::size_t produced = *opened;
    // The expected tag must be set before DecryptFinal_ex, which compares it. The cast only
    // satisfies the ctrl signature.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize),
                            const_cast<uint8_t*>(message + CounterSize))
        != 1) {
        spdlog::error("AesGcmCipher::decrypt: set tag failed: {}", opensslErrors());
        return fail();
    }
    int finalWritten = 0;
    // Returns other than 1 when the tag does not match the ciphertext, nonce and key.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + produced, &finalWritten) != 1) {
        spdlog::error("AesGcmCipher::decrypt: authentication tag verification failed (counter={}): {}", counter,
                      opensslErrors());
        return fail();
    }
    produced += static_cast<std::size_t>(finalWritten);

    // Authenticated: only now does the message move the replay state.
    plaintext.resize(produced);
    // Called only for authenticated messages, so a forged counter never moves the window.
    markAccepted(counter);
    return plaintext;
}

// The first message passes with any counter, as does any counter above the highest seen. Example
// with lastRecvCounter 5000: counter 4990 has age 10 and is tested at word 0, bit 10. Counter 5000
// itself has age 0 and bit 0 is set, so it is refused. Counter 900 has age 4100 and is refused.
bool AesGcmCipher::acceptable(uint64_t counter) const
{
    if (!received)
        return true;
    if (counter > lastRecvCounter)
        return true;
    const uint64_t age = lastRecvCounter - counter;
    if (age > ReplayWindowSize)
        return false;
    return (replayWindow[age / 64] >> (age % 64) & 1) == 0;
}

// The first accepted counter clears the window and becomes lastRecvCounter; the code after the
// branch then sets bit 0.
void AesGcmCipher::markAccepted(uint64_t counter)
{
    if (!received) {
        replayWindow.fill(0);
        lastRecvCounter = counter;
    } else if (counter > lastRecvCounter) {
        // Slide the window up: the bit of counter c moves from lastRecvCounter - c to counter - c.
        const uint64_t shift = counter - lastRecvCounter;
        // A jump of 4160 or more (65 words of 64 bits) leaves no old bit inside the window.
        if (shift >= ReplayWindowWords * 64) {
            replayWindow.fill(0);
        } else {
            // Example: last 100, new 170, shift 70, so words 1 and bits 6. Word i takes word i-1
            // shifted left 6, plus the top 6 bits of word i-2. The bit of counter 100 moves from
            // age 0 to age 70 (word 1, bit 6).
            const std::size_t words = shift / 64;
            const unsigned bits = shift % 64;
            // Goes from the highest word down, so each source word is read before it is
            // overwritten.
            for (std::size_t i = replayWindow.size(); i-- > 0;) {
                uint64_t value = 0;
                if (i >= words) {
                    value = replayWindow[i - words] << bits;
                    // The bits != 0 test avoids a 64-bit shift, which C++ leaves undefined.
                    if (bits != 0 && i > words)
                        value |= replayWindow[i - words - 1] >> (64 - bits);
                }
                replayWindow[i] = value;
            }
        }
        lastRecvCounter = counter;
    }
    // For a new highest counter the age is 0; for an older counter it is its distance below
    // lastRecvCounter, at most 4096 after acceptable().
    const uint64_t age = lastRecvCounter - counter;
    replayWindow[age / 64] |= uint64_t(1) << (age % 64);
    received = true;
}

} // namespace kivanto
