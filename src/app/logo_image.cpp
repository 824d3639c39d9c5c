#include "app/logo_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

namespace quellix {
namespace {

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Taps {
    int first = 0;               // source index of weights[0], before clamping to the edge
    std::vector<float> weights;  // normalised to sum 1
};

// For each of `out` pixels, the source pixels of `in` that it draws from. Shrinking widens
// the filter by the ratio, so that every source pixel is heard.
std::vector<Taps> taps_for(int in, int out) {
    const double scale = double(in) / out;
    const double stretch = std::max(1.0, scale);
    const double support = 3.0 * stretch;
    std::vector<Taps> all(static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const int first = int(std::floor(centre - support));
        const int last = int(std::ceil(centre + support));
        Taps& t = all[static_cast<std::size_t>(i)];
        t.first = first;
        double sum = 0;
        for (int j = first; j <= last; ++j) {
            const double w = lanczos3((j + 0.5 - centre) / stretch);
            t.weights.push_back(float(w));
            sum += w;
        }
        for (float& w : t.weights) w = float(w / sum);
    }
    return all;
}

}  // namespace

QImage lanczos3_resized(const QImage& image, QSize size) {
    const QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w_in = src.width(), h_in = src.height();
    const int w_out = size.width(), h_out = size.height();
    if (src.isNull() || w_out < 1 || h_out < 1) return {};
    const std::vector<Taps> across = taps_for(w_in, w_out), down = taps_for(h_in, h_out);

    // Source indices are clamped to the edge once per tap, and the loops run on raw
    // pointers: this runs before the first frame, in unoptimised builds too. The sums keep
    // their order, so the result is the same to the bit.
    const auto clamped = [](const std::vector<Taps>& taps, int limit) {
        std::vector<std::vector<int>> index(taps.size());
        for (std::size_t i = 0; i < taps.size(); ++i)
            for (std::size_t k = 0; k < taps[i].weights.size(); ++k)
                index[i].push_back(std::clamp(taps[i].first + int(k), 0, limit - 1));
        return index;
    };
    const std::vector<std::vector<int>> across_at = clamped(across, w_in), down_at = clamped(down, h_in);

    // Across first, into floats: four channels, B G R A as QRgb lays them in memory order.
    std::vector<float> mid(static_cast<std::size_t>(w_out) * h_in * 4);
    for (int y = 0; y < h_in; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        float* dst = mid.data() + static_cast<std::size_t>(y) * w_out * 4;
        for (int x = 0; x < w_out; ++x, dst += 4) {
            const float* w = across[static_cast<std::size_t>(x)].weights.data();
            const int* at = across_at[static_cast<std::size_t>(x)].data();
            const std::size_t n = across_at[static_cast<std::size_t>(x)].size();
            float c0 = 0, c1 = 0, c2 = 0, c3 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const QRgb p = row[at[k]];
                c0 += w[k] * float(qBlue(p));
                c1 += w[k] * float(qGreen(p));
                c2 += w[k] * float(qRed(p));
                c3 += w[k] * float(qAlpha(p));
            }
            dst[0] = c0, dst[1] = c1, dst[2] = c2, dst[3] = c3;
        }
    }
    QImage out(w_out, h_out, QImage::Format_ARGB32_Premultiplied);
    const std::size_t stride = static_cast<std::size_t>(w_out) * 4;
    for (int y = 0; y < h_out; ++y) {
        const float* w = down[static_cast<std::size_t>(y)].weights.data();
        const int* at = down_at[static_cast<std::size_t>(y)].data();
        const std::size_t n = down_at[static_cast<std::size_t>(y)].size();
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w_out; ++x) {
            const float* column = mid.data() + static_cast<std::size_t>(x) * 4;
            float c0 = 0, c1 = 0, c2 = 0, c3 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const float* p = column + static_cast<std::size_t>(at[k]) * stride;
                c0 += w[k] * p[0];
                c1 += w[k] * p[1];
                c2 += w[k] * p[2];
                c3 += w[k] * p[3];
            }
            // Lanczos rings past the range; premultiplied colour never exceeds its alpha.
            const int a = std::clamp(int(std::lround(c3)), 0, 255);
            const auto channel = [a](float v) { return std::clamp(int(std::lround(v)), 0, a); };
            row[x] = qRgba(channel(c2), channel(c1), channel(c0), a);
        }
    }
    return out;
}

namespace {

// The format from the file's first bytes. Asking QImageReader instead loads every image
// plugin to ask each, which the first frame would wait for.
QByteArray sniffed_format(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.read(8);
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (head.startsWith("\xff\xd8\xff")) return "jpeg";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return "gif";
    if (head.startsWith("BM")) return "bmp";
    return {};
}

}  // namespace

QImage read_logo(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return {};
    const QByteArray format = sniffed_format(path);
    if (format.isEmpty()) return {};
    QImageReader reader(path, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    return reader.read();
}

ImageLoadResult load_logo(const QString& path, QSize size, qreal device_pixel_ratio) {
    return load_logo(read_logo(path), path, size, device_pixel_ratio);
}

ImageLoadResult load_logo(const QImage& decoded, const QString& path, QSize size, qreal device_pixel_ratio) {
    if (size.width() < 1 || size.height() < 1) return {QImage(), QStringLiteral("Empty target size.")};
    // A missing logo is common and silent: no reason to load libvips to say so.
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return {QImage(), QStringLiteral("The file cannot be read.")};
    const ImageLoadResult resized = resized_logo(decoded, size, device_pixel_ratio);
    return resized.ok() ? resized : load_exact(path, size, device_pixel_ratio);
}

ImageLoadResult resized_logo(const QImage& decoded, QSize size, qreal device_pixel_ratio) {
    if (size.width() < 1 || size.height() < 1) return {QImage(), QStringLiteral("Empty target size.")};
    if (decoded.isNull()) return {QImage(), QStringLiteral("Not decoded.")};
    const qreal dpr = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const QSize device(std::max(1, int(std::lround(size.width() * dpr))),
                       std::max(1, int(std::lround(size.height() * dpr))));
    QImage image = lanczos3_resized(decoded, device);
    if (image.isNull()) return {QImage(), QStringLiteral("Cannot resize.")};
    image.setDevicePixelRatio(double(device.width()) / size.width());
    return {image, QString()};
}

}  // namespace quellix
