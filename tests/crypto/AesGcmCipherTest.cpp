/*
 * Tests the AES-GCM message cipher that a Master and a Target share: known answers from stored
 * vectors, round trips in both directions, refusal of messages from mismatched sessions, the
 * 24-byte header layout, tampering, the replay window, nonce construction, constructor size checks
 * and concurrent encryption. CipherInputs builds matching ciphers from one fixed key, IV, session
 * id and SPAKE2 secret, and each mismatch case copies it with one input altered. A failed decrypt
 * shows up as an empty plaintext together with the log lines that a LogCapture collects while it
 * lives, so each check opens its own capture just before the call it watches.
 */
#include "crypto/AesGcmCipher.h"

#include "CryptoTestData.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace kivanto {
namespace {

using test::bytesOf;
using test::hex;
using test::LogCapture;
using test::unhex;
using Role = AesGcmCipher::Role;

// Inputs shared by both ends of a test session; make builds a cipher from them, so two objects
// built from equal inputs with opposite roles can open each other's messages.
struct CipherInputs {
    std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<uint8_t> iv = unhex("a0a1a2a3a4a5a6a7a8a9aaab");
    std::string sessionId = "session-1";
    // Thirty-two bytes of 0x5a; mismatch cases flip the low bit of its last byte or clear it.
    std::vector<uint8_t> spake2Secret = std::vector<uint8_t>(32, 0x5a);

