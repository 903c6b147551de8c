// Parses arbitrary bytes as an input event and checks the answer against a plain reference of the binary
// form: the same fields or the same error text; then that a parsed event serialises back to the bytes it
// came from (with `extended` written as 1).

#include "core/InputEvent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivanto::InputEvent;

std::uint64_t little(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= std::uint64_t(data[i]) << (8 * i);
    }
    return value;
}

// The format, written as plainly as possible: the error text, or empty and the fields in `event`.
std::string referenceParse(const std::uint8_t* data, std::size_t size, InputEvent& event)
{
    if (size < 9) {
        return "InputEvent::deserialize: buffer too small for header";
    }
    const unsigned type = data[0];
    event = InputEvent{};
    event.type = static_cast<std::uint8_t>(type);
    event.timestamp_ms = static_cast<std::int64_t>(little(data + 1, 8));
    if (type >= 1 && type <= 4) {
        if (size < 28) {
            return "InputEvent::deserialize: buffer too small for mouse event (" + std::to_string(size) + " < 28)";
        }
        const std::uint64_t x = little(data + 9, 8);
        const std::uint64_t y = little(data + 17, 8);
        std::memcpy(&event.mouse_x, &x, 8);
        std::memcpy(&event.mouse_y, &y, 8);
        event.mouse_button = data[25];
        event.wheel_delta = static_cast<std::int16_t>(little(data + 26, 2));
        return {};
    }
    if (type == 5 || type == 6) {
        if (size < 18) {
            return "InputEvent::deserialize: buffer too small for key event (" + std::to_string(size) + " < 18)";
        }
        event.vk_code = static_cast<std::uint32_t>(little(data + 9, 4));
        event.scan_code = static_cast<std::uint32_t>(little(data + 13, 4));
        event.extended = data[17] != 0;
        return {};
    }
    return "InputEvent::deserialize: unknown event type " + std::to_string(type);
}

// Field by field, the doubles by their bits (a NaN is not equal to itself).
bool same(const InputEvent& a, const InputEvent& b)
{
    return a.type == b.type && a.timestamp_ms == b.timestamp_ms && std::memcmp(&a.mouse_x, &b.mouse_x, 8) == 0
           && std::memcmp(&a.mouse_y, &b.mouse_y, 8) == 0 && a.mouse_button == b.mouse_button
           && a.wheel_delta == b.wheel_delta && a.vk_code == b.vk_code && a.scan_code == b.scan_code
           && a.extended == b.extended;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so a read past the end is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    InputEvent expected;
    const std::string expectedError = referenceParse(bytes.data(), size, expected);

    InputEvent parsed;
    std::string error;
    try {
        parsed = InputEvent::deserialize(size == 0 ? nullptr : bytes.data(), size);
    } catch (const std::runtime_error& thrown) {
        error = thrown.what();
    }
    if (error != expectedError || (error.empty() && !same(parsed, expected))) {
        std::abort();
    }
    if (!error.empty()) {
        return 0;
    }
    std::vector<std::uint8_t> original(bytes.begin(), bytes.begin() + (parsed.type <= 4 ? 28 : 18));
    if (parsed.type >= 5) {
        original[17] = parsed.extended ? 1 : 0;
    }
    if (parsed.serialize() != original) {
        std::abort();
    }
    return 0;
}
