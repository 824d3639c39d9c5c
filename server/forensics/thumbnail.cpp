/*
 * Decides whether a JPEG's embedded preview still shows the same picture as the main image.
 * check_thumbnail decodes the preview to grey, rebuilds a 1/8-scale luma picture of the main image
 * from its DC coefficients, then tries that picture in eight orientations and up to three fits,
 * keeping the smallest difference found. Both sides must be blurred the same way before
 * difference() sees them, or sharpness alone would count as a change. No state is kept between
 * calls; each helper returns a new Plane.
 */
#include "thumbnail.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace quellix::server::forensics {
namespace {

// Previews are a few hundred pixels wide; anything larger is not one.
constexpr int kMaxThumbnailSide = 1024;
// Applies to the decoded preview, to the preview after shrinking and to a letterboxed picture
// inside it. The last loses two pixels per edge, so at least 12 remain, enough for four 3-pixel
// cells.
constexpr int kMinSide = 16;
// Cells of the comparison, in preview pixels, and the worst cell's mean difference (in
// units of the images' own contrast) that still counts as the same picture.
constexpr int kCell = 8;
constexpr double kMatchLimit = 0.75;

// Row-major grey samples with no padding between rows. at() does no bounds check, so callers keep
// x and y inside w and h.
struct Plane {
    int w = 0, h = 0;
    std::vector<float> px;
    float& at(int x, int y) { return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; }
    float at(int x, int y) const { return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; }
};

Plane make_plane(int w, int h) { return {w, h, std::vector<float>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))}; }

// `pub` must stay the first member: libjpeg hands back a pointer to it, and on_error casts that
// pointer to the whole struct to reach `jump`.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
// libjpeg requires that error_exit never return, so this jumps back to the setjmp in decode_grey.
void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
void on_message(j_common_ptr, int) {}

// libjpeg, apart so that nothing with a destructor lives across setjmp. Grey rows into `out`.
bool decode_grey(const unsigned char* data, unsigned long size, std::vector<unsigned char>& out, int& w, int& h) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = on_error;
    errors.pub.emit_message = on_message;
    // Reached a second time, with a nonzero value, after any fatal libjpeg error below. The
    // outputs may then be partly filled, so callers must ignore them when this returns false.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    // Checked from the header alone, before the output is sized or any pixel decoded. A side of
    // exactly 1024 passes.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width > kMaxThumbnailSide ||
        info.image_height > kMaxThumbnailSide) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Has to come after jpeg_read_header, which sets a default here, and before
    // jpeg_start_decompress. Grey output is one byte per pixel, which is why a row below is
    // exactly w bytes.
    info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    w = static_cast<int>(info.output_width);
    h = static_cast<int>(info.output_height);
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(w);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// For each output index of an area-average resize from `from` to `to` samples: the source
// range [a, b) it averages, as the first source index and each index's share of it.
struct Weights {
    int first = 0;
    std::vector<double> cover;
    double span = 1;  // b - a
};

// From 5 to 2 samples, output 0 covers [0, 2.5): first 0, cover 1, 1, 0.5, span 2.5. Output 1
// covers [2.5, 5): first 2, cover 0.5, 1, 1. When enlarging, a range can lie within one sample,
// which is then repeated.
std::vector<Weights> weights(int from, int to) {
    std::vector<Weights> out(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        // Multiplying before dividing makes the last b exactly `from`, so the ceil below cannot
        // step past the final source sample.
        const double a = double(i) * from / to, b = double(i + 1) * from / to;
        Weights& w = out[static_cast<std::size_t>(i)];
        w.first = static_cast<int>(std::floor(a));
        w.span = b - a;
        for (int k = w.first; k < static_cast<int>(std::ceil(b)); ++k) {
            const double cover = std::min<double>(b, k + 1) - std::max<double>(a, k);
            w.cover.push_back(cover > 0 ? cover : 0);
        }
    }
    return out;
}

