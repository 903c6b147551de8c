/*
 * Tests how P2PMessageAssembler splits a message into SCTP-sized pieces and how it reassembles
 * received pieces. Each piece starts with one P2PMessageKind byte: More marks every piece but the
 * final one, Last ends a message, and Ping or Goodbye stand alone. The split test checks piece
 * sizes and kinds, then feeds the pieces back through feed and takeMessage. The script test feeds
 * hand-built pieces one by one and checks every Result, including Invalid, TooLarge and how the
 * assembler recovers from each.
 */
#include "network/transport/P2PMessageAssembler.h"
#include "core/Limits.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace kivanto {
namespace {

using Result = P2PMessageAssembler::Result;

QByteArray piece(P2PMessageKind kind, const QByteArray& payload)
{
    // A piece is its kind byte followed by its payload, so even an empty payload gives a one-byte
    // piece.
    return QByteArray(1, char(kind)) + payload;
}

QByteArray filled(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // Uses a varying pattern (seed, seed+7, seed+14, … wrapping in char) instead of a constant
        // fill, so the reassembly comparison depends on the bytes arriving in order.
        bytes[i] = char(seed + i * 7);
    }
    return bytes;
}

// What the sender puts on the wire for one message.
std::vector<QByteArray> splitToPieces(const QByteArray& message)
{
    std::vector<QByteArray> pieces;
    // Each callback invocation is recorded as one received piece with the kind byte first, which
    // is the form feed takes.
    P2PMessageAssembler::split(reinterpret_cast<const std::uint8_t*>(message.constData()), std::size_t(message.size()),
                               [&](P2PMessageKind kind, const std::uint8_t* data, std::size_t size) {
                                   pieces.push_back(
                                       piece(kind, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))));
                                   return true;
                               });
    return pieces;
}

struct SplitCase {
    const char* name;
    qsizetype size;
    std::vector<qsizetype> pieceSizes; // SCTP message sizes, kind byte included
};

void PrintTo(const SplitCase& value, std::ostream* os)
{
    *os << value.name;
}

class P2PMessageSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(P2PMessageSplitTest, PiecesStayWithinTheSctpLimitAndReassembleExactly)
{
    const SplitCase& c = GetParam();
    const QByteArray message = filled(c.size, 3);
    const auto pieces = splitToPieces(message);

    std::vector<qsizetype> sizes;
    for (const QByteArray& p : pieces) {
        sizes.push_back(p.size());
        // Every piece, kind byte included, has to fit within MaxSctpMessageSize.
        EXPECT_LE(std::size_t(p.size()), P2PMessageAssembler::MaxSctpMessageSize);
    }
    EXPECT_EQ(sizes, c.pieceSizes);
    // pieceCount must predict the number of pieces without performing the split.
    EXPECT_EQ(P2PMessageAssembler::pieceCount(std::size_t(c.size)), c.pieceSizes.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Only the final piece is Last and every earlier one is More, which is how the receiver
        // knows the message continues.
        EXPECT_EQ(pieces[i][0], char(i + 1 == pieces.size() ? P2PMessageKind::Last : P2PMessageKind::More));
    }

    // Every case must come back as Message, so this test assumes MaxMessageBytes admits 131071
    // bytes, the largest case.
    P2PMessageAssembler assembler(MaxMessageBytes);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Result result =
            assembler.feed(reinterpret_cast<const std::uint8_t*>(pieces[i].constData()), std::size_t(pieces[i].size()));
        EXPECT_EQ(result, i + 1 == pieces.size() ? Result::Message : Result::Incomplete) << "piece " << i;
    }
    EXPECT_EQ(assembler.takeMessage(), message);
}

