/*
 * Parses link payloads and reads typed members out of JSON objects, turning every bad member into
 * the JSON library's exception. Each reader looks the member up with find(), returns its fallback
 * when it is absent, and otherwise checks the JSON type; the integer readers share integralPart(),
 * which range-checks the number in whichever of the library's three number forms it is stored.
 */
#include "ipc/protocol/IpcJson.h"

#include "core/JsonFields.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kivanto {

namespace {

using json = nlohmann::json;

const json* find(const json& object, std::string_view name)
{
    // The library's find() yields end() when the value is not an object, so every reader then
    // returns its fallback.
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void throwWrongType(const json& value, const char* expected)
{
    // Id 302 and this wording match the library's own type errors, so the receiver handles both
    // the same way.
    throw json::type_error::create(302, fmt::format("type must be {}, but is {}", expected, value.type_name()), &value);
}

// The integral part of a JSON number as T, checked against T's range before it is converted.
template <typename T>
T integralPart(const json& value, std::string_view name, const char* rangeName)
{
    if (!value.is_number()) {
        throwWrongType(value, "number");
    }
    using Limits = std::numeric_limits<T>;
    bool fits = false;
    T result{};
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        fits = number <= static_cast<std::uint64_t>(Limits::max());
        result = static_cast<T>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Negative values skip the upper test, since casting them to uint64 would make them huge;
        // for uint32 the min() of 0 rejects them first.
        fits = number >= static_cast<std::int64_t>(Limits::min())
               && (number < 0 || static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(Limits::max()));
        result = static_cast<T>(number);
    } else {
        // max() + 1 is a power of two, exact as a double even where max() is not (2^63 - 1).
        const double number = std::trunc(value.get<double>());
        // For int32 this is 1073741824 * 2 = 2^31, so 2147483647.5 truncates to 2147483647 and
        // fits while 2147483648.0 is refused.
        const double upper = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
        fits = number >= static_cast<double>(Limits::min()) && number < upper;
        if (fits) {
            result = static_cast<T>(number);
        }
    }
    if (!fits) {
        throw json::out_of_range::create(406, fmt::format("member '{}' out of range for {}", name, rangeName), &value);
    }
    return result;
}

} // namespace

std::optional<json> parseIpcPayload(std::string_view payload, std::string* error)
{
    std::optional<json> parsed = parseJsonBounded(payload, MaxJsonDepth, error);
    // The text is cut only when parsing failed and the caller asked for it.
    if (!parsed && error) {
        *error = ipcErrorText(*error);
    }
    return parsed;
}

std::string ipcErrorText(std::string_view libraryText)
{
    // When find() gives npos the whole text is kept: substr(0, npos) is everything.
    return std::string(libraryText.substr(0, libraryText.find("; last read")));
}

QString readString(const json& object, std::string_view name, const QString& fallback)
{
    const json* member = find(object, name);
    if (member == nullptr) {
        return fallback;
    }
    // get<std::string>() throws type_error for any non-string, null included.
    return QString::fromStdString(member->get<std::string>());
}

bool readBool(const json& object, std::string_view name, bool fallback)
{
    const json* member = find(object, name);
    return member == nullptr ? fallback : member->get<bool>();
}

std::int32_t readInt32(const json& object, std::string_view name, std::int32_t fallback)
{
    const json* member = find(object, name);
    return member == nullptr ? fallback : integralPart<std::int32_t>(*member, name, "a signed 32-bit integer");
}

std::int64_t readInt64(const json& object, std::string_view name, std::int64_t fallback)
{
    const json* member = find(object, name);
    return member == nullptr ? fallback : integralPart<std::int64_t>(*member, name, "a signed 64-bit integer");
}

std::uint32_t readUInt32(const json& object, std::string_view name, std::uint32_t fallback)
{
    const json* member = find(object, name);
    return member == nullptr ? fallback : integralPart<std::uint32_t>(*member, name, "an unsigned 32-bit integer");
}

double readDouble(const json& object, std::string_view name, double fallback)
{
    const json* member = find(object, name);
    if (member == nullptr) {
        return fallback;
    }
    if (!member->is_number()) {
        throwWrongType(*member, "number");
    }
    return member->get<double>();
}

const json* readObject(const json& object, std::string_view name)
{
    const json* member = find(object, name);
    // An absent member gives null without error; callers must test the pointer.
    if (member != nullptr && !member->is_object()) {
        throwWrongType(*member, "object");
    }
    return member;
}

} // namespace kivanto
