#include "common/format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quellix {

std::string fixed_decimals(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // std::to_chars with a precision rounds the exact binary value, exact ties to even.
    // 309 integer digits plus the decimals always fit.
    std::string buf(static_cast<std::size_t>(330 + decimals), '\0');
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return {};
    buf.resize(static_cast<std::size_t>(end - buf.data()));
    return buf;
}

}  // namespace quellix
