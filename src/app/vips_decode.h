#pragma once

// Inside the imaging module only: the decode the forensic views start from.
// glib (under libvips) uses "signals" as a name, which Qt defines as a macro: libvips first.
#include <vips/vips8>

#include <QImage>
#include <QString>

namespace quellix::detail {

struct StoredDecode {
    vips::VImage image;  // 8-bit sRGB, 3 bands, decoded into memory, as stored (not rotated)
    int orientation = 1; // the EXIF orientation that turns it as shown
    QImage holder;       // the pixels `image` reads, when Qt decoded them
    QString error;
};

// The whole picture at the file's resolution; refused above `max_megapixels`.
StoredDecode decode_stored(const QString& path, double max_megapixels);

// Computes `image` and copies its pixels into a QImage of their own.
QImage to_qimage_copy(vips::VImage image);

}  // namespace quellix::detail
