#pragma once

#include "ipc/protocol/IpcFrame.h"

#include <cstdint>
#include <string_view>

namespace kivanto {

// Clipboard text on the local link (CLIPBOARD_CHANGED to the service, SET_CLIPBOARD to the desktop client): a
// message carries a text whole or not at all, and no payload goes above MaxIpcPayloadBytes. The session itself
// carries up to 10 MiB, so a text between the two limits stays where it is.

// The longer of the two messages without its text, as written compactly.
inline constexpr std::string_view IpcClipboardEnvelope = R"({"text":"","type":"CLIPBOARD_CHANGED"})";
// The most a text may take in either message, in bytes (1048538).
inline constexpr std::uint64_t MaxIpcClipboardTextBytes = MaxIpcPayloadBytes - IpcClipboardEnvelope.size();

// The bytes a UTF-8 text takes in a message: its length with JSON's escapes, so a quote, a backslash or a
// control character takes two bytes or six. Invalid UTF-8 counts as the replacement characters written for it.
std::uint64_t ipcClipboardTextBytes(std::string_view utf8);

} // namespace kivanto
