#pragma once

// The invisible watermark that open diffusion pipelines embed by default. It lives in the
// U channel (OpenCV's BGR to YUV), in the LL band of a one-level Haar DWT: the band is cut
// into 4x4 blocks in raster order, block n carries bit n mod L, and a block's bit is read
// from its 4x4 DCT (docs/ARCHITECTURE.md gives the reading). Reading needs only the chroma,
// so a JPEG is read from its stored chroma coefficients, never from upsampled RGB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "forensics/findings.h"

namespace quellix::server {
struct ContainerIndex;
struct ImageProbe;
}  // namespace quellix::server

namespace quellix::server::forensics {

// One message a pipeline writes, bits most significant first.
struct WatermarkMessage {
    std::string name;      // "sdxl", "sd1", "sd2"
    std::string pipeline;  // in words, for the signal
    std::vector<std::uint8_t> bits;
};
const std::vector<WatermarkMessage>& watermark_messages();

// The images that cannot carry the mark: either side under this many pixels.
inline constexpr int kWatermarkMinSide = 256;

// The channel orders tried: as a BGR array, and an RGB array handed to code that expects BGR.
enum class ChannelOrder { bgr, rgb_as_bgr };

// Enough blocks for every message many times over (60 votes per bit of the longest, where
// a 512 x 512 picture gives 30). A larger picture is read for the first rows of blocks
// that hold this many (the top half of a 1024 x 1024 one): a generator marks every block
// alike, and a 24 MP photograph then costs what a 0.5 MP one does.
inline constexpr int kWatermarkMaxBlocks = 8192;

// Progressive JPEGs, WebP, HEIF and BMP are decoded whole before any row comes out; past
// this size (2048 x 2048, an upscaled generator picture) they are not read for a mark.
inline constexpr std::uint64_t kWatermarkMaxWholePixels = 2048ull * 2048ull;

// One bit per 4x4 block of the LL band, in raster order, for each channel order.
struct BlockBits {
    std::array<std::vector<std::uint8_t>, 2> by_order;
};

// The bit of one 4x4 block, from its orthonormal 2-D DCT in row-major order.
std::uint8_t block_bit(const float (&dct)[16]);

// The block bits of 8-bit pixels, for the first rows of blocks up to `max_blocks`; `channels` is 3 (RGB) or 4 (RGBA), rows `row_bytes` apart.
// Odd sizes extend the last row and column, as a symmetric Haar DWT does.
BlockBits block_bits_from_rgb(const std::uint8_t* pixels, int width, int height,
                              std::size_t row_bytes, int channels, int max_blocks = kWatermarkMaxBlocks);

// The block bits from a JPEG's stored chroma planes, decoded by libjpeg without upsampling
// or colour conversion, for the first rows of blocks up to `max_blocks`. Nothing when the
// file is not a three-component YCbCr JPEG with chroma sampled at 1, 1/2 or 1/4 of the
// pixels per axis, or cannot be read.
std::optional<BlockBits> block_bits_from_jpeg(std::string_view file, int max_blocks = kWatermarkMaxBlocks);

struct WatermarkFinding {
    std::optional<std::string> found;   // the message matched at or above the found share
    std::optional<std::string> likely;  // matched in the band just below it
    int bits_matched = 0;               // of the best candidate
    int bits = 0;                       // its length; 0 when nothing was read
    ChannelOrder order = ChannelOrder::bgr;
    // How much more often the blocks vote for the candidate's bits than against them
    // (mean vote for its one bits minus mean vote for its zero bits); near 0 without a mark.
    double contrast = 0;
    // That difference over its spread between bits (Student's t); small without a mark.
    double t = 0;
    std::string why;  // set when the image was not read for a mark
};

// Votes the blocks of each channel order for each message and keeps the best candidate.
WatermarkFinding match_watermark(const BlockBits& blocks);

// The whole check for one uploaded file: JPEG from its stored chroma, any other format
// from its decoded pixels. `format` is the probe's label ("JPEG", "PNG", ...).
WatermarkFinding find_watermark(std::string_view file, std::string_view format, int width, int height);

// The answer's `watermark` member.
nlohmann::json watermark_json(const WatermarkFinding& finding);

// The finding as the deepfake answer carries it: the `watermark` member, and a signal when
// a mark was found (evidence "generated") or matched in the band just below.
Findings watermark_findings(const WatermarkFinding& finding);
// The analyser of one request: the check above within the decode budget.
Findings watermark_findings(const ContainerIndex& index, const ImageProbe& probe);

}  // namespace quellix::server::forensics
