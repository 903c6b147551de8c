/*
 * Tests the Spake2 password exchange: the built-in self test, fixed-scalar runs against vectors
 * made by a separate generator, the scalars a fixed run accepts, agreement between random runs,
 * and the format of the element each side sends. Elements are compared as 130-character hex
 * strings. Cases that should succeed must also log nothing, checked through a LogCapture. Each
 * refused peer element must yield an empty secret and exactly one warning with a fixed text.
 */
#include "crypto/Spake2.h"
#include "crypto/Spake2KnownAnswer.h"

#include "CryptoTestData.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kivanto {
namespace {

using test::hex;
using test::LogCapture;
using test::unhex;

TEST(Spake2, SelfTestPasses)
{
    LogCapture log;
    EXPECT_TRUE(Spake2::selfTest());
    // A passing self test must log nothing, not even at a low level.
    EXPECT_TRUE(log.lines().empty());
}

// Both sides computed by tests/crypto/generate_vectors.py (integer arithmetic on P-256, hashlib) with
// fixed scalars; the first vector is the one selfTest() carries.
TEST(Spake2, FixedScalarRunsMatchIndependentVectors)
{
    const auto data = test::loadVectors("spake2_vectors.json");
    // The first vector must be the one selfTest() carries, so a failure there points at the self
    // test's own data.
    ASSERT_EQ(data.at("vectors").at(0).at("name"), "selftest");
    for (const auto& v : data.at("vectors")) {
        SCOPED_TRACE(v.at("name").get<std::string>());
        const auto password = unhex(v.at("password_hex").get<std::string>());
        // The password bytes are copied unchanged into a std::string, so vectors may hold any byte
        // values.
        const auto run = spake2RunWithScalars(std::string(password.begin(), password.end()),
                                              unhex(v.at("master_scalar").get<std::string>()),
                                              unhex(v.at("target_scalar").get<std::string>()));
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->masterElementHex, v.at("master_element"));
        EXPECT_EQ(run->targetElementHex, v.at("target_element"));
        // Both roles must derive the vector's single secret, so one "secret" field serves both
        // checks.
        EXPECT_EQ(hex(run->masterSecret), v.at("secret"));
        EXPECT_EQ(hex(run->targetSecret), v.at("secret"));
    }
}

TEST(Spake2, FixedScalarRunRefusesScalarsOutsideTheGroup)
{
    const std::vector<uint8_t> zero(32, 0);
    const std::vector<uint8_t> order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    const std::vector<uint8_t> one = unhex("0000000000000000000000000000000000000000000000000000000000000001");
    // These are the boundary checks: one is accepted, while zero and the order itself are refused.
    EXPECT_TRUE(spake2RunWithScalars("pw", one, one).has_value());
    EXPECT_FALSE(spake2RunWithScalars("pw", zero, one).has_value());
    EXPECT_FALSE(spake2RunWithScalars("pw", one, order).has_value());
    // The value is small, but it is only 31 bytes long, so it is refused for its length.
    EXPECT_FALSE(spake2RunWithScalars("pw", std::vector<uint8_t>(31, 1), one).has_value());
}

// Whether the two sides' secrets must be equal for this pair of passwords.
struct PasswordPair {
    const char* name;
    std::string master;
    std::string target;
    bool agree;
};

// clang-format off
const PasswordPair kPasswordPairs[] = {
    {"same password", "correct horse", "correct horse", true},
    {"empty password on both sides", "", "", true},
    {"utf-8 password", "Passwört ß 日本", "Passwört ß 日本", true},
    {"different passwords", "correct horse", "correct horsf", false},
    {"empty against non-empty", "", "x", false},
};
// clang-format on

TEST(Spake2, RandomRunsAgreeExactlyWhenPasswordsMatch)
{
    for (const PasswordPair& c : kPasswordPairs) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const Spake2 master(c.master, Spake2::Role::Master);
        const Spake2 target(c.target, Spake2::Role::Target);
        const auto masterSecret = master.computeSharedSecret(target.ourElementHex());
        const auto targetSecret = target.computeSharedSecret(master.ourElementHex());
        // A mismatched password still gives a 32-byte secret, so refusal and mismatch cannot be
        // told apart by size.
        ASSERT_EQ(masterSecret.size(), 32u);
        ASSERT_EQ(targetSecret.size(), 32u);
        EXPECT_EQ(masterSecret == targetSecret, c.agree);
        // A second computation against the same peer element must give the same secret, so the
        // object keeps its scalar between calls.
        EXPECT_EQ(master.computeSharedSecret(target.ourElementHex()), masterSecret) << "repeatable";
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Spake2, SameRoleOnBothSidesDoesNotAgree)
{
    for (const auto role : {Spake2::Role::Master, Spake2::Role::Target}) {
        const Spake2 a("pw", role), b("pw", role);
        const auto secretA = a.computeSharedSecret(b.ourElementHex());
        const auto secretB = b.computeSharedSecret(a.ourElementHex());
        ASSERT_EQ(secretA.size(), 32u);
        ASSERT_EQ(secretB.size(), 32u);
        // Both sides use the same password, so the differing secrets can only come from the roles
        // being the same.
        EXPECT_NE(secretA, secretB);
    }
}

