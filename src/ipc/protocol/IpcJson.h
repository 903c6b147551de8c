#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivanto {

// Reading the JSON of the local link, the same in both programs.
//
// Failures are the JSON library's exceptions (nlohmann::json::exception): a member of the wrong JSON type is
// one by the library's own rules, and the readers below add the cases the library lets through silently, so
// that the receiver handles them all in one place as a wrongly typed member.

// Parses one payload strictly: exactly one JSON value, whitespace around it only. A payload nested deeper than
// MaxJsonDepth (64) levels is refused before parsing (copying or writing out a deeper tree overflows the
// stack). Empty when refused; then `error` says why, in the library's words cut by ipcErrorText.
std::optional<nlohmann::json> parseIpcPayload(std::string_view payload, std::string* error = nullptr);

// An error text of the JSON library, fit for a log line: its parse errors go on with "; last read: " and the
// input they stopped in, which may be a password; that part and everything after it is cut off.
std::string ipcErrorText(std::string_view libraryText);

// Member readers. `object` is a JSON object; an absent member gives `fallback`. A present member of another
// JSON type, null included, throws the library's type_error. Numbers: a boolean is not a number (the library
// would read true as 1); a number with a fraction is truncated toward zero; an integral part outside the
// member's range throws out_of_range (converting it would be undefined behaviour).
QString readString(const nlohmann::json& object, std::string_view name, const QString& fallback = {});
bool readBool(const nlohmann::json& object, std::string_view name, bool fallback);
std::int32_t readInt32(const nlohmann::json& object, std::string_view name, std::int32_t fallback);
std::int64_t readInt64(const nlohmann::json& object, std::string_view name, std::int64_t fallback);
std::uint32_t readUInt32(const nlohmann::json& object, std::string_view name, std::uint32_t fallback);
double readDouble(const nlohmann::json& object, std::string_view name, double fallback);
// The member when it is an object, null when absent.
const nlohmann::json* readObject(const nlohmann::json& object, std::string_view name);

} // namespace kivanto
