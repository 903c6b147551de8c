/*
 * Implements the crypto tests' helpers: lower-case hex encoding and decoding, the raw bytes of a
 * text, and loading a JSON vector file from the directory named by KIVANTO_CRYPTO_TEST_DATA.
 */
#include "CryptoTestData.h"

#include <fstream>
#include <stdexcept>

namespace kivanto::test {

std::vector<uint8_t> unhex(std::string_view text)
{
    // An odd length throws std::invalid_argument; each pair of digits is parsed in base 16 into
    // one byte, so "ab01" gives 0xab, 0x01.
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd-length hex");
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

nlohmann::json loadVectors(const std::string& fileName)
{
    std::ifstream in(std::string(KIVANTO_CRYPTO_TEST_DATA) + "/" + fileName);
    if (!in)
        throw std::runtime_error("cannot open test data " + fileName);
    return nlohmann::json::parse(in);
}

} // namespace kivanto::test
