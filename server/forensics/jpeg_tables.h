#pragma once

// JPEG quantisation tables: the IJG (Annex K) tables scaled by quality, and the quality a
// file's tables come nearest to.

#include <array>
#include <cstdint>
#include <optional>

namespace quellix::server::forensics {

using QuantTable = std::array<std::uint16_t, 64>;  // in the zigzag order a DQT stores

// The natural (row-major) index of zigzag position `z`.
int natural_index(int z);

// The IJG table for luma (0) or chroma (1) at `quality` 1..100, as libjpeg scales it; values
// capped at `cap` (255 for baseline files, 32767 otherwise).
QuantTable ijg_table(int which, int quality, int cap = 255);

struct QualityEstimate {
    int quality = 0;              // 1..100
    bool standard_tables = false;  // the tables are the IJG tables scaled at `quality`
};

// From the first two tables (luma, then chroma; a grey image has one). The common estimate
// (a sample of four entries and the tables' sums stepped down from quality 1) where it
// gives an answer; otherwise the quality whose scaled tables are nearest entry by entry.
QualityEstimate estimate_quality(const QuantTable& luma, const std::optional<QuantTable>& chroma);

}  // namespace quellix::server::forensics
