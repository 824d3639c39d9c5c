/*
 * Compares neighbouring pieces of an indexed JPEG and reports the bytes between them that are not
 * 0xFF fill. Other formats give an empty list, as does a JPEG whose pieces are parted by fill
 * alone. The walk ends at the first scan or after four signals.
 */
#include "forensics/structure.h"

#include <algorithm>
#include <string>

#include "container_walk.h"

namespace quellix::server {
namespace {

std::string segment_name(std::uint8_t marker) {
    if (marker >= 0xE0 && marker <= 0xEF) return "APP" + std::to_string(marker - 0xE0);
    switch (marker) {
    case 0xFE: return "COM";
    case 0xDB: return "DQT";
    case 0xC4: return "DHT";
    case 0xDD: return "DRI";
    default: return "marker";
    }
}

}  // namespace

std::vector<Signal> structure_signals(const ContainerIndex& index) {
    std::vector<Signal> out;
    if (index.format != ImageFormat::jpeg) return out;
    const std::string_view file = index.file;
    // Only the segments before the image data: inside a scan the bytes are the image's own.
    for (std::size_t n = 1; n < index.pieces.size() && out.size() < 4; ++n) {
        const Piece& p = index.pieces[n];
        const Piece& before = index.pieces[n - 1];
        // Tests the earlier piece, so the gap just ahead of the start-of-scan marker is still
        // checked.
        if (before.marker == 0xDA) break;
        // The second test keeps the length given to substr from going below zero when pieces
        // overlap.
        if (p.gap_before == 0 || p.offset < before.data_end) continue;
        // Fill bytes (0xFF) before a marker are allowed; anything else belongs to no segment.
        const std::string_view gap = file.substr(before.data_end, p.offset - before.data_end);
        // Without the cast, 0xFF in a signed char would compare as -1 and count as stray. A gap of
        // 00 FF 00 gives 2.
        const auto stray = static_cast<std::size_t>(
            std::count_if(gap.begin(), gap.end(), [](char c) { return static_cast<unsigned char>(c) != 0xFF; }));
        if (stray == 0) continue;
        out.emplace_back("JPEG structure",
                         "the " + segment_name(before.marker) + " segment at byte " + std::to_string(before.offset) +
                             " is followed by " + std::to_string(stray) + (stray == 1 ? " byte" : " bytes") +
                             " that belong to no segment, so its length is wrong or bytes were inserted; "
                             "the image still decodes");
    }
    return out;
}

}  // namespace quellix::server
