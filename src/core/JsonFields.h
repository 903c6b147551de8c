#pragma once

// JSON shared by the backend clients: the compact text every message goes out as, text that comes in parsed
// with a bound on its nesting, and string members read leniently from it.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kivanto {

// Members come out in sorted key order (nlohmann's default map); invalid UTF-8 is replaced so dump() cannot throw.
inline std::string compactJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// How deeply arrays and objects may nest in JSON from outside: backend replies, signaling messages, IPC payloads.
inline constexpr int MaxJsonDepth = 64;

// Parses `text` as one JSON value. Text whose arrays and objects nest deeper than `maxDepth` is refused before
// parsing: copying or destroying a parsed tree recurses once per level, so a deep enough one overflows the
// stack. Empty when refused or not JSON; then `error`, when given, says why (the parser's own text for
// anything but the depth).
std::optional<nlohmann::json> parseJsonBounded(std::string_view text, int maxDepth = MaxJsonDepth,
                                               std::string* error = nullptr);

// A member counts only when the value is an object and the member is a string.
inline std::optional<QString> stringMember(const nlohmann::json& value, const char* name)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get_ref<const std::string&>());
}

} // namespace kivanto
