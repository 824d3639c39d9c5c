#include "watermark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

#include <jpeglib.h>
#include <vips/vips8>

#include "container_walk.h"
#include "image_probe.h"

namespace quellix::server::forensics {
namespace {

constexpr double kPeriod = 36;  // a bit is one half of this period of |v|

// Shares of the message that must match, as parts of 48 so the published counts hold
// exactly for the 48-bit message and scale for the longer and shorter ones.
constexpr int kFoundOf48 = 36;
constexpr int kLikelyOf48 = 34;
// Chance alone matches 36 of 48 bits (or 24 of 32) too often for a check run on every
// upload: about one picture in 1400, and one in 130 for the 32-bit message, over two
// channel orders. A real mark also parts the votes for its one bits from those for its
// zero bits, far beyond their spread (Student's t) and by a good share of the blocks;
// flat pictures and fine textures give large t from tiny, steady differences, and larger
// differences only with a small t.
constexpr double kMinContrast = 0.15;
constexpr double kMinT = 6;

// The score rows of a found mark and of one matched just below the found share.
constexpr Score kFoundRow{0.95, 0.9};
constexpr Score kLikelyRow{0.75, 0.6};

// How long the check waits for decode memory held by others before it gives up.
constexpr auto kDecodePatience = std::chrono::seconds(10);

std::vector<std::uint8_t> bits_of_bytes(std::string_view bytes) {
    std::vector<std::uint8_t> out;
    for (unsigned char c : bytes)
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>((c >> b) & 1));
    return out;
}

// The orthonormal 4-point DCT-II basis: row k, column j.
const std::array<std::array<float, 4>, 4>& dct4() {
    static const auto m = [] {
        std::array<std::array<float, 4>, 4> f{};
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j)
                f[std::size_t(k)][std::size_t(j)] = static_cast<float>(
                    (k == 0 ? 0.5 : std::sqrt(0.5)) * std::cos(std::numbers::pi * (2 * j + 1) * k / 8.0));
        return f;
    }();
    return m;
}

void dct4x4(const float (&x)[16], float (&out)[16]) {
    const auto& d = dct4();
    float t[16];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c)
            t[k * 4 + c] = d[k][0] * x[c] + d[k][1] * x[4 + c] + d[k][2] * x[8 + c] + d[k][3] * x[12 + c];
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            out[r * 4 + k] = t[r * 4] * d[k][0] + t[r * 4 + 1] * d[k][1] + t[r * 4 + 2] * d[k][2] +
                             t[r * 4 + 3] * d[k][3];
}

// U as OpenCV computes it from a BGR triple, without its rounding to 8 bits; the offset
// of 128 is left out, since it reaches only the DC term, which is never read.
constexpr float kU = 0.492f;
inline float u_of(float blue, float green, float red) {
    return kU * (blue - (0.299f * red + 0.587f * green + 0.114f * blue));
}

// The bits of one row of blocks: four band rows of 4 * cols samples each.
void band_row_bits(const float* band, int cols, std::vector<std::uint8_t>& out) {
    const std::size_t stride = std::size_t(cols) * 4;
    for (int bx = 0; bx < cols; ++bx) {
        float block[16], dct[16];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) block[r * 4 + c] = band[std::size_t(r) * stride + std::size_t(4 * bx + c)];
        dct4x4(block, dct);
        out.push_back(block_bit(dct));
    }
}

// libjpeg reports a fatal error through a callback that must not return; it jumps back to
// the function that started the work, with no C++ object made in between.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// Warnings (damaged entropy data, among others) would go to stderr.
void jpeg_quiet(j_common_ptr) {}

struct JpegDecompressor {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    JpegDecompressor() {
        info.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = jpeg_fail;
        errors.mgr.output_message = jpeg_quiet;
        jpeg_create_decompress(&info);
    }
    ~JpegDecompressor() { jpeg_destroy_decompress(&info); }
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;
};