    std::unique_ptr<AesGcmCipher> make(Role role) const
    {
        return std::make_unique<AesGcmCipher>(key, iv, sessionId, role, spake2Secret);
    }
};

// Reads the message's leading eight bytes as a little-endian counter: 01 followed by seven zero
// bytes gives 1, and 00 01 followed by six zero bytes gives 256. at() throws if the message is
// shorter than eight bytes.
uint64_t counterOf(const std::vector<uint8_t>& message)
{
    uint64_t counter = 0;
    for (int i = 0; i < 8; ++i)
        counter |= uint64_t(message.at(i)) << (8 * i);
    return counter;
}

// Fixed start of the tag-failure error; tests append the counter and "): " to check which message
// was refused.
const std::string kTagFailure = "AesGcmCipher::decrypt: authentication tag verification failed (counter=";

// ---- Known answers computed by tests/crypto/generate_vectors.py with python3-cryptography (its AES-GCM
// is first checked there against the published GCM test cases).

TEST(AesGcmCipher, MatchesIndependentlyComputedMessages)
{
    const auto data = test::loadVectors("aes_gcm_vectors.json");
    // The direction labels stored in the vector file must equal the cipher's constants, otherwise
    // every message below would differ for a reason the vectors cannot show.
    ASSERT_EQ(data.at("label_m2t"), AesGcmCipher::LABEL_M2T);
    ASSERT_EQ(data.at("label_t2m"), AesGcmCipher::LABEL_T2M);
    for (const auto& v : data.at("vectors")) {
        SCOPED_TRACE(v.at("name").get<std::string>());
        const auto key = unhex(v.at("aes_key").get<std::string>());
        const auto iv = unhex(v.at("base_iv").get<std::string>());
        const auto sessionId = v.at("session_id").get<std::string>();
        const auto secret = unhex(v.at("spake2_secret").get<std::string>());
        // Both ends are fresh, so the Master's first encrypt uses counter 0, and the master
        // vectors must be listed in counter order.
        AesGcmCipher master(key, iv, sessionId, Role::Master, secret);
        AesGcmCipher target(key, iv, sessionId, Role::Target, secret);

        // What the Master sends, byte for byte, in counter order from 0.
        for (const auto& m : v.at("master_messages")) {
            SCOPED_TRACE("master counter " + std::to_string(m.at("counter").get<uint64_t>()));
            const auto plaintext = unhex(m.at("plaintext").get<std::string>());
            EXPECT_EQ(hex(master.encrypt(plaintext)), m.at("message"));
        }
        // The Target's messages, counters spread over all eight nonce bytes, open on the Master; the
        // Target's own first two messages are the vectors with counters 0 and 1.
        const auto& targetMessages = v.at("target_messages");
        // Only the first two Target vectors can be reproduced by encrypting, because a fresh
        // sender's counters start at 0 and rise by one; the rest are only opened.
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(hex(target.encrypt(unhex(targetMessages[i].at("plaintext").get<std::string>()))),
                      targetMessages[i].at("message"));
        LogCapture log;
        for (const auto& m : targetMessages) {
            SCOPED_TRACE("target counter " + std::to_string(m.at("counter").get<uint64_t>()));
            const auto message = unhex(m.at("message").get<std::string>());
            // The Master opens every Target vector, including the two the Target has just sealed,
            // because it keeps its own replay state.
            EXPECT_EQ(hex(master.decrypt(message)), m.at("plaintext"));
        }
        // Any log line here would mean a vector was refused or flagged.
        EXPECT_TRUE(log.lines().empty());
    }
}

// ---- Both directions and mismatched sessions

TEST(AesGcmCipher, MasterAndTargetOpenEachOthersMessages)
{
    const CipherInputs inputs;
    const auto master = inputs.make(Role::Master);
    const auto target = inputs.make(Role::Target);
    // The texts cover a one-byte payload and a 70000-byte payload; each turn of the loop uses the
    // next counter in each direction.
    for (const std::string& text : {std::string("hello target"), std::string("x"), std::string(70000, 'v')}) {
        EXPECT_EQ(target->decrypt(master->encrypt(bytesOf(text))), bytesOf(text));
        EXPECT_EQ(master->decrypt(target->encrypt(bytesOf(text))), bytesOf(text));
    }
    // A message comes back on its sender only if the directions were mixed up.
    LogCapture log;
    // The Master refuses its own message because each role seals for one direction and opens the
    // other; the result is empty and a tag failure is logged.
    EXPECT_TRUE(master->decrypt(master->encrypt(bytesOf("echo"))).empty());
    EXPECT_TRUE(log.mentions(kTagFailure));
}

// One way the receiver's setup can differ from the sender's: the receiver starts from default
// CipherInputs and gets one change.
struct Mismatch {
    const char* name;
    CipherInputs receiver;
    Role receiverRole;
};

std::vector<Mismatch> mismatches()
{
    std::vector<Mismatch> cases;
    // All inputs are equal, but the receiver takes the Master role, like the sender.
    cases.push_back({"same role on both sides", {}, Role::Master});
    cases.push_back({"other session id", {}, Role::Target});
    cases.back().receiver.sessionId = "session-2";
    cases.push_back({"other SPAKE2 secret", {}, Role::Target});
    // Flipping one bit of the secret is enough to make every message fail.
    cases.back().receiver.spake2Secret[31] ^= 1;
    cases.push_back({"SPAKE2 secret on the sender only", {}, Role::Target});
    // The receiver is built with an empty secret while the sender keeps its 32 bytes.
    cases.back().receiver.spake2Secret.clear();
    cases.push_back({"other key", {}, Role::Target});
    cases.back().receiver.key[0] ^= 1;
    cases.push_back({"other base IV", {}, Role::Target});
    cases.back().receiver.iv[11] ^= 1;
    return cases;
}

TEST(AesGcmCipher, MismatchedSessionsFailEveryMessage)
{
    const CipherInputs senderInputs;
    for (const Mismatch& c : mismatches()) {
        SCOPED_TRACE(c.name);
        // A fresh sender for each case, so its three messages carry counters 0, 1 and 2, which is
        // why the expected log text names i.
        const auto sender = senderInputs.make(Role::Master);
        const auto receiver = c.receiver.make(c.receiverRole);
        for (int i = 0; i < 3; ++i) {
            LogCapture log;
            EXPECT_TRUE(receiver->decrypt(sender->encrypt(bytesOf("payload"))).empty());
            const auto lines = log.lines();
            // Exactly one error line per refused message; rfind from position 0 checks that the
            // text starts with the prefix and the counter.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, spdlog::level::err);
            EXPECT_EQ(lines[0].text.rfind(kTagFailure + std::to_string(i) + "): ", 0), 0u) << lines[0].text;
        }
    }
}

// ---- Message layout

TEST(AesGcmCipher, FirstMessageCarriesCounterZeroAndIs24BytesLonger)
{
    const CipherInputs inputs;
    const auto sender = inputs.make(Role::Master);
    const auto first = sender->encrypt(bytesOf("twelve bytes"));
    // Twelve plaintext bytes plus a 24-byte header made of an 8-byte counter and a 16-byte tag, so
    // the ciphertext is as long as the plaintext.
    ASSERT_EQ(first.size(), 12u + 24u);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8), std::vector<uint8_t>(8, 0));
    // The second message from the same sender carries counter 1.
    EXPECT_EQ(counterOf(sender->encrypt(bytesOf("next"))), 1u);
}

