#pragma once

#include <string>

namespace quellix {

// `value` with exactly `decimals` digits after the point, rounded from the exact binary
// value with an exact tie going to the even digit (0.0625 to 3 gives "0.062").
std::string fixed_decimals(double value, int decimals);

}  // namespace quellix
