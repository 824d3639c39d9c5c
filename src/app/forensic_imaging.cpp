// The forensic views, inside the imaging module. Each view is made at the file's own
// resolution, in horizontal stripes on threads of our own (the module runs libvips with one
// worker per pipeline, see image_loader.cpp). Stripes are multiples of 16 rows, so a
// stripe's JPEG re-save is the same, block for block, as a re-save of the whole picture;
// filters that look at neighbours get a margin that is cut off again.
#include "app/vips_decode.h"

#include "app/forensic_views.h"

#include <algorithm>
#include <array>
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
constexpr double error_level_gain = 20.0;
constexpr double noise_gain = 32.0;
constexpr double ghost_gain = 25.0;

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

// libvips' cast clips what is out of range.
VImage clipped_uchar(const VImage& image) { return image.cast(VIPS_FORMAT_UCHAR); }

// `make` applied to horizontal stripes of `in`, each with `margin` rows of its neighbours,
// on several threads; the stripes joined again.
VImage by_stripes(const VImage& in, int margin, const std::function<VImage(const VImage&)>& make,
                  const std::atomic<bool>* cancel) {
    const int width = in.width();
    const int height = in.height();
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    const int wanted = std::clamp(height / 256, 1, threads);
    const int rows = ((height + wanted - 1) / wanted + 15) / 16 * 16;
    const int count = (height + rows - 1) / rows;
    std::vector<VImage> parts(static_cast<std::size_t>(count));
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
    auto work = [&](int i) {
        try {
            check(cancel);
            const int top = i * rows;
            const int bottom = std::min(height, top + rows);
            const int from = std::max(0, top - margin);
            const int to = std::min(height, bottom + margin);
            VImage made = make(in.crop(0, from, width, to - from));
            parts[std::size_t(i)] = made.crop(0, top - from, width, bottom - top).copy_memory();
        } catch (...) {
            errors[std::size_t(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < count; ++i) {
        try {
            pool.emplace_back(work, i);
        } catch (const std::system_error&) {
            work(i);  // no thread to be had: this one does it
        }
    }
    work(0);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    check(cancel);
    VImage joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined = joined.join(parts[i], VIPS_DIRECTION_VERTICAL);
    return count == 1 ? joined : joined.copy_memory();
}

VImage error_level(const VImage& stored, const std::atomic<bool>* cancel) {
    return by_stripes(stored, 0, [](const VImage& s) {
        const VImage diff = (s.cast(VIPS_FORMAT_FLOAT) - resaved(s, error_level_quality).cast(VIPS_FORMAT_FLOAT)).abs();
        return clipped_uchar(diff * error_level_gain);
    }, cancel);
}

VImage noise_ramp() {
    // libvips reads this memory for as long as the ramp image lives: static.
    static const std::array<unsigned char, 256 * 3> lut = [] {
        std::array<unsigned char, 256 * 3> bytes{};
        for (int level = 0; level < 256; ++level) {
            const unsigned rgb = noise_colour(level);
            bytes[std::size_t(level) * 3] = static_cast<unsigned char>(rgb >> 16);
            bytes[std::size_t(level) * 3 + 1] = static_cast<unsigned char>(rgb >> 8);
            bytes[std::size_t(level) * 3 + 2] = static_cast<unsigned char>(rgb);
        }
        return bytes;
    }();
    return VImage::new_from_memory(const_cast<unsigned char*>(lut.data()), lut.size(), 256, 1, 3,
                                   VIPS_FORMAT_UCHAR);
}

// The median-filter residual of the luminance, averaged over a few pixels, false-coloured.
VImage noise_level(const VImage& stored, const std::atomic<bool>* cancel) {
    const VImage ramp = noise_ramp();
    constexpr double sigma = 2.5;
    return by_stripes(stored, 16, [&ramp](const VImage& s) {
        const VImage luma = s.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0);
        const VImage residual = (luma.cast(VIPS_FORMAT_FLOAT) - luma.rank(3, 3, 4).cast(VIPS_FORMAT_FLOAT)).abs();
        const VImage level = clipped_uchar(residual.gaussblur(sigma) * noise_gain);
        // The ramp's colours are sRGB, whatever the luminance band was tagged.
        return level.maplut(ramp).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    }, cancel);
}

// The local root-mean-square difference from a re-save at `quality`: dark where the file
// was last saved at about that quality.
VImage jpeg_ghost(const VImage& stored, int quality, const std::atomic<bool>* cancel) {
    constexpr double sigma = 4.0;
    return by_stripes(stored, 24, [quality](const VImage& s) {
        const VImage diff = s.cast(VIPS_FORMAT_FLOAT) - resaved(s, quality).cast(VIPS_FORMAT_FLOAT);
        const VImage mean_square = (diff * diff).bandmean().gaussblur(sigma);
        return clipped_uchar(mean_square.pow(0.5) * ghost_gain);
    }, cancel);
}

VImage as_shown(const VImage& view, int orientation) {
    if (orientation <= 1 || orientation > 8) return view;
    VImage turned = view.copy();
    turned.set(VIPS_META_ORIENTATION, orientation);
    return turned.autorot().copy_memory();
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
        VImage made;
        switch (view) {
        case ForensicView::image: made = stored.image; break;
        case ForensicView::error_level: made = error_level(stored.image, cancel); break;
        case ForensicView::noise: made = noise_level(stored.image, cancel); break;
        case ForensicView::jpeg_ghost: made = jpeg_ghost(stored.image, std::clamp(quality, 1, 100), cancel); break;
        }
        check(cancel);
        made = as_shown(made, stored.orientation);
        out.source_size = QSize(made.width(), made.height());
        fit_box = fit_box.expandedTo(QSize(1, 1));
        const double scale = std::min({1.0, double(fit_box.width()) / made.width(),
                                       double(fit_box.height()) / made.height()});
        const VImage fit = scale >= 1.0 ? made
                                        : made.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        out.fit = detail::to_qimage_copy(fit);
        check(cancel);
        out.full = detail::to_qimage_copy(made);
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
    }
    return out;
}

}  // namespace quellix