// The stored Cb and Cr samples of a JPEG's first rows, as libjpeg decodes them without
// upsampling or colour conversion; one chroma sample covers sx by sy pixels.
struct ChromaPlanes {
    int stride = 0, rows = 0;  // samples from one row to the next, rows decoded
    int sx = 1, sy = 1;
    std::vector<std::uint8_t> cb, cr;
};

// What the read below fills in; on the heap, so nothing it changes lives in the frame
// that libjpeg's error jump returns to.
struct ChromaRead {
    ChromaPlanes planes;
    std::vector<std::uint8_t> luma;  // each call's luma rows, not used
    std::vector<JSAMPROW> pointers;
};

std::optional<ChromaPlanes> read_chroma(std::string_view file, int wanted_block_rows) {
    JpegDecompressor jpeg;
    jpeg_decompress_struct& info = jpeg.info;
    const auto state = std::make_unique<ChromaRead>();
    if (setjmp(jpeg.errors.jump)) return std::nullopt;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return std::nullopt;
    if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr) return std::nullopt;
    const jpeg_component_info* comp = info.comp_info;
    if (comp[1].h_samp_factor != comp[2].h_samp_factor || comp[1].v_samp_factor != comp[2].v_samp_factor)
        return std::nullopt;
    const int sx = info.max_h_samp_factor / comp[1].h_samp_factor;
    const int sy = info.max_v_samp_factor / comp[1].v_samp_factor;
    auto usable = [](int s, int max, int own) { return s * own == max && (s == 1 || s == 2 || s == 4); };
    if (!usable(sx, info.max_h_samp_factor, comp[1].h_samp_factor) ||
        !usable(sy, info.max_v_samp_factor, comp[1].v_samp_factor))
        return std::nullopt;
    info.raw_data_out = TRUE;
    info.out_color_space = JCS_YCbCr;
    info.dct_method = JDCT_ISLOW;
    if (!jpeg_start_decompress(&info)) return std::nullopt;

    const int mcu_rows = info.max_v_samp_factor * DCTSIZE;  // image rows per call
    const int wanted_image_rows = std::min(8 * wanted_block_rows, static_cast<int>(info.output_height));
    const int calls = (wanted_image_rows + mcu_rows - 1) / mcu_rows;
    // Each call writes every component's rows: the chroma ones straight into the planes,
    // the luma ones into a scratch strip.
    const int luma_per_call = comp[0].v_samp_factor * DCTSIZE;
    const int chroma_per_call = comp[1].v_samp_factor * DCTSIZE;
    const std::size_t chroma_stride = std::size_t(comp[1].width_in_blocks) * DCTSIZE;
    const std::size_t luma_stride = std::size_t(comp[0].width_in_blocks) * DCTSIZE;
    ChromaPlanes& planes = state->planes;
    planes.stride = static_cast<int>(chroma_stride);
    planes.sx = sx, planes.sy = sy;
    planes.cb.assign(chroma_stride * std::size_t(chroma_per_call) * std::size_t(calls), 0);
    planes.cr.assign(planes.cb.size(), 0);
    state->luma.assign(luma_stride * std::size_t(luma_per_call), 0);
    state->pointers.resize(std::size_t(luma_per_call + 2 * chroma_per_call));
    JSAMPROW* rows = state->pointers.data();
    for (int r = 0; r < luma_per_call; ++r) rows[r] = state->luma.data() + std::size_t(r) * luma_stride;
    for (int call = 0; call < calls; ++call) {
        for (int r = 0; r < chroma_per_call; ++r) {
            const std::size_t at = (std::size_t(call) * std::size_t(chroma_per_call) + std::size_t(r)) * chroma_stride;
            rows[luma_per_call + r] = planes.cb.data() + at;
            rows[luma_per_call + chroma_per_call + r] = planes.cr.data() + at;
        }
        JSAMPARRAY arrays[3] = {rows, rows + luma_per_call, rows + luma_per_call + chroma_per_call};
        if (jpeg_read_raw_data(&info, arrays, JDIMENSION(mcu_rows)) == 0) return std::nullopt;
    }
    planes.rows = std::min(calls * chroma_per_call, static_cast<int>(comp[1].downsampled_height));
    jpeg_abort_decompress(&info);
    return std::move(planes);
}

