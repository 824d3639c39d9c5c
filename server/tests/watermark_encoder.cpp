/*
 * Makes the inputs for the watermark tests: a synthetic carrier picture, a known bit string
 * written into its chroma, and the file bytes in which it is saved, plus the way back from file
 * bytes to pixels. RgbPicture is what travels between the steps, so a test can chain
 * generated_like_picture, with_watermark and encode, and each step returns a new value and leaves
 * its input alone. The mark is written in floating point and rounded to bytes at the end, before a
 * saver sees the picture. The DCT table is the one thing kept here between calls.
 */
#include "watermark_encoder.h"

#include "image_probe.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include <cstdio>
#include <jpeglib.h>
#include <vips/vips8>
#include <webp/encode.h>
#include <zlib.h>

#include "fixtures.h"

namespace quellix::server::testing {
namespace {

using forensics::ChannelOrder;

// Sample j of the k-th 4-point DCT basis vector, both 0 to 3. The factors 0.5 and sqrt(0.5) make
// the vectors orthonormal, so one table serves both directions: with_watermark multiplies by it to
// get coefficients, and again to carry a coefficient's change back to samples. It is filled on the
// first call.
double dct4(int k, int j) {
    static const auto basis = [] {
        std::array<std::array<double, 4>, 4> m{};
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                m[std::size_t(row)][std::size_t(col)] =
                    (row == 0 ? 0.5 : std::sqrt(0.5)) * std::cos(std::numbers::pi * (2 * col + 1) * row / 8.0);
        return m;
    }();
    return basis[std::size_t(k)][std::size_t(j)];
}

}  // namespace

// Only u is changed between the conversion to YUV and the way back, so pixels outside the marked
// blocks return to their old values. `bits` must not be empty, because its size is the divisor
// that picks a block's bit. A picture less than 8 pixels wide or high has no block and comes back
// unmarked.
RgbPicture with_watermark(const RgbPicture& picture, const std::vector<std::uint8_t>& bits,
                          ChannelOrder order) {
    const int w = picture.width, h = picture.height;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    // The three planes the generator's code sees as B, G and R.
    std::vector<double> y(n), u(n), v(n);
    // For bgr, b is the real blue; for the other order the red byte takes b's place, so the mark
    // lands in a U computed from red. The write-back at the end has to use the same slots, or red
    // and blue would change places.
    auto slots = [&](std::size_t i, double& b, double& g, double& r) {
        const std::uint8_t* p = &picture.rgb[i * 3];
        g = p[1];
        if (order == ChannelOrder::bgr) b = p[2], r = p[0];
        else b = p[0], r = p[2];
    };
    for (std::size_t i = 0; i < n; ++i) {
        double b, g, r;
        slots(i, b, g, r);
        y[i] = 0.299 * r + 0.587 * g + 0.114 * b;
        u[i] = 0.492 * (b - y[i]) + 128;
        v[i] = 0.877 * (r - y[i]) + 128;
    }
    // A block is 4x4 LL samples, so 8x8 pixels. A width of 515 gives 515 / 2 = 257, then 257 / 4 =
    // 64 columns, and the last 3 pixel columns carry no mark.
    const int cols = (w / 2) / 4, rows = (h / 2) / 4;
    for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx) {
            // The message repeats in raster order: with 64 columns and 48 bits, the first block of
            // the second row has index 64 and carries bit 16. A reader that counts a different
            // number of columns would sort the votes under the wrong bits.
            const std::size_t index = std::size_t(by) * std::size_t(cols) + std::size_t(bx);
            const std::uint8_t bit = bits[index % bits.size()];
            // The block's LL samples: each 2x2 cell summed and halved.
            double ll[4][4], coef[4][4] = {};
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    // Top left pixel of the 2x2 cell: bx 2 and c 3 give px 22. Blocks share no
                    // pixels, so u can be changed in place without disturbing blocks still to
                    // come.
                    const int px = 8 * bx + 2 * c, py = 8 * by + 2 * r;
                    auto at = [&](int dx, int dy) { return u[std::size_t(py + dy) * std::size_t(w) + std::size_t(px + dx)]; };
                    ll[r][c] = (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) / 2;
                }
            for (int ky = 0; ky < 4; ++ky)
                for (int kx = 0; kx < 4; ++kx)
                    for (int r = 0; r < 4; ++r)
                        for (int c = 0; c < 4; ++c) coef[ky][kx] += dct4(ky, r) * dct4(kx, c) * ll[r][c];
            // Starts at 1 to leave out the DC term, which would win in any smooth block: a flat U
            // of 128 gives LL samples of 256 and a DC of 1024. Index i stands for row i / 4,
            // column i % 4, and a tie keeps the lower index.
            int best = 1;
            for (int i = 2; i < 16; ++i)
                if (std::fabs(coef[i / 4][i % 4]) > std::fabs(coef[best / 4][best % 4])) best = i;
            double& chosen = coef[best / 4][best % 4];
            // For a coefficient of -50 and bit 1 the magnitude becomes 36 + 27 = 63 and delta is
            // -13; for bit 0 it becomes 45 and delta is 5. Sitting at 9 or 27 leaves a margin of 9
            // on either side before the bit reads differently.
            const double magnitude = std::floor(std::fabs(chosen) / 36) * 36 + (bit ? 27 : 9);
            // The sign is kept, as the bit lives in the magnitude. A coefficient of 0 turns
            // positive, so a flat block gets 9 or 27 in term 1.
            const double delta = (chosen < 0 ? -magnitude : magnitude) - chosen;
            // Only the chosen coefficient moves; its basis function, back in the band and
            // then in each 2x2 cell (a Haar LL change of d adds d/2 to each of its pixels).
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    const double d = delta * dct4(best / 4, r) * dct4(best % 4, c) / 2;
                    const int px = 8 * bx + 2 * c, py = 8 * by + 2 * r;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) u[std::size_t(py + dy) * std::size_t(w) + std::size_t(px + dx)] += d;
                }
        }
    RgbPicture out = picture;
    // Values outside 0 to 255 are clipped, and with them part of the change to u, so nearly black
    // or saturated areas hold the mark less well.
    auto to_byte = [](double x) { return static_cast<std::uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
    for (std::size_t i = 0; i < n; ++i) {
        // Inverts the formulas above, with g solved from y. Raising u by 1 raises b by about 2.03
        // and lowers g by about 0.39, which leaves y as it was.
        const double r = y[i] + (v[i] - 128) / 0.877;
        const double b = y[i] + (u[i] - 128) / 0.492;
        const double g = (y[i] - 0.299 * r - 0.114 * b) / 0.587;
        std::uint8_t* p = &out.rgb[i * 3];
        p[1] = to_byte(g);
        if (order == ChannelOrder::bgr) p[2] = to_byte(b), p[0] = to_byte(r);
        else p[0] = to_byte(b), p[2] = to_byte(r);
    }
    return out;
}

