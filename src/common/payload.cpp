/*
 * Looks up, tests, prints and parses JSON values, and repairs text that is not valid UTF-8.
 * text_form() prints scalars itself and passes arrays, objects and binary values to
 * compact_json(). Floats go through trim_float(), which takes the digits and exponent from
 * shortest_digits() and lays them out plainly or with an exponent. No state is kept between calls.
 */
#include "common/payload.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quellix {

// The fallback covers a missing key or a value that is not an object; a key that is present with
// null gives that null.
Payload lookup(const Payload& object, std::string_view key, const Payload& fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end()) return *it;
    }
    return fallback;
}

Payload lookup(const std::optional<Payload>& object, std::string_view key, const Payload& fallback) {
    return object ? lookup(*object, key, fallback) : fallback;
}

bool is_truthy(const Payload& value) {
    switch (value.type()) {
        case Payload::value_t::boolean: return value.get<bool>();
        case Payload::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Payload::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        // NaN compares unequal to zero, so it is truthy.
        case Payload::value_t::number_float: return value.get<double>() != 0.0;
        // Only emptiness counts, so "0" and "false" are truthy.
        case Payload::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Payload::value_t::array:
        case Payload::value_t::object:
        case Payload::value_t::binary: return !value.empty();
        case Payload::value_t::null:
        case Payload::value_t::discarded: return false;
    }
    return false;
}

bool is_truthy(const std::optional<Payload>& value) { return value && is_truthy(*value); }

std::string compact_json(const Payload& value) {
    // Replacing invalid UTF-8 keeps a damaged text from turning into an exception.
    return value.dump(-1, ' ', false, Payload::error_handler_t::replace);
}

std::string text_form(const Payload& value) {
    switch (value.type()) {
        // A string comes out without quotes here, while one inside an array goes through
        // compact_json() and keeps them.
        case Payload::value_t::string: return value.get<std::string>();
        case Payload::value_t::null: return "None";
        case Payload::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Payload::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case because values above 2^63 - 1 do not fit std::int64_t.
        case Payload::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Payload::value_t::number_float: return float_text(value.get<double>());
        case Payload::value_t::discarded: return {};
        case Payload::value_t::array:
        case Payload::value_t::object:
        case Payload::value_t::binary: return compact_json(value);
    }
    return {};
}

// Each pass of the loop copies an ASCII run, copies one whole multi-byte sequence, or writes one
// replacement character for a broken one.
std::string valid_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Bodies are mostly ASCII: copy runs of it eight bytes at a time.
        std::size_t run = i;
        for (std::uint64_t word; run + 8 <= n; run += 8) {
            std::memcpy(&word, bytes.data() + run, 8);
            // The mask picks the top bit of each byte, so a non-zero result means one of the eight
            // is not ASCII; the byte loop below copies those before it.
            if (word & 0x8080808080808080ull) break;
        }
        while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        if (run > i) {
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
        // code points above U+10FFFF (F4).
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEF) { len = 3; if (b == 0xED) hi = 0x9F; }
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        // Bytes 80 to C1 and F5 to FF cannot start a sequence.
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += replacement;  // the byte that broke the sequence starts afresh
        }
        // `k` counts the bytes accepted so far. For E2 82 41 it stops at 2, so one replacement
        // stands for E2 82 and the 41 is read again as "A".
        i += k;
    }
    return out;
}

std::optional<Payload> parse_json(std::string_view text, std::size_t max_depth) {
    bool too_deep = false;
    Payload::parser_callback_t guard = [&](int depth, Payload::parse_event_t event, Payload&) {
        // The outermost container has depth 0, so a `max_depth` of 2 accepts [[1]] and refuses
        // [[[1]]].
        if ((event == Payload::parse_event_t::object_start ||
             event == Payload::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth) {
            too_deep = true;
            return false;  // drop the subtree; the result is thrown away anyway
        }
        return true;
    };
    Payload value = Payload::parse(text, guard, /*allow_exceptions=*/false);
    // `too_deep` needs its own test, because dropping a subtree can still leave a valid outer
    // value.
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

namespace {

// The shortest round-trip digits of a finite, non-negative `value` and the decimal exponent
// of the first digit.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

// 1234.5 prints as "1.2345e+03", which gives the digits "12345" and the exponent 3.
ShortestDigits shortest_digits(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return {"0", 0};
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return out;
}

std::string trim_float(double value, bool keep_point_zero) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // signbit() also catches negative zero, which a test for less than zero would miss.
    std::string out = std::signbit(value) ? "-" : "";
    const auto [digits, exp] = shortest_digits(std::fabs(value));
    const int n = static_cast<int>(digits.size());

    // Plain notation covers exponents -4 to 15: 0.0001 stays as it is, while 0.00001 becomes
    // "1e-05" and 1e16 becomes "1e+16".
    if (exp >= -4 && exp <= 15) {
        if (exp < 0) {
            out += "0.";
            // For 0.05 the digit is "5" and the exponent -2, so one zero goes in between.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (n <= exp + 1) {
            out += digits;
            // For 1200 the digits are "12" and the exponent 3, so two zeros fill it up.
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            if (keep_point_zero) out += ".0";
        } else {
            // For 1234.5 the first four digits go before the point.
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
        return out;
    }

    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    const int mag = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    // Pads the exponent to at least two digits.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

}  // namespace

// A whole number keeps its point here, 3.0 giving "3.0", where number_text() gives "3".
std::string float_text(double value) { return trim_float(value, true); }

std::string number_text(double value) { return trim_float(value, false); }

}  // namespace quellix
