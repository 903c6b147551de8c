/*
 * Runs SPAKE2 on P-256 between a Master and a Target that share a password. buildState hashes the
 * password into the scalar w, draws a random x and computes the public element x*G + w*M (Master)
 * or x*G + w*N (Target). computeSharedSecret removes the peer's blinding, multiplies by x to get K
 * and hashes a length-prefixed transcript with SHA-256 into 32 bytes. All state lives in Impl,
 * built once and only read afterwards. spake2RunWithScalars drives both roles with fixed scalars
 * so selfTest can compare the result with the expected digest.
 */
#include "crypto/Spake2.h"

#include "crypto/Spake2KnownAnswer.h"

#include "core/CHandle.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <spdlog/spdlog.h>

#include <array>
#include <stdexcept>

namespace kivanto {
namespace {

// RFC 9382, section 6: the P-256 points M and N, uncompressed.
constexpr std::string_view M_HEX = "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
                                   "5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20";
constexpr std::string_view N_HEX = "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
                                   "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7";

// A leading 0x04 byte followed by the two 32-byte coordinates.
constexpr std::size_t PointSize = 65;  // bytes, uncompressed encoding
constexpr std::size_t ScalarSize = 32; // bytes, big-endian
constexpr std::size_t SecretSize = 32; // bytes, SHA-256

// Known answer of selfTest(); the reference comes from tests/crypto/generate_vectors.py.
constexpr std::string_view SelfTestPassword = "kivanto-selftest-pw-01";
constexpr std::array<uint8_t, ScalarSize> SelfTestMasterScalar = {
    0xb1, 0x3f, 0xe1, 0xff, 0x94, 0xe4, 0xe7, 0xfe, 0x35, 0xfe, 0xf3, 0xd4, 0x30, 0x81, 0xc8, 0xcb,
    0xd0, 0xa7, 0x6c, 0x74, 0x96, 0x0a, 0xa2, 0xa6, 0x0b, 0xc3, 0x15, 0x9b, 0xb0, 0x4d, 0x1d, 0xf2};
constexpr std::array<uint8_t, ScalarSize> SelfTestTargetScalar = {
    0xb5, 0xe8, 0xaf, 0xd4, 0x0e, 0x54, 0xa8, 0x9b, 0xaa, 0x83, 0xe6, 0xcc, 0xe0, 0x69, 0xc9, 0x82,
    0xf4, 0xfb, 0xfe, 0x1a, 0x33, 0xd9, 0x8b, 0xeb, 0xa5, 0x8c, 0x7a, 0x9e, 0xd3, 0xcb, 0x34, 0x4b};
// Expected lowercase hex of the 32-byte secret both roles must reach in the fixed run.
constexpr std::string_view SelfTestDigest = "898a06369347ca8c7acb1f5e627e04746f471c013e173939bb5c69bd38351ad1";

// The 20-byte label in front of the password in the hash that makes w. Both sides must agree on it.
std::string wLabel()
{
    std::string label;
    for (const std::string_view part : {"Kivanto", "-SPAKE2", "-pw", "-v1"})
        label += part;
    return label;
}

// Values that are public anyway (the curve, its order, M, N, the own element) are simply freed; the scalars
// and the points of the secret computation are wiped first.
using GroupPtr = CHandle<EC_GROUP, EC_GROUP_free>;
using BnCtxPtr = CHandle<BN_CTX, BN_CTX_free>;
using BnPtr = CHandle<BIGNUM, BN_free>;
using SecretBnPtr = CHandle<BIGNUM, BN_clear_free>;
using PointPtr = CHandle<EC_POINT, EC_POINT_free>;
using SecretPointPtr = CHandle<EC_POINT, EC_POINT_clear_free>;

// Accepts upper- and lowercase digits. Example: "0aFf" gives {0x0a, 0xff}. An odd length or a
// non-hex character returns false, possibly leaving partial bytes in out.
bool fromHex(std::string_view text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(text.size() / 2);
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return true;
}

// Always writes lowercase, the form SelfTestDigest is compared in.
std::string toHex(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const uint8_t byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

// oct2point refuses encodings that are not points of the group, so a bad constant yields null.
PointPtr pointFromHex(const EC_GROUP* group, std::string_view hex, BN_CTX* ctx)
{
    std::vector<uint8_t> bytes;
    if (!fromHex(hex, bytes))
        return nullptr;
    PointPtr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), ctx) != 1)
        return nullptr;
    return point;
}