// Whether libjpeg holds every coefficient of the image before the first rows come out: a
// progressive file, or a sequential one whose first scan leaves out a component.
bool jpeg_decodes_whole(std::string_view file) {
    JpegDecompressor jpeg;
    if (setjmp(jpeg.errors.jump)) return false;
    jpeg_mem_src(&jpeg.info, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    return jpeg_read_header(&jpeg.info, TRUE) == JPEG_HEADER_OK &&
           (jpeg.info.progressive_mode || jpeg.info.comps_in_scan < jpeg.info.num_components);
}

}  // namespace

const std::vector<WatermarkMessage>& watermark_messages() {
    static const std::vector<WatermarkMessage> messages = [] {
        std::vector<WatermarkMessage> m;
        const std::uint64_t sdxl = 0xB3EC907BB19EULL;
        std::vector<std::uint8_t> bits;
        for (int b = 47; b >= 0; --b) bits.push_back(static_cast<std::uint8_t>((sdxl >> b) & 1));
        m.push_back({"sdxl", "Stable Diffusion XL", std::move(bits)});
        m.push_back({"sd1", "Stable Diffusion 1", bits_of_bytes("StableDiffusionV1")});
        m.push_back({"sd2", "Stable Diffusion 2", bits_of_bytes("SDV2")});
        return m;
    }();
    return messages;
}

std::uint8_t block_bit(const float (&dct)[16]) {
    int best = 1;
    for (int i = 2; i < 16; ++i)
        if (std::fabs(dct[i]) > std::fabs(dct[best])) best = i;
    return std::fmod(std::fabs(static_cast<double>(dct[best])), kPeriod) > kPeriod / 2 ? 1 : 0;
}

BlockBits block_bits_from_rgb(const std::uint8_t* pixels, int width, int height, std::size_t row_bytes,
                              int channels, int max_blocks) {
    BlockBits out;
    if (!pixels || width <= 0 || height <= 0 || channels < 3) return out;
    const int band_w = (width + 1) / 2, band_h = (height + 1) / 2;
    const int cols = band_w / 4;
    if (cols == 0) return out;
    const int rows = std::min(band_h / 4, std::max(1, max_blocks / cols));
    // U of two pixel rows for both orders; pixels are RGB, and the other order hands R to
    // the code's blue slot.
    std::array<std::vector<float>, 4> u;
    for (auto& line : u) line.resize(std::size_t(width));
    std::array<std::vector<float>, 2> band;
    for (auto& b : band) b.resize(std::size_t(cols) * 16);
    for (int by = 0; by < rows; ++by) {
        for (int r = 0; r < 4; ++r) {
            for (int d = 0; d < 2; ++d) {
                const int y = std::min(8 * by + 2 * r + d, height - 1);
                const std::uint8_t* p = pixels + std::size_t(y) * row_bytes;
                float* bgr = u[std::size_t(d)].data();
                float* swapped = u[std::size_t(2 + d)].data();
                for (int x = 0; x < width; ++x, p += channels) {
                    bgr[x] = u_of(p[2], p[1], p[0]);
                    swapped[x] = u_of(p[0], p[1], p[2]);
                }
            }
            for (int o = 0; o < 2; ++o) {
                const float* top = u[std::size_t(2 * o)].data();
                const float* bottom = u[std::size_t(2 * o + 1)].data();
                float* line = band[std::size_t(o)].data() + std::size_t(r) * std::size_t(cols) * 4;
                for (int j = 0; j < 4 * cols; ++j) {
                    const int x0 = 2 * j, x1 = std::min(2 * j + 1, width - 1);
                    line[j] = (top[x0] + top[x1] + bottom[x0] + bottom[x1]) / 2;
                }
            }
        }
        for (int o = 0; o < 2; ++o) band_row_bits(band[std::size_t(o)].data(), cols, out.by_order[std::size_t(o)]);
    }
    return out;
}