// Takes a weighted mean of twelve Gaussian colour blobs over a fixed ground colour, then adds
// stripes and noise. The blobs and the grain draw from one generator, the grain pixel by pixel, so
// the same seed at another size gives a different picture.
RgbPicture generated_like_picture(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    struct Blob {
        double x, y, radius, r, g, b;
    };
    std::vector<Blob> blobs(12);
    // Braced initialisers are evaluated left to right, which fixes the order of the six draws. The
    // radius is 5% to 35% of the longer side, about 26 to 179 pixels for a side of 512.
    for (auto& blob : blobs)
        blob = {unit(random) * width, unit(random) * height, (0.05 + 0.3 * unit(random)) * std::max(width, height),
                unit(random), unit(random), unit(random)};
    std::normal_distribution<double> grain(0, 4);
    RgbPicture out{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3)};
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) {
            double rgb[3] = {0.3, 0.35, 0.4}, weight = 1;
            for (const auto& blob : blobs) {
                const double d2 = ((px - blob.x) * (px - blob.x) + (py - blob.y) * (py - blob.y)) / (blob.radius * blob.radius);
                const double k = std::exp(-d2 * 2);
                rgb[0] += k * blob.r, rgb[1] += k * blob.g, rgb[2] += k * blob.b, weight += k;
            }
            // Fine stripes give the texture a detailed render has.
            const double stripes = 10 * std::sin(px * 0.31 + 3 * std::sin(py * 0.045)) * std::sin(py * 0.17);
            for (int c = 0; c < 3; ++c) {
                // The weighted mean stays between 0 and 1, so the shading runs from 30 to 220 and
                // leaves room for stripes of up to 10 and grain before the clamp cuts in.
                const double value = 30 + 190 * rgb[c] / weight + stripes + grain(random);
                out.rgb[(std::size_t(py) * std::size_t(width) + std::size_t(px)) * 3 + std::size_t(c)] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
            }
        }
    return out;
}