TEST(AesGcmCipher, EmptyPlaintextIsAcceptedAndAdvancesTheReplayState)
{
    const CipherInputs inputs;
    const auto sender = inputs.make(Role::Master);
    const auto receiver = inputs.make(Role::Target);
    // The pointer-and-length overload with null and zero gives a message that is only the header.
    const auto message = sender->encrypt(nullptr, 0);
    ASSERT_EQ(message.size(), 24u);

    LogCapture log;
    // An accepted empty plaintext and a refusal both return an empty vector, so only the log tells
    // them apart.
    EXPECT_TRUE(receiver->decrypt(message).empty());
    EXPECT_TRUE(log.lines().empty()) << "an empty plaintext is not a failure";
    // Delivering the same message again is refused as a replay, which shows that the first
    // delivery recorded counter 0 as the highest accepted.
    EXPECT_TRUE(receiver->decrypt(message).empty());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AesGcmCipher::decrypt: replay detected (counter=0, max=0)"));
}

TEST(AesGcmCipher, RefusesMessagesShorterThanTheHeader)
{
    const CipherInputs inputs;
    const auto sender = inputs.make(Role::Master);
    const auto receiver = inputs.make(Role::Target);
    const auto message = sender->encrypt(nullptr, 0);
    // Every prefix shorter than the 24-byte header is refused with its own length in the error,
    // down to length 0.
    for (const std::size_t length : {23, 8, 1, 0}) {
        SCOPED_TRACE(length);
        LogCapture log;
        EXPECT_TRUE(receiver->decrypt(message.data(), length).empty());
        EXPECT_TRUE(log.contains(spdlog::level::err, "AesGcmCipher::decrypt: message too short ("
                                                         + std::to_string(length) + " bytes, minimum 24)"));
    }
    // An empty span is refused in the same way.
    EXPECT_TRUE(receiver->decrypt(std::span<const uint8_t>()).empty());
    LogCapture log;
    // The full message still opens with no log line, so none of the refused prefixes recorded
    // counter 0.
    EXPECT_TRUE(receiver->decrypt(message).empty());
    EXPECT_TRUE(log.lines().empty()) << "the refused prefixes left the receiver untouched";
}

