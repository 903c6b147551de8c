#pragma once

#include <Qt>

#include <cstdint>
#include <optional>

class QKeyEvent;

namespace kivanto {

// The Windows virtual-key code the partner's input backends read for a local key, 0 for a key they have no code for.
// Letters, digits and the punctuation keys go by the key's unshifted symbol, so Shift+1 is still the "1" key;
// `unshiftedKeysym` is the X keysym of the key at shift level 0, 0 when unknown (then the US layout's shifted symbols
// are mapped back to their keys).
std::uint32_t virtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t unshiftedKeysym);

// The right Alt key; AltGr travels as it.
constexpr std::uint32_t RightAltVirtualKey = 0xA5;

// The key fields of an input event.
struct KeyCodes {
    std::uint32_t vk = 0;
    std::uint32_t scanCode = 0; // the native scan code: the XKB key code (the evdev code + 8) on X11 and Wayland
    bool extended = false;
    bool operator==(const KeyCodes&) const = default;
};

// What travels for a local key: its virtual-key code and native scan code. A key without a virtual-key code (a
// national letter, most keys of other layouts) travels with its scan code alone, which the partner injects as that
// key: right with the same layout on both sides. Nothing for a key with neither.
std::optional<KeyCodes> keyCodes(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t unshiftedKeysym,
                                 std::uint32_t nativeScanCode);
// The same for a key event, with the unshifted keysym read from the X keymap on X11.
std::optional<KeyCodes> keyCodes(const QKeyEvent& event);

} // namespace kivanto
