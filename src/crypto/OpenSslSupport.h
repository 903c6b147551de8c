#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivanto {

// Drains the calling thread's OpenSSL error queue, oldest first, into one line ("; " between entries);
// "unknown error" when nothing was queued. Call it on the thread where the failing OpenSSL call ran.
std::string opensslErrors();

// Overwrites the bytes in a way the compiler may not drop; the size stays.
void cleanse(std::vector<uint8_t>& bytes);

// HKDF-SHA256 (full extract-then-expand, RFC 5869) of `length` bytes. Returns an empty vector on failure
// and, when `failedStep` is given, names the step that failed ("EVP_KDF_fetch(HKDF)", "EVP_KDF_CTX_new"
// or "EVP_KDF_derive") so the caller can word the error; the OpenSSL error queue is left for the caller.
std::vector<uint8_t> hkdfSha256(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                                std::string_view info, std::size_t length, std::string_view* failedStep = nullptr);

} // namespace kivanto
