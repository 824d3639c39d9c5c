#pragma once

// The decoded image behind an upload: its real pixel size and format, or why it has none.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode_budget.h"

namespace quellix::server {

struct ContainerIndex;

// Larger images are refused before decoding (about 16k x 16k).
inline constexpr std::uint64_t kMaxPixels = 268'435'456;
// What one decode may take, and what all decodes running at once may take together.
inline constexpr std::uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;

struct ImageProbe {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string format;  // "JPEG", "PNG", "WEBP", ...
    std::string error;   // when not ok: why, for the 400 answer
    bool busy = false;   // not ok only because other decodes held the memory too long
};

// Starts the image decoder and the metadata reader once per process: untrusted decoders
// blocked, library messages silenced (they may quote file content). Safe to call often.
void init_image_libraries();

// Walks the file's structure, takes the size from its header, and proves the data sound
// in the cheapest way its format allows: JPEG by the walk over its entropy-coded data, PNG
// by inflating its pixel stream, HEIF and still WebP by their codecs into native planes,
// the rest by a libvips decode; every decode within the memory budget.
ImageProbe probe_image(const ContainerIndex& index);

// A share of the memory budget every decode takes from, for an analyser that decodes
// samples; nothing when it could not fit within `patience`.
std::optional<DecodeBudget::Lease> lease_decode_memory(std::uint64_t bytes,
                                                       std::chrono::steady_clock::duration patience);
ImageProbe probe_image(std::string_view file);

}  // namespace quellix::server
