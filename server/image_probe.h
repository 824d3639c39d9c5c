#pragma once

// The decoded image behind an upload: its real pixel size and format, or why it has none.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellix::server {

// Larger images are refused before decoding (about 16k x 16k).
inline constexpr std::uint64_t kMaxPixels = 268'435'456;

struct ImageProbe {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string format;  // "JPEG", "PNG", "WEBP", ...
    std::string error;   // when not ok: why, for the 400 answer
};

// Starts the image decoder and the metadata reader once per process: untrusted decoders
// blocked, library messages silenced (they may quote file content). Safe to call often.
void init_image_libraries();

// Decodes the whole image (a truncated or corrupt one fails) within the pixel limit.
ImageProbe probe_image(std::string_view file);

}  // namespace quellix::server
