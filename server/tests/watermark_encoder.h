#pragma once

// A writer of the generators' invisible watermark, from its published description, so the
// tests can make marked pictures: the U channel of a BGR to YUV conversion, its one-level
// Haar LL band cut into 4x4 blocks in raster order, block n carrying bit n mod L in the
// largest-magnitude AC term of its 4x4 DCT, whose |v| is moved to the middle of the half
// period (mod 36) that stands for the bit.

#include <cstdint>
#include <string>
#include <vector>

#include "forensics/watermark.h"

namespace quellix::server::testing {

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // rows of width * 3 bytes
};

// The picture with `bits` written in; `order` says how the generator's code saw the
// pixels (as BGR, or RGB handed to it as BGR).
RgbPicture with_watermark(const RgbPicture& picture, const std::vector<std::uint8_t>& bits,
                          forensics::ChannelOrder order = forensics::ChannelOrder::bgr);

// A picture like a generator's output: smooth shading, soft edges and some fine texture,
// fixed by `seed`.
RgbPicture generated_like_picture(int width, int height, unsigned seed);

// An image file's pixels as 8-bit RGB (libvips).
RgbPicture decode_rgb(const std::string& file);
// The picture saved as libvips would with these options, written by libjpeg, libwebp or
// zlib: ".png", ".webp[lossless]", ".webp[Q=90]", ".jpg[Q=90,subsample_mode=off]",
// ".jpg[Q=92,interlace]" (progressive).
std::string encode(const RgbPicture& picture, const std::string& saver);
// A JPEG written by libjpeg with the luma sampled `h` by `v` times as densely as the chroma
// (2 by 1 is 4:2:2, 4 by 1 is 4:1:1), which libvips cannot choose.
std::string encode_jpeg(const RgbPicture& picture, int quality, int h, int v);
// The picture's luminance alone, as a one-component JPEG.
std::string encode_grey(const RgbPicture& picture, int quality);

}  // namespace quellix::server::testing
