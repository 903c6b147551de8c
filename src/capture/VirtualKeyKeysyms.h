#pragma once

#include <cstdint>

namespace kivanto {

// The X keysym of a Windows virtual-key code as the Master sends it; 0 when the code has none. Both injectors
// start from it: XTest looks the keysym up in the Target's keymap, libei turns it into an evdev key code.
std::uint32_t keysymOfVirtualKey(std::uint32_t vk);

} // namespace kivanto