// The hashed input is the label, a zero byte and the password, so the label's end is unambiguous.
// The 64-byte SHA-512 digest is reduced modulo the 256-bit group order. Input and digest are
// cleansed once used.
SecretBnPtr deriveW(std::string_view password, const BIGNUM* order, BN_CTX* ctx)
{
    std::vector<uint8_t> input;
    const std::string label = wLabel();
    input.reserve(label.size() + 1 + password.size());
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(0);
    input.insert(input.end(), password.begin(), password.end());

    std::array<uint8_t, 64> digest{};
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha512(), nullptr) == 1
                        && digestLength == digest.size();
    OPENSSL_cleanse(input.data(), input.size());

    SecretBnPtr wide(hashed ? BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr) : nullptr);
    OPENSSL_cleanse(digest.data(), digest.size());
    SecretBnPtr w(BN_new());
    if (!wide || !w || BN_nnmod(w.get(), wide.get(), order, ctx) != 1)
        return nullptr;
    // Marks w for constant-time handling in later scalar multiplications.
    BN_set_flags(w.get(), BN_FLG_CONSTTIME);
    return w;
}

bool encodePoint(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx, std::array<uint8_t, PointSize>& out)
{
    // True only for a 65-byte result; the point at infinity encodes shorter and fails.
    return EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) == PointSize;
}

// Example: a 65-byte field is written as 41 00 00 00 00 00 00 00 followed by its bytes, so
// adjacent fields cannot run together.
void appendLV(std::vector<uint8_t>& transcript, std::span<const uint8_t> field)
{
    uint64_t length = field.size();
    for (int i = 0; i < 8; ++i) {
        transcript.push_back(static_cast<uint8_t>(length & 0xff));
        length >>= 8;
    }
    transcript.insert(transcript.end(), field.begin(), field.end());
}

std::optional<std::vector<uint8_t>> computeSecret(const EC_GROUP* group, BN_CTX* ctx, const EC_POINT* M,
                                                  const EC_POINT* N, Spake2::Role role, const BIGNUM* x,
                                                  const BIGNUM* w, const EC_POINT* ownElement,
                                                  const EC_POINT* peerElement)
{
    // X is always Master's element and Y always Target's, so both sides hash the same transcript.
    // Each side removes the peer's blinding point: N for Master, M for Target.
    const bool master = role == Spake2::Role::Master;
    const EC_POINT* X = master ? ownElement : peerElement;
    const EC_POINT* Y = master ? peerElement : ownElement;
    const EC_POINT* peerBlind = master ? N : M;

    // K = x * (peer element - w * peer blinding point); P-256 has cofactor 1.
    SecretPointPtr unblinded(EC_POINT_new(group));
    SecretPointPtr K(EC_POINT_new(group));
    // peer - w*blind leaves y*G, and x*(y*G) equals y*(x*G), so both sides reach the same K.
    if (!unblinded || !K || EC_POINT_mul(group, unblinded.get(), nullptr, peerBlind, w, ctx) != 1
        || EC_POINT_invert(group, unblinded.get(), ctx) != 1
        || EC_POINT_add(group, unblinded.get(), peerElement, unblinded.get(), ctx) != 1
        || EC_POINT_mul(group, K.get(), nullptr, unblinded.get(), x, ctx) != 1)
        return std::nullopt;

    std::array<uint8_t, PointSize> mBytes{}, nBytes{}, xBytes{}, yBytes{}, kBytes{};
    std::array<uint8_t, ScalarSize> wBytes{};
    const bool encoded = encodePoint(group, M, ctx, mBytes) && encodePoint(group, N, ctx, nBytes)
                         && encodePoint(group, X, ctx, xBytes) && encodePoint(group, Y, ctx, yBytes)
                         && encodePoint(group, K.get(), ctx, kBytes)
                         && BN_bn2binpad(w, wBytes.data(), static_cast<int>(wBytes.size())) == ScalarSize;

    std::optional<std::vector<uint8_t>> secret;
    if (encoded) {
        std::vector<uint8_t> transcript;
        // Eight 8-byte length prefixes, the two identities, five points and w.
        transcript.reserve(8 * 8 + 2 * Spake2::ID_A.size() + 5 * PointSize + ScalarSize);
        const auto text = [](std::string_view s) {
            return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        };
        appendLV(transcript, text(Spake2::ID_A));
        appendLV(transcript, text(Spake2::ID_B));
        appendLV(transcript, mBytes);
        appendLV(transcript, nBytes);
        appendLV(transcript, xBytes);
        appendLV(transcript, yBytes);
        appendLV(transcript, kBytes);
        appendLV(transcript, wBytes);

        std::vector<uint8_t> digest(SecretSize, 0);
        unsigned int digestLength = 0;
        if (EVP_Digest(transcript.data(), transcript.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) == 1
            && digestLength == SecretSize)
            secret = std::move(digest);
        // The transcript holds K and w, so it is overwritten before its memory is released.
        OPENSSL_cleanse(transcript.data(), transcript.size());
    }
    // Cleansed on every path; the M, N, X and Y encodings are public.
    OPENSSL_cleanse(kBytes.data(), kBytes.size());
    OPENSSL_cleanse(wBytes.data(), wBytes.size());
    return secret;
}

} // namespace

