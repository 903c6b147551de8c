/*
 * Converts an InputEvent to and from its JSON object, narrowing the integers it reads to the
 * event's widths by masking.
 */
#include "ipc/protocol/IpcInputEvent.h"

#include "ipc/protocol/IpcJson.h"

namespace kivanto {

nlohmann::json inputEventToJson(const InputEvent& event)
{
    return nlohmann::json{
        {"type", static_cast<int>(event.type)},
        {"timestamp_ms", event.timestamp_ms},
        {"mouse_x", event.mouse_x},
        {"mouse_y", event.mouse_y},
        {"mouse_button", static_cast<int>(event.mouse_button)},
        {"wheel_delta", static_cast<int>(event.wheel_delta)},
        {"vk_code", event.vk_code},
        {"scan_code", event.scan_code},
        {"extended", event.extended},
    };
}

InputEvent inputEventFromJson(const nlohmann::json& object)
{
    InputEvent event;
    // Only the low byte survives: 257 becomes 1, while a value outside 32 bits throws before any
    // masking.
    event.type = static_cast<std::uint8_t>(readInt32(object, "type", 0) & 0xff);
    event.timestamp_ms = readInt64(object, "timestamp_ms", 0);
    event.mouse_x = readDouble(object, "mouse_x", 0.0);
    event.mouse_y = readDouble(object, "mouse_y", 0.0);
    event.mouse_button = static_cast<std::uint8_t>(readInt32(object, "mouse_button", 1) & 0xff);
    // Masking keeps the two's-complement bits: -120 ANDs to 0xff88, and the int16 cast gives -120
    // back; 65416 also gives -120.
    event.wheel_delta =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(readInt32(object, "wheel_delta", 0) & 0xffff));
    event.vk_code = readUInt32(object, "vk_code", 0);
    event.scan_code = readUInt32(object, "scan_code", 0);
    event.extended = readBool(object, "extended", false);
    return event;
}

} // namespace kivanto
