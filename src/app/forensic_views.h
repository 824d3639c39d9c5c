#pragma once

// The forensic views of an image: pictures made from its pixels that show where it was
// compressed differently, or where its noise differs. Computed by the imaging module
// (libvips), on a worker thread; every function here may be called from any thread.

#include <atomic>

#include <QImage>
#include <QSize>
#include <QString>

namespace quellix {

enum class ForensicView { image, error_level, noise, jpeg_ghost };

// The quality a re-save uses for the error-level view.
inline constexpr int error_level_quality = 90;
// The JPEG ghost's quality when the analysis reports no earlier one.
inline constexpr int default_ghost_quality = 75;
// Views are made at full resolution up to this size; larger files are refused.
inline constexpr double forensic_max_megapixels = 100.0;

struct ForensicImage {
    QImage full;        // the view at the file's own resolution, orientation applied
    QImage fit;         // the same, Lanczos-reduced to fit the box asked for (never enlarged)
    QSize source_size;  // the file's pixels as shown
    QString error;      // why there is no view
    bool cancelled = false;
    bool ok() const { return error.isEmpty() && !cancelled && !full.isNull(); }
};

// `view` of the image at `path`. `quality` is the JPEG ghost's re-save quality (ignored by
// the other views). `fit_box` is in device pixels. `cancel`, when given and set, ends the
// work early with `cancelled`.
ForensicImage compute_forensic_view(const QString& path, ForensicView view, int quality,
                                    QSize fit_box, const std::atomic<bool>* cancel = nullptr);

// The colour (0xRRGGBB) the noise view gives a level from 0 (smooth) to 255 (grainy): dark
// blue, blue, orange, pale yellow. The legend draws the same ramp.
inline unsigned noise_colour(int level) {
    struct Stop { int at; int r, g, b; };
    static constexpr Stop stops[] = {{0, 0, 0, 48}, {85, 40, 70, 210}, {170, 240, 150, 0}, {255, 255, 250, 150}};
    level = level < 0 ? 0 : (level > 255 ? 255 : level);
    for (int i = 1; i < 4; ++i) {
        if (level > stops[i].at) continue;
        const Stop& a = stops[i - 1];
        const Stop& b = stops[i];
        auto mix = [&](int x, int y) { return unsigned(x + (y - x) * (level - a.at) / (b.at - a.at)); };
        return mix(a.r, b.r) << 16 | mix(a.g, b.g) << 8 | mix(a.b, b.b);
    }
    return 0xfffa96;
}

}  // namespace quellix
