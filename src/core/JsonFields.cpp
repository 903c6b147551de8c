#include "core/JsonFields.h"

#include <fmt/format.h>

namespace kivanto {

namespace {

// Counts brackets outside strings; inside a string, a backslash takes the next character with it, so an
// escaped quote does not end the string. A closing bracket with nothing open ends the scan: the text is not
// JSON, and the parser stops there too.
bool nestsAtMost(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth == 0) {
                return true;
            }
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

std::optional<nlohmann::json> parseJsonBounded(std::string_view text, int maxDepth, std::string* error)
{
    if (!nestsAtMost(text, maxDepth)) {
        if (error) {
            *error = fmt::format("nested deeper than {} levels", maxDepth);
        }
        return std::nullopt;
    }
    // The parser's exceptions end here, turned into the reason; only they carry its text.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        if (error) {
            *error = failure.what();
        }
        return std::nullopt;
    }
}

} // namespace kivanto
