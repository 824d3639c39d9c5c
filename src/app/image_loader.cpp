// glib (under libvips) uses "signals" as a name, which Qt defines as a macro: libvips first.
#include <vips/vips8>

#include "app/image_loader.h"
#include "app/vips_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

namespace quellix {

namespace {

using vips::VError;
using vips::VImage;

constexpr double max_megapixels = 250.0;
// Any decoding error, a cut file included, fails the load; warnings do not.
constexpr const char* load_options = "fail_on=error";

// Formats that libvips reads with its untrusted loaders (or not at all) but Qt decodes with
// its own small readers. Qt's SVG and PDF readers stay out for the same reason libvips'
// are blocked.
bool qt_format_allowed(const QByteArray& format) {
    static const QSet<QByteArray> allowed = {"bmp", "ico", "cur", "pbm", "pgm", "ppm",
                                             "xbm", "xpm", "tga", "wbmp", "icns"};
    return allowed.contains(format.toLower());
}

// libvips' warnings about a damaged file ("error in tile ...") are for whoever debugs a
// decode, not for the terminal: they go to this category, off unless QT_LOGGING_RULES
// turns it on ("quellix.imaging.warning=true"). A load that fails says why itself.
Q_LOGGING_CATEGORY(imaging_log, "quellix.imaging", QtCriticalMsg)

void log_vips_message(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
    const QString text = QString::fromUtf8(message ? message : "").trimmed();
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        qCWarning(imaging_log).noquote() << text;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        qCInfo(imaging_log).noquote() << text;
    else
        qCDebug(imaging_log).noquote() << text;
}

// libvips is started once per process; the flag also reports a failed start.
const QString& vips_start_error() {
    static QString error;
    static std::once_flag once;
    std::call_once(once, [] {
        // Before the start, which may already warn (about a missing plugin, say).
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          log_vips_message, nullptr);
        if (VIPS_INIT("quellix") != 0) {
            error = QString::fromUtf8(vips_error_buffer()).trimmed();
            vips_error_clear();
            if (error.isEmpty()) error = QStringLiteral("The image library could not start.");
            return;
        }
        // No ImageMagick, PDF, SVG or other fuzz-prone loader ever parses a user's file.
        vips_block_untrusted_set(TRUE);
        // Reloading a file that changed on disk must decode it again, and nothing of an
        // earlier preview should stay in memory.
        vips_cache_set_max(0);
        // With several workers, a decode error raised in one worker's strip can be lost, so
        // a cut or damaged file would preview with a grey end. Decoding is sequential in
        // the codecs anyway; one worker costs little.
        vips_concurrency_set(1);
    });
    return error;
}

// libvips messages carry a class prefix ("VipsJpeg: ...") and repeat themselves; keep the
// first distinct lines, without the prefix.
QString readable_vips_error(const char* what) {
    QStringList lines;
    for (QString line : QString::fromUtf8(what).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line = line.trimmed();
        static const QRegularExpression prefix(QStringLiteral("^[A-Za-z0-9_]+: "));
        line.remove(prefix);
        if (line.isEmpty() || lines.contains(line)) continue;
        line[0] = line[0].toUpper();
        lines << line;
        if (lines.size() == 2) break;
    }
    vips_error_clear();
    return lines.isEmpty() ? QStringLiteral("The image could not be decoded.")
                           : lines.join(QLatin1Char('\n'));
}

QString too_large(int width, int height) {
    return QStringLiteral("The image is too large to preview: %1 × %2 pixels "
                          "(%3 megapixels; the limit is %4).")
        .arg(width)
        .arg(height)
        .arg(double(width) * height / 1e6, 0, 'f', 1)
        .arg(max_megapixels, 0, 'f', 0);
}

bool over_limit(int width, int height) { return double(width) * height > max_megapixels * 1e6; }

// Checks that the path names a readable, non-empty file; returns the reason when not.
std::optional<QString> file_problem(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) return QStringLiteral("The file does not exist: %1").arg(path);
    if (!info.isFile()) return QStringLiteral("Not a file: %1").arg(path);
    if (!info.isReadable()) return QStringLiteral("The file cannot be read: %1").arg(path);
    if (info.size() == 0) return QStringLiteral("The file is empty: %1").arg(info.fileName());
    return std::nullopt;
}

