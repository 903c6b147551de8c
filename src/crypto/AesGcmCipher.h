#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto {

// Seals and opens every message of one session with AES-256-GCM, one key and IV per direction.
// Message: 8-byte little-endian counter in the clear, 16-byte tag, then the ciphertext (no associated
// data; the counter is bound through the nonce). encrypt() may run on several threads at once: the
// counter is taken with one atomic fetch-and-add and all else it reads is fixed at construction.
// decrypt() runs on one thread only (the session's event-loop thread).
class AesGcmCipher {
public:
    enum class Role { Master = 0, Target = 1 };

    static constexpr std::string_view LABEL_M2T = "mlbmtur-r0v-h4";
    static constexpr std::string_view LABEL_T2M = "mtnezoj-n8v-i8";
    static constexpr std::size_t HeaderSize = 24; // counter (8) + tag (16)
    // Counters accepted out of order: up to this many below the highest one accepted so far.
    static constexpr uint64_t ReplayWindowSize = 4096;
    // Bits kept: the highest accepted counter and the window below it, in whole 64-bit words.
    static constexpr std::size_t ReplayWindowWords = (ReplayWindowSize + 1 + 63) / 64;

    // Derives the two directions' keys and IVs; throws std::runtime_error on bad sizes or a failed
    // derivation. `spake2Secret` is empty when the session has no password.
    AesGcmCipher(const std::vector<uint8_t>& aesKey, const std::vector<uint8_t>& baseIv, const std::string& sessionId,
                 Role role, const std::vector<uint8_t>& spake2Secret);
    ~AesGcmCipher();
    AesGcmCipher(const AesGcmCipher&) = delete;
    AesGcmCipher& operator=(const AesGcmCipher&) = delete;

    // The sealed message, or an empty vector (and one log line) on failure.
    std::vector<uint8_t> encrypt(const uint8_t* plaintext, std::size_t length);
    std::vector<uint8_t> encrypt(std::span<const uint8_t> plaintext);
    // The plaintext, or an empty vector (and one log line) when the message is short, replayed, too old or
    // does not authenticate. A refused message changes no state.
    std::vector<uint8_t> decrypt(const uint8_t* message, std::size_t length);
    std::vector<uint8_t> decrypt(std::span<const uint8_t> message);

    // The direction's IV with its first 8 bytes XORed with the counter's little-endian bytes.
    static void computeNonce(const std::vector<uint8_t>& iv, uint64_t counter, uint8_t* out);

private:
    bool acceptable(uint64_t counter) const;
    void markAccepted(uint64_t counter);

    std::vector<uint8_t> sendKey;
    std::vector<uint8_t> sendIv;
    std::vector<uint8_t> recvKey;
    std::vector<uint8_t> recvIv;
    std::atomic<uint64_t> sendCounter{0};
    uint64_t lastRecvCounter = 0; // highest counter accepted so far
    bool received = false;
    // Bit i set: counter lastRecvCounter - i was accepted (i <= ReplayWindowSize).
    std::array<uint64_t, ReplayWindowWords> replayWindow{};
};

} // namespace kivanto
