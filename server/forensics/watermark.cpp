#include "watermark.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <numbers>

#include <jpeglib.h>
#include <vips/vips8>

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
// zero bits far beyond their spread, which chance does not.
constexpr double kMinT = 6;

std::vector<std::uint8_t> bits_of_bytes(std::string_view bytes) {
    std::vector<std::uint8_t> out;
    for (unsigned char c : bytes)
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>((c >> b) & 1));
    return out;
}

// Orthonormal DCT-II basis of size n: row k, column j.
template <int N>
std::array<std::array<double, N>, N> dct_basis() {
    std::array<std::array<double, N>, N> m{};
    for (int k = 0; k < N; ++k)
        for (int j = 0; j < N; ++j)
            m[k][j] = (k == 0 ? std::sqrt(1.0 / N) : std::sqrt(2.0 / N)) *
                      std::cos(std::numbers::pi * (2 * j + 1) * k / (2.0 * N));
    return m;
}

const std::array<std::array<float, 4>, 4>& dct4() {
    static const auto m = [] {
        std::array<std::array<float, 4>, 4> f{};
        const auto d = dct_basis<4>();
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) f[k][j] = static_cast<float>(d[k][j]);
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

// libjpeg reports fatal errors through a callback that must not return.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// Holds a decompressor; the coefficient read is done where no C++ object lives between
// setjmp and libjpeg.
struct JpegCoefficients {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    jvirt_barray_ptr* arrays = nullptr;
    bool created = false;

    ~JpegCoefficients() {
        if (created) jpeg_destroy_decompress(&info);
    }

    bool read(std::string_view file) {
        info.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = jpeg_fail;
        errors.mgr.output_message = jpeg_quiet;
        if (setjmp(errors.jump)) return false;
        jpeg_create_decompress(&info);
        created = true;
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()),
                     static_cast<unsigned long>(file.size()));
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
        arrays = jpeg_read_coefficients(&info);
        return arrays != nullptr;
    }

    // One row of blocks of a component, or nothing when libjpeg refuses.
    JBLOCKROW row(int component, JDIMENSION at) {
        if (setjmp(errors.jump)) return nullptr;
        JBLOCKARRAY rows = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info),
                                                        arrays[component], at, 1, FALSE);
        return rows ? rows[0] : nullptr;
    }
};

// Along one axis, the map from a chroma block's 8 DCT coefficients to the 4-point DCT of
// each of the `s` watermark blocks it covers, when one chroma sample covers `s` pixels
// (1, 2 or 4) and is repeated over them, as a decoder without fancy upsampling does.
// Each LL sample is the sum of its two pixels over sqrt(2), the Haar step on one axis.
std::vector<std::array<std::array<float, 8>, 4>> chroma_to_block_dct(int s) {
    const auto idct8 = dct_basis<8>();  // sample i = sum over u of idct8[u][i] * X[u]
    const auto d4 = dct_basis<4>();
    std::vector<std::array<std::array<float, 8>, 4>> out(static_cast<std::size_t>(s));
    for (int q = 0; q < s; ++q)
        for (int k = 0; k < 4; ++k)
            for (int u = 0; u < 8; ++u) {
                double sum = 0;
                for (int j = 0; j < 4; ++j) {
                    const int pixel = 2 * (4 * q + j);
                    const double ll = (idct8[u][pixel / s] + idct8[u][(pixel + 1) / s]) / std::numbers::sqrt2;
                    sum += d4[k][j] * ll;
                }
                out[static_cast<std::size_t>(q)][static_cast<std::size_t>(k)][static_cast<std::size_t>(u)] =
                    static_cast<float>(sum);
            }
    return out;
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
                              int channels) {
    BlockBits out;
    if (!pixels || width <= 0 || height <= 0 || channels < 3) return out;
    const int band_w = (width + 1) / 2, band_h = (height + 1) / 2;
    const int cols = band_w / 4, rows = band_h / 4;
    for (auto& v : out.by_order) v.reserve(std::size_t(cols) * std::size_t(rows));
    // Four LL rows of both orders for one row of blocks.
    std::array<std::vector<float>, 2> band;
    for (auto& b : band) b.assign(std::size_t(band_w) * 4, 0.0f);
    auto u_at = [&](int x, int y, ChannelOrder order) {
        const std::uint8_t* p = pixels + std::size_t(std::min(y, height - 1)) * row_bytes +
                                std::size_t(std::min(x, width - 1)) * std::size_t(channels);
        // Pixels are RGB; the BGR order reads them as they are meant, the other hands
        // R to the code's blue slot.
        return order == ChannelOrder::bgr ? u_of(p[2], p[1], p[0]) : u_of(p[0], p[1], p[2]);
    };
    for (int by = 0; by < rows; ++by) {
        for (int o = 0; o < 2; ++o) {
            const auto order = static_cast<ChannelOrder>(o);
            for (int r = 0; r < 4; ++r) {
                const int y = 2 * (4 * by + r);
                float* line = band[std::size_t(o)].data() + std::size_t(r) * std::size_t(band_w);
                for (int x = 0; x < 4 * cols; ++x)
                    line[x] = (u_at(2 * x, y, order) + u_at(2 * x + 1, y, order) + u_at(2 * x, y + 1, order) +
                               u_at(2 * x + 1, y + 1, order)) /
                              2;
            }
            for (int bx = 0; bx < cols; ++bx) {
                float block[16], dct[16];
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                        block[r * 4 + c] = band[std::size_t(o)][std::size_t(r) * std::size_t(band_w) +
                                                                 std::size_t(4 * bx + c)];
                dct4x4(block, dct);
                out.by_order[std::size_t(o)].push_back(block_bit(dct));
            }
        }
    }
    return out;
}