// A full piece is 65536 bytes: one kind byte plus 65535 payload bytes. For example, 65537 bytes
// splits as 65535 + 2, giving pieces of 65536 and 3 bytes. An empty message still needs one Last
// piece of 1 byte.
INSTANTIATE_TEST_SUITE_P(Sizes, P2PMessageSplitTest,
                         testing::ValuesIn(std::vector<SplitCase>{
                             {"Empty", 0, {1}},
                             {"OneByte", 1, {2}},
                             {"LargestSinglePiece", 65535, {65536}},
                             {"OneOverASinglePiece", 65536, {65536, 2}},
                             {"SixtyFourKiBPlusOne", 65537, {65536, 3}},
                             {"TwoFullPieces", 131070, {65536, 65536}},
                             {"TwoFullPiecesPlusOne", 131071, {65536, 65536, 2}},
                         }),
                         [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// A script of received SCTP messages and what each one yields.
struct Step {
    QByteArray sctpMessage;
    Result expected;
    QByteArray message; // checked when expected is Message
};

struct AssemblyCase {
    const char* name;
    // The largest assembled message size in bytes, passed to the assembler's constructor.
    std::uint64_t limit;
    std::vector<Step> steps;
};

void PrintTo(const AssemblyCase& value, std::ostream* os)
{
    *os << value.name;
}

class P2PMessageAssemblyTest : public testing::TestWithParam<AssemblyCase> {};

TEST_P(P2PMessageAssemblyTest, FollowsTheScript)
{
    const AssemblyCase& c = GetParam();
    P2PMessageAssembler assembler(c.limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        const Result result = assembler.feed(reinterpret_cast<const std::uint8_t*>(step.sctpMessage.constData()),
                                             std::size_t(step.sctpMessage.size()));
        // ASSERT stops the script at the first wrong result, because each later step depends on
        // the state the earlier steps leave.
        ASSERT_EQ(result, step.expected);
        // The message is taken right after its Message result and before the next feed.
        if (result == Result::Message) {
            EXPECT_EQ(assembler.takeMessage(), step.message);
        }
    }
}

// A and B are five bytes each, and the limit cases rely on that. With limit 10, A+B comes to
// exactly 10 and is delivered. With limit 9, the second piece brings the total to 10 and gives
// TooLarge once; the pieces after it, up to and including that message's Last, give Incomplete,
// and the next Last A is delivered alone. With limit 4, a single five-byte Last piece is TooLarge,
// and since it already ended its message, nothing is left to skip.
const QByteArray A = "alpha";
// In ThreePieces, an empty More piece between A and B adds no bytes but keeps the message open.
const QByteArray B = "bravo";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Scripts, P2PMessageAssemblyTest,
    testing::ValuesIn(std::vector<AssemblyCase>{
        {"EmptyMessage", 100, {{piece(P2PMessageKind::Last, {}), Result::Message, QByteArray()}}},
        {"ThreePieces",
         100,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {piece(P2PMessageKind::More, {}), Result::Incomplete, {}},
          {piece(P2PMessageKind::Last, B), Result::Message, A + B}}},
        // Keep-alive traffic between pieces leaves the message in progress alone.
        {"PingAndGoodbyeBetweenPieces",
         100,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {piece(P2PMessageKind::Ping, {}), Result::Ping, {}},
          {piece(P2PMessageKind::Goodbye, {}), Result::Goodbye, {}},
          {piece(P2PMessageKind::Last, B), Result::Message, A + B}}},
        {"PingWithPayloadIsInvalid", 100, {{piece(P2PMessageKind::Ping, A), Result::Invalid, {}}}},
        // A malformed piece drops the message in progress; the next message starts clean.
        {"UnknownKindDropsTheMessageInProgress",
         100,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {QByteArray("\x04junk", 5), Result::Invalid, {}},
          {piece(P2PMessageKind::Last, B), Result::Message, B}}},
        {"EmptySctpMessageDropsTheMessageInProgress",
         100,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {QByteArray(), Result::Invalid, {}},
          {piece(P2PMessageKind::Last, B), Result::Message, B}}},
        {"ExactlyAtTheLimit",
         10,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {piece(P2PMessageKind::Last, B), Result::Message, A + B}}},
        // One byte over: reported once, the rest of that message skipped, the next one delivered.
        {"OverTheLimitIsSkippedUpToItsLastPiece",
         9,
         {{piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {piece(P2PMessageKind::More, B), Result::TooLarge, {}},
          {piece(P2PMessageKind::More, A), Result::Incomplete, {}},
          {piece(P2PMessageKind::Last, B), Result::Incomplete, {}},
          {piece(P2PMessageKind::Last, A), Result::Message, A}}},
        {"SinglePieceOverTheLimit",
         4,
         {{piece(P2PMessageKind::Last, A), Result::TooLarge, {}},
          {piece(P2PMessageKind::Last, "abcd"), Result::Message, "abcd"}}},
    }),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return std::string(info.param.name); });
// clang-format on

} // namespace
} // namespace kivanto