// Area-average resize along one axis at a time (fractional boxes).
Plane resize(const Plane& src, int w, int h) {
    Plane across = make_plane(w, src.h);
    const auto wx = weights(src.w, w);
    for (int y = 0; y < src.h; ++y) {
        const float* in = &src.px[static_cast<std::size_t>(y) * static_cast<std::size_t>(src.w)];
        for (int x = 0; x < w; ++x) {
            const Weights& wt = wx[static_cast<std::size_t>(x)];
            double sum = 0;
            for (std::size_t k = 0; k < wt.cover.size(); ++k) sum += wt.cover[k] * in[static_cast<std::size_t>(wt.first) + k];
            across.at(x, y) = static_cast<float>(sum / wt.span);
        }
    }
    Plane out = make_plane(w, h);
    const auto wy = weights(src.h, h);
    // The vertical pass adds up whole rows at a time, so memory is read in order rather than
    // column by column.
    std::vector<double> sum(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const Weights& wt = wy[static_cast<std::size_t>(y)];
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t k = 0; k < wt.cover.size(); ++k) {
            const float* in = &across.px[(static_cast<std::size_t>(wt.first) + k) * static_cast<std::size_t>(w)];
            for (std::size_t x = 0; x < sum.size(); ++x) sum[x] += wt.cover[k] * in[x];
        }
        for (int x = 0; x < w; ++x) out.at(x, y) = static_cast<float>(sum[static_cast<std::size_t>(x)] / wt.span);
    }
    return out;
}

// EXIF orientations 1..8 as transforms of the stored image.
Plane oriented(const Plane& p, int orientation) {
    const bool transpose = orientation >= 5;
    Plane out = make_plane(transpose ? p.h : p.w, transpose ? p.w : p.h);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            int sx = transpose ? y : x, sy = transpose ? x : y;
            const int sw = p.w, sh = p.h;
            switch (orientation) {
            case 2: sx = sw - 1 - sx; break;
            case 3: sx = sw - 1 - sx; sy = sh - 1 - sy; break;
            case 4: sy = sh - 1 - sy; break;
            case 6: sy = sh - 1 - sy; break;
            case 7: sx = sw - 1 - sx; sy = sh - 1 - sy; break;
            case 8: sx = sw - 1 - sx; break;
            default: break;
            }
            out.at(x, y) = p.at(sx, sy);
        }
    return out;
}

// A 3 x 3 mean. At the border only neighbours that exist are averaged, four in a corner and six
// along a side of a larger plane, so edges do not darken.
Plane blurred(const Plane& p) {
    Plane out = make_plane(p.w, p.h);
    auto edge = [&](int x, int y) {
        float sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = x + dx, yy = y + dy;
                if (xx < 0 || yy < 0 || xx >= p.w || yy >= p.h) continue;
                sum += p.at(xx, yy);
                ++n;
            }
        out.at(x, y) = sum / static_cast<float>(n);
    };
    for (int y = 0; y < p.h; ++y) {
        // These rows lack a neighbour above or below, or the plane has no inner columns, so the
        // unchecked pointers further down would read outside it.
        if (y == 0 || y == p.h - 1 || p.w < 3) {
            for (int x = 0; x < p.w; ++x) edge(x, y);
            continue;
        }
        edge(0, y);
        // Inside, the same nine values in the same order, without the bounds tests.
        const float* up = &p.px[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(p.w)];
        const float* mid = up + p.w;
        const float* down = mid + p.w;
        float* to = &out.px[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.w)];
        for (int x = 1; x < p.w - 1; ++x) {
            // Float sums depend on order, so keeping the order of `edge` keeps the rounding alike
            // on both paths.
            float sum = 0;
            sum += up[x - 1];
            sum += up[x];
            sum += up[x + 1];
            sum += mid[x - 1];
            sum += mid[x];
            sum += mid[x + 1];
            sum += down[x - 1];
            sum += down[x];
            sum += down[x + 1];
            to[x] = sum / 9.0f;
        }
        edge(p.w - 1, y);
    }
    return out;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The worst cell's mean difference over `r`, each image scaled to its own mean and contrast
