#include "double_jpeg.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quellix::server::forensics {
namespace {

// Low frequencies (zigzag 1..kPositions) carry most of the nonzero coefficients.
constexpr int kPositions = kHistogramPositions;
constexpr int kBins = kHistogramBins;  // |value| in steps of the file's own table, 0..kBins-1
// Rounding to 8-bit pixels and back moves a coefficient by well under one unit; a bin
// counts as one the earlier step leaves empty only when it lies this far from every
// multiple of that step.
constexpr double kMargin = 1.0;
// Too few coefficients in the bins that should be empty is no evidence either way.
constexpr double kMinExpected = 40;
constexpr double kDetectRatio = 0.2;
constexpr long kMinNonzero = 100;
// Coarser earlier saves leave gaps only far out, where a photograph has too few
// coefficients for the gaps to mean anything.
constexpr int kMinEarlierQuality = 20;

}  // namespace

DoubleCompression detect_double_compression(const LumaCoefficients& coefficients) {
    DoubleCompression out;
    const CoefficientComponent& luma = coefficients.luma;
    const CoefficientHistograms& hist = coefficients.histograms;
    const long nonzero = coefficients.nonzero;
    if (nonzero < kMinNonzero) {
        out.why = "too small or too flat: too few detailed blocks to tell";
        return out;
    }
    const QuantTable& now = luma.quant;
    double best_ratio = 2;
    int best_quality = 0;
    double best_evidence = 0;
    bool any_testable = false;
    for (int q1 = kMinEarlierQuality; q1 <= 100; ++q1) {
        const QuantTable earlier = ijg_table(0, q1);
        double empty = 0, expected = 0;
        for (int z = 1; z <= kPositions; ++z) {
            const double a = now[static_cast<std::size_t>(z)], b = earlier[static_cast<std::size_t>(z)];
            if (b <= a + 2 * kMargin) continue;  // no bin can stay empty
            const auto& h = hist[static_cast<std::size_t>(z)];
            // Bin k covers [(k - 1/2) a, (k + 1/2) a]; it stays empty when no multiple of b
            // lies within the margin of it.
            std::array<bool, kBins> reachable{};
            for (int k = 0; k < kBins; ++k) {
                const double lo = (k - 0.5) * a, hi = (k + 0.5) * a;
                reachable[static_cast<std::size_t>(k)] = std::floor((hi + kMargin) / b) * b >= lo - kMargin;
            }
            for (int k = 2; k < kBins - 1; ++k) {
                if (reachable[static_cast<std::size_t>(k)]) continue;
                // What a once-saved file would hold here: the log-linear course between the
                // nearest bins that stay filled (the zero bin, a spike of its own, aside).
                int lo = k - 1, hi = k + 1;
                while (lo >= 1 && !reachable[static_cast<std::size_t>(lo)]) --lo;
                while (hi < kBins && !reachable[static_cast<std::size_t>(hi)]) ++hi;
                if (lo < 1 || hi >= kBins) continue;
                const double left = double(h[static_cast<std::size_t>(lo)]), right = double(h[static_cast<std::size_t>(hi)]);
                if (left < 4 || right < 4) continue;
                const double t = double(k - lo) / double(hi - lo);
                empty += double(h[static_cast<std::size_t>(k)]);
                expected += std::exp((1 - t) * std::log(left) + t * std::log(right));
            }
        }
        if (expected < kMinExpected) continue;
        any_testable = true;
        const double ratio = empty / expected;
        best_ratio = std::min(best_ratio, ratio);
        // The earlier quality is the one whose gaps hold the most of what should be there
        // and is not: a finer table explains fewer gaps, a wrong one finds its bins filled.
        const double evidence = expected * kDetectRatio - empty;
        if (ratio < kDetectRatio && evidence > best_evidence) {
            best_evidence = evidence;
            best_quality = q1;
        }
    }
    out.ratio = any_testable ? best_ratio : 1;
    if (!any_testable || best_ratio >= kDetectRatio) {
        out.detected = false;
        return out;
    }
    out.detected = true;
    out.earlier_quality = best_quality;
    return out;
}

}  // namespace quellix::server::forensics
