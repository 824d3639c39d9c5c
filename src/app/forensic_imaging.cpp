// The forensic views, inside the imaging module. Each view is made at the file's own
// resolution, in horizontal stripes on threads of our own (the module runs libvips with one
// worker per pipeline, see image_loader.cpp). Stripes are multiples of 16 rows, so a
// stripe's JPEG re-save is the same, block for block, as a re-save of the whole picture;
// filters that look at neighbours get a margin that is cut off again.
#include "app/vips_decode.h"

#include "app/forensic_views.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <cmath>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace quellix {
namespace {

using vips::VError;
using vips::VImage;

struct Cancelled {};

void check(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load()) throw Cancelled{};
}

// Differences are amplified by fixed factors, so pictures of different files compare.
constexpr int error_level_gain = 20;
constexpr int noise_gain = 32;
constexpr int ghost_gain = 25;
// The noise and ghost levels are blurred as bytes: scaled up first, so the blur keeps
// fractions of a grey level, and the rest of the gain is in their look-up tables.
constexpr int level_scale = 8;

// `stripe` saved as JPEG at `quality` and decoded again.
VImage resaved(const VImage& stripe, int quality) {
    VipsBlob* blob = stripe.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true));
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    VImage back;
    try {
        // The decode reads the blob lazily: computed before the blob goes.
        back = VImage::new_from_buffer(data, length, "").copy_memory();
    } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    return back;
}

// A 256-entry table, kept for the life of the program (libvips reads the memory in place).
VImage table(const std::array<unsigned char, 256 * 3>& bytes, int bands) {
    return VImage::new_from_memory(const_cast<unsigned char*>(bytes.data()), std::size_t(256 * bands), 256, 1,
                                   bands, VIPS_FORMAT_UCHAR);
}

VImage gain_table(int gain, int divisor) {
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::array<unsigned char, 256 * 3>> tables;
    std::lock_guard held(lock);
    auto [entry, made] = tables.try_emplace({gain, divisor});
    if (made)
        for (int level = 0; level < 256; ++level)
            entry->second[std::size_t(level)] = static_cast<unsigned char>(std::min(255, level * gain / divisor));
    return table(entry->second, 1);
}

VImage noise_ramp() {
    static const std::array<unsigned char, 256 * 3> ramp = [] {
        std::array<unsigned char, 256 * 3> bytes{};
        for (int level = 0; level < 256; ++level) {
            const unsigned rgb = noise_colour(std::min(255, level * noise_gain / level_scale));
            bytes[std::size_t(level) * 3] = static_cast<unsigned char>(rgb >> 16);
            bytes[std::size_t(level) * 3 + 1] = static_cast<unsigned char>(rgb >> 8);
            bytes[std::size_t(level) * 3 + 2] = static_cast<unsigned char>(rgb);
        }
        return bytes;
    }();
    return table(ramp, 3);
}

// |a - b| of two byte images, as bytes.
VImage abs_difference(const VImage& a, const VImage& b) { return (a - b).abs().cast(VIPS_FORMAT_UCHAR); }

// The picture a view is drawn into: 32-bit pixels, whose rows libvips can also read as one
// block (4 bytes a pixel keeps every row aligned without padding).
QImage new_canvas(int width, int height) {
    QImage canvas(width, height, QImage::Format_RGB32);
    if (canvas.isNull() || canvas.bytesPerLine() != qsizetype(width) * 4) throw std::bad_alloc();
    return canvas;
}