std::optional<BlockBits> block_bits_from_jpeg(std::string_view file, int max_blocks) {
    // The header's size, for the grid, before anything is decoded.
    int width = 0, height = 0;
    {
        JpegDecompressor jpeg;
        if (setjmp(jpeg.errors.jump)) return std::nullopt;
        jpeg_mem_src(&jpeg.info, reinterpret_cast<const unsigned char*>(file.data()),
                     static_cast<unsigned long>(file.size()));
        if (jpeg_read_header(&jpeg.info, TRUE) != JPEG_HEADER_OK) return std::nullopt;
        width = static_cast<int>(jpeg.info.image_width), height = static_cast<int>(jpeg.info.image_height);
    }
    const int cols = ((width + 1) / 2) / 4, all_rows = ((height + 1) / 2) / 4;
    if (cols == 0 || all_rows == 0) return BlockBits{};
    const int rows = std::min(all_rows, std::max(1, max_blocks / cols));
    const auto planes = read_chroma(file, rows);
    if (!planes) return std::nullopt;
    const ChromaPlanes& p = *planes;

    // U - 128 from the stored Cb and Cr: 0.492 (B - Y) in JPEG's YCbCr is 0.872 Cb; with R
    // and B swapped it is 0.492 (1.6614 Cr - 0.3278 Cb). The offsets reach only DC terms.
    const float bgr_cb = kU * 1.772f;
    const float swap_cr = kU * (0.886f * 1.402f + 0.587f * 0.714136f);
    const float swap_cb = kU * (0.587f * 0.344136f - 0.299f * 1.772f);
    // Without fancy upsampling a chroma sample stands for each pixel it covers; the last
    // real sample stands beyond the edge, as in the picture the encoder saw.
    const int real_width = (width + p.sx - 1) / p.sx;
    const int real_rows = std::min(p.rows, (height + p.sy - 1) / p.sy);
    std::vector<int> first(std::size_t(cols) * 4), second(std::size_t(cols) * 4);
    for (int j = 0; j < 4 * cols; ++j) {
        first[std::size_t(j)] = std::min(2 * j / p.sx, real_width - 1);
        second[std::size_t(j)] = std::min((2 * j + 1) / p.sx, real_width - 1);
    }
    std::array<std::vector<float>, 4> u;  // two chroma rows, both orders
    for (auto& line : u) line.resize(std::size_t(real_width));
    std::array<std::vector<float>, 2> band;
    for (auto& b : band) b.resize(std::size_t(cols) * 16);
    BlockBits out;
    for (int by = 0; by < rows; ++by) {
        for (int r = 0; r < 4; ++r) {
            for (int d = 0; d < 2; ++d) {
                const int y = std::min((8 * by + 2 * r + d) / p.sy, real_rows - 1);
                const std::uint8_t* b = p.cb.data() + std::size_t(y) * std::size_t(p.stride);
                const std::uint8_t* red = p.cr.data() + std::size_t(y) * std::size_t(p.stride);
                float* bgr = u[std::size_t(d)].data();
                float* swapped = u[std::size_t(2 + d)].data();
                for (int x = 0; x < real_width; ++x) {
                    bgr[x] = bgr_cb * float(b[x]);
                    swapped[x] = swap_cr * float(red[x]) + swap_cb * float(b[x]);
                }
            }
            for (int o = 0; o < 2; ++o) {
                const float* top = u[std::size_t(2 * o)].data();
                const float* bottom = u[std::size_t(2 * o + 1)].data();
                float* line = band[std::size_t(o)].data() + std::size_t(r) * std::size_t(cols) * 4;
                for (int j = 0; j < 4 * cols; ++j) {
                    const int x0 = first[std::size_t(j)], x1 = second[std::size_t(j)];
                    line[j] = (top[x0] + top[x1] + bottom[x0] + bottom[x1]) / 2;
                }
            }
        }
        for (int o = 0; o < 2; ++o) band_row_bits(band[std::size_t(o)].data(), cols, out.by_order[std::size_t(o)]);
    }
    return out;
}

