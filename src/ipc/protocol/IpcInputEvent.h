#pragma once

#include "core/InputEvent.h"

#include <nlohmann/json.hpp>

namespace kivanto {

// The JSON form of an InputEvent on the local link, in both directions: an object with "type",
// "timestamp_ms", "mouse_x", "mouse_y", "mouse_button", "wheel_delta", "vk_code", "scan_code" and "extended".

// Always all nine members: the integers as integers, the two positions as floating-point numbers, the two key
// codes as unsigned integers, "extended" as a boolean.
nlohmann::json inputEventToJson(const InputEvent& event);

// Reads the members with the service's defaults and widths: "type" and "mouse_button" are the low 8 bits of a
// signed 32-bit integer (defaults 0 and 1), "wheel_delta" the low 16 bits, taken as signed (default 0),
// "timestamp_ms" signed 64-bit, the key codes unsigned 32-bit, "extended" only true or false (default false),
// the positions doubles (default 0.0). Throws as the member readers of IpcJson.h do.
InputEvent inputEventFromJson(const nlohmann::json& object);

} // namespace kivanto