// A file that a decoder took up but could not read through.
QString damaged(const QString& path, const QString& detail) {
    return QStringLiteral("\"%1\" is damaged or incomplete.\n%2")
        .arg(QFileInfo(path).fileName(), detail);
}

QString not_an_image(const QString& path) {
    return QStringLiteral("\"%1\" is not an image in a format that can be read.")
        .arg(QFileInfo(path).fileName());
}

// A picture decoded by Qt, seen as an 8-bit sRGB libvips image. `image` reads the pixels
// of `pixels` in place (no second full-size copy), so keep the whole struct alive until
// the pipeline built on `image` has been computed.
struct QtDecoded {
    VImage image;
    QString error;
    QImage pixels;
};

QtDecoded decode_with_qt(const QString& path) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (!qt_format_allowed(reader.format())) return {VImage(), not_an_image(path), QImage()};
    const QSize size = reader.size();
    if (size.isValid() && over_limit(size.width(), size.height()))
        return {VImage(), too_large(size.width(), size.height()), QImage()};
    QImage decoded = reader.read();
    if (decoded.isNull()) return {VImage(), reader.errorString(), QImage()};
    if (over_limit(decoded.width(), decoded.height()))
        return {VImage(), too_large(decoded.width(), decoded.height()), QImage()};

    const bool alpha = decoded.hasAlphaChannel();
    decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
    // RGBA rows are always 4-byte aligned, so the rows are contiguous for libvips.
    VImage image = VImage::new_from_memory(decoded.bits(), size_t(decoded.sizeInBytes()),
                                           decoded.width(), decoded.height(), 4, VIPS_FORMAT_UCHAR);
    if (!alpha) image = image.extract_band(0, VImage::option()->set("n", 3));
    return {image, QString(), decoded};
}

// Width and height as shown, after the EXIF orientation is applied.
QSize oriented_size(const VImage& header) {
    int orientation = 1;
    if (vips_image_get_typeof(header.get_image(), VIPS_META_ORIENTATION) != 0)
        orientation = header.get_int(VIPS_META_ORIENTATION);
    const bool swapped = orientation >= 5 && orientation <= 8;
    return swapped ? QSize(header.height(), header.width()) : QSize(header.width(), header.height());
}

VImage open_header(const QByteArray& file) {
    return VImage::new_from_source(vips::VSource::new_from_file(file.constData()), "",
                                   VImage::option()
                                       ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                       ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

// Computes the pixels (so that any decoding error surfaces now) and copies them into a
// QImage that does not refer to libvips any more.
QImage to_qimage(VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
        vips_colourspace_issupported(image.get_image()))
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() == 1 || image.bands() == 2) {
        VImage grey = image.extract_band(0);
        VImage rgb = VImage::bandjoin({grey, grey, grey});
        image = image.bands() == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
    } else if (image.bands() > 4) {
        image = image.extract_band(0, VImage::option()->set("n", image.has_alpha() ? 4 : 3));
    }
    const int bands = image.bands();
    size_t bytes = 0;
    void* pixels = image.write_to_memory(&bytes);
    const int width = image.width();
    const int height = image.height();
    QImage out(width, height, bands == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const size_t row = size_t(width) * size_t(bands);
    if (!out.isNull() && bytes >= row * size_t(height)) {
        for (int y = 0; y < height; ++y)
            std::memcpy(out.scanLine(y), static_cast<const uchar*>(pixels) + row * size_t(y), row);
    } else {
        out = QImage();
    }
    g_free(pixels);
    return out;
}

// Lanczos3 resize of an in-memory image to exactly `target` device pixels.
VImage resize_to(const VImage& image, QSize target) {
    if (target.width() == image.width() && target.height() == image.height()) return image;
    const double hscale = double(target.width()) / image.width();
    const double vscale = double(target.height()) / image.height();
    const bool alpha = image.has_alpha();
    VImage in = alpha ? image.premultiply() : image;
    VImage out = in.resize(hscale, VImage::option()
                                       ->set("vscale", vscale)
                                       ->set("kernel", VIPS_KERNEL_LANCZOS3));
    return alpha ? out.unpremultiply().cast(VIPS_FORMAT_UCHAR) : out;
}


ImageLoadResult failure(QString reason) { return {QImage(), std::move(reason), QSize()}; }

// Files are read through sources: a path given to libvips as a file name would have a
// trailing "[...]" taken as load options.
vips::VSource open_source(const QByteArray& file) { return vips::VSource::new_from_file(file.constData()); }

// Whether libvips has a loader for the file that is not blocked as untrusted.
bool vips_can_load(const QByteArray& file) {
    const char* loader = vips_foreign_find_load_source(open_source(file).get_source());
    if (loader == nullptr) {
        vips_error_clear();
        return false;
    }
    const GType type = g_type_from_name(loader);
    if (type == 0) return false;
    auto* operation_class = static_cast<VipsOperationClass*>(g_type_class_ref(type));
    const bool blocked = (operation_class->flags & VIPS_OPERATION_BLOCKED) != 0;
    g_type_class_unref(operation_class);
    return !blocked;
}

}  // namespace

