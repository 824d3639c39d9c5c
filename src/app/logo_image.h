#pragma once

#include "app/image_loader.h"

namespace quellix {

// The logos of the header and the About dialog: like load_exact, but a PNG, JPEG, GIF or
// BMP is decoded by Qt and resized with Lanczos3 here, so that the first frame needs no
// libvips. Anything else goes to load_exact.
ImageLoadResult load_logo(const QString& path, QSize size, qreal device_pixel_ratio = 1.0);

// The file at `path` decoded by Qt when it is a PNG, JPEG, GIF or BMP that Qt reads; null
// otherwise. Read once, it can serve as the window icon and as each logo.
QImage read_logo(const QString& path);

// load_logo for a file already read by read_logo (`decoded` may be null).
ImageLoadResult load_logo(const QImage& decoded, const QString& path, QSize size,
                          qreal device_pixel_ratio = 1.0);

// The Lanczos3 part of load_logo alone: `decoded` made `size` at the device pixel ratio, or
// an error when it is null. Pure image work, so any thread may run it.
ImageLoadResult resized_logo(const QImage& decoded, QSize size, qreal device_pixel_ratio = 1.0);

// `image` resized to exactly `size` (device pixels) with a Lanczos3 filter, in
// premultiplied alpha so that transparent pixels lend no colour to their neighbours.
QImage lanczos3_resized(const QImage& image, QSize size);

}  // namespace quellix
