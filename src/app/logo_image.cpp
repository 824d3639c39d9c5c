#include "app/logo_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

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

    // Across first, into floats: four channels, B G R A as QRgb lays them in memory order.
    std::vector<float> mid(static_cast<std::size_t>(w_out) * h_in * 4);
    for (int y = 0; y < h_in; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < w_out; ++x) {
            const Taps& t = across[static_cast<std::size_t>(x)];
            float c[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const QRgb p = row[std::clamp(t.first + int(k), 0, w_in - 1)];
                const float w = t.weights[k];
                c[0] += w * float(qBlue(p));
                c[1] += w * float(qGreen(p));
                c[2] += w * float(qRed(p));
                c[3] += w * float(qAlpha(p));
            }
            std::copy(c, c + 4, &mid[(static_cast<std::size_t>(y) * w_out + x) * 4]);
        }
    }
    QImage out(w_out, h_out, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h_out; ++y) {
        const Taps& t = down[static_cast<std::size_t>(y)];
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w_out; ++x) {
            float c[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const int sy = std::clamp(t.first + int(k), 0, h_in - 1);
                const float* p = &mid[(static_cast<std::size_t>(sy) * w_out + x) * 4];
                for (int ch = 0; ch < 4; ++ch) c[ch] += t.weights[k] * p[ch];
            }
            // Lanczos rings past the range; premultiplied colour never exceeds its alpha.
            const int a = std::clamp(int(std::lround(c[3])), 0, 255);
            const auto channel = [a](float v) { return std::clamp(int(std::lround(v)), 0, a); };
            row[x] = qRgba(channel(c[2]), channel(c[1]), channel(c[0]), a);
        }
    }
    return out;
}

ImageLoadResult load_logo(const QString& path, QSize size, qreal device_pixel_ratio) {
    if (size.width() < 1 || size.height() < 1) return {QImage(), QStringLiteral("Empty target size.")};
    // A missing logo is common and silent: no reason to load libvips to say so.
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return {QImage(), QStringLiteral("The file cannot be read.")};
    QImageReader reader(path);
    const QByteArray format = reader.format().toLower();
    static const QByteArray qt_reads[] = {"png", "jpeg", "jpg", "gif", "bmp"};
    if (std::find(std::begin(qt_reads), std::end(qt_reads), format) == std::end(qt_reads))
        return load_exact(path, size, device_pixel_ratio);
    reader.setAutoTransform(true);
    const QImage decoded = reader.read();
    if (decoded.isNull()) return load_exact(path, size, device_pixel_ratio);
    const qreal dpr = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const QSize device(std::max(1, int(std::lround(size.width() * dpr))),
                       std::max(1, int(std::lround(size.height() * dpr))));
    QImage image = lanczos3_resized(decoded, device);
    if (image.isNull()) return load_exact(path, size, device_pixel_ratio);
    image.setDevicePixelRatio(double(device.width()) / size.width());
    return {image, QString()};
}

}  // namespace quellix