// Created by buildState and not changed afterwards; the const members only read it.
struct Spake2::Impl {
    Role role = Role::Master;
    GroupPtr group;
    BnCtxPtr ctx;
    BnPtr order;
    PointPtr M;
    PointPtr N;
    SecretBnPtr w;
    SecretBnPtr x;
    PointPtr element;
};

namespace {

// Builds a complete state or throws with the failed step; the partly built state is freed (w and x
// cleared) on the way out. A given scalar replaces the random draw (known-answer runs only).
std::unique_ptr<Spake2::Impl> buildState(std::string_view password, Spake2::Role role,
                                         std::span<const uint8_t> fixedScalar = {})
{
    auto state = std::make_unique<Spake2::Impl>();
    state->role = role;
    // P-256 with cofactor 1, which computeSecret relies on.
    state->group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    state->ctx.reset(BN_CTX_new());
    if (!state->group || !state->ctx)
        throw std::runtime_error("Spake2: failed to init P-256 group/ctx");
    const EC_GROUP* group = state->group.get();
    BN_CTX* ctx = state->ctx.get();

    state->order.reset(BN_new());
    if (!state->order || EC_GROUP_get_order(group, state->order.get(), ctx) != 1)
        throw std::runtime_error("Spake2: failed to get group order");

    state->M = pointFromHex(group, M_HEX, ctx);
    state->N = pointFromHex(group, N_HEX, ctx);
    if (!state->M || !state->N)
        throw std::runtime_error("Spake2: failed to load M/N");

    state->w = deriveW(password, state->order.get(), ctx);
    if (!state->w)
        throw std::runtime_error("Spake2: failed to derive w");

    state->x.reset(BN_new());
    BIGNUM* x = state->x.get();
    bool drawn = false;
    if (x) {
        BN_set_flags(x, BN_FLG_CONSTTIME);
        // The random draw lies in [0, order). A fixed scalar must be below the order, and zero is
        // refused in both cases below.
        if (fixedScalar.empty())
            drawn = BN_priv_rand_range_ex(x, state->order.get(), 0, ctx) == 1;
        else
            drawn = BN_bin2bn(fixedScalar.data(), static_cast<int>(fixedScalar.size()), x)
                    && BN_cmp(x, state->order.get()) < 0;
    }
    if (!drawn || BN_is_zero(x))
        throw std::runtime_error("Spake2: failed to generate random scalar");

    state->element.reset(EC_POINT_new(group));
    // EC_POINT_mul computes x*G + w*blind in one call, with Master blinding by M and Target by N.
    const EC_POINT* blind = role == Spake2::Role::Master ? state->M.get() : state->N.get();
    if (!state->element || EC_POINT_mul(group, state->element.get(), x, blind, state->w.get(), ctx) != 1)
        throw std::runtime_error("Spake2: failed to compute element");
    return state;
}

std::string elementHex(const Spake2::Impl& state)
{
    std::array<uint8_t, PointSize> encoded{};
    if (!encodePoint(state.group.get(), state.element.get(), state.ctx.get(), encoded))
        return {};
    return toHex(encoded);
}

std::vector<uint8_t> sharedSecret(const Spake2::Impl& state, const std::string& peerElementHex)
{
    std::vector<uint8_t> bytes;
    // Requires exactly 130 hex characters, i.e. 65 bytes.
    if (!fromHex(peerElementHex, bytes) || bytes.size() != PointSize) {
        spdlog::warn("Spake2: peer element wrong size/format");
        return {};
    }
    const EC_GROUP* group = state.group.get();
    BN_CTX* ctx = state.ctx.get();
    SecretPointPtr peer(EC_POINT_new(group));
    if (!peer)
        return {};
    // Only the uncompressed form is ever sent; the decoder would also take the hybrid forms 0x06/0x07.
    if (bytes[0] != POINT_CONVERSION_UNCOMPRESSED
        || EC_POINT_oct2point(group, peer.get(), bytes.data(), bytes.size(), ctx) != 1
        || EC_POINT_is_on_curve(group, peer.get(), ctx) != 1) {
        spdlog::warn("Spake2: peer element is not a valid curve point");
        return {};
    }
    // Any failure inside yields nullopt and one error line here.
    auto secret = computeSecret(group, ctx, state.M.get(), state.N.get(), state.role, state.x.get(), state.w.get(),
                                state.element.get(), peer.get());
    if (!secret) {
        spdlog::error("Spake2: shared-secret computation failed");
        return {};
    }
    return std::move(*secret);
}

} // namespace

