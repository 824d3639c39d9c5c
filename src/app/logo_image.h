#pragma once

#include "app/image_loader.h"

namespace quellix {

// The logos of the header and the About dialog: like load_exact, but a PNG, JPEG, GIF or
// BMP is decoded by Qt and resized with Lanczos3 here, so that the first frame needs no
// libvips. Anything else goes to load_exact.
ImageLoadResult load_logo(const QString& path, QSize size, qreal device_pixel_ratio = 1.0);

// `image` resized to exactly `size` (device pixels) with a Lanczos3 filter, in
// premultiplied alpha so that transparent pixels lend no colour to their neighbours.
QImage lanczos3_resized(const QImage& image, QSize size);

}  // namespace quellix
