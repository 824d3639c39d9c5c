#pragma once

// The image file types Quellix offers: the open dialog's "Image Files" filter and the files
// quellix-scan takes from a folder come from this one list.

#include <array>
#include <string_view>

namespace quellix {

// Lower case, without the dot, in the order the open dialog lists them.
inline constexpr std::array<std::string_view, 6> image_extensions{"jpg", "jpeg", "png", "bmp", "gif", "webp"};

// Every file name ending the window's preview reads, for its open dialog and its desktop
// entry: the libvips loaders Quellix lets parse a file (JPEG, PNG, GIF, WebP, TIFF, HEIF)
// and the small readers of Qt's own it allows (BMP, icons, the portable and X bitmaps).
// The first six are image_extensions, in their order.
inline constexpr std::array<std::string_view, 19> preview_extensions{
    "jpg", "jpeg", "png", "bmp", "gif", "webp", "jpe", "tif", "tiff", "heic",
    "heif", "avif", "ico", "cur", "pbm", "pgm", "ppm", "xbm", "xpm"};

// True when `file_name` ends in a dot and one of image_extensions, in any letter case.
bool has_image_extension(std::string_view file_name);

}  // namespace quellix
