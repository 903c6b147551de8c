#pragma once

#include <cstdint>

namespace kivanto {

// A key event's scan_code is the native scan code of the Master's desktop: the XKB key code, which on X11 and on
// Wayland is the Linux evdev key code + 8. The injectors use it for a key that has no virtual-key code.
constexpr std::uint32_t EvdevKeyCodeOffset = 8;
constexpr std::uint32_t MaxXkbKeyCode = 255; // what the X protocol can name

// The evdev key code of a scan code; 0 when it names no key (0 and 8 included: evdev's reserved code).
constexpr std::uint32_t evdevKeyCodeOfScanCode(std::uint32_t scanCode)
{
    return scanCode > EvdevKeyCodeOffset && scanCode <= MaxXkbKeyCode ? scanCode - EvdevKeyCodeOffset : 0;
}

} // namespace kivanto
