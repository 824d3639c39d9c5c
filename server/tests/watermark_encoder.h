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

// An image file's pixels as 8-bit RGB (libvips), and the picture saved by libvips with the
// given save options ("[Q=90,subsample_mode=off]" after ".jpg").
RgbPicture decode_rgb(const std::string& file);
std::string encode(const RgbPicture& picture, const std::string& suffix_and_options);
// A JPEG written by libjpeg with the luma sampled `h` by `v` times as densely as the chroma
// (2 by 1 is 4:2:2, 4 by 1 is 4:1:1), which libvips cannot choose.
std::string encode_jpeg(const RgbPicture& picture, int quality, int h, int v);
// The picture's luminance alone, saved as a one-band image.
std::string encode_grey(const RgbPicture& picture, const std::string& suffix_and_options);

}  // namespace quellix::server::testing