TEST(AesGcmCipher, FlippedBitsFailAndLeaveTheGenuineMessageAcceptable)
{
    // Each flip alters one bit at a byte offset: offsets 0 to 7 hit the counter, 8 to 23 the tag,
    // and 24 onward the 16-byte ciphertext.
    struct Flip {
        const char* name;
        std::size_t byte;
        uint8_t mask;
    };
    // clang-format off
    const Flip flips[] = {
        {"counter low bit", 0, 0x01},  {"counter high byte", 7, 0x80}, {"first tag byte", 8, 0x01},
        {"last tag byte", 23, 0x80},   {"first ciphertext byte", 24, 0x01}, {"last ciphertext byte", 24 + 15, 0x40},
    };
    // clang-format on
    const CipherInputs inputs;
    for (const Flip& f : flips) {
        SCOPED_TRACE(f.name);
        // A new sender and receiver for each flip, so the genuine message always carries counter
        // 0.
        const auto sender = inputs.make(Role::Master);
        const auto receiver = inputs.make(Role::Target);
        const auto genuine = sender->encrypt(bytesOf("sixteen byte msg"));
        auto forged = genuine;
        forged[f.byte] ^= f.mask;
        {
            LogCapture log;
            EXPECT_TRUE(receiver->decrypt(forged).empty());
            // The error names the counter as read from the forged bytes: 1 for the low-bit flip,
            // and 9223372036854775808 when the top bit of byte 7 is set.
            EXPECT_TRUE(log.mentions(kTagFailure + std::to_string(counterOf(forged)) + "): "));
        }
        // The genuine message is still accepted after the forgery, so a failed tag leaves the
        // replay state as it was.
        EXPECT_EQ(receiver->decrypt(genuine), bytesOf("sixteen byte msg"));
    }
}

TEST(AesGcmCipher, ForgedMessagesDoNotMoveTheReplayWindow)
{
    const CipherInputs inputs;
    const auto sender = inputs.make(Role::Master);
    const auto receiver = inputs.make(Role::Target);
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < 3; ++i)
        messages.push_back(sender->encrypt(bytesOf("m" + std::to_string(i))));
    ASSERT_FALSE(receiver->decrypt(messages[0]).empty());

    // A forgery far ahead must not slide the window past the genuine messages still in flight.
    auto farAhead = messages[2];
    // Byte 5 lies inside the counter, so message 2's counter becomes 0x7f0000000002, far beyond
    // the window, while its tag no longer matches.
    farAhead[5] = 0x7f;
    EXPECT_TRUE(receiver->decrypt(farAhead).empty());
    // Both genuine messages still open; had the forgery moved the highest counter, they would now
    // lie below the window.
    EXPECT_EQ(receiver->decrypt(messages[2]), bytesOf("m2"));
    EXPECT_EQ(receiver->decrypt(messages[1]), bytesOf("m1"));
}

// ---- Replay window

// Messages 0..N-1 of one sender, made once for all window cases.
class ReplayWindow : public ::testing::Test {
protected:
    // Counters 0 to 10000; the highest counter any window case uses is 10000.
    static constexpr uint64_t MessageCount = 10001;

    // Encrypts every message once for the whole suite. Message i carries counter i because the
    // sender starts fresh and encrypts in order. Each test builds its own receiver from the same
    // inputs.
    static void SetUpTestSuite()
    {
        sender = inputs.make(Role::Master);
        for (uint64_t i = 0; i < MessageCount; ++i)
            messages.push_back(sender->encrypt(bytesOf("#" + std::to_string(i))));
    }
    static void TearDownTestSuite()
    {
        messages.clear();
        sender.reset();
    }

    static inline const CipherInputs inputs;
    static inline std::unique_ptr<AesGcmCipher> sender;
    static inline std::vector<std::vector<uint8_t>> messages;
};

// One message handed to the receiver, and whether it must open.
struct Delivery {
    uint64_t counter;
    bool accepted;
    uint64_t maxWhenRefused = 0; // the highest accepted counter the replay warning must name
};

struct WindowCase {
    const char* name;
    std::vector<Delivery> deliveries;
};

