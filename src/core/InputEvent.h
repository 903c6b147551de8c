#pragma once

#include <QMetaType>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivanto {

// One mouse or keyboard action of the Master's user, on its way from the remote view through the session to
// the Target's injector. A plain value; the binary form below is what the control channel carries (after its
// type byte). Little-endian, no padding: a 9-byte header (type, timestamp_ms), then for the mouse types
// mouse_x, mouse_y (IEEE 754 binary64), mouse_button, wheel_delta (28 bytes in all), for the key types
// vk_code, scan_code, extended (18 bytes in all). Values are carried as they are, unchecked.
struct InputEvent {
    enum Type : std::uint8_t {
        MouseMove = 1,
        MousePress = 2,
        MouseRelease = 3,
        MouseWheel = 4,
        KeyPress = 5,
        KeyRelease = 6,
    };

    static constexpr std::size_t HeaderSize = 9;      // bytes
    static constexpr std::size_t MouseEventSize = 28; // bytes
    static constexpr std::size_t KeyEventSize = 18;   // bytes

    std::uint8_t type = 0;         // a Type; 0 is none
    std::int64_t timestamp_ms = 0; // the producer's clock, passed on unread
    double mouse_x = 0;            // 0..1 over the remote picture, 0 at the left edge
    double mouse_y = 0;            // 0..1 over the remote picture, 0 at the top edge
    std::uint8_t mouse_button = 1; // 1 left, 2 right, 3 middle, 4 back, 5 forward
    std::int16_t wheel_delta = 0;  // 120 per notch
    std::uint32_t vk_code = 0;     // Windows virtual-key code
    std::uint32_t scan_code = 0;   // the key's native scan code
    bool extended = false;

    // The binary form: 28 bytes for a mouse type, 18 for a key type. Throws std::runtime_error for any
    // other type.
    std::vector<std::uint8_t> serialize() const;
    // Parses the binary form; bytes beyond what the type needs are ignored. Throws std::runtime_error on
    // null, short or unknown input, never returning part of an event.
    static InputEvent deserialize(const std::uint8_t* data, std::size_t size);

    bool operator==(const InputEvent&) const = default;
};

} // namespace kivanto

Q_DECLARE_METATYPE(kivanto::InputEvent)
