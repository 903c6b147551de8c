#pragma once

#include <cstdint>

namespace kivanto {

// The logical channel of a transport message; the value is the channel byte on the wire.
enum class ChannelType : std::uint8_t {
    Control = 0, // encrypted control-channel messages
    Video = 1,   // encrypted video packets
};

} // namespace kivanto
