#include "common/format.h"

namespace quellix {
std::string fixed_decimals(double, int) { return {}; }
}  // namespace quellix
