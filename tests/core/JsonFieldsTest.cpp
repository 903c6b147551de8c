/*
 * Checks parseJsonBounded, which refuses JSON nested deeper than a limit the caller gives and
 * otherwise returns the same value as json::parse. Two helpers build text nested to an exact
 * depth. The table test runs each case against MaxJsonDepth, which the expected message puts at
 * 64. The other tests cover text that is not JSON and limits the caller chooses. A refusal
 * explains itself through the optional error string, either with one fixed depth message or with
 * the parser's own parse_error text.
 */
#include "core/JsonFields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivanto::test {
namespace {

using nlohmann::json;

// `levels` arrays, one inside the other, around `inner`.
std::string nestedArrays(int levels, const std::string& inner = {})
{
    // For levels 3 and inner "1" this yields "[[[1]]]"; with the default empty inner the innermost
    // array is empty, so the text is still valid JSON.
    return std::string(static_cast<std::size_t>(levels), '[') + inner
           + std::string(static_cast<std::size_t>(levels), ']');
}

// `levels` objects, each the member "a" of the one around it, with `inner` as the innermost value.
std::string nestedObjects(int levels, const std::string& inner = "0")
{
    // Each level opens with {"a": and the closing braces are added in one block after the inner
    // value, so levels 2 gives {"a":{"a":0}}.
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += R"({"a":)";
    }
    return text + inner + std::string(static_cast<std::size_t>(levels), '}');
}

TEST(ParseJsonBounded, RefusesTextNestedDeeperThanTheLimitBeforeParsing)
{
    // Mismatched brackets followed by 100 open ones. Inside a string they must be ignored;
    // counted, they would go past the limit.
    const std::string brackets = "[[[[{{{{]]]]}}}}" + std::string(100, '[');
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // clang-format off
    const Case cases[] = {
        {"a bare value is no level", "42", true},
        {"arrays 64 deep", nestedArrays(64), true},
        {"arrays 65 deep", nestedArrays(65), false},
        {"objects 64 deep", nestedObjects(64), true},
        {"objects 65 deep", nestedObjects(65), false},
        {"arrays and objects 64 deep together", nestedArrays(32, nestedObjects(32)), true},
        {"arrays and objects 65 deep together", nestedArrays(32, nestedObjects(33)), false},
        {"siblings do not add up", "[" + nestedArrays(63) + "," + nestedArrays(63) + "," + nestedObjects(63) + "]", true},
        {"brackets inside a string are not counted", nestedArrays(64, "\"" + brackets + "\""), true},
        {"brackets inside a member name are not counted", nestedArrays(63, "{\"" + brackets + "\":1}"), true},
        {"an escaped quote does not end the string", nestedArrays(64, R"("say \"[[[[[[[[\" )" + brackets + "\""), true},
        {"an escaped backslash does not escape the quote after it", "[\"a\\\\\"," + nestedArrays(64) + "]", false},
        {"a million levels", nestedArrays(1'000'000), false},
        {"a million open brackets alone", std::string(1'000'000, '['), false},
        {"a million brackets inside a string", "\"" + std::string(1'000'000, '[') + "\"", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // Passing &error lets a refusal say why; when the text is accepted the string must stay
        // empty.
        const std::optional<json> parsed = parseJsonBounded(c.text, MaxJsonDepth, &error);
        ASSERT_EQ(parsed.has_value(), c.accepted) << error;
        if (c.accepted) {
            // Accepted text must give the same value as an unbounded json::parse, so the depth
            // check never changes the result.
            EXPECT_EQ(*parsed, json::parse(c.text));
            EXPECT_TRUE(error.empty());
        } else {
            // Every depth refusal carries this one fixed message naming the limit, not the
            // parser's wording.
            EXPECT_EQ(error, "nested deeper than 64 levels");
        }
    }
}

TEST(ParseJsonBounded, TextThatIsNotJsonIsRefusedWithTheParsersReason)
{
    const std::string texts[] = {
        "",
        "hello",
        R"({"type":"AUTH_OK"}{"type":"AUTH_OK"})",
        R"({"a":1} // note)",
        "]" + std::string(100, '['),
        "\"\xff\"", // not UTF-8
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string error;
        EXPECT_FALSE(parseJsonBounded(text, MaxJsonDepth, &error).has_value());
        // rfind at position 0 checks that the message starts with the parser's exception prefix,
        // so these refusals come from the parser and not from the depth check.
        EXPECT_EQ(error.rfind("[json.exception.parse_error", 0), 0u) << error;
        // The call without a limit or error pointer must refuse as well, so both arguments have
        // defaults.
        EXPECT_FALSE(parseJsonBounded(text).has_value());
    }
}

TEST(ParseJsonBounded, TheLimitIsTheCallersToChoose)
{
    // Limit 0 admits a bare value but no container at all; limit 3 admits three nested arrays and
    // refuses four, so the limit counts containers open at once.
    EXPECT_TRUE(parseJsonBounded("1", 0).has_value());
    EXPECT_FALSE(parseJsonBounded("[]", 0).has_value());
    EXPECT_TRUE(parseJsonBounded(nestedArrays(3), 3).has_value());
    EXPECT_FALSE(parseJsonBounded(nestedArrays(4), 3).has_value());
}

} // namespace
} // namespace kivanto::test
