#pragma once

#include "core/InputEvent.h"

#include <cstdint>

namespace kivanto::test {

// A pointer event of `type` at (x, y) as fractions of the screen, its middle unless told.
inline InputEvent mouse(std::uint8_t type, double x = 0.5, double y = 0.5)
{
    InputEvent event;
    event.type = type;
    event.mouse_x = x;
    event.mouse_y = y;
    return event;
}

// A key event of `type` for the virtual key `vk`.
inline InputEvent key(std::uint8_t type, std::uint32_t vk)
{
    InputEvent event;
    event.type = type;
    event.vk_code = vk;
    return event;
}

} // namespace kivanto::test
