/*
 * Shared OpenSSL helpers for the crypto classes. They turn the error queue into one log line,
 * overwrite byte buffers and run HKDF-SHA256 through the EVP_KDF interface.
 */
#include "crypto/OpenSslSupport.h"

#include "core/CHandle.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

namespace kivanto {

std::string opensslErrors()
{
    std::string text;
    // Pops entries until the queue returns 0; each entry is cut to 255 characters plus the
    // terminator.
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> line{};
        ERR_error_string_n(code, line.data(), line.size());
        if (!text.empty())
            text += "; ";
        text += line.data();
    }
    return text.empty() ? std::string("unknown error") : text;
}

void cleanse(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::vector<uint8_t> hkdfSha256(std::span<const uint8_t> inputKeyMaterial, std::span<const uint8_t> salt,
                                std::string_view info, std::size_t length, std::string_view* failedStep)
{
    const auto fail = [&](std::string_view step) {
        if (failedStep)
            *failedStep = step;
        return std::vector<uint8_t>();
    };

    // HKDF is fetched and freed on every call.
    const CHandle<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return fail("EVP_KDF_fetch(HKDF)");
    const CHandle<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return fail("EVP_KDF_CTX_new");

    // OpenSSL refuses a null octet-string pointer even at length 0, so empty inputs point at a dummy byte.
    static uint8_t emptyInput = 0;
    const auto octets = [](const void* data, std::size_t size) {
        return size ? const_cast<void*>(data) : static_cast<void*>(&emptyInput);
    };
    char digest[] = "SHA256";
    // Digest, key, salt and info are passed with the derive call itself; no mode is set, so HKDF's
    // default extract-then-expand runs.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(inputKeyMaterial.data(), inputKeyMaterial.size()),
                                          inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt.data(), salt.size()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info.data(), info.size()), info.size()),
        OSSL_PARAM_construct_end(),
    };

    std::vector<uint8_t> output(length, 0);
    if (EVP_KDF_derive(ctx.get(), output.data(), output.size(), params) < 1) {
        // A failed derive may leave partial bytes, so they are overwritten before the empty result
        // is returned.
        cleanse(output);
        return fail("EVP_KDF_derive");
    }
    return output;
}

} // namespace kivanto