WatermarkFinding match_watermark(const BlockBits& blocks) {
    WatermarkFinding best;
    // Ranks a candidate: found before likely before the rest, then share, then contrast.
    auto rank = [](const WatermarkFinding& f) {
        return std::tuple(f.found.has_value(), f.likely.has_value(),
                          f.bits ? double(f.bits_matched) / f.bits : 0.0, f.contrast);
    };
    for (int o = 0; o < 2; ++o) {
        const auto& bits = blocks.by_order[std::size_t(o)];
        for (const auto& message : watermark_messages()) {
            const std::size_t length = message.bits.size();
            if (bits.size() < length) continue;
            std::vector<std::size_t> ones(length, 0), count(length, 0);
            for (std::size_t n = 0; n < bits.size(); ++n) {
                ones[n % length] += bits[n];
                ++count[n % length];
            }
            WatermarkFinding f;
            f.bits = static_cast<int>(length);
            f.order = static_cast<ChannelOrder>(o);
            std::vector<double> vote(length);
            double mean = 0;
            for (std::size_t k = 0; k < length; ++k) mean += vote[k] = double(ones[k]) / double(count[k]);
            mean /= double(length);
            // Compression noise pushes every block's vote one way; a bit is decided against
            // the picture's own mean vote rather than against one half.
            double sum[2] = {}, squares[2] = {};
            int n[2] = {};
            for (std::size_t k = 0; k < length; ++k) {
                const std::uint8_t decided = vote[k] > mean ? 1 : 0;
                if (decided == message.bits[k]) ++f.bits_matched;
                const int g = message.bits[k];
                sum[g] += vote[k], squares[g] += vote[k] * vote[k], ++n[g];
            }
            // Student's t of the votes for the message's one bits against its zero bits.
            if (n[0] > 1 && n[1] > 1) {
                f.contrast = sum[1] / n[1] - sum[0] / n[0];
                const double within = (squares[0] - sum[0] * sum[0] / n[0]) + (squares[1] - sum[1] * sum[1] / n[1]);
                const double pooled = std::max(within / (n[0] + n[1] - 2), 1e-12);
                f.t = f.contrast / std::sqrt(pooled * (1.0 / n[0] + 1.0 / n[1]));
            }
            const bool consistent = f.t >= kMinT && f.contrast >= kMinContrast;
            if (consistent && f.bits_matched * 48 >= kFoundOf48 * f.bits) f.found = message.name;
            else if (consistent && f.bits_matched * 48 >= kLikelyOf48 * f.bits) f.likely = message.name;
            if (rank(f) > rank(best)) best = std::move(f);
        }
    }
    return best;
}

namespace {

// The decoded picture as 8-bit RGB, or nothing when libvips cannot read it.
std::optional<BlockBits> block_bits_from_pixels(std::string_view file) {
    std::optional<BlockBits> out;
    try {
        vips::VImage image = vips::VImage::new_from_buffer(
            file.data(), file.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.bands() == 3) {
            image = image.cast(VIPS_FORMAT_UCHAR);
            // Only the rows that hold the blocks read are decoded.
            const int cols = ((image.width() + 1) / 2) / 4;
            if (cols > 0) {
                const int rows = std::max(1, kWatermarkMaxBlocks / cols);
                if (8 * rows < image.height()) image = image.crop(0, 0, image.width(), 8 * rows);
            }
            vips::VRegion region = image.region();
            region.prepare(0, 0, image.width(), image.height());
            // The loaders' rows come from libvips workers through glib; one copy of each
            // row hands them over where ThreadSanitizer can see it, instead of at every read.
            const std::size_t row_bytes = std::size_t(image.width()) * 3;
            std::vector<std::uint8_t> pixels(row_bytes * std::size_t(image.height()));
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(&pixels[std::size_t(y) * row_bytes], region.addr(0, y), row_bytes);
            out = block_bits_from_rgb(pixels.data(), image.width(), image.height(), row_bytes, 3);
        }
    } catch (const vips::VError&) {
    }
    vips_error_clear();
    return out;
}

}  // namespace

