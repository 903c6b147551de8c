/*
 * Turns an InputEvent into its little-endian wire bytes and back. serialize sizes the buffer by
 * the event's kind and memcpys each field to a fixed offset. deserialize checks the header size,
 * then the kind's full size, before reading from the same offsets. Both sides share the offset
 * layout, so a change to one means the same change to the other. memcpy lets the packed fields be
 * read and written at offsets that are not aligned.
 */
#include "core/InputEvent.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace kivanto {

// The fields are copied to and from the wire as the machine holds them, which is the wire's order only here.
static_assert(std::endian::native == std::endian::little, "the binary form is copied as little-endian bytes");
static_assert(std::numeric_limits<double>::is_iec559, "mouse positions travel as IEEE 754 binary64");

namespace {

constexpr bool isMouseType(std::uint8_t type)
{
    // Relies on the mouse Type values being consecutive, 1 through 4; a new type numbered between
    // them would be taken for a mouse type.
    return type >= InputEvent::MouseMove && type <= InputEvent::MouseWheel;
}

constexpr bool isKeyType(std::uint8_t type)
{
    return type == InputEvent::KeyPress || type == InputEvent::KeyRelease;
}

template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t offset, T value)
{
    // The caller must already have sized `out` to hold offset + sizeof(T); nothing is checked
    // here.
    std::memcpy(out.data() + offset, &value, sizeof value);
}

template <typename T>
T get(const std::uint8_t* data, std::size_t offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

std::string tooSmall(const char* kind, std::size_t given, std::size_t needed)
{
    return "InputEvent::deserialize: buffer too small for " + std::string(kind) + " event (" + std::to_string(given)
           + " < " + std::to_string(needed) + ")";
}

} // namespace

std::vector<std::uint8_t> InputEvent::serialize() const
{
    std::vector<std::uint8_t> out;
    if (isMouseType(type)) {
        out.resize(MouseEventSize);
        put(out, 9, mouse_x);
        put(out, 17, mouse_y);
        put(out, 25, mouse_button);
        put(out, 26, wheel_delta);
    } else if (isKeyType(type)) {
        out.resize(KeyEventSize);
        put(out, 9, vk_code);
        put(out, 13, scan_code);
        put(out, 17, static_cast<std::uint8_t>(extended ? 1 : 0));
    } else {
        throw std::runtime_error("InputEvent::serialize: unknown event type " + std::to_string(unsigned{type}));
    }
    // The header goes in last, once resize has made room for it. The 28 mouse bytes are 1 type + 8
    // timestamp + 8 x + 8 y + 1 button + 2 wheel.
    put(out, 0, type);
    put(out, 1, timestamp_ms);
    return out;
}

InputEvent InputEvent::deserialize(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < HeaderSize) {
        throw std::runtime_error("InputEvent::deserialize: buffer too small for header");
    }
    InputEvent event;
    event.type = data[0];
    // The timestamp is read before the type is known to be valid; an unknown type still throws
    // below, so no event is returned.
    event.timestamp_ms = get<std::int64_t>(data, 1);
    if (isMouseType(event.type)) {
        if (size < MouseEventSize) {
            throw std::runtime_error(tooSmall("mouse", size, MouseEventSize));
        }
        event.mouse_x = get<double>(data, 9);
        event.mouse_y = get<double>(data, 17);
        event.mouse_button = data[25];
        event.wheel_delta = get<std::int16_t>(data, 26);
    } else if (isKeyType(event.type)) {
        if (size < KeyEventSize) {
            throw std::runtime_error(tooSmall("key", size, KeyEventSize));
        }
        event.vk_code = get<std::uint32_t>(data, 9);
        event.scan_code = get<std::uint32_t>(data, 13);
        event.extended = data[17] != 0;
    } else {
        throw std::runtime_error("InputEvent::deserialize: unknown event type " + std::to_string(unsigned{event.type}));
    }
    return event;
}

} // namespace kivanto
