// Feeds AesGcmCipher::decrypt with raw bytes and with reordered, replayed and damaged genuine messages,
// checking every answer against a plain model of the replay window.
#include "crypto/AesGcmCipher.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

using kivanto::AesGcmCipher;

namespace {

constexpr uint64_t GenuineCount = 6000; // enough to reach past the receiver's window

const std::vector<uint8_t> kKey(32, 0x11);
const std::vector<uint8_t> kIv(12, 0x22);
const std::string kSession = "fuzz-session";

std::unique_ptr<AesGcmCipher> makeCipher(AesGcmCipher::Role role)
{
    return std::make_unique<AesGcmCipher>(kKey, kIv, kSession, role, std::vector<uint8_t>());
}

// Message i carries counter i and the 4-byte little-endian plaintext i.
const std::vector<std::vector<uint8_t>>& genuine()
{
    static const auto messages = [] {
        auto sender = makeCipher(AesGcmCipher::Role::Master);
        std::vector<std::vector<uint8_t>> out;
        for (uint64_t i = 0; i < GenuineCount; ++i) {
            const uint8_t plaintext[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
            out.push_back(sender->encrypt(plaintext, sizeof plaintext));
        }
        return out;
    }();
    return messages;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void rawMessage(const uint8_t* data, size_t size)
{
    auto receiver = makeCipher(AesGcmCipher::Role::Target);
    const auto plaintext = receiver->decrypt(data, size);
    if (plaintext.empty())
        return;
    // Only an unaltered genuine message may open.
    uint64_t counter = 0;
    std::memcpy(&counter, data, sizeof counter);
    check(counter < GenuineCount);
    const auto& message = genuine()[counter];
    check(message.size() == size && std::memcmp(message.data(), data, size) == 0);
}

// Three bytes per delivery: message index (16 bits) and an action byte whose low bit asks for one
// flipped bit (the rest of the byte picks it).
void deliverySequence(const uint8_t* data, size_t size)
{
    auto receiver = makeCipher(AesGcmCipher::Role::Target);
    std::set<uint64_t> accepted;
    std::optional<uint64_t> highest;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const uint64_t index = (uint64_t(data[i]) | uint64_t(data[i + 1]) << 8) % GenuineCount;
        const uint8_t action = data[i + 2];
        auto message = genuine()[index];
        if (action & 1) {
            const size_t bit = (action >> 1) % (message.size() * 8);
            message[bit / 8] ^= uint8_t(1u << (bit % 8));
            check(receiver->decrypt(message).empty());
            continue;
        }
        const bool expected = !highest || index > *highest
                              || (*highest - index <= AesGcmCipher::ReplayWindowSize && !accepted.count(index));
        const auto plaintext = receiver->decrypt(message);
        check(!plaintext.empty() == expected);
        if (expected) {
            check(plaintext.size() == 4 && (uint64_t(plaintext[0]) | uint64_t(plaintext[1]) << 8) == (index & 0xffff));
            accepted.insert(index);
            highest = highest ? std::max(*highest, index) : index;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    spdlog::set_level(spdlog::level::off);
    genuine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        deliverySequence(data + 1, size - 1);
    else
        rawMessage(data + 1, size - 1);
    return 0;
}
