/*
 * Compares the payload helpers with tables of JSON texts, doubles, member lookups and raw byte
 * strings, by exact result. Most payloads are parsed from JSON text, so the parser decides whether
 * a number is an integer or a float, and the helpers must keep that difference. A row often drives
 * two checks at once, such as truthiness with text, or a plain payload with an optional one.
 * Separate tests hold what does not fit a row: round trips, values JSON cannot write, and the
 * nesting limit of the parser.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/payload.h"

namespace {

using quellix::float_text;
using quellix::is_truthy;
using quellix::lookup;
using quellix::number_text;
using quellix::text_form;

// Falsy rows are null, false, every form of zero and empty strings, arrays and objects. A string
// counts by its length alone, so "0" and "False" are truthy.
struct JsonCase {
    const char* json;
    bool truthy;
    const char* text;
};

// Parsed from service-like JSON, so integers and floats come apart as the reader sees them.
const JsonCase json_cases[] = {
    {"null", false, "None"},
    {"false", false, "False"},
    {"true", true, "True"},
    {"0", false, "0"},
    {"-0", false, "0"},
    {"0.0", false, "0.0"},
    {"-0.0", false, "-0.0"},
    {"1", true, "1"},
    {"1.0", true, "1.0"},
    {"-7", true, "-7"},
    {"18446744073709551615", true, "18446744073709551615"},
    {"-9223372036854775808", true, "-9223372036854775808"},
    {"0.5", true, "0.5"},
    {"12.0", true, "12.0"},
    {"0.00015", true, "0.00015"},
    {"0.0001", true, "0.0001"},
    {"100000.0", true, "100000.0"},
    {"1e-05", true, "1e-05"},
    {"1e5", true, "100000.0"},
    {"2.5e20", true, "2.5e+20"},
    {"1e16", true, "1e+16"},
    {"9999999999999998.0", true, "9999999999999998.0"},
    {"1.5e300", true, "1.5e+300"},
    {"-1.25e-7", true, "-1.25e-07"},
    {"0.1", true, "0.1"},
    {"0.30000000000000004", true, "0.30000000000000004"},
    {"123456.789", true, "123456.789"},
    {"5e-324", true, "5e-324"},
    {"\"\"", false, ""},
    {"\"0\"", true, "0"},
    {"\"False\"", true, "False"},
    {"\"Canon\"", true, "Canon"},
    {"[]", false, "[]"},
    {"[0]", true, "[0]"},
    {"{}", false, "{}"},
    {"{\"a\": [1, 2.5, null], \"b\": \"x\"}", true, "{\"a\":[1,2.5,null],\"b\":\"x\"}"},
};

class JsonValue : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonValue, TruthinessAndTextForm) {
    const auto& c = GetParam();
    const Payload value = Payload::parse(c.json);
    EXPECT_EQ(is_truthy(value), c.truthy) << c.json;
    // The form depends on the level: a null on its own reads None, but inside an object it stays
    // null, because containers are written as compact JSON.
    EXPECT_EQ(text_form(value), c.text) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Table, JsonValue, ::testing::ValuesIn(json_cases));

// The two texts differ only for whole values written without an exponent: 30.0 gives "30.0" in one
// and "30" in the other.
struct FloatCase {
    double value;
    const char* text;        // float_text
    const char* plain_text;  // number_text
};

// The rows sit on both sides of the switch to an exponent: 1e15 is written in full and 1e16 is
// not, 0.0001 is and 9.5e-05 is not. A NaN loses its sign, while a negative zero keeps it.
const FloatCase float_cases[] = {
    {30.0, "30.0", "30"},
    {2.5, "2.5", "2.5"},
    {0.5, "0.5", "0.5"},
    {-0.0, "-0.0", "-0"},
    {1e15, "1000000000000000.0", "1000000000000000"},
    {1e16, "1e+16", "1e+16"},
    {1e-4, "0.0001", "0.0001"},
    {9.5e-5, "9.5e-05", "9.5e-05"},
    {1e100, "1e+100", "1e+100"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
    {std::numeric_limits<double>::infinity(), "inf", "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
    {-std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
};

class FloatValue : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatValue, Text) {
    const auto& c = GetParam();
    EXPECT_EQ(float_text(c.value), c.text);
    EXPECT_EQ(number_text(c.value), c.plain_text);
}

INSTANTIATE_TEST_SUITE_P(Table, FloatValue, ::testing::ValuesIn(float_cases));

TEST(FloatText, ReadsBackToTheSameValue) {
    // The shortest digits must still round-trip, across many magnitudes.
    double v = 1.0 / 3.0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = float_text(v);
        // Equality is exact, with no tolerance: one digit too few would read back as a
        // neighbouring double.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // Each step flips the sign and adds about 0.137 decimal digits of magnitude, so the 2000
        // values climb from a third to above 1e272.
        v *= -1.37;
        if (std::fabs(v) > 1e300) v = 1e-300 / 7;
    }
}

TEST(TextForm, NonFiniteFloatsFromCode) {
    // These payloads are built in code because JSON has no spelling for infinity or NaN.
    EXPECT_EQ(text_form(Payload(std::numeric_limits<double>::infinity())), "inf");
    EXPECT_EQ(text_form(Payload(std::nan(""))), "nan");
    // NaN is not equal to zero, so it counts as true.
    EXPECT_TRUE(is_truthy(Payload(std::nan(""))));
}

TEST(TextForm, InvalidUtf8InsideAnObjectDoesNotThrow) {
    // The escape ends at the n, which is no hex digit, so the string holds a single 0xFF byte
    // between "Ca" and "non".
    Payload value = {{"Make", std::string("Ca\xffnon")}};
    std::string text;
    ASSERT_NO_THROW(text = text_form(value));
    EXPECT_EQ(text, "{\"Make\":\"Ca\xEF\xBF\xBDnon\"}");
    // A bare text is shown as it is; only JSON encoding needs valid UTF-8.
    EXPECT_EQ(text_form(Payload(std::string("a\xff"))), "a\xff");
}

// A member that is present wins even when it is null or empty. The fallback is for a missing key,
// which is matched by case, and for a payload that is no object at all.
struct LookupCase {
    const char* object;
    const char* key;
    const char* expected;  // JSON of the result; the fallback is "\"dflt\""
};

const LookupCase lookup_cases[] = {
    {"{\"a\": 1}", "a", "1"},
    {"{\"a\": null}", "a", "null"},
    {"{\"a\": \"\"}", "a", "\"\""},
    {"{\"a\": {}}", "a", "{}"},
    {"{\"a\": 1}", "b", "\"dflt\""},
    {"{}", "a", "\"dflt\""},
    {"null", "a", "\"dflt\""},
    {"[\"a\"]", "a", "\"dflt\""},
    {"\"a\"", "a", "\"dflt\""},
    {"{\"A\": 1}", "a", "\"dflt\""},
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, MemberOrFallback) {
    const auto& c = GetParam();
    const Payload fallback = "dflt";
    const Payload object = Payload::parse(c.object);
    EXPECT_EQ(lookup(object, c.key, fallback), Payload::parse(c.expected));
    // The optional overload must agree with the plain one on every row.
    EXPECT_EQ(lookup(std::optional<Payload>(object), c.key, fallback), Payload::parse(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, Lookup, ::testing::ValuesIn(lookup_cases));

TEST(Lookup, AbsentPayloadGivesFallback) {
    EXPECT_EQ(lookup(std::optional<Payload>{}, "a", Payload(0.5)), Payload(0.5));
    EXPECT_FALSE(is_truthy(std::optional<Payload>{}));
    EXPECT_TRUE(is_truthy(std::optional<Payload>(Payload("x"))));
    // A present payload is judged by its own value, so an optional holding null is as false as an
    // empty one.
    EXPECT_FALSE(is_truthy(std::optional<Payload>(Payload(nullptr))));
}

struct Utf8Case {
    std::string bytes;
    std::string text;
};

// Must stay above the table that uses it: within one source file, globals are initialised in the
// order of their definitions.
const std::string fffd = "\xEF\xBF\xBD";

// Some literals are split because a hex escape swallows every hex digit after it: without the
// break, the b after \xFF would join the escape. The row with a NUL gives its length, since a
// string built from the bare literal would end at the NUL.
const Utf8Case utf8_cases[] = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"caf\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F \xF0\x9F\x94\x8D", "caf\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F \xF0\x9F\x94\x8D"},
    {"a\xFF" "b", "a" + fffd + "b"},
    {"\x80", fffd},
    {"\xC3", fffd},                        // cut short at the end
    {"\xC3(", fffd + "("},                 // the breaking byte is kept
    {"\xC0\xAF", fffd + fffd},            // overlong
    {"\xE0\x80\xAF", fffd + fffd + fffd},  // overlong, second byte out of range
    {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
    {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
    {"\xF0\x9F\x94", fffd},              // one maximal subpart, one replacement
    {"\xF0\x9F\x94x", fffd + "x"},
    {std::string("nul\0inside", 11), std::string("nul\0inside", 11)},
    {"0123456789abcdefghij\xFF" "012345678\xC3\xA9" "01234567",
     "0123456789abcdefghij" + fffd + "012345678\xC3\xA9" "01234567"},
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, InvalidBytesAreReplaced) {
    // The number of replacements matters too. F0 9F 94 is a valid start cut short and gives one,
    // but 80 can never follow E0, so E0 80 AF gives three.
    EXPECT_EQ(quellix::valid_utf8(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8, ::testing::ValuesIn(utf8_cases));

// Gives arrays nested to exactly this depth: 2 makes "[[]]".
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJson, StrictAndDepthLimited) {
    using quellix::parse_json;
    EXPECT_EQ(parse_json(R"({"a": [1, {"b": null}]})"), Payload::parse(R"({"a": [1, {"b": null}]})"));
    EXPECT_EQ(parse_json("\"x\""), Payload("x"));
    // In turn: nothing, blank, cut short, two values, a trailing comma, single quotes, a bare nan,
    // a comment, and a string with a byte that is not UTF-8.
    for (const char* bad : {"", " ", "{", "{} {}", "[1,]", "{'a': 1}", "nan", "// c\n1", "\"\xFF\""})
        EXPECT_FALSE(parse_json(bad)) << bad;
    // The limit is inclusive: exactly max_json_depth levels parse, one more does not.
    EXPECT_TRUE(parse_json(nested(quellix::max_json_depth)));
    EXPECT_FALSE(parse_json(nested(quellix::max_json_depth + 1)));
    // Far past the limit the parser must still return a failure, not run out of stack.
    EXPECT_FALSE(parse_json(nested(100000)));
    // With a limit of 2 the innermost empty object is a third level and is refused. In the next
    // line a number stands in its place, and scalars add no level.
    EXPECT_FALSE(parse_json(R"({"a": {"b": {}}})", 2));
    EXPECT_TRUE(parse_json(R"({"a": {"b": 1}})", 2));
}

}  // namespace