// clang-format off
const WindowCase kWindowCases[] = {
    // in order, with gaps
    {"rising with gaps", {{0, true}, {5, true}, {9, true}}},
    {"first message may carry any counter", {{7, true}, {8, true}}},
    // out of order inside the window
    {"late message inside the window", {{0, true}, {2, true}, {1, true}}},
    {"reverse order", {{3, true}, {2, true}, {1, true}, {0, true}}},
    {"oldest counter the window holds", {{5000, true}, {904, true}}},
    // replays
    {"same counter twice", {{4, true}, {4, false, 4}}},
    {"late message replayed", {{0, true}, {2, true}, {1, true}, {1, false, 2}, {0, false, 2}}},
    {"replay of the highest after late ones", {{10, true}, {9, true}, {10, false, 10}}},
    // too old
    {"one below the window", {{5000, true}, {903, false, 5000}, {904, true}}},
    {"window slides with the highest", {{100, true}, {4196, true}, {99, false, 4196}, {100, false, 4196}, {101, true}}},
    {"jump past the whole window", {{1, true}, {10000, true}, {1, false, 10000}, {5903, false, 10000}, {5904, true}}},
    {"slide by a partial word", {{0, true}, {63, true}, {1, true}, {130, true}, {64, true}, {63, false, 130},
                                 {1, false, 130}, {0, false, 130}, {2, true}}},
};
// clang-format on

TEST_F(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow)
{
    // The cases fix the window as the highest accepted counter and the 4096 counters below it:
    // after 5000 is accepted, 904 (5000 minus 4096) still opens and 903 is refused; after 4196,
    // counter 100 is refused as a replay and 99 as too old.
    for (const WindowCase& c : kWindowCases) {
        SCOPED_TRACE(c.name);
        // A fresh receiver for each case, so no replay state carries over between cases.
        const auto receiver = inputs.make(Role::Target);
        for (const Delivery& d : c.deliveries) {
            SCOPED_TRACE("counter " + std::to_string(d.counter));
            LogCapture log;
            const auto plaintext = receiver->decrypt(messages.at(d.counter));
            if (d.accepted) {
                EXPECT_EQ(plaintext, bytesOf("#" + std::to_string(d.counter)));
                // An accepted message logs nothing.
                EXPECT_TRUE(log.lines().empty());
            } else {
                EXPECT_TRUE(plaintext.empty());
                const auto lines = log.lines();
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].level, spdlog::level::warn);
                // A refusal, whether it is a replay or a counter that is too old, logs one warning
                // that names the counter and the highest accepted counter.
                EXPECT_EQ(lines[0].text, "AesGcmCipher::decrypt: replay detected (counter=" + std::to_string(d.counter)
                                             + ", max=" + std::to_string(d.maxWhenRefused) + ")");
            }
        }
    }
}

TEST_F(ReplayWindow, EveryCounterOfAShuffledStreamIsAcceptedExactlyOnce)
{
    // Deliver 0..4999 in a scrambled order whose lateness stays below the window, each twice.
    const auto receiver = inputs.make(Role::Target);
    std::vector<uint64_t> order;
    // Within each block of 1000, (i * 617) % 1000 visits every residue exactly once because 617
    // shares no factor with 1000; block 0 begins 0, 617, 234, 851. No message arrives more than
    // 999 counters behind a higher one, well inside the window.
    for (uint64_t block = 0; block < 5000; block += 1000)
        for (uint64_t i = 0; i < 1000; ++i)
            order.push_back(block + (i * 617) % 1000);
    std::set<uint64_t> accepted;
    for (const uint64_t counter : order) {
        EXPECT_FALSE(receiver->decrypt(messages.at(counter)).empty()) << counter;
        // Each counter is delivered twice in a row: the first delivery opens and the second must
        // be refused.
        EXPECT_TRUE(receiver->decrypt(messages.at(counter)).empty()) << counter;
        accepted.insert(counter);
    }
    EXPECT_EQ(accepted.size(), 5000u);
}

// ---- Nonce

