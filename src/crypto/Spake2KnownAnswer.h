#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivanto {

// Both sides of one SPAKE2 exchange with given 32-byte big-endian scalars in place of the random ones,
// through the same routines the session objects use. Spake2::selfTest() is built on it; the known-answer
// tests call it with independently computed vectors. Nothing in a session calls it.
struct Spake2KnownAnswer {
    std::string masterElementHex;
    std::string targetElementHex;
    std::vector<uint8_t> masterSecret;
    std::vector<uint8_t> targetSecret;
};

// Empty when a scalar is not in [1, n) or any step fails.
std::optional<Spake2KnownAnswer> spake2RunWithScalars(const std::string& password,
                                                      std::span<const uint8_t> masterScalar,
                                                      std::span<const uint8_t> targetScalar);

} // namespace kivanto
