#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto {

// Balanced SPAKE2 (RFC 9382) on P-256 that binds a session's keys to the session password: each side
// sends ourElementHex() and turns the peer's text into a 32-byte secret with computeSharedSecret(). There
// is no key confirmation: different passwords give different secrets, which only shows as messages that
// do not authenticate. One object per session, used from one thread at a time (even the const calls share
// the object's big-number scratch context).
class Spake2 {
public:
    enum class Role { Master = 0, Target = 1 };

    static constexpr std::string_view ID_A = "Kivanto-master";
    static constexpr std::string_view ID_B = "Kivanto-target";

    // Derives the password scalar, draws the own random scalar and computes the own element; throws
    // std::runtime_error on failure. The password is used as its bytes (UTF-8 from the callers).
    Spake2(const std::string& password, Role role);
    ~Spake2();
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    // The own element, uncompressed, as 130 lower-case hex characters; empty if it cannot be encoded.
    std::string ourElementHex() const;
    // The 32-byte shared secret from the peer's element text; empty (and one log line) on any failure.
    std::vector<uint8_t> computeSharedSecret(const std::string& peerElementHex) const;

    // Known-answer check of this build against the stored reference vector; logs and returns false on a
    // mismatch. Not part of the session flow.
    static bool selfTest();

    // Opaque to callers; public only so the file-local routines of the implementation can name it.
    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace kivanto
