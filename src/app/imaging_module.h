#pragma once

// The image decoding of image_loader.h lives in a module of its own (quellix-imaging.so),
// which links libvips and is loaded on the first call: libvips and the libraries under it
// are most of what the program would otherwise load before its first frame.

#include "app/forensic_views.h"
#include "app/image_loader.h"

namespace quellix {

struct ImagingEntry {
    ImageLoadResult (*load_preview)(const QString& path, QSize box, qreal device_pixel_ratio);
    ImageLoadResult (*load_exact)(const QString& path, QSize size, qreal device_pixel_ratio);
    QSize (*load_pixel_size)(const QString& path);
    ForensicImage (*compute_forensic_view)(const QString& path, ForensicView view, int quality,
                                           QSize fit_box, const std::atomic<bool>* cancel);
};

}  // namespace quellix

// The one symbol the module exports.
#define QUELLIX_IMAGING_ENTRY "quellix_imaging_entry"
