#pragma once

// A parallel decoder of our own for the common JPEG: sequential, Huffman-coded, 8-bit, its
// luma coded in one scan (all components interleaved, or the luma alone) that the end
// marker follows. Restart intervals are decoded apart; without them the data is cut into
// chunks decoded from a guessed block start each, and the decode known to be right carries
// on past its chunk's end until it meets a block start the next chunk also decoded (JPEG's
// Huffman codes fall back into step soon). Anything not perfectly clean (a marker out of
// place, an invalid code, data ending early or left over) declines, so that libjpeg reads
// the file and what it says about a damaged file stays its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "jpeg_coefficients.h"

namespace quellix::server::forensics {

struct HuffmanTableDef {
    std::array<std::uint8_t, 17> bits{};  // codes of each length 1..16
    std::array<std::uint8_t, 256> values{};
};

// The scan as libjpeg's header read saw it.
struct FastScan {
    // In MCU order: each block's tables, and its place in the luma's part of the MCU (-1:
    // not luma).
    int blocks_in_mcu = 0;
    std::array<int, 10> dc_table{}, ac_table{}, luma_sub{};
    std::array<std::optional<HuffmanTableDef>, 4> dc, ac;
    int luma_h = 1, luma_v = 1;  // luma blocks across and down an MCU
    int mcus_per_row = 0, mcu_rows = 0;
    int width_in_blocks = 0, height_in_blocks = 0;
    unsigned restart_interval = 0;
    std::string_view data;  // from the scan's first coded byte to the end of the part at hand
    std::string_view then;  // the next part: where the scan ends if `data` holds no end
};

struct FastLumaResult {
    CoefficientHistograms histograms{};
    long nonzero = 0;
    std::uint64_t allocated = 0;  // the most the decode held beside the DC plane
};

// What the decode holds beside the DC plane for a scan of `scan_bytes` coded bytes and
// `mcus` MCUs of `blocks_in_mcu` blocks (`luma_per_mcu` of them luma), and the threads it
// runs on.
std::uint64_t fast_luma_bytes(std::uint64_t scan_bytes, std::uint64_t mcus, int luma_per_mcu, int threads);
int fast_luma_threads(std::uint64_t scan_bytes, const FastLumaTuning& tuning);

// Fills `dc` (width_in_blocks x height_in_blocks) and the counts; nothing when the scan is
// not one it reads exactly as libjpeg would, or it would hold more than `max_bytes`.
std::optional<FastLumaResult> decode_luma_fast(const FastScan& scan, std::int16_t* dc, std::uint64_t max_bytes,
                                               const FastLumaTuning& tuning);

}  // namespace quellix::server::forensics