TEST(Spake2, ElementIsFreshLowerCaseUncompressedHex)
{
    const Spake2 a("pw", Spake2::Role::Master), b("pw", Spake2::Role::Master);
    const std::string element = a.ourElementHex();
    // 130 characters is 65 bytes: the 0x04 prefix, then 32 bytes of x and 32 bytes of y.
    ASSERT_EQ(element.size(), 130u);
    EXPECT_EQ(element.substr(0, 2), "04");
    EXPECT_TRUE(std::all_of(element.begin(), element.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    }));
    // Two objects with the same password and role must still send different elements.
    EXPECT_NE(element, b.ourElementHex()) << "each object draws its own scalar";
    EXPECT_EQ(a.ourElementHex(), element);
}

TEST(Spake2, UpperCasePeerElementGivesTheSameSecret)
{
    const Spake2 master("pw", Spake2::Role::Master), target("pw", Spake2::Role::Target);
    std::string upper = target.ourElementHex();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    // Hex from the peer is read case-insensitively, so upper case gives the same secret as lower
    // case.
    EXPECT_EQ(master.computeSharedSecret(upper), master.computeSharedSecret(target.ourElementHex()));
    EXPECT_EQ(master.computeSharedSecret(upper).size(), 32u);
}

struct BadElement {
    const char* name;
    std::string text;
    const char* expectedWarning;
};

std::vector<BadElement> badElements()
{
    const Spake2 donor("pw", Spake2::Role::Target);
    const std::string good = donor.ourElementHex();
    // x spans characters 2 to 65 and y spans characters 66 to 129, just after the two-character
    // prefix.
    const std::string x = good.substr(2, 64);
    const std::string y = good.substr(66, 64);
    std::string offCurve = good;
    // The last hex digit of y is changed, and the test relies on the new point being off the
    // curve.
    offCurve.back() = offCurve.back() == '0' ? '1' : '0';
    std::string nonHex = good;
    // Position 40 lies inside x, so the length stays 130 but the text is no longer hex.
    nonHex[40] = 'g';
    // A hybrid encoding (0x06/0x07 with y's parity) names a real point; only the uncompressed form counts.
    const int yParity = std::stoi(std::string(1, y.back()), nullptr, 16) & 1;
    const char* wrongSize = "Spake2: peer element wrong size/format";
    const char* notOnCurve = "Spake2: peer element is not a valid curve point";
    // The first group fails decoding to exactly 65 bytes, and the second group decodes but is not
    // a valid uncompressed point.
    return {
        // wrong size or not hex
        {"empty", "", wrongSize},
        {"128 hex characters", good.substr(0, 128), wrongSize},
        {"132 hex characters", good + "00", wrongSize},
        {"odd length", good.substr(0, 129), wrongSize},
        {"non-hex character", nonHex, wrongSize},
        {"compressed point (66 characters)", "02" + x, wrongSize},
        {"whitespace around", " " + good.substr(0, 128) + " ", wrongSize},
        // 65 bytes that are not an uncompressed curve point
        {"coordinates off the curve", offCurve, notOnCurve},
        {"compressed prefix", "02" + x + y, notOnCurve},
        {"unknown prefix", "05" + x + y, notOnCurve},
        {"hybrid prefix of a real point", (yParity ? "07" : "06") + x + y, notOnCurve},
        {"all zero", std::string(130, '0'), notOnCurve},
        {"x beyond the field", "04" + std::string(64, 'f') + y, notOnCurve},
    };
}

TEST(Spake2, RefusesBadPeerElements)
{
    const Spake2 master("pw", Spake2::Role::Master);
    for (const BadElement& c : badElements()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // An empty secret is how a refused peer element is reported.
        EXPECT_TRUE(master.computeSharedSecret(c.text).empty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].text, c.expectedWarning);
    }
}

} // namespace
} // namespace kivanto