ImageLoadResult load_preview(const QString& path, QSize box, qreal device_pixel_ratio) {
    if (const QString& error = vips_start_error(); !error.isEmpty()) return failure(error);
    if (auto problem = file_problem(path)) return failure(*problem);
    const qreal dpr = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    box = box.expandedTo(QSize(1, 1));
    const QSize device_box(std::max(1, int(std::floor(box.width() * dpr))),
                           std::max(1, int(std::floor(box.height() * dpr))));
    const QByteArray file = path.toUtf8();
    try {
        QImage image;
        QSize source;
        if (vips_can_load(file)) {
            const VImage header = open_header(file);
            if (over_limit(header.width(), header.height()))
                return failure(too_large(header.width(), header.height()));
            source = oriented_size(header);
            // Shrink-on-load, then libvips' Lanczos3 reduce; EXIF orientation applied;
            // the first frame of a multi-frame file.
            // The thumbnail does not hand its own fail_on to the loader: the option string
            // does, so a cut or damaged file fails at every shrink factor.
            image = to_qimage(VImage::thumbnail_source(open_source(file), device_box.width(),
                                                VImage::option()
                                                    ->set("height", device_box.height())
                                                    ->set("size", VIPS_SIZE_DOWN)
                                                    ->set("option_string", load_options)));
        } else {
            QtDecoded decoded = decode_with_qt(path);
            if (!decoded.error.isEmpty()) return failure(decoded.error);
            source = QSize(decoded.image.width(), decoded.image.height());
            image = to_qimage(resize_to(decoded.image, preview_size(source, device_box)));
            decoded = QtDecoded();  // the pixels are ours now
        }
        if (image.isNull()) return failure(QStringLiteral("The image could not be decoded."));
        // The logical size follows the well; the pixels follow the screen, never more than
        // the file has.
        const QSize logical = preview_size(source, box);
        const double ratio = double(image.width()) / logical.width();
        image.setDevicePixelRatio(ratio < 1.01 ? 1.0 : ratio);
        return {image, QString(), source};
    } catch (const VError& e) {
        return failure(damaged(path, readable_vips_error(e.what())));
    }
}

