#pragma once

#include <Qt>

#include <cstdint>

class QKeyEvent;

namespace kivanto {

// The Windows virtual-key code the partner's input backends read for a local key, 0 for a key they have no code for
// (such a key is not sent). Letters, digits and the punctuation keys go by the key's unshifted symbol, so Shift+1 is
// still the "1" key; `unshiftedKeysym` is the X keysym of the key at shift level 0, 0 when unknown (then the US
// layout's shifted symbols are mapped back to their keys).
std::uint32_t virtualKeyCode(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t unshiftedKeysym);

// The same for a key event, with the unshifted keysym read from the X keymap on X11.
std::uint32_t virtualKeyCode(const QKeyEvent& event);

} // namespace kivanto