// there (a preview may differ in tone).
double difference(const Plane& a, const Plane& b, Rect r) {
    auto stats = [&](const Plane& p) {
        double s = 0, s2 = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) {
                s += p.at(x, y);
                s2 += double(p.at(x, y)) * p.at(x, y);
            }
        const double n = double(r.w) * r.h, mean = s / n;
        // The inner max catches a variance that rounding made slightly negative. The floor of 4
        // grey levels stops a nearly flat area from magnifying noise: with a deviation of 0.5, an
        // error of 1 level counts as 0.25, not 2.
        return std::pair{mean, std::max(std::sqrt(std::max(0.0, s2 / n - mean * mean)), 4.0)};
    };
    const auto [ma, sa] = stats(a);
    const auto [mb, sb] = stats(b);
    // A side of 32 or more gets 8-pixel cells, a side of 12 gets 3-pixel ones. Only whole cells
    // are compared, so at width 37 the last 5 columns are left out.
    const int cw = std::min(kCell, std::max(1, r.w / 4)), ch = std::min(kCell, std::max(1, r.h / 4));
    double worst = 0;
    for (int cy = r.y; cy + ch <= r.y + r.h; cy += ch)
        for (int cx = r.x; cx + cw <= r.x + r.w; cx += cw) {
            double sum = 0;
            for (int y = cy; y < cy + ch; ++y)
                for (int x = cx; x < cx + cw; ++x)
                    sum += std::abs((a.at(x, y) - ma) / sa - (b.at(x, y) - mb) / sb);
            // Taking the worst cell rather than the average lets a small local change count in an
            // otherwise equal picture.
            worst = std::max(worst, sum / (cw * ch));
        }
    return worst;
}

}  // namespace