std::optional<BlockBits> block_bits_from_jpeg(std::string_view file) {
    JpegCoefficients jpeg;
    if (!jpeg.read(file)) return std::nullopt;
    const jpeg_decompress_struct& info = jpeg.info;
    if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr) return std::nullopt;
    const jpeg_component_info& cb = info.comp_info[1];
    const jpeg_component_info& cr = info.comp_info[2];
    if (cb.h_samp_factor != cr.h_samp_factor || cb.v_samp_factor != cr.v_samp_factor) return std::nullopt;
    if (!cb.quant_table || !cr.quant_table) return std::nullopt;
    const int sx = info.max_h_samp_factor / cb.h_samp_factor;
    const int sy = info.max_v_samp_factor / cb.v_samp_factor;
    auto usable = [](int s, int max, int own) { return s * own == max && (s == 1 || s == 2 || s == 4); };
    if (!usable(sx, info.max_h_samp_factor, cb.h_samp_factor) ||
        !usable(sy, info.max_v_samp_factor, cb.v_samp_factor))
        return std::nullopt;

    const int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
    const int cols = ((width + 1) / 2) / 4, rows = ((height + 1) / 2) / 4;
    // Each product of one coefficient with the two axis maps: table[qy][qx][v*8+u][16].
    const auto ax = chroma_to_block_dct(sx), ay = chroma_to_block_dct(sy);
    std::vector<float> table(std::size_t(sy * sx) * 64 * 16);
    for (int qy = 0; qy < sy; ++qy)
        for (int qx = 0; qx < sx; ++qx)
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    float* t = &table[((std::size_t(qy * sx + qx) * 64) + std::size_t(v * 8 + u)) * 16];
                    for (int ky = 0; ky < 4; ++ky)
                        for (int kx = 0; kx < 4; ++kx)
                            t[ky * 4 + kx] = ay[std::size_t(qy)][std::size_t(ky)][std::size_t(v)] *
                                             ax[std::size_t(qx)][std::size_t(kx)][std::size_t(u)];
                }

    // U - 128 from the stored Cb and Cr: 0.492 (B - Y) in JPEG's YCbCr is 0.872 Cb; with R
    // and B swapped it is 0.492 (1.6614 Cr - 0.3278 Cb).
    const float bgr_cb = kU * 1.772f;
    const float swap_cr = kU * (0.886f * 1.402f + 0.587f * 0.714136f);
    const float swap_cb = kU * (0.587f * 0.344136f - 0.299f * 1.772f);

    BlockBits out;
    std::vector<std::uint8_t> grid[2];
    for (auto& g : grid) g.assign(std::size_t(cols) * std::size_t(rows), 0);
    const int chroma_rows = (rows + sy - 1) / sy, chroma_cols = (cols + sx - 1) / sx;
    if (chroma_rows > static_cast<int>(cb.height_in_blocks) || chroma_cols > static_cast<int>(cb.width_in_blocks))
        return std::nullopt;
    for (int cy = 0; cy < chroma_rows; ++cy) {
        // The whole image's coefficients are in memory, so both rows stay valid together.
        JBLOCKROW cb_row = jpeg.row(1, JDIMENSION(cy));
        JBLOCKROW cr_row = jpeg.row(2, JDIMENSION(cy));
        if (!cb_row || !cr_row) return std::nullopt;
        for (int cx = 0; cx < chroma_cols; ++cx) {
            float x[2][64];
            int nonzero[64], n = 0;
            for (int k = 0; k < 64; ++k) {
                const float b = float(cb_row[cx][k]) * float(cb.quant_table->quantval[k]);
                const float r = float(cr_row[cx][k]) * float(cr.quant_table->quantval[k]);
                x[0][k] = bgr_cb * b;
                x[1][k] = swap_cr * r + swap_cb * b;
                // A chroma block's DC is constant over every 4x4 block it covers, so it
                // reaches only their DC terms, which are never read.
                if (k != 0 && (b != 0 || r != 0)) nonzero[n++] = k;
            }
            for (int qy = 0; qy < sy; ++qy) {
                const int by = cy * sy + qy;
                if (by >= rows) break;
                for (int qx = 0; qx < sx; ++qx) {
                    const int bx = cx * sx + qx;
                    if (bx >= cols) break;
                    const float* base = &table[std::size_t(qy * sx + qx) * 64 * 16];
                    for (int o = 0; o < 2; ++o) {
                        float dct[16] = {};
                        for (int i = 0; i < n; ++i) {
                            const float c = x[o][nonzero[i]];
                            const float* t = base + std::size_t(nonzero[i]) * 16;
                            for (int j = 0; j < 16; ++j) dct[j] += c * t[j];
                        }
                        grid[o][std::size_t(by) * std::size_t(cols) + std::size_t(bx)] = block_bit(dct);
                    }
                }
            }
        }
    }
    out.by_order[0] = std::move(grid[0]);
    out.by_order[1] = std::move(grid[1]);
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
            const bool consistent = f.t >= kMinT;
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
            std::size_t size = 0;
            auto* memory = static_cast<std::uint8_t*>(image.write_to_memory(&size));
            if (memory) {
                out = block_bits_from_rgb(memory, image.width(), image.height(),
                                          std::size_t(image.width()) * 3, 3);
                g_free(memory);
            }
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

}  // namespace quellix::server::forensics
