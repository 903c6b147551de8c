/*
 * Tests InputEvent's binary form. serialize and deserialize are each checked against hand-built
 * byte rows, and short, null or unknown-type input must raise runtime_error with its exact text.
 * Helpers build events with a fixed timestamp and fixed coordinates, so rows differ only in type,
 * button, wheel or key fields. The tests also check the defaults, which bytes parsing ignores, and
 * that the event travels inside a QVariant.
 */
#include "core/InputEvent.h"

#include <gtest/gtest.h>

#include <QMetaType>
#include <QVariant>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivanto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the byte groups in the order given, so a row reads field by field.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// timestamp_ms 0x0102030405060708, little-endian
const Bytes Stamp{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
// 0.25 and 0.75 as IEEE 754 binary64, little-endian
const Bytes Quarter{0, 0, 0, 0, 0, 0, 0xD0, 0x3F};
const Bytes ThreeQuarters{0, 0, 0, 0, 0, 0, 0xE8, 0x3F};

// Returns the runtime_error text, or "(no error)", so a row that should fail gives a readable
// mismatch. Exceptions of other types still propagate.
std::string errorOf(const Bytes& bytes)
{
    try {
        InputEvent::deserialize(bytes.data(), bytes.size());
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// The timestamp and coordinates match the Stamp, Quarter and ThreeQuarters bytes, so events built
// here equal the parsed rows.
InputEvent mouse(std::uint8_t type, std::uint8_t button, std::int16_t wheel)
{
    InputEvent event;
    event.type = type;
    event.timestamp_ms = 0x0102030405060708;
    event.mouse_x = 0.25;
    event.mouse_y = 0.75;
    event.mouse_button = button;
    event.wheel_delta = wheel;
    return event;
}

// The mouse fields keep their defaults, which is what parsing a key event gives.
InputEvent key(std::uint8_t type, std::uint32_t vk, std::uint32_t scan, bool extended)
{
    InputEvent event;
    event.type = type;
    event.timestamp_ms = 0x0102030405060708;
    event.vk_code = vk;
    event.scan_code = scan;
    event.extended = extended;
    return event;
}

TEST(InputEventTest, DefaultHasButtonOneAndEverythingElseZero)
{
    const InputEvent event;
    EXPECT_EQ(event.type, 0);
    EXPECT_EQ(event.timestamp_ms, 0);
    EXPECT_EQ(event.mouse_x, 0);
    EXPECT_EQ(event.mouse_y, 0);
    EXPECT_EQ(event.mouse_button, 1);
    EXPECT_EQ(event.wheel_delta, 0);
    EXPECT_EQ(event.vk_code, 0u);
    EXPECT_EQ(event.scan_code, 0u);
    EXPECT_FALSE(event.extended);
}

// Each event against its bytes, both ways.
TEST(InputEventTest, SerializesToTheBinaryFormAndBack)
{
    // Types 1 to 4 use the mouse layout: type, stamp, x, y, button and wheel, which is 1 + 8 + 8 +
    // 8 + 1 + 2 = 28 bytes. Types 5 and 6 use the key layout: type, stamp, vk, scan and extended,
    // which is 1 + 8 + 4 + 4 + 1 = 18 bytes. All fields are little-endian.
    struct Row {
        const char* what;
        InputEvent event;
        Bytes bytes;
    };
    // clang-format off
    const Row rows[] = {
        {"mouse move, 28 bytes", mouse(1, 1, 0),
         concat({{1}, Stamp, Quarter, ThreeQuarters, {1}, {0, 0}})},
        {"press with the right button", mouse(2, 2, 0),
         concat({{2}, Stamp, Quarter, ThreeQuarters, {2}, {0, 0}})},
        {"release with a button out of range", mouse(3, 9, 0),
         concat({{3}, Stamp, Quarter, ThreeQuarters, {9}, {0, 0}})},
        {"wheel -120 is 0x88 0xFF", mouse(4, 1, -120),
         concat({{4}, Stamp, Quarter, ThreeQuarters, {1}, {0x88, 0xFF}})},
        {"key press, 18 bytes", key(5, 0x41, 0x1E, false),
         concat({{5}, Stamp, {0x41, 0, 0, 0}, {0x1E, 0, 0, 0}, {0}})},
        {"key release, extended", key(6, 46, 0xE053, true),
         concat({{6}, Stamp, {46, 0, 0, 0}, {0x53, 0xE0, 0, 0}, {1}})},
        {"largest key values", key(5, 0xFFFFFFFF, 0x80000000, false),
         concat({{5}, Stamp, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0x80}, {0}})},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.event.serialize(), row.bytes);
        // Parsing the row's bytes must give back an event equal to the one serialized.
        EXPECT_EQ(InputEvent::deserialize(row.bytes.data(), row.bytes.size()), row.event);
    }
}

TEST(InputEventTest, ParsingIgnoresWhatTheTypeDoesNotCarry)
{
    struct Row {
        const char* what;
        Bytes bytes;
        InputEvent expected;
    };
    // clang-format off
    const Row rows[] = {
        {"extended 2 reads true", concat({{6}, Stamp, {46, 0, 0, 0}, {0x53, 0, 0, 0}, {2}}),
         key(6, 46, 0x53, true)},
        {"trailing bytes after a key event", concat({{5}, Stamp, {1, 0, 0, 0}, {2, 0, 0, 0}, {0}, {0xAA, 0xBB}}),
         key(5, 1, 2, false)},
        {"trailing bytes after a mouse event", concat({{1}, Stamp, Quarter, ThreeQuarters, {3}, {0, 0}, {0xCC}}),
         mouse(1, 3, 0)},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const InputEvent parsed = InputEvent::deserialize(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(parsed, row.expected);
    }
    // A parsed key event has the mouse fields' defaults, and writes extended as 1.
    const Bytes extendedTwo = concat({{6}, Stamp, {46, 0, 0, 0}, {0x53, 0, 0, 0}, {2}});
    const InputEvent parsed = InputEvent::deserialize(extendedTwo.data(), extendedTwo.size());
    EXPECT_EQ(parsed.mouse_button, 1);
    EXPECT_EQ(parsed.mouse_x, 0);
    // Byte 17 is the extended flag (1 + 8 + 4 + 4), and it is written back as 1, not 2.
    EXPECT_EQ(parsed.serialize()[17], 1);
}

TEST(InputEventTest, RefusesShortAndUnknownInputWithItsText)
{
    // key9 holds only the 9-byte header for a key type. mouse27 stops one byte into the wheel
    // field.
    const Bytes key9 = concat({{5}, Stamp});
    const Bytes mouse27 = concat({{4}, Stamp, Quarter, ThreeQuarters, {1}, {0x88}});
    struct Row {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    // clang-format off
    const Row rows[] = {
        {"nothing",                 {},                      "InputEvent::deserialize: buffer too small for header"},
        {"8 bytes",                 Bytes(8, 1),             "InputEvent::deserialize: buffer too small for header"},
        {"9 bytes of a key type",   key9,                    "InputEvent::deserialize: buffer too small for key event (9 < 18)"},
        {"17 bytes of a key type",  concat({key9, Bytes(8)}), "InputEvent::deserialize: buffer too small for key event (17 < 18)"},
        {"9 bytes of a mouse type", concat({{1}, Stamp}),    "InputEvent::deserialize: buffer too small for mouse event (9 < 28)"},
        {"27 bytes of a mouse type", mouse27,                "InputEvent::deserialize: buffer too small for mouse event (27 < 28)"},
        {"type 0",                  concat({{0}, Stamp, Bytes(19)}),   "InputEvent::deserialize: unknown event type 0"},
        {"type 7",                  concat({{7}, Stamp, Bytes(19)}),   "InputEvent::deserialize: unknown event type 7"},
        {"type 200 is unsigned",    concat({{200}, Stamp, Bytes(19)}), "InputEvent::deserialize: unknown event type 200"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(errorOf(row.bytes), row.error);
    }
    try {
        // A null pointer with a nonzero size is refused as too short for a header.
        InputEvent::deserialize(nullptr, 28);
        ADD_FAILURE() << "null data parsed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "InputEvent::deserialize: buffer too small for header");
    }
}

TEST(InputEventTest, SerializeRefusesEveryTypeOutsideOneToSix)
{
    // Values 0 and 7 sit just outside the valid range, and 200 and 255 test the top of the
    // unsigned byte.
    for (const unsigned type : {0u, 7u, 200u, 255u}) {
        SCOPED_TRACE(type);
        InputEvent event;
        event.type = static_cast<std::uint8_t>(type);
        try {
            event.serialize();
            ADD_FAILURE() << "serialised";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "InputEvent::serialize: unknown event type " + std::to_string(type));
        }
    }
}

// It travels in signals and queued calls.
TEST(InputEventTest, TravelsAsAMetaType)
{
    const InputEvent event = key(6, 46, 0x53, true);
    const QVariant carried = QVariant::fromValue(event);
    // The QVariant must hold InputEvent's own meta type, not a converted one.
    EXPECT_EQ(carried.metaType(), QMetaType::fromType<InputEvent>());
    EXPECT_EQ(carried.value<InputEvent>(), event);
}

} // namespace
} // namespace kivanto