ThumbnailCheck check_thumbnail(std::string_view thumbnail_jpeg, const LumaCoefficients& main, int width,
                               int height) {
    ThumbnailCheck out;
    if (thumbnail_jpeg.empty()) return out;
    // From here on, an early return leaves `matches` empty and gives the reason in `why`.
    out.present = true;
    std::vector<unsigned char> grey;
    int tw = 0, th = 0;
    if (!decode_grey(reinterpret_cast<const unsigned char*>(thumbnail_jpeg.data()),
                     static_cast<unsigned long>(thumbnail_jpeg.size()), grey, tw, th)) {
        out.why = "the embedded preview cannot be decoded";
        return out;
    }
    if (tw < kMinSide || th < kMinSide) {
        out.why = "the embedded preview is too small to compare";
        return out;
    }
    if (width <= 0 || height <= 0) {
        out.why = "the image has no luma channel";
        return out;
    }
    // The main image at 1/8 scale: each luma block's DC coefficient is its mean.
    const CoefficientComponent& luma = main.luma;
    // Rounding up counts a partly filled edge block; the min keeps reads within the stored blocks.
    const int dw = std::min(luma.width_in_blocks, (width + 7) / 8), dh = std::min(luma.height_in_blocks, (height + 7) / 8);
    Plane small = make_plane(dw, dh);
    for (int y = 0; y < dh; ++y) {
        const std::int16_t* row = main.dc.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(luma.width_in_blocks);
        // In an 8 x 8 DCT the DC term is eight times the mean, taken around 128. A coefficient of
        // 20 with quantiser 16 gives 20 * 16 / 8 + 128 = 168.
        for (int x = 0; x < dw; ++x) small.at(x, y) = float(row[x]) * float(luma.quant[0]) / 8.0f + 128.0f;
    }
    Plane thumb = make_plane(tw, th);
    for (std::size_t i = 0; i < grey.size(); ++i) thumb.px[i] = grey[i];
    // Compare at the smaller of the two sizes.
    if (dw < tw || dh < th) {
        // One factor for both sides keeps the preview's shape: 160 x 120 against an 80 x 60 main
        // image becomes 80 x 60.
        const double s = std::min(double(dw) / tw, double(dh) / th);
        const int w = std::max(1, int(tw * s)), h = std::max(1, int(th * s));
        if (w < kMinSide || h < kMinSide) {
            out.why = "the image is too small to compare with its preview";
            return out;
        }
        thumb = resize(thumb, w, h);
    }
    thumb = blurred(thumb);
    const int pw = thumb.w, ph = thumb.h;
    // Turned eight ways and fitted three, the main image is first brought near the
    // preview's size, once.
    if (small.w > 2 * std::max(pw, ph) || small.h > 2 * std::max(pw, ph)) {
        // The longer side is used because turning swaps the sides. For a 160 x 120 preview, 500 x
        // 375 shrinks to 320 x 240.
        const double s = 2.0 * std::max(pw, ph) / std::max(small.w, small.h);
        small = resize(small, std::max(1, int(std::lround(small.w * s))), std::max(1, int(std::lround(small.h * s))));
    }
    double best = 1e9;
    for (int o = 1; o <= 8; ++o) {
        const Plane turned = oriented(small, o);
        const double aspect = double(turned.w) / turned.h, preview_aspect = double(pw) / ph;
        // Stretched to the preview's shape.
        best = std::min(best, difference(thumb, blurred(resize(turned, pw, ph)), {0, 0, pw, ph}));
        // Letterboxed inside it.
        if (std::abs(aspect - preview_aspect) > 0.02) {
            Rect r{0, 0, pw, ph};
            // A 320 x 180 image in a 160 x 120 preview gets a height of 90, with bars of 15 rows
            // above and below.
            if (aspect > preview_aspect) r.h = std::max(1, int(std::lround(pw / aspect)));
            else r.w = std::max(1, int(std::lround(ph * aspect)));
            r.x = (pw - r.w) / 2;
            r.y = (ph - r.h) / 2;
            if (r.w >= kMinSide && r.h >= kMinSide) {
                Plane boxed = make_plane(pw, ph);
                // Blurred before it is pasted, so the zeros around it in `boxed` do not leak into
                // the picture.
                const Plane fitted = blurred(resize(turned, r.w, r.h));
                for (int y = 0; y < r.h; ++y)
                    for (int x = 0; x < r.w; ++x) boxed.at(r.x + x, r.y + y) = fitted.at(x, y);
                // The bars' edges are blurred into the picture; keep two pixels clear of them.
                const Rect inner{r.x + 2, r.y + 2, r.w - 4, r.h - 4};
                best = std::min(best, difference(thumb, boxed, inner));
            }
            // Cropped to fill it.
            Plane cropped = turned;
            // The side that is too long is trimmed equally at both ends: 320 x 180 for a 4:3
            // preview keeps 240 columns, starting at 40.
            int cw = turned.w, ch = turned.h;
            if (aspect > preview_aspect) cw = std::max(1, int(std::lround(turned.h * preview_aspect)));
            else ch = std::max(1, int(std::lround(turned.w / preview_aspect)));
            cropped = make_plane(cw, ch);
            const int ox = (turned.w - cw) / 2, oy = (turned.h - ch) / 2;
            for (int y = 0; y < ch; ++y)
                for (int x = 0; x < cw; ++x) cropped.at(x, y) = turned.at(ox + x, oy + y);
            best = std::min(best, difference(thumb, blurred(resize(cropped, pw, ph)), {0, 0, pw, ph}));
        }
    }
    out.difference = std::round(best * 1000) / 1000;
    // Uses the unrounded value, so 0.7496 is reported as 0.75 and still matches.
    out.matches = best < kMatchLimit;
    return out;
}

}  // namespace quellix::server::forensics