// buildState either returns a complete Impl or throws, so impl is never null in the members below.
Spake2::Spake2(const std::string& password, Role role)
    : impl(buildState(password, role))
{
}

Spake2::~Spake2() = default;

std::string Spake2::ourElementHex() const
{
    return elementHex(*impl);
}

std::vector<uint8_t> Spake2::computeSharedSecret(const std::string& peerElementHex) const
{
    return sharedSecret(*impl, peerElementHex);
}

// Builds both roles with the given 32-byte scalars, exchanges their elements and computes both
// secrets. Any size mismatch, throw or empty result gives nullopt.
std::optional<Spake2KnownAnswer> spake2RunWithScalars(const std::string& password,
                                                      std::span<const uint8_t> masterScalar,
                                                      std::span<const uint8_t> targetScalar)
{
    if (masterScalar.size() != ScalarSize || targetScalar.size() != ScalarSize)
        return std::nullopt;
    std::unique_ptr<Spake2::Impl> master, target;
    try {
        master = buildState(password, Spake2::Role::Master, masterScalar);
        target = buildState(password, Spake2::Role::Target, targetScalar);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    Spake2KnownAnswer run;
    run.masterElementHex = elementHex(*master);
    run.targetElementHex = elementHex(*target);
    if (run.masterElementHex.empty() || run.targetElementHex.empty())
        return std::nullopt;
    run.masterSecret = sharedSecret(*master, run.targetElementHex);
    run.targetSecret = sharedSecret(*target, run.masterElementHex);
    if (run.masterSecret.empty() || run.targetSecret.empty())
        return std::nullopt;
    return run;
}

bool Spake2::selfTest()
{
    const auto run = spake2RunWithScalars(std::string(SelfTestPassword), SelfTestMasterScalar, SelfTestTargetScalar);
    // Requires both roles to agree and their common secret to match the stored hex value.
    const bool passed = run && run->masterSecret == run->targetSecret && toHex(run->masterSecret) == SelfTestDigest;
    if (!passed)
        spdlog::error("Spake2::selfTest FAILED — SPAKE2 build does not match the reference vector");
    return passed;
}

} // namespace kivanto
