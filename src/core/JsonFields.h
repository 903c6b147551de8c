#pragma once

// JSON shared by the backend clients: the compact text every message goes out as, and string members read
// leniently from what comes in.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kivanto {

// Members come out in sorted key order (nlohmann's default map); invalid UTF-8 is replaced so dump() cannot throw.
inline std::string compactJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
