#pragma once

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QSize>
#include <QString>

namespace quellix {

// A decoded, resampled picture, or the reason there is none.
struct ImageLoadResult {
    QImage image;    // device pixels; devicePixelRatio set
    QString error;   // readable reason when decoding failed
    QSize source_size = QSize();  // the file's own pixels, as shown (orientation applied)
    bool ok() const { return error.isEmpty() && !image.isNull(); }
};

// The logical size of a preview of a `source`-sized picture in `box`: aspect kept, never
// enlarged. Inline: the window uses it without loading the decoding module.
inline QSize preview_size(QSize source, QSize box) {
    if (source.isEmpty()) return QSize();
    box = box.expandedTo(QSize(1, 1));
    const double scale = std::min({1.0, double(box.width()) / source.width(),
                                   double(box.height()) / source.height()});
    return QSize(std::max(1, int(std::lround(source.width() * scale))),
                 std::max(1, int(std::lround(source.height() * scale))));
}

// Shrinks the image at `path` to fit within `box` (logical pixels), keeping its aspect and
// never enlarging it, with Lanczos resampling.
ImageLoadResult load_preview(const QString& path, QSize box, qreal device_pixel_ratio = 1.0);

// Resizes the image at `path` to exactly `size` (logical pixels, aspect not kept) with
// Lanczos resampling; for the logos.
ImageLoadResult load_exact(const QString& path, QSize size, qreal device_pixel_ratio = 1.0);

// The pixel size the file stores (before any orientation), from its header alone; invalid
// when no loader that is allowed reads it.
QSize load_pixel_size(const QString& path);

}  // namespace quellix