ImageLoadResult load_exact(const QString& path, QSize size, qreal device_pixel_ratio) {
    if (const QString& error = vips_start_error(); !error.isEmpty()) return failure(error);
    if (auto problem = file_problem(path)) return failure(*problem);
    if (size.width() < 1 || size.height() < 1) return failure(QStringLiteral("Empty target size."));
    const qreal dpr = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const QSize device(std::max(1, int(std::lround(size.width() * dpr))),
                       std::max(1, int(std::lround(size.height() * dpr))));
    const QByteArray file = path.toUtf8();
    try {
        VImage source;
        QtDecoded decoded;  // outlives the pipeline that reads its pixels
        if (vips_can_load(file)) {
            const VImage header = open_header(file);
            if (over_limit(header.width(), header.height()))
                return failure(too_large(header.width(), header.height()));
            source = VImage::new_from_source(open_source(file), load_options).autorot();
        } else {
            decoded = decode_with_qt(path);
            if (!decoded.error.isEmpty()) return failure(decoded.error);
            source = decoded.image;
        }
        if (source.interpretation() != VIPS_INTERPRETATION_sRGB &&
            vips_colourspace_issupported(source.get_image()))
            source = source.colourspace(VIPS_INTERPRETATION_sRGB);
        if (source.format() != VIPS_FORMAT_UCHAR) source = source.cast(VIPS_FORMAT_UCHAR);
        QImage image = to_qimage(resize_to(source, device));
        if (image.isNull()) return failure(QStringLiteral("The image could not be decoded."));
        image.setDevicePixelRatio(double(device.width()) / size.width());
        return {image, QString(), QSize(source.width(), source.height())};
    } catch (const VError& e) {
        return failure(damaged(path, readable_vips_error(e.what())));
    }
}

QSize load_pixel_size(const QString& path) {
    if (!vips_start_error().isEmpty() || file_problem(path)) return {};
    const QByteArray file = path.toUtf8();
    try {
        if (!vips_can_load(file)) return {};
        const VImage header = open_header(file);
        return {header.width(), header.height()};
    } catch (const VError&) {
        vips_error_clear();
        return {};
    }
}

}  // namespace quellix

namespace quellix::detail {

StoredDecode decode_stored(const QString& path, double max_megapixels_allowed) {
    StoredDecode out;
    if (const QString& error = vips_start_error(); !error.isEmpty()) {
        out.error = error;
        return out;
    }
    if (auto problem = file_problem(path)) {
        out.error = *problem;
        return out;
    }
    auto refuse_size = [&](int width, int height) {
        if (double(width) * height <= max_megapixels_allowed * 1e6) return false;
        out.error = QStringLiteral("The image is too large for this view: %1 × %2 pixels "
                                   "(%3 megapixels; the limit is %4).")
                        .arg(width)
                        .arg(height)
                        .arg(double(width) * height / 1e6, 0, 'f', 1)
                        .arg(max_megapixels_allowed, 0, 'f', 0);
        return true;
    };
    const QByteArray file = path.toUtf8();
    try {
        VImage image;
        if (vips_can_load(file)) {
            const VImage header = open_header(file);
            if (refuse_size(header.width(), header.height())) return out;
            // Read once, top to bottom, into memory below: no random-access copy first.
            image = VImage::new_from_source(open_source(file), load_options,
                                            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            if (vips_image_get_typeof(image.get_image(), VIPS_META_ORIENTATION) != 0)
                out.orientation = image.get_int(VIPS_META_ORIENTATION);
        } else {
            QtDecoded decoded = decode_with_qt(path);  // Qt has applied the orientation
            if (!decoded.error.isEmpty()) {
                out.error = decoded.error;
                return out;
            }
            if (refuse_size(decoded.image.width(), decoded.image.height())) return out;
            image = decoded.image;
            out.holder = decoded.pixels;
        }
        if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
            vips_colourspace_issupported(image.get_image()))
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.has_alpha()) image = image.flatten();
        if (image.bands() == 1) image = VImage::bandjoin({image, image, image});
        if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        // Decoded here, once, so a damaged file fails now and every view reads memory.
        out.image = image.copy_memory();
    } catch (const VError& e) {
        out.error = damaged(path, readable_vips_error(e.what()));
    }
    return out;
}

QImage to_qimage_copy(VImage image) { return to_qimage(std::move(image)); }

}  // namespace quellix::detail
