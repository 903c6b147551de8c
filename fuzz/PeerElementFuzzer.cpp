// Feeds the two parsers of peer-supplied key material: the SPAKE2 element text and the ECDH public key
// text. The first byte picks how the rest is presented (as text, hex-encoded or base64-encoded bytes),
// so the fuzzer reaches both the text checks and the point decoders behind them.
#include "crypto/EcdhKeyExchange.h"
#include "crypto/Spake2.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

namespace {

kivanto::Spake2& spake2()
{
    static kivanto::Spake2 instance("fuzz password", kivanto::Spake2::Role::Master);
    return instance;
}

kivanto::EcdhKeyExchange& ecdh()
{
    static kivanto::EcdhKeyExchange instance;
    return instance;
}

std::string hexOf(const uint8_t* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

std::string base64Of(const uint8_t* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(length));
    return out;
}

void spake2Element(const std::string& text)
{
    const auto secret = spake2().computeSharedSecret(text);
    if (!secret.empty() && secret.size() != 32)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    spake2();
    ecdh();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    switch (data[0] % 3) {
    case 0: {
        const std::string text(reinterpret_cast<const char*>(rest), restSize);
        spake2Element(text);
        ecdh().deriveSharedKey(text);
        break;
    }
    case 1:
        spake2Element(hexOf(rest, restSize));
        break;
    default:
        ecdh().deriveSharedKey(base64Of(rest, restSize));
        break;
    }
    return 0;
}