RgbPicture decode_rgb(const std::string& file) {
    init_image_libraries();  // libvips as the service runs it
    // libvips reads the buffer in place and decodes lazily, so `file` has to stay alive until the
    // region has been prepared.
    vips::VImage image = vips::VImage::new_from_buffer(file.data(), file.size(), "");
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    // Drops an alpha band, since RgbPicture holds exactly 3 bytes a pixel.
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    image = image.cast(VIPS_FORMAT_UCHAR);
    // On this thread: a libvips worker's copy would race, as ThreadSanitizer sees it, with
    // the test's reads.
    vips::VRegion region = image.region();
    region.prepare(0, 0, image.width(), image.height());
    RgbPicture out{image.width(), image.height(), {}};
    out.rgb.reserve(std::size_t(out.width) * std::size_t(out.height) * 3);
    // Copied row by row through addr, because the lines of a region need not lie end to end.
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* row = region.addr(0, y);
        out.rgb.insert(out.rgb.end(), row, row + std::size_t(out.width) * 3);
    }
    return out;
}

namespace {

// One JPEG from libjpeg: `components` 3 (RGB in) or 1 (grey in), luma sampled h by v times
// as densely as the chroma.
std::string jpeg_of(const std::uint8_t* samples, int width, int height, int components, int quality, int h, int v,
                    bool progressive) {
    // The callback adjusts the compressor settings, and needs comp_info to be allocated by then.
    // Component 0 is the luma, so 2 by 2 against chroma at 1 by 1 is 4:2:0. A grey picture has no
    // second or third component to set.
    return libjpeg_encoded(samples, width, height, components, quality, [&](jpeg_compress_struct& info) {
        if (components == 3) {
            info.comp_info[0].h_samp_factor = h;
            info.comp_info[0].v_samp_factor = v;
            for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
        }
        if (progressive) jpeg_simple_progression(&info);
    });
}

// Big-endian, as PNG stores its integers: 512 becomes 00 00 02 00.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_of(const RgbPicture& picture) {
    std::string raw;
    const std::size_t stride = std::size_t(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(reinterpret_cast<const char*>(&picture.rgb[std::size_t(y) * stride]), stride);
    }
    // compressBound gives the worst case. compress2 then puts the real length into packed_size,
    // and the resize cuts off the unused tail before it can reach the IDAT chunk.
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), 6);
    packed.resize(packed_size);
    // The length 5 is spelled out because the literal contains zero bytes and would otherwise end
    // at the first of them.
    const std::string header = be32(std::uint32_t(picture.width)) + be32(std::uint32_t(picture.height)) +
                               std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}

}  // namespace

// Every format is written on this thread by its own library: libvips's savers hand the
// pixels to a worker through glib, which ThreadSanitizer cannot see, and would make the
// sanitizer runs report (and take minutes over) every byte.
std::string encode(const RgbPicture& picture, const std::string& saver) {
    // Options are found by plain substring search, not parsed, so an unknown option is passed over
    // without an error.
    auto has = [&](const char* option) { return saver.find(option) != std::string::npos; };
    if (saver.rfind(".png", 0) == 0) return png_of(picture);
    const int stride = picture.width * 3;
    int quality = 75;
    // stoi stops at the first character that is not a digit, so "90,subsample_mode=off]" gives 90.
    if (const auto at = saver.find("Q="); at != std::string::npos) quality = std::stoi(saver.substr(at + 2));
    if (saver.rfind(".webp", 0) == 0) {
        std::uint8_t* out = nullptr;
        const std::size_t size = has("lossless")
                                     ? WebPEncodeLosslessRGB(picture.rgb.data(), picture.width, picture.height, stride, &out)
                                     : WebPEncodeRGB(picture.rgb.data(), picture.width, picture.height, stride,
                                                     float(quality), &out);
        // The bytes are copied out first, as the buffer belongs to libwebp and goes back through
        // WebPFree.
        std::string file(reinterpret_cast<const char*>(out), size);
        WebPFree(out);
        return file;
    }
    if (saver.rfind(".jpg", 0) != 0) throw std::invalid_argument("no writer for " + saver);
    // As libvips chooses: 4:4:4 from quality 90 unless told.
    const bool subsample = has("subsample_mode=on") || (!has("subsample_mode=off") && quality < 90);
    return jpeg_of(picture.rgb.data(), picture.width, picture.height, 3, quality, subsample ? 2 : 1,
                   subsample ? 2 : 1, has("interlace"));
}

std::string encode_jpeg(const RgbPicture& picture, int quality, int h, int v) {
    return jpeg_of(picture.rgb.data(), picture.width, picture.height, 3, quality, h, v, false);
}

std::string encode_grey(const RgbPicture& picture, int quality) {
    std::vector<std::uint8_t> grey(std::size_t(picture.width) * std::size_t(picture.height));
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const std::uint8_t* p = &picture.rgb[i * 3];
        // The weights add up to 1, so the result stays within a byte and needs no clamp.
        grey[i] = static_cast<std::uint8_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
    }
    return jpeg_of(grey.data(), picture.width, picture.height, 1, quality, 1, 1, false);
}

}  // namespace quellix::server::testing
