#pragma once

// The structure of an uploaded image, checked against the buffer before any decoder sees
// it: every chunk, segment, block, directory entry and box must lie inside the file, and
// the header must describe an image the data can hold. What it costs a decoder to open the
// file is read from the header here too, so a tiny file cannot make it allocate gigabytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellix::server {

enum class ImageFormat { jpeg, png, webp, gif, tiff, heif, bmp };

// The format a file's signature names, if it is one of ours.
std::optional<ImageFormat> sniff_format(std::string_view file);

struct ContainerCheck {
    bool ok = false;
    std::string error;  // when not ok: why, for the 400 answer
    // From the header; 0 for HEIF, whose size lives in item properties that libheif reads.
    int width = 0;
    int height = 0;
    // The most memory its decoder takes for this header (frame buffers, coefficient or
    // pixel caches); 0 where no decode is needed to prove the file sound.
    std::uint64_t decode_bytes = 0;
};

ContainerCheck check_container(std::string_view file, ImageFormat format);

// PNG pixel data: the IDAT stream inflates, without error, to at least the rows the header
// announces, each with a valid filter type. Nothing is kept but a small window. Call after
// check_container passed; returns why the data is damaged, or nothing when it is sound.
std::optional<std::string> check_png_data(std::string_view file);

}  // namespace quellix::server
