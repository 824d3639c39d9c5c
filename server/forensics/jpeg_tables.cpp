#include "jpeg_tables.h"

#include <algorithm>
#include <cstdlib>

namespace quellix::server::forensics {
namespace {

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row) order.
constexpr std::array<std::uint16_t, 64> kLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint16_t, 64> kChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Zigzag position -> natural position.
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int sum_of(const QuantTable& t) {
    int s = 0;
    for (auto v : t) s += v;
    return s;
}

}  // namespace

int natural_index(int z) { return kZigzag[static_cast<std::size_t>(z)]; }

QuantTable ijg_table(int which, int quality, int cap) {
    quality = std::clamp(quality, 1, 100);
    const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const auto& base = which == 0 ? kLuma : kChroma;
    QuantTable out{};
    for (int z = 0; z < 64; ++z) {
        const long v = (base[static_cast<std::size_t>(kZigzag[static_cast<std::size_t>(z)])] * scale + 50) / 100;
        out[static_cast<std::size_t>(z)] = static_cast<std::uint16_t>(std::clamp<long>(v, 1, cap));
    }
    return out;
}

QualityEstimate estimate_quality(const QuantTable& luma, const std::optional<QuantTable>& chroma) {
    // Four entries and the sums, compared with the scaled tables from quality 1 upwards: the
    // first quality whose tables are not all coarser is taken when it matches exactly, or
    // from 51 up, where near is near enough. The file's entries are taken in the order its
    // DQT stores them and the scaled ones in row order, as the common tool does: its answers
    // are the ones users compare with.
    const int file_sample = luma[2] + luma[53] + (chroma ? (*chroma)[0] + (*chroma)[63] : 0);
    const int file_sum = sum_of(luma) + (chroma ? sum_of(*chroma) : 0);
    int quality = 0;
    for (int q = 1; q <= 100; ++q) {
        const QuantTable l = ijg_table(0, q);
        const QuantTable c = ijg_table(1, q);
        // Row-order entries 2 and 53 of the luma table sit at zigzag positions 5 and 56.
        const int h = l[5] + l[56] + (chroma ? c[0] + c[63] : 0);
        const int s = sum_of(l) + (chroma ? sum_of(c) : 0);
        if (file_sample < h && file_sum < s) continue;
        if ((file_sample <= h && file_sum <= s) || q > 50) quality = q;
        break;
    }
    // 16-bit tables (coarser than baseline allows) are compared uncapped.
    const bool wide = std::any_of(luma.begin(), luma.end(), [](auto v) { return v > 255; }) ||
                      (chroma && std::any_of(chroma->begin(), chroma->end(), [](auto v) { return v > 255; }));
    const int cap = wide ? 32767 : 255;
    auto distance = [&](int q) {
        long d = 0;
        const QuantTable l = ijg_table(0, q, cap);
        for (std::size_t i = 0; i < 64; ++i) d += std::labs(long{l[i]} - long{luma[i]});
        if (chroma) {
            const QuantTable c = ijg_table(1, q, cap);
            for (std::size_t i = 0; i < 64; ++i) d += std::labs(long{c[i]} - long{(*chroma)[i]});
        }
        return d;
    };
    if (quality == 0) {
        long best = -1;
        for (int q = 1; q <= 100; ++q)
            if (const long d = distance(q); best < 0 || d < best) {
                best = d;
                quality = q;
            }
    }
    return {quality, distance(quality) == 0};
}

}  // namespace quellix::server::forensics
