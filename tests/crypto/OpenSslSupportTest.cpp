/*
 * Tests two OpenSSL helpers: opensslErrors, which drains the thread's error queue into one text,
 * and hkdfSha256, which derives key material and reports which step failed. The known answers are
 * the RFC 5869 SHA-256 cases.
 */
#include "crypto/OpenSslSupport.h"

#include "CryptoTestData.h"

#include <openssl/bnerr.h>
#include <openssl/err.h>
#include <openssl/evperr.h>

#include <gtest/gtest.h>

namespace kivanto {
namespace {

using test::hex;
using test::unhex;

TEST(OpenSslErrors, EmptyQueueGivesUnknownError)
{
    // Clears first, so errors left by earlier tests cannot reach the text.
    ERR_clear_error();
    EXPECT_EQ(opensslErrors(), "unknown error");
}

TEST(OpenSslErrors, JoinsQueuedErrorsOldestFirstAndEmptiesTheQueue)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);

    // Entries are joined oldest first with "; ", and reading them empties the queue, so a second
    // call reports "unknown error" again.
    const std::string text = opensslErrors();
    const auto first = text.find("div by zero");
    const auto separator = text.find("; ");
    const auto second = text.find("unsupported cipher");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, separator);
    EXPECT_LT(separator, second);
    EXPECT_EQ(text.find("; ", separator + 1), std::string::npos) << "exactly two entries: " << text;
    EXPECT_EQ(ERR_peek_error(), 0UL);
    EXPECT_EQ(opensslErrors(), "unknown error");
}

struct HkdfCase {
    const char* name;
    std::string ikm;
    std::string salt;
    std::string info;
    std::size_t length;
    std::string okm;
};

// Hex of every byte value from the first argument to the second, both included: range(0x00, 0x02)
// gives "000102".
std::string range(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i)
        out += hex({static_cast<uint8_t>(i)});
    return out;
}

// RFC 5869, appendix A: the SHA-256 test cases 1-3.
// clang-format off
const HkdfCase kRfc5869[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"long inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
     "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};
// clang-format on

TEST(HkdfSha256, MatchesRfc5869Vectors)
{
    for (const HkdfCase& c : kRfc5869) {
        SCOPED_TRACE(c.name);
        const auto info = unhex(c.info);
        std::string_view failedStep = "untouched";
        // info is passed as raw bytes in a string_view; failedStep keeps its sentinel when every
        // step succeeds.
        const auto okm = hkdfSha256(unhex(c.ikm), unhex(c.salt),
                                    std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), c.length,
                                    &failedStep);
        EXPECT_EQ(hex(okm), c.okm);
        EXPECT_EQ(failedStep, "untouched");
    }
}

TEST(HkdfSha256, NamesTheFailedStep)
{
    // HKDF-Expand cannot give more than 255 hash lengths.
    std::string_view failedStep;
    // 255 SHA-256 outputs make 8160 bytes, so a request for 8161 fails in EVP_KDF_derive and
    // yields an empty result.
    const auto okm = hkdfSha256(unhex("0b0b0b0b"), {}, "info", 255 * 32 + 1, &failedStep);
    EXPECT_TRUE(okm.empty());
    EXPECT_EQ(failedStep, "EVP_KDF_derive");
}

} // namespace
} // namespace kivanto