// `made` (1 or 3 bands) copied into rows [top, top + height) of `canvas`.
void paint_rows(const VImage& made, QImage& canvas, int top) {
    // Format_RGB32 is 0xffRRGGBB: B, G, R, X in memory on little-endian machines.
    const VImage rgb = made.bands() == 1 ? VImage::bandjoin({made, made, made}) : made;
    const VImage bgrx = VImage::bandjoin({rgb.extract_band(2), rgb.extract_band(1), rgb.extract_band(0)})
                            .bandjoin_const({255.0})
                            .cast(VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    void* pixels = bgrx.write_to_memory(&length);
    const std::size_t row = std::size_t(canvas.width()) * 4;
    if (length == row * std::size_t(bgrx.height()))
        std::memcpy(canvas.scanLine(top), pixels, length);
    g_free(pixels);
    if (length != row * std::size_t(bgrx.height())) throw std::runtime_error("a stripe came out of the wrong size");
}

// `make` applied to horizontal stripes of `in`, each with `margin` rows of its neighbours,
// on several threads, each stripe painted into its rows of the returned canvas.
QImage by_stripes(const VImage& in, int margin, const std::function<VImage(const VImage&)>& make,
                  const std::atomic<bool>* cancel) {
    const int width = in.width();
    const int height = in.height();
    QImage canvas = new_canvas(width, height);
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    const int wanted = std::clamp(height / 128, 1, threads * 2);
    const int rows = ((height + wanted - 1) / wanted + 15) / 16 * 16;
    const int count = (height + rows - 1) / rows;
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
    auto work = [&] {
        for (int i = next++; i < count; i = next++) {
            try {
                check(cancel);
                const int top = i * rows;
                const int bottom = std::min(height, top + rows);
                const int from = std::max(0, top - margin);
                const int to = std::min(height, bottom + margin);
                const VImage made = make(in.crop(0, from, width, to - from));
                paint_rows(made.crop(0, top - from, width, bottom - top), canvas, top);
            } catch (...) {
                errors[std::size_t(i)] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < std::min(threads, count); ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those started and this one do it
        }
    }
    work();
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    check(cancel);
    return canvas;
}

QImage error_level(const VImage& stored, const std::atomic<bool>* cancel) {
    const VImage gain = gain_table(error_level_gain, 1);
    return by_stripes(stored, 0, [&gain](const VImage& s) {
        return abs_difference(s, resaved(s, error_level_quality)).maplut(gain);
    }, cancel);
}

// The median-filter residual of the luminance, averaged over a few pixels, false-coloured.
QImage noise_level(const VImage& stored, const std::atomic<bool>* cancel) {
    const VImage ramp = noise_ramp();
    const VImage scale = gain_table(level_scale, 1);
    constexpr double sigma = 2.5;
    return by_stripes(stored, 16, [&](const VImage& s) {
        // Rec. 601 luma straight from the bytes: a colour-space conversion through linear
        // light would cost more than the rest of the view.
        const VImage luma = s.recomb(VImage::new_matrixv(3, 1, 0.299, 0.587, 0.114)).cast(VIPS_FORMAT_UCHAR);
        const VImage residual = abs_difference(luma, luma.rank(3, 3, 4)).maplut(scale);
        return residual.gaussblur(sigma, VImage::option()->set("precision", VIPS_PRECISION_INTEGER))
            .cast(VIPS_FORMAT_UCHAR)
            .maplut(ramp);
    }, cancel);
}

// The local mean difference from a re-save at `quality`: dark where the file was last saved
// at about that quality.
QImage jpeg_ghost(const VImage& stored, int quality, const std::atomic<bool>* cancel) {
    const VImage scale = gain_table(level_scale, 1);
    const VImage gain = gain_table(ghost_gain, level_scale);
    constexpr double sigma = 4.0;
    return by_stripes(stored, 24, [&, quality](const VImage& s) {
        const VImage difference = abs_difference(s, resaved(s, quality)).bandmean().cast(VIPS_FORMAT_UCHAR).maplut(scale);
        return difference.gaussblur(sigma, VImage::option()->set("precision", VIPS_PRECISION_INTEGER))
            .cast(VIPS_FORMAT_UCHAR)
            .maplut(gain);
    }, cancel);
}

// The canvas as a libvips image of its red, green and blue, reading its memory in place.
VImage canvas_rgb(const QImage& canvas) {
    const VImage bgrx = VImage::new_from_memory(const_cast<uchar*>(canvas.constBits()), std::size_t(canvas.sizeInBytes()),
                                                canvas.width(), canvas.height(), 4, VIPS_FORMAT_UCHAR);
    return VImage::bandjoin({bgrx.extract_band(2), bgrx.extract_band(1), bgrx.extract_band(0)})
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

QImage as_shown(const QImage& canvas, int orientation) {
    if (orientation <= 1 || orientation > 8) return canvas;
    VImage turned = canvas_rgb(canvas).copy();
    turned.set(VIPS_META_ORIENTATION, orientation);
    turned = turned.autorot();
    QImage out = new_canvas(turned.width(), turned.height());
    paint_rows(turned, out, 0);
    return out;
}

QString first_line(const char* what) {
    QString text = QString::fromUtf8(what).trimmed();
    vips_error_clear();
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    if (end > 0) text.truncate(end);
    return text.isEmpty() ? QStringLiteral("The view could not be made.") : text;
}

}  // namespace

ForensicImage compute_forensic_view(const QString& path, ForensicView view, int quality,
                                    QSize fit_box, const std::atomic<bool>* cancel) {
    ForensicImage out;
    try {
        check(cancel);
        detail::StoredDecode stored = detail::decode_stored(path, forensic_max_megapixels);
        if (!stored.error.isEmpty()) {
            out.error = stored.error;
            return out;
        }
        check(cancel);
        QImage made;
        switch (view) {
        case ForensicView::image:
            made = by_stripes(stored.image, 0, [](const VImage& s) { return s; }, cancel);
            break;
        case ForensicView::error_level: made = error_level(stored.image, cancel); break;
        case ForensicView::noise: made = noise_level(stored.image, cancel); break;
        case ForensicView::jpeg_ghost: made = jpeg_ghost(stored.image, std::clamp(quality, 1, 100), cancel); break;
        }
        const int orientation = stored.orientation;
        stored = detail::StoredDecode();  // the decode's memory goes before the fit is made
        check(cancel);
        made = as_shown(made, orientation);
        out.source_size = made.size();
        fit_box = fit_box.expandedTo(QSize(1, 1));
        const double scale = std::min({1.0, double(fit_box.width()) / made.width(),
                                       double(fit_box.height()) / made.height()});
        // Qt's smooth reduction averages areas: as good as a filter for shrinking, and
        // twenty times quicker here than libvips' Lanczos3 over the full-size picture.
        const QSize fit(std::max(1, int(std::lround(made.width() * scale))),
                        std::max(1, int(std::lround(made.height() * scale))));
        out.fit = scale >= 1.0 ? made : made.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        out.full = std::move(made);
        if (out.full.isNull() || out.fit.isNull()) out.error = QStringLiteral("The view could not be made.");
    } catch (const Cancelled&) {
        out = ForensicImage();
        out.cancelled = true;
    } catch (const VError& e) {
        out = ForensicImage();
        out.error = first_line(e.what());
    } catch (const std::bad_alloc&) {
        out = ForensicImage();
        out.error = QStringLiteral("There is not enough memory for this view.");
    } catch (const std::exception& e) {
        out = ForensicImage();
        out.error = QString::fromLocal8Bit(e.what());
    }
#ifdef __GLIBC__
    // The stripes' threads freed hundreds of megabytes into arenas of their own, which glibc
    // keeps for later unless asked; only the view itself should stay.
    malloc_trim(0);
#endif
    return out;
}

}  // namespace quellix
