#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What the service sent: parsed JSON, or the body text kept as a JSON string.
using Payload = nlohmann::json;

namespace quellix {

// The member `key` of `object` when it is an object holding that member (even when the
// value is null or empty); `fallback` otherwise.
Payload lookup(const Payload& object, std::string_view key, const Payload& fallback);

// Same, for a payload that may be absent: an absent payload counts as an empty object.
Payload lookup(const std::optional<Payload>& object, std::string_view key, const Payload& fallback);

// False for absent, null, false, a number equal to zero, "", [] and {}; true otherwise.
bool is_truthy(const Payload& value);
bool is_truthy(const std::optional<Payload>& value);

// The display text of a payload value (None, True/False, integers in decimal, floats in
// shortest round-trip form, arrays and objects as compact JSON).
std::string text_form(const Payload& value);

// Shortest round-trip text of a double with the exponent rules of the text form.
std::string float_text(double value);

// As float_text, but a whole number in plain notation has no ".0" (30 gives "30", 2.5 "2.5").
std::string number_text(double value);

// Compact JSON; invalid UTF-8 in texts is replaced rather than thrown on.
std::string compact_json(const Payload& value);

// `bytes` as valid UTF-8: each ill-formed sequence becomes U+FFFD (one per maximal subpart).
std::string valid_utf8(std::string_view bytes);

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t max_json_depth = 256;

// Strict JSON, or nothing when `text` does not parse or nests deeper than `max_depth`
// (copying, printing and comparing a parsed value recurse once per level).
std::optional<Payload> parse_json(std::string_view text, std::size_t max_depth = max_json_depth);

}  // namespace quellix
