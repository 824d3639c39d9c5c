#pragma once

// The quantised luma DCT coefficients of a JPEG, entropy-decoded by libjpeg without inverse
// DCT, upsampling or colour conversion, and reduced as they are decoded to what the
// analysers read: each block's DC (the image at 1/8 scale) and the histograms of the low
// frequencies. The chroma is decoded (it is interleaved with the luma) but never kept: its
// blocks all land in one small scratch window (and scans of chroma alone need not be read
// at all: the caller may leave them out). A sequential file's luma is summed row by
// row in a window of one block row; a progressive file's scans revisit every block, so its
// luma is held whole until the last scan.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_tables.h"

namespace quellix::server::forensics {

struct CoefficientComponent {
    int id = 0;
    int h = 1, v = 1;  // sampling factors
    int width_in_blocks = 0, height_in_blocks = 0;
    QuantTable quant{};  // zigzag order, as the frame's component uses it
};

// Counted at zigzag positions 1..kHistogramPositions, |value| 1..kHistogramBins-1.
inline constexpr int kHistogramPositions = 20;
inline constexpr int kHistogramBins = 64;
using CoefficientHistograms = std::array<std::array<long, kHistogramBins>, kHistogramPositions + 1>;

struct LumaCoefficients {
    CoefficientComponent luma;
    // For each zigzag position 1..kHistogramPositions: how many blocks hold each |value|.
    CoefficientHistograms histograms{};
    // Nonzero coefficients at those positions, of any magnitude.
    long nonzero = 0;
    // Each block's quantised DC, width_in_blocks x height_in_blocks, rows top down.
    std::vector<std::int16_t> dc;
    // The most the read held at once, libjpeg's own tables aside.
    std::uint64_t allocated = 0;
    // libjpeg's warnings while reading (corrupt or missing data, filled with zeros); the
    // chroma's content is never kept, so only the luma's are meaningful.
    int warnings = 0;
};

// The frame, as the read needs it to know its memory.
struct FrameShape {
    std::uint32_t width = 0, height = 0;
    bool progressive = false;
    struct Sampling {
        std::uint32_t h = 1, v = 1;
    };
    std::vector<Sampling> components;
    // The coded bytes of the scans read, when the file may be read whole by the fast decoder
    // (see read_luma): it holds a copy of them. 0: libjpeg's read alone.
    std::uint64_t scan_bytes = 0;
};

// The most read_luma() holds for such a frame, libjpeg's working tables included: what it
// takes from the decode budget.
std::uint64_t luma_read_bytes(const FrameShape& frame);

// How the luma is held while decoding: `automatic` sums a sequential file row by row and
// holds a progressive one whole; `whole` holds every file whole (the same findings, for
// tests to compare against).
enum class LumaStorage { automatic, whole };

// Who decodes: `any` lets the fast decoder (fast_luma.h) read the common sequential file,
// on several threads when it is large, and libjpeg everything that decoder declines: the
// same findings, warnings and refusals either way. `libjpeg` for a file known not to be
// clean (a shortened sample), and for tests to compare against.
enum class LumaDecoder { any, libjpeg };

// How the fast decoder splits its work; 0 for its own choice. For tests.
struct FastLumaTuning {
    int threads = 0;
    std::size_t chunk_bytes = 0;  // without restart intervals, the coded bytes each chunk starts apart
};

// Nothing, with a reason, when libjpeg refuses the file, a sequential file's later scan
// revisits the luma, or the read would hold more than `max_bytes`. The file may come in
// parts read one after the other (a file with its chroma-only scans left out).
std::optional<LumaCoefficients> read_luma(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                          std::string* error, LumaStorage storage = LumaStorage::automatic,
                                          LumaDecoder decoder = LumaDecoder::any);
inline std::optional<LumaCoefficients> read_luma(std::string_view file, std::uint64_t max_bytes, std::string* error,
                                                 LumaStorage storage = LumaStorage::automatic,
                                                 LumaDecoder decoder = LumaDecoder::any) {
    return read_luma(std::vector<std::string_view>{file}, max_bytes, error, storage, decoder);
}

// The fast decoder alone, split as `tuning` says: nothing when it declines the file (for
// tests and the fuzz target, to compare with libjpeg's read).
std::optional<LumaCoefficients> read_luma_fast(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                               const FastLumaTuning& tuning);

}  // namespace quellix::server::forensics