WatermarkFinding find_watermark(std::string_view file, std::string_view format, int width, int height) {
    WatermarkFinding none;
    if (width < kWatermarkMinSide || height < kWatermarkMinSide) {
        none.why = "smaller than 256 x 256 pixels: too small to carry a generator watermark";
        return none;
    }
    // These decoders cannot stop after the first rows. A generator writes its mark at its
    // own size, so a picture much larger than that is not worth a whole decode.
    const bool whole = format == "WEBP" || format == "HEIF" || format == "BMP" ||
                       (format == "JPEG" && jpeg_decodes_whole(file));
    if (whole && std::uint64_t(width) * std::uint64_t(height) > kWatermarkMaxWholePixels) {
        none.why = "not looked for: larger than 2048 x 2048 pixels in a format that must be decoded whole";
        return none;
    }
    std::optional<BlockBits> blocks;
    if (format == "JPEG") blocks = block_bits_from_jpeg(file);
    if (!blocks) blocks = block_bits_from_pixels(file);
    if (!blocks) {
        none.why = "the pixels could not be read";
        return none;
    }
    return match_watermark(*blocks);
}

nlohmann::json watermark_json(const WatermarkFinding& f) {
    nlohmann::json out = {{"found", f.found ? nlohmann::json(*f.found) : nlohmann::json()},
                          {"bits_matched", f.bits_matched},
                          {"bits", f.bits}};
    if (f.likely) out["likely"] = *f.likely;
    if (!f.why.empty()) out["why"] = f.why;
    return out;
}

Findings watermark_findings(const WatermarkFinding& f) {
    Findings out;
    out.members["watermark"] = watermark_json(f);
    const std::optional<std::string>& name = f.found ? f.found : f.likely;
    if (!name) return out;
    std::string pipeline = *name;
    for (const auto& m : watermark_messages())
        if (m.name == *name) pipeline = m.pipeline;
    const std::string count = std::to_string(f.bits_matched) + " of " + std::to_string(f.bits) + " bits match";
    if (f.found)
        out.signals.emplace_back("pixels: invisible watermark", "the invisible watermark that " + pipeline +
                                     " embeds by default: " + count,
                                 Evidence::generated, false, kFoundRow);
    else
        out.signals.emplace_back("pixels: invisible watermark", "probably the invisible watermark that " + pipeline +
                                     " embeds by default: " + count + ", just short of a certain match",
                                 Evidence::generated, false, kLikelyRow);
    return out;
}

Findings watermark_findings(const ContainerIndex& index, const ImageProbe& probe) {
    if (!probe.ok) return {};
    // The memory this read holds: a progressive JPEG buffers all its coefficients; other
    // decoders hold what the header says plus the rows read.
    const std::uint64_t w = std::uint64_t(std::max(probe.width, 0)), h = std::uint64_t(std::max(probe.height, 0));
    const std::uint64_t cols = std::max<std::uint64_t>(1, ((w + 1) / 2) / 4);
    const std::uint64_t rows_read = std::min(h, 8 * (std::uint64_t(kWatermarkMaxBlocks) / cols + 1));
    std::uint64_t bytes = w * rows_read * 3 * 2;
    if (probe.format == "JPEG" && jpeg_decodes_whole(index.file)) bytes += w * h * 6;
    else if (probe.format != "JPEG" && probe.format != "PNG") bytes += std::max<std::uint64_t>(index.check.decode_bytes, w * h * 8);
    auto lease = lease_decode_memory(std::min(bytes, kMaxDecodeBytes), kDecodePatience);
    if (!lease) {
        WatermarkFinding busy;
        busy.why = "the service was too busy decoding other images to look for a watermark";
        return watermark_findings(busy);
    }
    return watermark_findings(find_watermark(index.file, probe.format, probe.width, probe.height));
}

}  // namespace quellix::server::forensics
