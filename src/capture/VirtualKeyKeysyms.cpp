#include "capture/VirtualKeyKeysyms.h"

#include <array>
#include <utility>

namespace kivanto {

namespace {

// Windows virtual-key codes that are neither digits, letters nor F1-F12, with their X keysyms. The generic
// modifier codes stand for the left-hand keys; right Alt is the Master's AltGr.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 34> VkKeysyms{{
    {0x08, 0xFF08}, // Backspace
    {0x09, 0xFF09}, // Tab
    {0x0D, 0xFF0D}, // Enter: Return
    {0x10, 0xFFE1}, // Shift: Shift_L
    {0x11, 0xFFE3}, // Control: Control_L
    {0x12, 0xFFE9}, // Alt: Alt_L
    {0x13, 0xFF13}, // Pause
    {0x14, 0xFFE5}, // Caps Lock
    {0x1B, 0xFF1B}, // Escape
    {0x20, 0x0020}, // space
    {0x21, 0xFF55}, // Page Up: Prior
    {0x22, 0xFF56}, // Page Down: Next
    {0x23, 0xFF57}, // End
    {0x24, 0xFF50}, // Home
    {0x25, 0xFF51}, // Left
    {0x26, 0xFF52}, // Up
    {0x27, 0xFF53}, // Right
    {0x28, 0xFF54}, // Down
    {0x2D, 0xFF63}, // Insert
    {0x2E, 0xFFFF}, // Delete
    {0x5B, 0xFFEB}, // left Windows key: Super_L
    {0x5C, 0xFFEC}, // right Windows key: Super_R
    {0xA5, 0xFE03}, // right Alt: ISO_Level3_Shift
    {0xBA, 0x003B}, // semicolon
    {0xBB, 0x003D}, // equal
    {0xBC, 0x002C}, // comma
    {0xBD, 0x002D}, // minus
    {0xBE, 0x002E}, // period
    {0xBF, 0x002F}, // slash
    {0xC0, 0x0060}, // grave
    {0xDB, 0x005B}, // bracketleft
    {0xDC, 0x005C}, // backslash
    {0xDD, 0x005D}, // bracketright
    {0xDE, 0x0027}, // apostrophe
}};

} // namespace

std::uint32_t keysymOfVirtualKey(std::uint32_t vk)
{
    if (vk >= 0x30 && vk <= 0x39) {
        return vk; // the digit keysyms
    }
    if (vk >= 0x41 && vk <= 0x5A) {
        return vk + 0x20; // the lower-case letter keysyms
    }
    if (vk >= 0x70 && vk <= 0x7B) {
        return vk + 0xFF4E; // F1 0xFFBE .. F12 0xFFC9
    }
    for (const auto& [code, keysym] : VkKeysyms) {
        if (code == vk) {
            return keysym;
        }
    }
    return 0;
}

} // namespace kivanto