TEST(AesGcmCipher, NonceXorsTheCounterIntoTheFirstEightIvBytes)
{
    // Each case XORs the counter's little-endian bytes into IV bytes 0 to 7 and leaves bytes 8 to
    // 11 unchanged: counter 1 turns the first byte 0f into 0e, and counter 256 turns the second
    // byte 1e into 1f.
    const std::vector<uint8_t> iv = unhex("0f1e2d3c4b5a69788796a5b4");
    struct NonceCase {
        uint64_t counter;
        const char* nonce;
    };
    // clang-format off
    const NonceCase cases[] = {
        {0, "0f1e2d3c4b5a69788796a5b4"},
        {1, "0e1e2d3c4b5a69788796a5b4"},
        {256, "0f1f2d3c4b5a69788796a5b4"},
        {0x0102030405060708, "07192b394f596b798796a5b4"},
        {0xffffffffffffffff, "f0e1d2c3b4a596878796a5b4"},
    };
    // clang-format on
    for (const NonceCase& c : cases) {
        SCOPED_TRACE(c.counter);
        // The buffer is filled with 0xcc, so any byte that computeNonce leaves unwritten would
        // show in the hex.
        std::vector<uint8_t> nonce(12, 0xcc);
        AesGcmCipher::computeNonce(iv, c.counter, nonce.data());
        EXPECT_EQ(hex(nonce), c.nonce);
    }
}

// ---- Construction

TEST(AesGcmCipher, RefusesBadKeyAndIvSizes)
{
    struct SizeCase {
        std::size_t keySize;
        std::size_t ivSize;
        const char* error;
    };
    // clang-format off
    const SizeCase cases[] = {
        {31, 12, "AesGcmCipher: key must be exactly 32 bytes, got 31"},
        {0, 12, "AesGcmCipher: key must be exactly 32 bytes, got 0"},
        {33, 16, "AesGcmCipher: key must be exactly 32 bytes, got 33"},
        {32, 16, "AesGcmCipher: base IV must be exactly 12 bytes, got 16"},
        {32, 0, "AesGcmCipher: base IV must be exactly 12 bytes, got 0"},
    };
    // clang-format on
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            // Each bad size must throw std::runtime_error with the exact message; when both the
            // key (33 bytes) and the IV (16 bytes) are wrong, the key error is reported.
            AesGcmCipher cipher(std::vector<uint8_t>(c.keySize, 1), std::vector<uint8_t>(c.ivSize, 2), "s",
                                Role::Master, {});
            // Reached only if the constructor returned instead of throwing.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// ---- Threads

TEST(AesGcmCipher, ConcurrentEncryptNeverSharesACounter)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 1000; // total stays inside the receiver's window whatever the interleaving
    const CipherInputs inputs;
    // The Target sends here and the Master receives, the reverse of most tests above.
    const auto sender = inputs.make(Role::Target);
    const auto receiver = inputs.make(Role::Master);

    std::vector<std::vector<std::vector<uint8_t>>> sent(Threads);
    {
        // The jthreads join when this block ends, so every sent vector is complete before it is
        // read; each thread appends only to its own sent[t].
        std::vector<std::jthread> workers;
        for (int t = 0; t < Threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i)
                    sent[t].push_back(sender->encrypt(bytesOf(std::to_string(t) + ":" + std::to_string(i))));
            });
    }

    std::set<uint64_t> counters;
    for (const auto& perThread : sent)
        for (const auto& message : perThread)
            counters.insert(counterOf(message));
    // 4000 distinct counters whose largest is 3999 must be exactly 0 to 3999, so no counter was
    // reused or skipped. That total stays inside the window, so any delivery order can open all of
    // them.
    ASSERT_EQ(counters.size(), std::size_t(Threads * PerThread)) << "a counter was used twice";
    EXPECT_EQ(*counters.rbegin(), uint64_t(Threads * PerThread - 1));

    // Interleaved as two unordered channels would deliver them: every message still opens once.
    for (int i = 0; i < PerThread; ++i)
        for (int t = 0; t < Threads; ++t)
            EXPECT_EQ(receiver->decrypt(sent[t][i]), bytesOf(std::to_string(t) + ":" + std::to_string(i)));
}

} // namespace
} // namespace kivanto
