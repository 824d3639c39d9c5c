#pragma once

// Aligned double JPEG compression, seen in the luma coefficient histograms: a file decoded
// and saved again on the same 8 x 8 grid keeps, for each frequency, only the values that
// multiples of the earlier step round to, so some bins of the new step stay empty.

#include <optional>
#include <string>

#include "jpeg_coefficients.h"

namespace quellix::server::forensics {

struct DoubleCompression {
    std::optional<bool> detected;  // nothing: too small or too flat to tell
    int earlier_quality = 0;       // when detected: the IJG quality of the earlier save
    std::string why;               // when not told
    double ratio = 1;              // mass in the bins the best earlier step leaves empty, against what they would hold
};

DoubleCompression detect_double_compression(const LumaCoefficients& coefficients);

}  // namespace quellix::server::forensics
